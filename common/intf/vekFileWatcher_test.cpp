#include "common/intf/vekFileWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/waituntil.h"

namespace till {
namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::vector<std::string>;

void WriteText(const std::string& path, const std::string& text) {
  plat::FileOpenOptions options;
  options.access = plat::FileAccess::kWrite;
  options.disposition = plat::FileDisposition::kCreateAlways;
  plat::File file = plat::File::Open(path, options);
  file.Write(text.data(), static_cast<std::int32_t>(text.size()));
}

// What one library hears: the changed path at each call.  A listener may throw on every call,
// or hold its call until the test lets it go.
struct TListener {
  std::mutex lock;
  std::condition_variable signal;
  Paths heard;
  std::string throw_text;  // thrown as std::runtime_error after recording, when not empty
  bool block = false;      // the call waits for Unblock
  bool inside = false;     // a blocked call is waiting

  std::size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return heard.size();
  }
  Paths Heard() {
    std::lock_guard<std::mutex> hold(lock);
    return heard;
  }
  void Unblock() {
    std::lock_guard<std::mutex> hold(lock);
    block = false;
    signal.notify_all();
  }
};

void Record(TFileWatcher& watcher, void* library) {
  auto* l = static_cast<TListener*>(library);
  std::unique_lock<std::mutex> hold(l->lock);
  l->heard.push_back(watcher.ChangedPath());
  if (l->block) {
    l->inside = true;
    l->signal.notify_all();
    // Bounded, so that a failing test cannot hang the run.
    l->signal.wait_for(hold, std::chrono::seconds(30), [l] { return !l->block; });
    l->inside = false;
  }
  if (!l->throw_text.empty()) throw std::runtime_error(l->throw_text);
}

// A scratch folder with a fence: a watched file that the test changes to learn that the
// watcher has dealt with everything that happened before (it reports in order).
class FileWatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    static int counter = 0;
    root_ = plat::TempDirectory() + "till_watcher_test_" +
            std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    plat::RemoveTree(root_);
    ASSERT_TRUE(plat::CreateFolder(root_));
    fence_path_ = Path("fence.txt");
    Make(fence_path_);
    watcher_ = TFileWatcher::Start();
    watcher_->Add(fence_path_, Record, &fence_);
    Fence();
  }

  void TearDown() override {
    if (watcher_) {
      EXPECT_TRUE(watcher_->Stop(kWatcherStopWaitMs));
    }
    watcher_.reset();
    plat::RemoveTree(root_);
  }

  std::string Path(const std::string& name) const { return plat::JoinPath(root_, name); }

  // A file whose time lies an hour and more back, so that every change gives it a new one.
  void Make(const std::string& path, const std::string& text = "old") {
    WriteText(path, text);
    ASSERT_TRUE(plat::SetFileWriteTime(path, OldTime()));
  }

  plat::TFileTime OldTime() {
    return std::chrono::system_clock::now() - std::chrono::hours(1) +
           std::chrono::seconds(++times_);
  }

  // Written beside the file and renamed over it.
  void ReplaceByRename(const std::string& path, const std::string& text) {
    WriteText(path + ".new", text);
    ASSERT_TRUE(plat::RenameReplace(path + ".new", path));
  }

  void Fence() {
    const std::size_t before = fence_.Count();
    WriteText(fence_path_ + ".new", "fence");
    ASSERT_TRUE(plat::SetFileWriteTime(fence_path_ + ".new", OldTime()));
    ASSERT_TRUE(plat::RenameReplace(fence_path_ + ".new", fence_path_));
    ASSERT_TRUE(test::WaitUntil([&] { return fence_.Count() > before; })) << "the fence was not seen";
  }

  std::string root_;
  std::string fence_path_;
  TListener fence_;
  int times_ = 0;
  std::shared_ptr<TFileWatcher> watcher_;
};

TEST_F(FileWatcherTest, EachKindOfChangeIsReportedOnceWithItsPath) {
  const struct {
    const char* name;
    std::function<void(FileWatcherTest&, const std::string&)> change;
  } cases[] = {
      {"replaced by rename",
       [](FileWatcherTest& t, const std::string& p) { t.ReplaceByRename(p, "new"); }},
      {"rewritten in place", [](FileWatcherTest&, const std::string& p) { WriteText(p, "new"); }},
      {"given a new write time",
       [](FileWatcherTest& t, const std::string& p) {
         ASSERT_TRUE(plat::SetFileWriteTime(p, t.OldTime()));
       }},
      {"deleted", [](FileWatcherTest&, const std::string& p) { ASSERT_TRUE(plat::RemoveFile(p)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("lib" + std::to_string(n++) + ".vek");
    Make(path);
    TListener library;
    watcher_->Add(path, Record, &library);
    Fence();
    c.change(*this, path);
    ASSERT_TRUE(test::WaitUntil([&] { return library.Count() >= 1; }));
    Fence();
    EXPECT_EQ(library.Heard(), Paths{path});
    ASSERT_TRUE(watcher_->Remove(path, &library));
  }
}

TEST_F(FileWatcherTest, OtherFilesOfTheFolderAreNotReported) {
  const std::string path = Path("varanthus.vek");
  Make(path);
  TListener library;
  watcher_->Add(path, Record, &library);
  Fence();
  WriteText(Path("other.vek"), "new");
  ReplaceByRename(Path("other.vek"), "newer");
  WriteText(Path("varanthus.veko"), "body");
  Fence();
  EXPECT_EQ(library.Count(), 0u);
  ASSERT_TRUE(watcher_->Remove(path, &library));
}

TEST_F(FileWatcherTest, ARemovedWatchHearsNoMore) {
  const std::string path = Path("varanthus.vek");
  Make(path);
  TListener library;
  watcher_->Add(path, Record, &library);
  ReplaceByRename(path, "1");
  ASSERT_TRUE(test::WaitUntil([&] { return library.Count() == 1; }));

  // The path matches without regard to case; the library must match.
  TListener other;
  EXPECT_FALSE(watcher_->Remove(path, &other));
  EXPECT_TRUE(watcher_->Remove(Path("VARANTHUS.VEK"), &library));
  EXPECT_FALSE(watcher_->Remove(path, &library));
  ReplaceByRename(path, "2");
  Fence();
  EXPECT_EQ(library.Count(), 1u);
}

TEST_F(FileWatcherTest, EveryLibraryWatchingThePathHearsIt) {
  const std::string path = Path("varanthus.vek");
  const std::string other_path = Path("veksystem.vek");
  Make(path);
  Make(other_path);
  TListener first, second, other;
  watcher_->Add(path, Record, &first);
  watcher_->Add(Path("Varanthus.VEK"), Record, &second);  // the same file, spelt otherwise
  watcher_->Add(other_path, Record, &other);
  ReplaceByRename(path, "new");
  ASSERT_TRUE(test::WaitUntil([&] { return first.Count() == 1 && second.Count() == 1; }));
  Fence();
  EXPECT_EQ(first.Heard(), Paths{path});
  EXPECT_EQ(second.Heard(), Paths{path});
  EXPECT_EQ(other.Count(), 0u);

  // One library gone, the other still hears.
  ASSERT_TRUE(watcher_->Remove(path, &first));
  ReplaceByRename(path, "newer");
  ASSERT_TRUE(test::WaitUntil([&] { return second.Count() == 2; }));
  Fence();
  EXPECT_EQ(first.Count(), 1u);
  ASSERT_TRUE(watcher_->Remove(path, &second));
  ASSERT_TRUE(watcher_->Remove(other_path, &other));
}

// The thread takes up a new watch at its next round; a change made before that is not lost.
TEST_F(FileWatcherTest, AChangeRightAfterAddIsReported) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string path = Path("quick" + std::to_string(i) + ".vek");
    Make(path);
    TListener library;
    watcher_->Add(path, Record, &library);
    ReplaceByRename(path, "new");
    ASSERT_TRUE(test::WaitUntil([&] { return library.Count() == 1; }));
    Fence();
    EXPECT_EQ(library.Count(), 1u);
    ASSERT_TRUE(watcher_->Remove(path, &library));
  }
}

TEST_F(FileWatcherTest, AFileInAFolderMadeLaterIsReported) {
  const std::string folder = Path("later");
  const std::string path = plat::JoinPath(folder, "varanthus.vek");
  TListener library;
  watcher_->Add(path, Record, &library);
  Fence();
  ASSERT_TRUE(plat::CreateFolder(folder));
  WriteText(path, "new");
  ASSERT_TRUE(test::WaitUntil([&] { return library.Count() == 1; }));
  EXPECT_EQ(library.Heard(), Paths{path});
  ASSERT_TRUE(watcher_->Remove(path, &library));
}

std::mutex boxed_lock;
Paths boxed;
void CaptureBox(const std::string& message) {
  std::lock_guard<std::mutex> hold(boxed_lock);
  boxed.push_back(message);
}
Paths Boxed() {
  std::lock_guard<std::mutex> hold(boxed_lock);
  return boxed;
}

TEST_F(FileWatcherTest, ACallbackThatThrowsGoesToTheErrorBoxAndTheThreadGoesOn) {
  {
    std::lock_guard<std::mutex> hold(boxed_lock);
    boxed.clear();
  }
  TWatcherErrorBox previous = SetWatcherErrorBox(CaptureBox);
  const std::string path = Path("varanthus.vek");
  Make(path);
  TListener failing, after;
  failing.throw_text = "Erro recarregando \xe9ndice";
  watcher_->Add(path, Record, &failing);
  watcher_->Add(path, Record, &after);

  ReplaceByRename(path, "1");
  ASSERT_TRUE(test::WaitUntil([] { return Boxed().size() == 1; }));
  EXPECT_EQ(Boxed(), Paths{"Erro recarregando \xe9ndice"});
  // The other watch of the same change was still called.
  ASSERT_TRUE(test::WaitUntil([&] { return after.Count() == 1; }));

  // The thread goes on.
  ReplaceByRename(path, "2");
  ASSERT_TRUE(test::WaitUntil([&] { return after.Count() == 2 && Boxed().size() == 2; }));
  EXPECT_EQ(failing.Count(), 2u);

  ASSERT_TRUE(watcher_->Remove(path, &failing));
  ASSERT_TRUE(watcher_->Remove(path, &after));
  EXPECT_EQ(SetWatcherErrorBox(previous), CaptureBox);
}

// A callback may remove its own watch (and add others) without a deadlock.
struct TSelfRemover {
  std::string path;
  int calls = 0;
};
void RemoveSelf(TFileWatcher& watcher, void* library) {
  auto* l = static_cast<TSelfRemover*>(library);
  ++l->calls;
  EXPECT_TRUE(watcher.Remove(l->path, l));
}

TEST_F(FileWatcherTest, ACallbackMayRemoveItsOwnWatch) {
  TSelfRemover library{Path("varanthus.vek")};
  Make(library.path);
  watcher_->Add(library.path, RemoveSelf, &library);
  ReplaceByRename(library.path, "1");
  Fence();
  ReplaceByRename(library.path, "2");
  Fence();
  EXPECT_EQ(library.calls, 1);
}

TEST_F(FileWatcherTest, AThreadStillBusyAfterTheStopWaitIsLetGo) {
  const std::string path = Path("varanthus.vek");
  Make(path);
  TListener busy, next;
  busy.block = true;
  watcher_->Add(path, Record, &busy);
  watcher_->Add(path, Record, &next);
  ReplaceByRename(path, "new");
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> hold(busy.lock);
    return busy.inside;
  }));

  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(watcher_->Stop(100));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWatcherStopWaitMs));
  EXPECT_FALSE(watcher_->Stop(kWatcherStopWaitMs));  // the first answer, at once

  // Once the callback returns the thread ends and frees the watcher; the watch after the busy
  // one is not called any more.
  std::weak_ptr<TFileWatcher> gone = watcher_;
  watcher_.reset();
  EXPECT_FALSE(gone.expired());
  busy.Unblock();
  EXPECT_TRUE(test::WaitUntil([&] { return gone.expired(); }));
  // Taking the listener's lock orders the end of the busy call before the test goes on.
  EXPECT_TRUE(test::WaitUntil([&] {
    std::lock_guard<std::mutex> hold(busy.lock);
    return !busy.inside;
  }));
  EXPECT_EQ(next.Count(), 0u);
}

// ---- the process-wide watcher

TEST(ProcessWatcherTest, SharedByReferencesAndStoppedWithTheLast) {
  const std::string root =
      plat::TempDirectory() + "till_process_watcher_" + std::to_string(plat::CurrentProcessId());
  plat::RemoveTree(root);
  ASSERT_TRUE(plat::CreateFolder(root));
  const std::string path = plat::JoinPath(root, "varanthus.vek");
  WriteText(path, "old");
  ASSERT_TRUE(
      plat::SetFileWriteTime(path, std::chrono::system_clock::now() - std::chrono::hours(1)));
  TListener library;

  EXPECT_FALSE(AddWatch(path, Record, &library)) << "no watcher yet";
  EXPECT_TRUE(ReleaseWatcher()) << "nothing to release";
  AcquireWatcher();
  AcquireWatcher();
  ASSERT_TRUE(AddWatch(path, Record, &library));
  WriteText(path + ".new", "1");
  ASSERT_TRUE(plat::RenameReplace(path + ".new", path));
  ASSERT_TRUE(test::WaitUntil([&] { return library.Count() == 1; }));
  EXPECT_EQ(library.Heard(), Paths{path});

  // One reference left: still watching.
  EXPECT_TRUE(ReleaseWatcher());
  WriteText(path, "2");
  ASSERT_TRUE(test::WaitUntil([&] { return library.Count() == 2; }));

  // The last one stops the thread well within the limit.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(ReleaseWatcher());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kWatcherStopWaitMs));
  EXPECT_FALSE(AddWatch(path, Record, &library));
  EXPECT_FALSE(RemoveWatch(path, Record, &library));

  // A new first reference starts a new watcher without the old watches.
  AcquireWatcher();
  ASSERT_TRUE(AddWatch(path, Record, &library));
  EXPECT_TRUE(RemoveWatch(path, Record, &library));
  EXPECT_FALSE(RemoveWatch(path, Record, &library));
  EXPECT_TRUE(ReleaseWatcher());
  plat::RemoveTree(root);
}

}  // namespace
}  // namespace till
