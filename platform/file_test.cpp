#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/fileops.h"
#include "platform/system.h"

namespace plat {
namespace {

// A fresh path in the temporary folder per test; removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    path_ = TempDirectory() + "till_file_test_" + std::to_string(CurrentProcessId()) + "_" +
            std::to_string(counter++);
    RemoveFile(path_);
  }
  void TearDown() override { RemoveFile(path_); }

  static std::string ReadAll(File& file) {
    file.Seek(0, FileSeek::kBegin);
    std::string out;
    char buf[7];  // small on purpose: several reads
    for (;;) {
      const std::int32_t n = file.Read(buf, sizeof buf);
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::string path_;
};

TEST_F(FileTest, OpenAlwaysCreatesThenKeepsContent) {
  {
    File file = File::Open(path_, FileOpenOptions{});
    EXPECT_EQ(file.Write("hello world", 11), 11);
  }
  EXPECT_TRUE(FileExists(path_));
  File again = File::Open(path_, FileOpenOptions{});
  EXPECT_EQ(again.Seek(0, FileSeek::kEnd), 11);
  EXPECT_EQ(ReadAll(again), "hello world");
}

TEST_F(FileTest, CreateAlwaysEmptiesAnExistingFile) {
  File::Open(path_, FileOpenOptions{}).Write("old", 3);
  FileOpenOptions options;
  options.disposition = FileDisposition::kCreateAlways;
  File file = File::Open(path_, options);
  EXPECT_EQ(file.Seek(0, FileSeek::kEnd), 0);
}

TEST_F(FileTest, SeekTruncateAndReadAtTheEnd) {
  File file = File::Open(path_, FileOpenOptions{});
  file.Write("0123456789", 10);
  EXPECT_EQ(file.Seek(-6, FileSeek::kCurrent), 4);
  file.Truncate();
  EXPECT_EQ(ReadAll(file), "0123");
  // Growing fills with zeros.
  EXPECT_EQ(file.Seek(8, FileSeek::kBegin), 8);
  file.Truncate();
  EXPECT_EQ(ReadAll(file), std::string("0123\0\0\0\0", 8));
  char c;
  EXPECT_EQ(file.Read(&c, 1), 0);
  // Positions beyond 4 GiB.
  const std::int64_t far = std::int64_t{5} << 30;
  EXPECT_EQ(file.Seek(far, FileSeek::kBegin), far);
  EXPECT_EQ(file.Seek(0, FileSeek::kCurrent), far);
}

TEST_F(FileTest, FailuresNameTheOperationAndPath) {
  FileOpenOptions options;
  options.disposition = FileDisposition::kOpenExisting;
  try {
    File::Open(path_, options);
    FAIL() << "expected the open to fail";
  } catch (const EOSError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("Opening the file failed for \"" + path_ + "\""), std::string::npos)
        << message;
    EXPECT_NE(message.find("(error "), std::string::npos) << message;
  }
  FileOpenOptions write_only;
  write_only.access = FileAccess::kWrite;
  File file = File::Open(path_, write_only);
  char c;
  EXPECT_THROW(file.Read(&c, 1), EOSError);
  EXPECT_THROW(file.Seek(-1, FileSeek::kBegin), EOSError);
}

TEST_F(FileTest, DeleteOnCloseLeavesNothingBehind) {
  FileOpenOptions options;
  options.temporary = true;
  options.delete_on_close = true;
  options.share = kShareRead | kShareWrite | kShareDelete;
  {
    File file = File::Open(path_, options);
    file.Write("scratch", 7);
    EXPECT_EQ(ReadAll(file), "scratch");
  }
  EXPECT_FALSE(FileExists(path_));
}

// Options of a temporary file that another handle of this process may open again by name.
FileOpenOptions DeleteOnClose(FileDisposition disposition) {
  FileOpenOptions options;
  options.temporary = true;
  options.delete_on_close = true;
  options.share = kShareRead | kShareWrite | kShareDelete;
  options.disposition = disposition;
  return options;
}

TEST_F(FileTest, DeleteOnCloseFileCanBeOpenedAgainByNameUntilTheLastClose) {
  for (const bool first_closes_first : {true, false}) {
    SCOPED_TRACE(first_closes_first ? "the creator closes first" : "the second opener first");
    File first = File::Open(path_, DeleteOnClose(FileDisposition::kCreateAlways));
    first.Write("written by the first", 20);
    EXPECT_TRUE(FileExists(path_));
    File second = File::Open(path_, DeleteOnClose(FileDisposition::kOpenExisting));
    EXPECT_EQ(ReadAll(second), "written by the first");
    second.Seek(0, FileSeek::kEnd);
    second.Write(", then the second", 17);
    EXPECT_EQ(ReadAll(first), "written by the first, then the second");

    File& closed = first_closes_first ? first : second;
    File& open = first_closes_first ? second : first;
    closed.Close();
    // The remaining handle keeps the whole content, whatever became of the name.
    EXPECT_EQ(ReadAll(open), "written by the first, then the second");
    open.Write("!", 1);
    EXPECT_EQ(open.Seek(0, FileSeek::kEnd), 38);
    open.Close();
    EXPECT_FALSE(FileExists(path_));
  }
}

TEST_F(FileTest, DeleteOnCloseTravelsWithAMovedHandle) {
  File first = File::Open(path_, DeleteOnClose(FileDisposition::kCreateAlways));
  File moved = std::move(first);
  first.Close();  // the moved-from handle owns nothing, not even the name
  EXPECT_TRUE(FileExists(path_));
  File assigned;
  assigned = std::move(moved);
  moved.Close();
  EXPECT_TRUE(FileExists(path_));
  // Assigning over an open handle closes it, with what its close does.
  assigned = File();
  EXPECT_FALSE(assigned.IsOpen());
  EXPECT_FALSE(FileExists(path_));
}

// POSIX deletes by name at close; a name that another file has taken since is left alone.
// (Windows deletes the file object itself, and whether a new file can take the name of an open
// deleted one depends on the file system there.)
TEST_F(FileTest, DeleteOnCloseRemovesOnlyTheFileItOpened) {
  if (kPathSep == '\\') GTEST_SKIP() << "the name is not what Windows deletes";
  File scratch = File::Open(path_, DeleteOnClose(FileDisposition::kCreateAlways));
  scratch.Write("old", 3);
  ASSERT_TRUE(RemoveFile(path_));
  File::Open(path_, FileOpenOptions{}).Write("new", 3);
  scratch.Close();
  ASSERT_TRUE(FileExists(path_));
  File kept = File::Open(path_, FileOpenOptions{});
  EXPECT_EQ(ReadAll(kept), "new");
}

TEST_F(FileTest, MovedHandleIsClosedOnce) {
  File first = File::Open(path_, FileOpenOptions{});
  File second = std::move(first);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_TRUE(second.IsOpen());
  second.Write("x", 1);
  second.Close();
  EXPECT_FALSE(second.IsOpen());
  second.Close();
  EXPECT_TRUE(RemoveFile(path_));
  EXPECT_FALSE(RemoveFile(path_));
}

TEST(FileSystemTest, TempDirectoryEndsInSeparatorAndExists) {
  const std::string dir = TempDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(dir.back() == '/' || dir.back() == '\\');
  EXPECT_FALSE(FileExists(dir));  // a folder is not a file
}

TEST(FileSystemTest, ModuleInstanceHandleIsStableAndNotZero) {
  EXPECT_NE(ModuleInstanceHandle(), 0u);
  EXPECT_EQ(ModuleInstanceHandle(), ModuleInstanceHandle());
}

}  // namespace
}  // namespace plat
