/*
 * Runs the read cache against real files, each test once with in-process and once with
 * cross-process locks. The fixture writes the file before the test body and removes it afterwards.
 * Tests pair each successful AcquireFile with a Release, so the file is closed again before the
 * fixture's destructor removes it.
 */
#include "common/util/FilesCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/waituntil.h"

namespace till {
namespace {

// A file of its own under the temporary folder, removed at the end.
class ReadFileCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  ReadFileCacheTest() {
    static int counter = 0;
    // The process id keeps concurrent test processes apart, the counter the tests within one
    // process.
    path_ = plat::TempDirectory() + "filescache_test_" + std::to_string(plat::CurrentProcessId()) +
            "_" + std::to_string(counter++) + ".vek";
    Write("first content");
  }
  ~ReadFileCacheTest() override { plat::RemoveFile(path_); }

  void Write(const std::string& content) {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kWrite;
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File file = plat::File::Open(path_, options);
    file.Write(content.data(), static_cast<std::int32_t>(content.size()));
  }

  // The whole file through the shared handle, from its start.
  static std::string ReadAll(plat::File& file) {
    file.Seek(0, plat::FileSeek::kBegin);
    std::string content;
    char buffer[5];  // small pieces: the position moves between reads
    // With full reads, "first content" (13 bytes) arrives as 5, 5 and 3; the following 0 ends the
    // loop.
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    return content;
  }

  std::string path_;
  TReadFileCache cache_{GetParam()};
};

TEST_P(ReadFileCacheTest, TwoThreadsShareTheHandleInTurn) {
  plat::File* first = cache_.AcquireFile(path_);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> returned{false};
  std::atomic<bool> released{false};
  // The other thread writes this, second and second_read without a lock; the main thread reads
  // them only after join().
  bool released_before_return = false;
  plat::File* second = nullptr;
  std::string second_read;
  std::thread other([&] {
    second = cache_.AcquireFile(path_);
    released_before_return = released.load();
    returned = true;
    if (second != nullptr) second_read = ReadAll(*second);
    cache_.Release(path_);
  });
  // The count reaches 2 while the other thread is still blocked. Without this wait, returned could
  // be false merely because that thread had not started.
  EXPECT_TRUE(test::WaitUntil([&] { return cache_.References(path_) == 2; }));
  EXPECT_EQ(ReadAll(*first), "first content");
  EXPECT_FALSE(returned.load());
  // Set before Release: in the opposite order the other thread could wake and still read false.
  released = true;
  cache_.Release(path_);
  other.join();
  EXPECT_TRUE(released_before_return);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second_read, "first content");
  EXPECT_EQ(cache_.Count(), 0);
}

TEST_P(ReadFileCacheTest, LastReleaseClosesTheFile) {
  plat::File* file = cache_.AcquireFile(path_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "first content");
  cache_.Release(path_);
  EXPECT_EQ(cache_.Count(), 0);
  // Closed: the file can be deleted (Windows refuses while it is open) and the next Acquire
  // opens the new file rather than reading the old one through a kept handle.
  ASSERT_TRUE(plat::RemoveFile(path_));
  Write("second");
  file = cache_.AcquireFile(path_);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "second");
  cache_.Release(path_);
}

TEST_P(ReadFileCacheTest, OpenFileIsSharedWithReadersOnly) {
  if (plat::kPathSep != '\\') GTEST_SKIP() << "POSIX files have no sharing modes";
  ASSERT_NE(cache_.AcquireFile(path_), nullptr);
  plat::FileOpenOptions reader;
  reader.access = plat::FileAccess::kRead;
  reader.share = plat::kShareRead | plat::kShareWrite;
  reader.disposition = plat::FileDisposition::kOpenExisting;
  EXPECT_NO_THROW(plat::File::Open(path_, reader));
  // Only the access differs from the reader that succeeded, so the refusal comes from the cached
  // handle, which shares reading alone.
  plat::FileOpenOptions writer = reader;
  writer.access = plat::FileAccess::kWrite;
  EXPECT_THROW(plat::File::Open(path_, writer), plat::EOSError);
  EXPECT_FALSE(plat::RemoveFile(path_));
  cache_.Release(path_);
}

TEST_P(ReadFileCacheTest, MissingFileGivesNullAndAnEmptyCache) {
  // No Release follows, since a failed acquire leaves no item behind.
  EXPECT_EQ(cache_.AcquireFile(path_ + ".missing"), nullptr);
  EXPECT_EQ(cache_.Count(), 0);
}

TEST_P(ReadFileCacheTest, PathsDifferingInCaseAreOneFile) {
  plat::File* file = cache_.AcquireFile(path_);
  ASSERT_NE(file, nullptr);
  std::string upper = path_;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // Found in the cache: never opened under the other spelling (which POSIX would not find).
  EXPECT_EQ(cache_.AcquireFile(upper), file);
  // Both acquires come from one thread, so the item's lock must admit its holder again. Each one
  // counts, and a Release under either spelling takes one off.
  EXPECT_EQ(cache_.References(path_), 2);
  cache_.Release(upper);
  cache_.Release(path_);
  EXPECT_EQ(cache_.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Locks, ReadFileCacheTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           // The suffix tells the runs apart, as in
                           // Locks/ReadFileCacheTest.LastReleaseClosesTheFile/InProcess for false.
                           return std::string(info.param ? "CrossProcess" : "InProcess");
                         });

}  // namespace
}  // namespace till
