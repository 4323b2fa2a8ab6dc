#include "platform/filewatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"

namespace plat {
namespace {

using Clock = std::chrono::steady_clock;
using Indexes = std::vector<std::size_t>;

void WriteText(const std::string& path, const std::string& text) {
  FileOpenOptions options;
  options.access = FileAccess::kWrite;
  options.disposition = FileDisposition::kCreateAlways;
  File file = File::Open(path, options);
  file.Write(text.data(), static_cast<std::int32_t>(text.size()));
}

// A scratch folder per test.
class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    root_ = TempDirectory() + "till_filewatch_test_" + std::to_string(CurrentProcessId()) + "_" +
            std::to_string(counter++);
    RemoveTree(root_);
    ASSERT_TRUE(CreateFolder(root_));
  }
  void TearDown() override {
    watch_.SetFolders({});  // Windows keeps a watched folder from being removed
    RemoveTree(root_);
  }

  std::string Sub(const std::string& name) const { return JoinPath(root_, name); }

  // Waits (up to 20 s) until a result reports folder; collects what was reported on the way.
  bool WaitForChange(std::size_t folder, Indexes* seen = nullptr) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      TFolderWaitResult r = watch_.Wait(500);
      if (seen) seen->insert(seen->end(), r.changed.begin(), r.changed.end());
      for (std::size_t i : r.changed) {
        if (i == folder) return true;
      }
    }
    return false;
  }

  std::string root_;
  TFolderWatch watch_;
};

TEST_F(FolderWatchTest, WakeEndsTheWaitOnceForAnyNumberOfCalls) {
  watch_.SetFolders({root_});
  watch_.Wake();
  watch_.Wake();
  TFolderWaitResult r = watch_.Wait(kWaitInfinite);
  EXPECT_TRUE(r.woken);
  EXPECT_TRUE(r.changed.empty());
  r = watch_.Wait(0);
  EXPECT_FALSE(r.woken);
  EXPECT_TRUE(r.changed.empty());

  // From another thread, into a wait without limit.
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watch_.Wake();
  });
  r = watch_.Wait(kWaitInfinite);
  waker.join();
  EXPECT_TRUE(r.woken);
}

TEST_F(FolderWatchTest, ReportsTheFolderThatChangedAndArmsItAgain) {
  ASSERT_TRUE(CreateFolder(Sub("a")));
  ASSERT_TRUE(CreateFolder(Sub("b")));
  watch_.SetFolders({Sub("a"), Sub("b")});
  EXPECT_EQ(watch_.NotifiedCount(), 2u);

  WriteText(JoinPath(Sub("b"), "x.vek"), "one");
  Indexes seen;
  ASSERT_TRUE(WaitForChange(1, &seen));
  for (std::size_t i : seen) EXPECT_EQ(i, 1u) << "folder a did not change";

  // Armed again: the next change is reported too.
  WriteText(JoinPath(Sub("a"), "y.vek"), "two");
  EXPECT_TRUE(WaitForChange(0));
}

TEST_F(FolderWatchTest, SubfoldersAreNotWatched) {
  ASSERT_TRUE(CreateFolder(Sub("a")));
  ASSERT_TRUE(CreateFolder(JoinPath(Sub("a"), "deep")));
  ASSERT_TRUE(CreateFolder(Sub("b")));
  watch_.SetFolders({Sub("a"), Sub("b")});
  WriteText(JoinPath(JoinPath(Sub("a"), "deep"), "x.vek"), "deep");
  // A change in b afterwards marks the point by which a's would have been reported.
  WriteText(JoinPath(Sub("b"), "mark"), "mark");
  Indexes seen;
  ASSERT_TRUE(WaitForChange(1, &seen));
  for (std::size_t i : seen) EXPECT_EQ(i, 1u);
}

TEST_F(FolderWatchTest, AMissingFolderIsPolledUntilItExists) {
  watch_.SetFolders({Sub("later")});
  EXPECT_EQ(watch_.NotifiedCount(), 0u);
  // Polled folders are reported every kFolderPollMs whether or not they changed.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(WaitForChange(0));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kFolderPollMs / 2));

  ASSERT_TRUE(CreateFolder(Sub("later")));
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (watch_.NotifiedCount() == 0 && Clock::now() < deadline) watch_.Wait(kFolderPollMs);
  EXPECT_EQ(watch_.NotifiedCount(), 1u);
  WriteText(JoinPath(Sub("later"), "x.vek"), "x");
  EXPECT_TRUE(WaitForChange(0));
}

// More folders than one Windows wait can take: those beyond the limit are polled, and a
// change in the last one is still reported.
TEST_F(FolderWatchTest, FoldersBeyondTheWaitLimitAreStillReported) {
  const std::size_t count = kMaxNotifiedFolders + 7;
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < count; ++i) {
    folders.push_back(Sub("f" + std::to_string(100 + i)));
    ASSERT_TRUE(CreateFolder(folders.back()));
  }
  watch_.SetFolders(folders);
  EXPECT_GE(watch_.NotifiedCount(), kMaxNotifiedFolders);
  WriteText(JoinPath(folders.back(), "x.vek"), "x");
  EXPECT_TRUE(WaitForChange(count - 1));
  WriteText(JoinPath(folders.front(), "x.vek"), "x");
  EXPECT_TRUE(WaitForChange(0));
}

TEST_F(FolderWatchTest, ATimedWaitWithoutChangesReturnsEmpty) {
  watch_.SetFolders({root_});
  TFolderWaitResult r = watch_.Wait(30);
  EXPECT_FALSE(r.woken);
  EXPECT_TRUE(r.changed.empty());
}

}  // namespace
}  // namespace plat
