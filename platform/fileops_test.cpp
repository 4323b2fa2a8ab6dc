#include "platform/fileops.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/system.h"

namespace plat {
namespace {

// Writes to '/' in the test texts turn into the platform's separator.
std::string P(std::string_view path) { return NativeSeparators(path); }

struct PathCase {
  const char* path;
  const char* file_path;
  const char* file_dir;
  const char* file_name;
  const char* file_ext;
};

const PathCase kPathCases[] = {
    {"a/b/c.txt", "a/b/", "a/b", "c.txt", ".txt"},
    {"c.tar.gz", "", "", "c.tar.gz", ".gz"},
    {"a.d/b", "a.d/", "a.d", "b", ""},
    {"/x", "/", "/", "x", ""},
    {"a/b/", "a/b/", "a/b", "", ""},
    {".hidden", "", "", ".hidden", ".hidden"},
};

TEST(PathTextTest, SplitsPathsAtTheSeparator) {
  for (const PathCase& c : kPathCases) {
    const std::string path = P(c.path);
    EXPECT_EQ(ExtractFilePath(path), P(c.file_path)) << c.path;
    EXPECT_EQ(ExtractFileDir(path), P(c.file_dir)) << c.path;
    EXPECT_EQ(ExtractFileName(path), c.file_name) << c.path;
    EXPECT_EQ(ExtractFileExt(path), c.file_ext) << c.path;
  }
}

TEST(PathTextTest, JoinsWithOneSeparator) {
  EXPECT_EQ(JoinPath("a", "b"), P("a/b"));
  EXPECT_EQ(JoinPath(P("a/"), "b"), P("a/b"));
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a"), P("a/"));
  EXPECT_EQ(IncludeTrailingPathDelimiter(P("a/")), P("a/"));
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
  EXPECT_EQ(NativeSeparators("a\\b/c"), std::string("a") + kPathSep + "b" + kPathSep + "c");
  EXPECT_TRUE(IsPathDelimiter(kPathSep));
}

// A fresh folder in the temporary folder per test; removed afterwards.
class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = TempDirectory() + "till_fileops_test_" + std::to_string(CurrentProcessId()) + "_" +
           std::to_string(counter++);
    RemoveTree(dir_);
    ASSERT_TRUE(CreateFolder(dir_));
  }
  void TearDown() override { EXPECT_TRUE(RemoveTree(dir_)); }

  std::string Path(std::string_view name) const { return JoinPath(dir_, P(name)); }

  static void Write(const std::string& path, const std::string& text) {
    FileOpenOptions options;
    options.disposition = FileDisposition::kCreateAlways;
    File file = File::Open(path, options);
    file.Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  static std::string Read(const std::string& path) {
    FileOpenOptions options;
    options.access = FileAccess::kRead;
    options.disposition = FileDisposition::kOpenExisting;
    File file = File::Open(path, options);
    std::string out;
    char buffer[256];
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  std::string dir_;
};

TEST_F(FileOpsTest, RenameReplaceSwapsInTheNewFile) {
  Write(Path("new"), "new content");
  Write(Path("installed"), "old");
  ASSERT_TRUE(RenameReplace(Path("new"), Path("installed")));
  EXPECT_EQ(Read(Path("installed")), "new content");
  EXPECT_FALSE(FileExists(Path("new")));
  // Into another folder of the same volume, and onto a missing name.
  ASSERT_TRUE(CreateFolder(Path("sub")));
  ASSERT_TRUE(RenameReplace(Path("installed"), Path("sub/moved")));
  EXPECT_EQ(Read(Path("sub/moved")), "new content");
  EXPECT_FALSE(RenameReplace(Path("missing"), Path("sub/moved")));
  EXPECT_EQ(Read(Path("sub/moved")), "new content");
}

TEST_F(FileOpsTest, RenameReplaceDurablyAfterAFlushSwapsInTheNewFile) {
  {
    FileOpenOptions options;
    options.disposition = FileDisposition::kCreateAlways;
    File file = File::Open(Path("new"), options);
    file.Write("flushed", 7);
    file.Flush();
  }
  Write(Path("installed"), "old");
  RenameReplaceDurably(Path("new"), Path("installed"));
  EXPECT_EQ(Read(Path("installed")), "flushed");
  EXPECT_FALSE(FileExists(Path("new")));
  // A failed rename throws and leaves the target.
  EXPECT_THROW(RenameReplaceDurably(Path("missing"), Path("installed")), EOSError);
  EXPECT_EQ(Read(Path("installed")), "flushed");
}

TEST_F(FileOpsTest, CopyOverwritesOnlyWhenAskedAndKeepsTheWriteTime) {
  Write(Path("from"), "fresh bytes");
  const TFileTime past = TFileTime(std::chrono::seconds(1577934245));  // 2020-01-02 03:04:05Z
  ASSERT_TRUE(SetFileWriteTime(Path("from"), past));
  Write(Path("to"), "old");

  EXPECT_FALSE(CopyFileTo(Path("from"), Path("to"), false));
  EXPECT_EQ(Read(Path("to")), "old");
  ASSERT_TRUE(CopyFileTo(Path("from"), Path("to"), true));
  EXPECT_EQ(Read(Path("to")), "fresh bytes");
  EXPECT_EQ(FileWriteTime(Path("to")), past);

  ASSERT_TRUE(CopyFileTo(Path("from"), Path("fresh"), false));
  EXPECT_EQ(Read(Path("fresh")), "fresh bytes");
  EXPECT_FALSE(CopyFileTo(Path("missing"), Path("other"), true));
  EXPECT_FALSE(FileExists(Path("other")));
}

TEST_F(FileOpsTest, WriteTimeAndSize) {
  EXPECT_FALSE(FileWriteTime(Path("missing")).has_value());
  EXPECT_FALSE(FileSize(Path("missing")).has_value());
  EXPECT_FALSE(SetFileWriteTime(Path("missing"), TFileTime()));

  Write(Path("f"), std::string(70000, 'x'));
  EXPECT_EQ(FileSize(Path("f")), 70000);
  EXPECT_FALSE(FileSize(dir_).has_value());  // a folder has no file size

  // A fresh file is dated now; the module loader's cache check depends on it.
  const auto age = std::chrono::system_clock::now() - *FileWriteTime(Path("f"));
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  const TFileTime when =
      TFileTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  ASSERT_TRUE(SetFileWriteTime(Path("f"), when));
  EXPECT_EQ(FileWriteTime(Path("f")), when);
}

TEST_F(FileOpsTest, FoldersOneLevelAndForced) {
  EXPECT_FALSE(CreateFolder(Path("x/y")));  // parent missing
  EXPECT_TRUE(CreateFolder(Path("x")));
  EXPECT_FALSE(CreateFolder(Path("x")));  // exists
  EXPECT_TRUE(FolderExists(Path("x")));

  EXPECT_TRUE(ForceFolders(Path("a/b/c")));
  EXPECT_TRUE(FolderExists(Path("a/b/c")));
  EXPECT_TRUE(ForceFolders(Path("a/b/c")));   // already there
  EXPECT_TRUE(ForceFolders(Path("a/d/e/")));  // trailing separator
  EXPECT_TRUE(FolderExists(Path("a/d/e")));
  EXPECT_FALSE(ForceFolders(""));

  Write(Path("file"), "x");
  EXPECT_FALSE(ForceFolders(Path("file/sub")));  // a file is in the way
  EXPECT_FALSE(FolderExists(Path("file")));

  EXPECT_FALSE(RemoveFolder(Path("a")));  // not empty
  EXPECT_TRUE(RemoveFolder(Path("x")));
  EXPECT_TRUE(RemoveTree(Path("a")));
  EXPECT_FALSE(FolderExists(Path("a")));
  EXPECT_TRUE(RemoveTree(Path("a")));  // nothing left to remove
}

TEST_F(FileOpsTest, CurrentDirectoryChanges) {
  const std::string before = CurrentDirectory();
  ASSERT_TRUE(CreateFolder(Path("cwd")));
  Write(Path("cwd/marker"), "here");
  ASSERT_TRUE(ChangeDirectory(Path("cwd")));
  EXPECT_TRUE(FileExists("marker"));
  EXPECT_EQ(ExtractFileName(CurrentDirectory()), "cwd");
  EXPECT_FALSE(ChangeDirectory(Path("missing")));
  ASSERT_TRUE(ChangeDirectory(before));
  EXPECT_EQ(CurrentDirectory(), before);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

long SecondsOf(const TLocalTime& t) {
  return ((DaysFromCivil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

TEST(LocalTimeTest, NowAndAConvertedTimeAgree) {
  const TLocalTime now = LocalTimeNow();
  const TLocalTime converted = ToLocalTime(std::chrono::system_clock::now());
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LE(now.millisecond, 999);
  EXPECT_LE(std::labs(SecondsOf(converted) - SecondsOf(now)), 2);
  // Local time is UTC shifted by at most 14 hours.
  const long utc = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  EXPECT_LE(std::labs(SecondsOf(now) - utc), 14 * 3600 + 5);
}

TEST(RegistrationTest, FontsAndComServersApplyOnlyOnWindows) {
  const bool windows = kPathSep == '\\';
  const std::string missing = TempDirectory() + "till_no_such_library.dll";
  if (windows) {
    EXPECT_EQ(AddFontResourceNotify(missing), 0);
    EXPECT_EQ(RegisterComServerLibrary(missing), ComRegistration::kNotLoaded);
    // Stand-in servers built beside the tests (tests/support/comserver.cpp).
    const std::string bin = ExtractFilePath(ExecutablePath());
    EXPECT_EQ(RegisterComServerLibrary(bin + "comok.dll"), ComRegistration::kRegistered);
    EXPECT_EQ(RegisterComServerLibrary(bin + "linkpool.dll"), ComRegistration::kNoEntryPoint);
    try {
      RegisterComServerLibrary(bin + "comfail.dll");
      ADD_FAILURE() << "a failing DllRegisterServer must raise";
    } catch (const EOleError& e) {
      EXPECT_STREQ(e.what(), "ole error");
    }
  } else {
    EXPECT_EQ(AddFontResourceNotify(missing), kFontsNotApplicable);
    EXPECT_EQ(RegisterComServerLibrary(missing), ComRegistration::kNotApplicable);
  }
}

}  // namespace
}  // namespace plat
