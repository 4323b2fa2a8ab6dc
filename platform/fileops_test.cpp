/*
 * Runs the path, file, folder, clock and registration functions against the real system and
 * compares the results with fixed expectations. Expected paths are written with '/' and converted
 * by P or Path, so one set of texts serves both separators. Tests that touch the disk share a
 * fixture: SetUp makes a folder for the one test, the helpers work inside it, and TearDown fails
 * the test when the folder cannot be removed. ASSERT_ guards steps that later lines build on,
 * while EXPECT_ lets the remaining checks run.
 */
#include "platform/fileops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"

namespace plat {
namespace {

// Writes to '/' in the test texts turn into the platform's separator.
std::string P(std::string_view path) { return NativeSeparators(path); }

// One path and its four expected parts. The two folder parts go through P before the comparison;
// the name and the extension hold no separator and are compared as written.
struct PathCase {
  const char* path;
  const char* file_path;
  const char* file_dir;
  const char* file_name;
  const char* file_ext;
};

// The cases pin the edges: the dot in "a.d/b" belongs to the folder, so the extension is empty;
// "/x" keeps its root as the folder; "c.tar.gz" yields only ".gz"; and ".hidden" is both the whole
// name and the extension.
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
  // Built from kPathSep by hand, because P calls NativeSeparators and would compare the function
  // with itself.
  EXPECT_EQ(NativeSeparators("a\\b/c"), std::string("a") + kPathSep + "b" + kPathSep + "c");
  EXPECT_TRUE(IsPathDelimiter(kPathSep));
}

// A fresh folder in the temporary folder per test; removed afterwards.
class FileOpsTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the counter keeps the tests of one run apart. The
  // removal comes first because a process id can recur and CreateFolder fails on a folder that is
  // already there.
  void SetUp() override {
    static int counter = 0;
    dir_ = TempDirectory() + "till_fileops_test_" + std::to_string(CurrentProcessId()) + "_" +
           std::to_string(counter++);
    RemoveTree(dir_);
    ASSERT_TRUE(CreateFolder(dir_));
  }
  void TearDown() override { EXPECT_TRUE(RemoveTree(dir_)); }

  std::string Path(std::string_view name) const { return JoinPath(dir_, P(name)); }

  // An existing file is emptied first. The handle closes on return, so the caller can rename or
  // copy the file at once.
  static void Write(const std::string& path, const std::string& text) {
    FileOpenOptions options;
    options.disposition = FileDisposition::kCreateAlways;
    File file = File::Open(path, options);
    file.Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  static std::string Read(const std::string& path) { return ReadWholeFile(path); }

  // The names in the test's folder, sorted.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, and the tests compare with literal lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Held without a trailing separator, so it can be compared directly with the result of
  // ExtractFileDir.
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
  // A missing source must fail without harming the existing target, which the next line reads
  // back.
  EXPECT_FALSE(RenameReplace(Path("missing"), Path("sub/moved")));
  EXPECT_EQ(Read(Path("sub/moved")), "new content");
}

TEST_F(FileOpsTest, ReplacementTakesThePlaceOfTheFileOnlyAtCommit) {
  Write(Path("target"), "old");
  {
    // The inner scope destroys the object before the folder is listed, so the listing also covers
    // what the destructor does.
    TFileReplacement out(Path("target"));
    EXPECT_EQ(ExtractFileDir(out.TemporaryPath()), dir_) << "beside the target";
    out.Output().Write("new content", 11);
    EXPECT_EQ(Read(Path("target")), "old");
    out.Commit();
  }
  EXPECT_EQ(Read(Path("target")), "new content");
  EXPECT_EQ(Listing(), std::vector<std::string>{"target"});
  // Onto a name that does not exist yet.
  {
    TFileReplacement out(Path("fresh"));
    // Nothing was written, so the commit puts an empty file in place.
    out.Commit();
  }
  EXPECT_EQ(Read(Path("fresh")), "");
}

TEST_F(FileOpsTest, ReplacementNotCommittedLeavesNothingBehind) {
  Write(Path("target"), "old");
  {
    TFileReplacement out(Path("target"));
    out.Output().Write("half", 4);
  }  // an error on the way: no Commit
  EXPECT_EQ(Read(Path("target")), "old");
  EXPECT_EQ(Listing(), std::vector<std::string>{"target"});

  // A commit that cannot rename (a folder holds the name) throws and removes its temporary.
  ASSERT_TRUE(CreateFolder(Path("folder")));
  // This object outlives the final listing, so the missing temporary there shows that the failed
  // Commit removed it, not the destructor.
  TFileReplacement out(Path("folder"));
  out.Output().Write("x", 1);
  EXPECT_THROW(out.Commit(), EOSError);
  EXPECT_TRUE(FolderExists(Path("folder")));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"folder", "target"}));
}

TEST_F(FileOpsTest, SameFileComparesIdentitiesNotNames) {
  Write(Path("a"), "same text");
  Write(Path("b"), "same text");
  ASSERT_TRUE(CreateFolder(Path("sub")));
  EXPECT_TRUE(SameFile(Path("a"), Path("a")));
  EXPECT_TRUE(SameFile(Path("a"), Path("sub/../a"))) << "another spelling";
  EXPECT_FALSE(SameFile(Path("a"), Path("b"))) << "equal content is not identity";
  EXPECT_FALSE(SameFile(Path("a"), Path("missing")));
  // Two empty optionals compare equal, so SameFile has to check existence as well as compare
  // identities.
  EXPECT_FALSE(SameFile(Path("missing"), Path("missing")));
  // The overloads taking an error code report failure without throwing, which lets the symbolic
  // link be optional.
  std::error_code ec;
  std::filesystem::create_hard_link(Path("a"), Path("hard"), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(SameFile(Path("hard"), Path("a")));
  std::filesystem::create_symlink(Path("a"), Path("soft"), ec);
  if (!ec) {  // Windows may refuse to make one
    EXPECT_TRUE(SameFile(Path("soft"), Path("a")));
  }
  // Needed for the next line to mean anything: an empty optional also differs from a filled one.
  ASSERT_TRUE(FileIdentity(Path("a")).has_value());
  EXPECT_NE(FileIdentity(Path("a")), FileIdentity(Path("b")));
}

TEST_F(FileOpsTest, RenameReplaceDurablyAfterAFlushSwapsInTheNewFile) {
  {
    FileOpenOptions options;
    options.disposition = FileDisposition::kCreateAlways;
    File file = File::Open(Path("new"), options);
    file.Write("flushed", 7);
    // The rename call makes only the rename durable; the content has to be flushed by its writer
    // beforehand.
    file.Flush();
  }
  Write(Path("installed"), "old");
  RenameReplaceDurably(Path("new"), Path("installed"));
  EXPECT_EQ(Read(Path("installed")), "flushed");
  EXPECT_FALSE(FileExists(Path("new")));
  // A failed rename throws and leaves the target.
  EXPECT_THROW(RenameReplaceDurably(Path("missing"), Path("installed")), EOSError);
  EXPECT_EQ(Read(Path("installed")), "flushed");
  // The same without the exception.
  Write(Path("next"), "next");
  EXPECT_TRUE(TryRenameReplaceDurably(Path("next"), Path("installed")));
  EXPECT_EQ(Read(Path("installed")), "next");
  // A folder holds the target name: the rename fails and the file stays where it was.
  ASSERT_TRUE(CreateFolder(Path("folder")));
  Write(Path("folder/inside"), "x");
  Write(Path("blocked"), "blocked");
  EXPECT_FALSE(TryRenameReplaceDurably(Path("blocked"), Path("folder")));
  EXPECT_EQ(Read(Path("blocked")), "blocked");
}

TEST_F(FileOpsTest, CopyOverwritesOnlyWhenAskedAndKeepsTheWriteTime) {
  Write(Path("from"), "fresh bytes");
  const TFileTime past = TFileTime(std::chrono::seconds(1577934245));  // 2020-01-02 03:04:05Z
  // A date years back tells a kept write time from the moment of copying, which would be close to
  // now.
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
  // A failed copy must not leave an empty target.
  EXPECT_FALSE(FileExists(Path("other")));
}

TEST_F(FileOpsTest, ReadWholeFileReadsPastOneBufferAndReportsAMissingFile) {
  // The odd length is no multiple of an even buffer size, and the different last character exposes
  // a lost or repeated tail.
  std::string content(200001, 'x');
  content.back() = 'z';
  Write(Path("big"), content);
  EXPECT_EQ(ReadWholeFile(Path("big")), content);
  Write(Path("empty"), "");
  EXPECT_EQ(ReadWholeFile(Path("empty")), "");
  // Readable while another handle has it open for writing.
  FileOpenOptions writer;
  writer.disposition = FileDisposition::kOpenExisting;
  File open_for_writing = File::Open(Path("big"), writer);
  EXPECT_EQ(ReadWholeFile(Path("big")).size(), content.size());
  // Written out instead of EXPECT_THROW because the message is inspected: it has to name the path
  // in quotes.
  try {
    ReadWholeFile(Path("missing"));
    ADD_FAILURE() << "read a missing file";
  } catch (const EOSError& e) {
    EXPECT_NE(std::string(e.what()).find("\"" + Path("missing") + "\""), std::string::npos)
        << e.what();
  }
}

TEST_F(FileOpsTest, WriteTimeAndSize) {
  EXPECT_FALSE(FileWriteTime(Path("missing")).has_value());
  EXPECT_FALSE(FileSize(Path("missing")).has_value());
  EXPECT_FALSE(SetFileWriteTime(Path("missing"), TFileTime()));

  // More than 16 bits can hold: a size cut to 16 bits would read 4464.
  Write(Path("f"), std::string(70000, 'x'));
  EXPECT_EQ(FileSize(Path("f")), 70000);
  EXPECT_FALSE(FileSize(dir_).has_value());  // a folder has no file size

  // A fresh file is dated now; the module loader's cache check depends on it.
  const auto age = std::chrono::system_clock::now() - *FileWriteTime(Path("f"));
  EXPECT_LT(std::chrono::abs(age), std::chrono::minutes(1));

  // The quarter second shows that the fraction survives the round trip, not just whole seconds.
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

  // Fails because "b" and "d" are still inside; RemoveTree below takes the same folder with its
  // content.
  EXPECT_FALSE(RemoveFolder(Path("a")));  // not empty
  EXPECT_TRUE(RemoveFolder(Path("x")));
  EXPECT_TRUE(RemoveTree(Path("a")));
  EXPECT_FALSE(FolderExists(Path("a")));
  EXPECT_TRUE(RemoveTree(Path("a")));  // nothing left to remove
}

TEST_F(FileOpsTest, CurrentDirectoryChanges) {
  // The current directory belongs to the whole process, so it is restored before the test ends;
  // otherwise later tests would start in a folder TearDown is about to remove.
  const std::string before = CurrentDirectory();
  ASSERT_TRUE(CreateFolder(Path("cwd")));
  Write(Path("cwd/marker"), "here");
  ASSERT_TRUE(ChangeDirectory(Path("cwd")));
  EXPECT_TRUE(FileExists("marker"));
  // Only the last part is compared, since the system may spell the folders above it differently,
  // for example with links resolved.
  EXPECT_EQ(ExtractFileName(CurrentDirectory()), "cwd");
  EXPECT_FALSE(ChangeDirectory(Path("missing")));
  ASSERT_TRUE(ChangeDirectory(before));
  EXPECT_EQ(CurrentDirectory(), before);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097
  // + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down.
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads the local fields as if they were UTC, so subtracting real UTC seconds leaves the zone's
// offset. Milliseconds are dropped.
long SecondsOf(const TLocalTime& t) {
  return ((DaysFromCivil(t.year, t.month, t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

TEST(LocalTimeTest, NowAndAConvertedTimeAgree) {
  const TLocalTime now = LocalTimeNow();
  const TLocalTime converted = ToLocalTime(std::chrono::system_clock::now());
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.month, 12);
  EXPECT_LE(now.millisecond, 999);
  // The clock is read twice, so the results may differ slightly.
  EXPECT_LE(std::labs(SecondsOf(converted) - SecondsOf(now)), 2);
  // Local time is UTC shifted by at most 14 hours.
  const long utc = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  // The extra 5 seconds cover the time between the separate clock readings.
  EXPECT_LE(std::labs(SecondsOf(now) - utc), 14 * 3600 + 5);
}

TEST(RegistrationTest, FontsAndComServersApplyOnlyOnWindows) {
  // Decided at run time, so both branches compile on each platform.
  const bool windows = kPathSep == '\\';
  const std::string missing = TempDirectory() + "till_no_such_library.dll";
  if (windows) {
    EXPECT_EQ(AddFontResourceNotify(missing), 0);
    EXPECT_EQ(RegisterComServerLibrary(missing), ComRegistration::kNotLoaded);
    // Stand-in servers built beside the tests (tests/support/comserver.cpp).
    const std::string bin = ExtractFilePath(ExecutablePath());
    // ExtractFilePath keeps the final separator, so the library name is simply appended.
    EXPECT_EQ(RegisterComServerLibrary(bin + "comok.dll"), ComRegistration::kRegistered);
    EXPECT_EQ(RegisterComServerLibrary(bin + "linkpool.dll"), ComRegistration::kNoEntryPoint);
    EXPECT_THROW_MESSAGE(RegisterComServerLibrary(bin + "comfail.dll"), EOleError, "ole error");
  } else {
    EXPECT_EQ(AddFontResourceNotify(missing), kFontsNotApplicable);
    EXPECT_EQ(RegisterComServerLibrary(missing), ComRegistration::kNotApplicable);
  }
}

}  // namespace
}  // namespace plat
