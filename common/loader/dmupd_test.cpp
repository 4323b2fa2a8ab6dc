// The module loader over TFakeLoader (common/loader/dmupd_testing.h) in a scratch folder used as
// BaseDir: names, the partial-download header, downloads with resume and faults, the update
// decision, patches, the descriptor cache, dependencies, path checks and the update mutex.

#include "common/loader/dmupd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"
#include "common/loader/aDiffMake.h"
#include "common/loader/dmupd_testing.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/namedmutex.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"
#include "tests/support/files.h"

namespace till {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

using test::TFakeLoader;
using namespace std::chrono_literals;

// The three names must stay in step: the fake server's files, faults and requests are keyed by
// remote name, and RemoteFileName turns the first constant into the second by putting "apps\" in
// front. The third adds the ".upd" under which Publish stores a descriptor. If one is changed
// alone, lookups miss and request counts silently become 0.
constexpr char kModule[] = "tillprep.exe";
constexpr char kRemoteModule[] = "apps\\tillprep.exe";
constexpr char kRemoteDescriptor[] = "apps\\tillprep.exe.upd";

using till::test::Pattern;

// Computes checksums with the loader's own BufferChecksum, so published descriptors agree with
// what a download is verified against. LoaderChecksum.KnownValue ties that function to a fixed
// number.
std::uint32_t Sum(const std::string& bytes) { return BufferChecksum(bytes.data(), bytes.size()); }

// Built from the iterator range, not from a character pointer, because the header contains zero
// bytes that would end a C string early. As a string it can be joined with payload bytes to form a
// leftover temporary file.
std::string Bytes(const TTmpdHeader& h) { return std::string(h.begin(), h.end()); }

// The text in more follows while [Attributes] is still open. "ExecWhenUpd=1" therefore becomes
// another attribute, whereas text beginning with "[Diff_Files]" opens a section of its own. The
// checksum is written as an unsigned decimal number.
std::string Descriptor(std::uint32_t checksum, const std::string& more = "") {
  return "[Attributes]\r\nCheckSum=" + std::to_string(checksum) + "\r\n" + more;
}

// ---- names and formats ----------------------------------------------------------------------

TEST(LoaderNames, EscapeFunctionsFoldSeparatorsAndDoubleUnderscores) {
  // A separator becomes one underscore and a real underscore becomes two, so sub\x_y and sub\x\y
  // do not end up as the same cache file.
  EXPECT_EQ(EscapeCacheName("sub\\x_y.dll.upd"), "sub_x__y.dll.upd");
  // The colon and the backslash after the drive letter are each replaced by one underscore, which
  // gives the two in "C__a".
  EXPECT_EQ(EscapeCacheName("C:\\a\\tillprep.exe.upd"), "C__a_tillprep.exe.upd");
  // Mutex names are folded further than cache names: dots become underscores too, and letters are
  // put in upper case, so that different spellings of one path's letter case meet at the same
  // mutex.
  EXPECT_EQ(EscapeMutexName("C:\\app\\x_y.exe"), "C__APP_X__Y_EXE");
  EXPECT_EQ(EscapeMutexName("a\xE9z.Upd"), "A\xE9Z_UPD");  // ASCII letters only
}

TEST(LoaderNames, RemoteNamesLiveBelowApps) {
  EXPECT_EQ(RemoteFileName("tillprep.exe"), "apps\\tillprep.exe");
  EXPECT_EQ(RemoteFileName("sub\\lib.dll"), "apps\\sub\\lib.dll");
  // With two leading backslashes the first stays in front and "apps" is put between the two:
  // \\lib\x.dll turns into \apps\lib\x.dll.
  EXPECT_EQ(RemoteFileName("\\\\lib\\x.dll"), "\\apps\\lib\\x.dll");
  // The ".upd" ending is recognised in any mix of upper and lower case tried here, as file names
  // on Windows ignore case.
  EXPECT_TRUE(IsDescriptorName("apps\\tillprep.exe.UPD"));
  EXPECT_FALSE(IsDescriptorName("apps\\tillprep.exe"));
}

// The rule works on the parts between separators, and both "\" and "/" separate. Dots at the front
// or inside a part are fine, but a part that ends in a dot or a space is refused, because Windows
// drops those characters and would open another name: ".. " could become "..". A colon is refused
// for drives and for streams alike, and device names such as COM1 or nul count as devices even
// with an extension. "a\x01" "b" is split because \x01b would be read as a single character.
TEST(LoaderNames, RelativePathsThatLeaveTheirFolderAreUnsafe) {
  struct {
    const char* path;
    bool safe;
  } const cases[] = {
      {"tillprep.exe", true},
      {"sub\\lib.dll", true},
      {"bin/lib.dll", true},
      {"a.b\\.c\\d", true},
      {"", false},
      {"..\\x.dll", false},
      {"sub\\..\\x", false},
      {"sub/../x", false},
      {"C:\\x.dll", false},
      {"c:x.dll", false},
      {"x.exe:stream", false},
      {"\\x.dll", false},
      {"\\\\srv\\x", false},
      {"/etc/passwd", false},
      {"a\\...\\x", false},
      {"a\\.. \\x", false},
      {"sub\\..", false},
      {"a\x01"
       "b",
       false},
      {"COM1.~tmp", false},
      {"sub\\nul.dll", false},
      {"tillprep.exe.", false},
      {"tillprep.exe ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.safe) << c.path;
}

// The number is cut to its low 32 bits: 4294967306 - 4294967296 = 10, and -1 sets all 32 bits.
// Text that is no number and a missing key both give 0, the value DownloadFile takes as "no
// checksum known", so such a file is fetched without verification.
TEST(LoaderNames, DescriptorChecksumReadsTheLow32Bits) {
  struct {
    const char* text;
    std::uint32_t checksum;
  } const cases[] = {
      {"[Attributes]\r\nCheckSum=4294967295\r\n", 0xFFFFFFFFu},
      {"[Attributes]\r\nCheckSum=-1\r\n", 0xFFFFFFFFu},
      {"[Attributes]\r\nCheckSum=4294967306\r\n", 10u},
      {"[Attributes]\r\nCheckSum=ten\r\n", 0u},
      {"[Attributes]\r\nIsFont=1\r\n", 0u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DescriptorChecksum(plat::TIniFile::FromText(c.text)), c.checksum) << c.text;
  }
}

TEST(LoaderFormats, TmpdHeaderBytes) {
  // Twelve bytes: the signature, four zero bytes, then the checksum with its lowest byte first.
  // The explicit length 12 is needed because the literal contains zero bytes.
  EXPECT_EQ(Bytes(EncodeTmpdHeader(0x11223344u)), std::string("TMPD\0\0\0\0\x44\x33\x22\x11", 12));
}

// The offset counts payload bytes, so it is the file size less the 12 header bytes: 40012 gives
// 40000 and 100 gives 88. Zero and nullopt differ: zero means a usable header with no data behind
// it yet, nullopt means that the leftover cannot be continued.
TEST(LoaderFormats, ResumeDecisionOnLeftoverFiles) {
  const std::uint32_t sum = 0xCAFEF00Du;
  const std::string good = Bytes(EncodeTmpdHeader(sum));
  std::string reserved_set = good;
  // Bytes 6 and 7 may be set without spoiling the header, while byte 4, right after the signature,
  // must be zero.
  reserved_set[6] = '\x7F';
  reserved_set[7] = '\x01';
  std::string byte4_set = good;
  byte4_set[4] = '\x01';
  struct {
    const char* what;
    std::string head;
    std::int64_t size;
    std::uint32_t checksum;
    std::optional<std::int32_t> offset;
  } const cases[] = {
      {"40000 data bytes", good, 40012, sum, 40000},
      {"header only", good, 12, sum, 0},
      {"reserved bytes are not read", reserved_set, 100, sum, 88},
      {"another version", Bytes(EncodeTmpdHeader(sum + 1)), 40012, sum, std::nullopt},
      {"no checksum known", good, 40012, 0, std::nullopt},
      {"byte 4 set", byte4_set, 40012, sum, std::nullopt},
      {"shorter than a header", good.substr(0, 8), 8, sum, std::nullopt},
      {"not a header", std::string(12, 'x'), 40012, sum, std::nullopt},
      {"more than a request can ask for", good, 12 + 0x80000000LL, sum, std::nullopt},
  };
  for (const auto& c : cases) {
    // The head and the file size are passed separately, so the last case can claim 2 GiB of data
    // without making such a file. Its offset would be 2147483648, one more than a signed 32-bit
    // request offset can hold.
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.head.data());
    EXPECT_EQ(ResumeOffset(std::span(p, c.head.size()), c.size, c.checksum), c.offset) << c.what;
  }
}

TEST(LoaderFormats, PatchHeaderNeedsSignatureAndTheNewChecksum) {
  // Sixteen bytes: "UPDF" with its closing zero, filler that the check does not look at here, and
  // at bytes 12 to 15 the checksum of the file the patch produces, lowest byte first: 0x14 is 20.
  std::string head(
      "UPDF\0\0"
      "abcdef"
      "\x14\0\0\0",
      16);
  const auto check = [](const std::string& h, std::uint32_t sum) {
    return PatchHeaderMatches(std::span(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()),
                              sum);
  };
  EXPECT_TRUE(check(head, 20));
  EXPECT_FALSE(check(head, 21));
  // One byte short cuts into the checksum field, so the header is refused instead of being read
  // past its end.
  EXPECT_FALSE(check(head.substr(0, 15), 20));
  std::string no_zero = head;
  no_zero[4] = 'X';  // the text runs on to "UPDFX"
  EXPECT_FALSE(check(no_zero, 20));
}

// ---- fixture --------------------------------------------------------------------------------

class LoaderTest : public ::testing::Test {
 protected:
  // Gives each test its own folder: the process id separates test programs running at the same
  // time, and the counter separates tests within one program. base_ lies one level below root_, so
  // a name that climbs out of BaseDir with ".." still lands in the scratch folder, where a test
  // can look for it and TearDown removes it.
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = plat::TempDirectory() + "dmupd_test_" + std::to_string(plat::CurrentProcessId()) + "_" +
            std::to_string(counter++);
    // The closing separator is required, since Local appends the relative name directly to base_.
    base_ = plat::JoinPath(root_, "app") + plat::kPathSep;
    ASSERT_TRUE(plat::ForceFolders(base_));
    loader_.SetBaseDir(base_);
    // No pause between connection attempts, so the tests with failing connections do not wait.
    loader_.SetConnectRetryWait(0);
    // Records each report as "text@percent" before it may throw, so the report that cancels is in
    // the list as well. The throw stands for a user interface that aborts the load from inside the
    // callback.
    loader_.OnProgress = [this](TCustomLoader&, const std::string& text, std::int32_t percent) {
      progress_.push_back(text + "@" + std::to_string(percent));
      if (cancel_at_ >= 0 && percent == cancel_at_) throw std::runtime_error("cancelled here");
    };
  }
  void TearDown() override {
    // Leave the scratch folder first: Windows does not delete a folder that is the current
    // directory of a running process.
    if (!previous_dir_.empty()) plat::ChangeDirectory(previous_dir_);
    plat::RemoveTree(root_);
  }

  // A path below BaseDir; "\" in rel becomes the platform's separator.
  std::string Local(const std::string& rel) const { return base_ + plat::NativeSeparators(rel); }
  // The cache is flat: the descriptor of sub\lib.dll is kept as sub_lib.dll.upd directly in the
  // cache folder, not in a subfolder.
  std::string CacheFile(const std::string& name) const {
    return Local(std::string(kUpdCacheFolder) + "\\" + EscapeCacheName(name + ".upd"));
  }
  // The server publishes name with its descriptor (checksum of content, extra lines appended).
  void Publish(const std::string& name, const std::string& content, const std::string& more = "") {
    // Both entries are overwritten together, so the descriptor matches the content. A test that
    // wants them to disagree changes one of the entries after this call.
    loader_.files["apps\\" + name] = content;
    loader_.files["apps\\" + name + ".upd"] = Descriptor(Sum(content), more);
  }
  // name is installed at BaseDir with its descriptor.
  void Install(const std::string& name, const std::string& content) {
    WriteFileBytes(Local(name), content);
    WriteFileBytes(Local(name + ".upd"), Descriptor(Sum(content)));
  }
  // A negative age puts the write time into the future. Call it after writing the file, because
  // writing sets the time to now again.
  void SetAge(const std::string& path, std::chrono::minutes age) {
    ASSERT_TRUE(plat::SetFileWriteTime(path, std::chrono::system_clock::now() - age));
  }
  // The old directory is remembered before the change; TearDown goes back only if it is set. The
  // current directory belongs to the whole process, so it must not leak into the next test.
  void EnterRoot() {
    previous_dir_ = plat::CurrentDirectory();
    ASSERT_TRUE(plat::ChangeDirectory(root_));
  }
  // With an empty second argument the file is placed below BaseDir under its own name.
  std::string LoadModule(bool force = false) { return loader_.Load(kModule, "", force).path; }
  bool Exists(const std::string& path) const { return plat::FileExists(path); }

  std::string root_;
  std::string base_;
  std::string previous_dir_;
  TFakeLoader loader_;
  std::vector<std::string> progress_;
  // The percentage at which OnProgress throws; a negative value turns this off. The comparison is
  // for equality, so the fake has to report exactly this value.
  int cancel_at_ = -1;
};

// ---- DownloadFile ---------------------------------------------------------------------------

class DownloadTest : public LoaderTest {
 protected:
  // These tests call DownloadFile directly, without Load, which would otherwise open the
  // connection, so it is opened here. No descriptor is published because the checksum is passed as
  // an argument. The installed "old version" shows whether a failed download has touched the
  // target.
  void SetUp() override {
    LoaderTest::SetUp();
    loader_.Connect();
    data_ = Pattern(100000, 7);
    loader_.files[kRemoteModule] = data_;
    target_ = Local(kModule);
    WriteFileBytes(target_, "old version");
  }
  // The target, its temporary files and no leftovers of the replacement.
  void ExpectOnlyTarget(const std::string& content) {
    // Checks the content as well as the absence of both intermediate files, so it fits successful
    // downloads and those failures that clean up after themselves.
    EXPECT_EQ(ReadFileBytes(target_), content);
    EXPECT_FALSE(Exists(target_ + kTempSuffix));
    EXPECT_FALSE(Exists(target_ + kVerifiedSuffix));
  }
  std::string data_;
  std::string target_;
};

TEST_F(DownloadTest, CutTransferKeepsItsBytesAndTheNextAttemptContinues) {
  // The list holds one fault per request, in order; requests beyond its end are served normally.
  loader_.faults[kRemoteModule] = {{TFakeLoader::TFault::kCut, 40000}};
  loader_.on_fetch = [&](const TFakeLoader::TRequest& r) {
    if (r.suffix.empty()) return;
    // Before the second attempt: the header and the 40000 bytes, the installed file as it was.
    EXPECT_EQ(ReadFileBytes(target_ + kTempSuffix),
              Bytes(EncodeTmpdHeader(Sum(data_))) + data_.substr(0, 40000));
    EXPECT_EQ(ReadFileBytes(target_), "old version");
  };
  // The temporary file is 12 + 40000 bytes long at the second attempt, and the server is asked to
  // go on at 40000: the offset leaves the header out.
  loader_.DownloadFile(kModule, target_, Sum(data_));
  ASSERT_EQ(loader_.requests.size(), 2u);
  EXPECT_EQ(loader_.requests[0].offset, 0);
  EXPECT_EQ(loader_.requests[1].offset, 40000);
  EXPECT_EQ(loader_.requests[1].suffix, " n. 2");
  ExpectOnlyTarget(data_);
}

// The checksum in the header tells which version the partial data belongs to. Data of another
// version must not be continued, as the joined file would mix two versions. With checksum 0 there
// is nothing to compare, so even a well-formed leftover is thrown away.
TEST_F(DownloadTest, LeftoverTemporaryFilesAreContinuedOrStartedAfresh) {
  const std::uint32_t sum = Sum(data_);
  struct {
    const char* what;
    std::string leftover;
    std::uint32_t checksum;
    std::int32_t offset;
  } const cases[] = {
      {"same version: continued", Bytes(EncodeTmpdHeader(sum)) + data_.substr(0, 40000), sum,
       40000},
      {"header only: continued from 0", Bytes(EncodeTmpdHeader(sum)), sum, 0},
      {"another version: emptied", Bytes(EncodeTmpdHeader(sum ^ 1)) + data_.substr(0, 40000), sum,
       0},
      {"no checksum: emptied", Bytes(EncodeTmpdHeader(sum)) + data_.substr(0, 40000), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fake keeps adding to its request list, so it has to be emptied for the counts and
    // indexes of the next case.
    loader_.requests.clear();
    WriteFileBytes(target_ + kTempSuffix, c.leftover);
    loader_.DownloadFile(kModule, target_, c.checksum);
    ASSERT_EQ(loader_.requests.size(), 1u);
    EXPECT_EQ(loader_.requests[0].offset, c.offset);
    ExpectOnlyTarget(data_);
  }
}

TEST_F(DownloadTest, ResumingIsOffWithoutResumeEnabled) {
  WriteFileBytes(target_ + kTempSuffix,
                 Bytes(EncodeTmpdHeader(Sum(data_))) + data_.substr(0, 40000));
  // The leftover is one that would be continued from 40000 by default, so the offset 0 below is
  // due to this switch alone.
  loader_.SetResumeEnabled(false);
  loader_.DownloadFile(kModule, target_, Sum(data_));
  EXPECT_EQ(loader_.requests.at(0).offset, 0);
  ExpectOnlyTarget(data_);
}

TEST_F(DownloadTest, WithoutChecksumTheReceivedFileIsRenamedUnverified) {
  loader_.faults[kRemoteModule] = {{TFakeLoader::TFault::kCorrupt}};
  loader_.DownloadFile(kModule, target_, 0);
  // The fault inverts the first byte sent. With checksum 0 nothing notices this, and the damaged
  // content replaces the installed file.
  std::string corrupted = data_;
  corrupted[0] = char(~corrupted[0]);
  ExpectOnlyTarget(corrupted);
}

TEST_F(DownloadTest, TheSixthAttemptShowsItsNumber) {
  // Five failures leave the sixth request to succeed. The first attempt has no suffix; the later
  // ones carry their number, which also appears in the progress text.
  loader_.faults[kRemoteModule].assign(5, {TFakeLoader::TFault::kFail});
  loader_.DownloadFile(kModule, target_, Sum(data_));
  ASSERT_EQ(loader_.requests.size(), 6u);
  EXPECT_EQ(loader_.requests[0].suffix, "");
  EXPECT_EQ(loader_.requests[5].suffix, " n. 6");
  EXPECT_EQ(progress_.back(), "apps\\tillprep.exe n. 6@100");
  ExpectOnlyTarget(data_);
}

TEST_F(DownloadTest, ACorruptedAnswerIsDiscardedAndFetchedAgainFromTheStart) {
  // A cut and a corruption are recovered differently. After a cut the bytes received are kept and
  // extended. After a checksum mismatch nothing tells which byte is wrong, so the joined file
  // cannot serve as a start for the third request.
  loader_.faults[kRemoteModule] = {{TFakeLoader::TFault::kCut, 40000},
                                   {TFakeLoader::TFault::kCorrupt}};
  loader_.DownloadFile(kModule, target_, Sum(data_));
  ASSERT_EQ(loader_.requests.size(), 3u);
  EXPECT_EQ(loader_.requests[1].offset, 40000);
  EXPECT_EQ(loader_.requests[2].offset, 0);  // the continued file did not verify: deleted
  ExpectOnlyTarget(data_);
}

TEST_F(DownloadTest, TenFailedAttemptsGiveUpAndLeaveTheInstalledFile) {
  struct {
    TFakeLoader::TFault fault;
    std::string last_error;
  } const cases[] = {
      {TFakeLoader::TFault::kCorrupt, ""},  // a checksum mismatch is not an error text
      {TFakeLoader::TFault::kFail, test::kFakeLost},
  };
  for (const auto& c : cases) {
    loader_.requests.clear();
    loader_.faults[kRemoteModule].assign(10, {c.fault});
    // The accented letters are single bytes of a Windows code page, not UTF-8, and the message has
    // to match byte for byte. Its tail is the text of the last transfer error, which stays empty
    // when every attempt arrived complete but failed verification.
    EXPECT_THROW_MESSAGE(
        loader_.DownloadFile(kModule, target_, Sum(data_)), ELoaderError,
        "N\xE3o foi poss\xEDvel atualizar o arquivo " + target_ +
            " mesmo ap\xF3s 10 tentativas. O arquivo pode estar corrompido no servidor, "
            "por favor contacte o administrador.\r\n\r\n\xDAltimo erro:" +
            c.last_error);
    EXPECT_EQ(loader_.requests.size(), 10u);
    EXPECT_EQ(ReadFileBytes(target_), "old version");
    EXPECT_FALSE(Exists(target_ + kVerifiedSuffix));
    // A leftover of this case must not influence where the next case starts.
    plat::RemoveFile(target_ + kTempSuffix);
  }
}

TEST_F(DownloadTest, ARefusalIsNotRetried) {
  loader_.faults[kRemoteModule] = {{TFakeLoader::TFault::kRefuse}};
  // A refusal is the server's answer and not a transfer fault, so asking again would not help. It
  // arrives as its own exception type, without the message about ten attempts.
  EXPECT_THROW(loader_.DownloadFile(kModule, target_, Sum(data_)), ERemoteFileError);
  EXPECT_EQ(loader_.requests.size(), 1u);
  ExpectOnlyTarget("old version");
}

TEST_F(DownloadTest, AFailingProgressHandlerCancelsWithoutRetry) {
  cancel_at_ = 50;
  // The handler's own exception passes through with its type and text. If it were treated as a
  // lost transfer, the loop would go on for up to ten attempts after the user had cancelled.
  EXPECT_THROW_MESSAGE(loader_.DownloadFile(kModule, target_, Sum(data_)), std::runtime_error,
                       "cancelled here");
  EXPECT_TRUE(loader_.Cancelled());
  EXPECT_EQ(loader_.requests.size(), 1u);
  ExpectOnlyTarget("old version");
  // Every later report of the same load fails at once.
  bool abort = false;
  // The handler throws at 50 and not at 60, so this error comes from the cancelled state the
  // loader remembers.
  EXPECT_THROW_MESSAGE(loader_.ReaderProgress(nullptr, 60, abort), ELoaderError, kErrLoadCancelled);
}

TEST_F(DownloadTest, ATargetThatCannotBeReplacedIsReportedWithoutRetry) {
  // A folder with content stands where the file goes: no rename can replace it.
  plat::RemoveFile(target_);
  WriteFileBytes(plat::JoinPath(target_, "inside"), "x");
  // Verified and unverified downloads must end alike. The transfer itself succeeded, so repeating
  // it would gain nothing: one request, both intermediate files removed, and the folder's content
  // untouched.
  for (const std::uint32_t checksum : {Sum(data_), 0u}) {
    loader_.requests.clear();
    try {
      loader_.DownloadFile(kModule, target_, checksum);
      FAIL() << "no exception";
    } catch (const ELoaderError& e) {
      EXPECT_EQ(std::string(e.what()),
                "O arquivo " + target_ +
                    " foi atualizado, mas est\xE1 sendo utilizado por algum programa.\r\n"
                    "Feche o programa e abra-o novamente.\r\n"
                    "Persistindo a mensagem reinicie o computador.");
    }
    EXPECT_EQ(loader_.requests.size(), 1u);
    EXPECT_FALSE(Exists(target_ + kTempSuffix));
    EXPECT_FALSE(Exists(target_ + kVerifiedSuffix));
    EXPECT_EQ(ReadFileBytes(plat::JoinPath(target_, "inside")), "x");
  }
}

// Whether an empty answer is an error depends on what was announced. A checksum of content, or
// data_required with checksum 0, makes it a failure that uses up the ten attempts. With nothing
// announced the call succeeds but leaves the old file in place. With kEmptyChecksum emptiness is
// the correct content, and the target really becomes empty.
TEST_F(DownloadTest, AnEmptyAnswerFailsUnlessNothingOrAnEmptyVersionWasAnnounced) {
  loader_.files[kRemoteModule] = "";
  const std::string gave_up =
      "N\xE3o foi poss\xEDvel atualizar o arquivo " + target_ +
      " mesmo ap\xF3s 10 tentativas. O arquivo pode estar corrompido no servidor, por favor "
      "contacte o administrador.\r\n\r\n\xDAltimo erro:O servidor n\xE3o enviou nenhum byte de "
      "apps\\tillprep.exe";
  struct {
    const char* what;
    std::uint32_t checksum;
    bool data_required;
    std::string error;   // empty: the download succeeds
    std::string result;  // the target afterwards
  } const cases[] = {
      {"a verified version", Sum(data_), false, gave_up, "old version"},
      {"fetched unverified, the descriptor announces content", 0, true, gave_up, "old version"},
      {"nothing known, nothing announced", 0, false, "", "old version"},
      {"the empty version itself", kEmptyChecksum, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loader_.requests.clear();
    WriteFileBytes(target_, "old version");
    try {
      loader_.DownloadFile(kModule, target_, c.checksum, c.data_required);
      // Reached when nothing was thrown; it fails for the cases that expect a message.
      EXPECT_EQ(c.error, "");
    } catch (const ELoaderError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(loader_.requests.size(), c.error.empty() ? 1u : 10u);
    plat::RemoveFile(target_ + kTempSuffix);
    ExpectOnlyTarget(c.result);
  }
}

TEST_F(DownloadTest, AReadyCopyWithTheRightChecksumIsUsedInsteadOfTheServer) {
  EnterRoot();
  // The ready copy is looked up in "_new" below the current directory, which EnterRoot has made
  // root_, and not below BaseDir.
  WriteFileBytes(plat::JoinPath(root_, "_new") + plat::kPathSep + kModule, data_);
  // It also completes a partial transfer of the same version.
  WriteFileBytes(target_ + kTempSuffix,
                 Bytes(EncodeTmpdHeader(Sum(data_))) + data_.substr(0, 40000));
  loader_.DownloadFile(kModule, target_, Sum(data_));
  EXPECT_TRUE(loader_.requests.empty());
  ExpectOnlyTarget(data_);

  // One of another version is ignored; so is any without a checksum to trust it by.
  WriteFileBytes(target_, "old version");
  WriteFileBytes(plat::JoinPath(root_, "_new") + plat::kPathSep + kModule, "other version");
  loader_.DownloadFile(kModule, target_, Sum(data_));
  EXPECT_EQ(loader_.requests.size(), 1u);
  ExpectOnlyTarget(data_);
  WriteFileBytes(plat::JoinPath(root_, "_new") + plat::kPathSep + kModule, "other version");
  loader_.DownloadFile(kModule, target_, 0);
  // The list was not emptied in between: one request for the copy of another version and one for
  // the download without a checksum.
  EXPECT_EQ(loader_.requests.size(), 2u);
}

// The tests compute their expected checksums with the loader's function, so a changed algorithm
// would agree with itself. This fixed number is what would show the change, which would make the
// checksums in existing descriptors useless.
TEST(LoaderChecksum, KnownValue) { EXPECT_EQ(Sum("123456789"), 873187033u); }

// ---- the update decision --------------------------------------------------------------------

TEST_F(LoaderTest, AMissingModuleIsFetchedWholeUnverifiedAndItsDescriptorStored) {
  const std::string data = Pattern(5000, 1);
  loader_.files[kRemoteModule] = data;
  // The descriptor's checksum does not match the file: without an installed version the file
  // is not verified.
  loader_.files[kRemoteDescriptor] = Descriptor(12345);
  const auto [result, updated] = loader_.Load(kModule, "", false);
  EXPECT_TRUE(updated);
  EXPECT_EQ(result, Local(kModule));
  EXPECT_EQ(loader_.ResultPath(), result);
  EXPECT_EQ(ReadFileBytes(result), data);
  EXPECT_EQ(ReadFileBytes(Local("tillprep.exe.upd")), Descriptor(12345));
  EXPECT_EQ(ReadFileBytes(CacheFile(kModule)), Descriptor(12345));
  // One connection serves both the descriptor and the module, and Load closes it before it
  // returns.
  EXPECT_EQ(loader_.connects, 1);
  EXPECT_EQ(loader_.disconnects, 1);
}

TEST_F(LoaderTest, EqualChecksumsNeedNoTransferUnlessForced) {
  const std::string data = Pattern(5000, 1);
  Publish(kModule, data, "ExecWhenUpd=1\r\n");
  Install(kModule, data);
  bool updated = loader_.Load(kModule, "", false).updated;
  // The decision compares the installed descriptor's checksum with the published one. Nothing was
  // updated, so ExecWhenUpd has no effect either.
  EXPECT_FALSE(updated);
  EXPECT_EQ(loader_.RequestsFor(kRemoteModule), 0u);
  EXPECT_TRUE(loader_.ExecList().empty());  // no post action

  WriteFileBytes(Local(kModule), "damaged but not looked at");
  // The installed descriptor still equals the published one, so it is the force flag that brings
  // the file back.
  updated = loader_.Load(kModule, "", true).updated;
  EXPECT_TRUE(updated);
  EXPECT_EQ(loader_.RequestsFor(kRemoteModule), 1u);
  EXPECT_EQ(ReadFileBytes(Local(kModule)), data);
  EXPECT_EQ(loader_.ExecList(), std::vector<std::string>{Local(kModule)});
}

TEST_F(LoaderTest, APatchFromTheInstalledVersionIsAppliedOrTheWholeFileFetched) {
  const std::string v1 = Pattern(300000, 1);
  std::string v2 = v1;
  // 5000 bytes are replaced by 7000, so version 2 is 302000 bytes long and everything behind the
  // change has moved by 2000.
  v2.replace(1000, 5000, Pattern(7000, 2));
  const auto as_span = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::vector<std::uint8_t> made = MakePatch(as_span(v1), as_span(v2));
  const std::string good(made.begin(), made.end());
  std::string other_target = good;
  // Byte 12 is the lowest byte of the target checksum in the patch header, so this patch is
  // refused by its header alone.
  other_target[12] ^= 1;
  std::string damaged = good;
  // The flipped bit lies in the middle and leaves the header as it was, so the damage can only
  // come to light when the patch is applied or its result is verified.
  damaged[good.size() / 2] ^= 0x40;

  struct {
    const char* what;
    std::string patch;
    bool patched;
  } const cases[] = {
      {"patch applies", good, true},
      {"header names another version", other_target, false},
      {"damaged patch", damaged, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loader_.requests.clear();
    plat::RemoveTree(Local(kUpdCacheFolder));
    Install(kModule, v1);
    // The key is the checksum of the installed version and the value is the patch that leads from
    // it to the published one.
    Publish(kModule, v2, "[Diff_Files]\r\n" + std::to_string(Sum(v1)) + "=patches\\v1v2.upf\r\n");
    loader_.files["apps\\patches\\v1v2.upf"] = c.patch;
    const bool updated = loader_.Load(kModule, "", false).updated;
    EXPECT_TRUE(updated);
    EXPECT_EQ(ReadFileBytes(Local(kModule)), v2);
    // One request in every case: an unusable patch is not fetched again, the load turns to the
    // whole file instead.
    EXPECT_EQ(loader_.RequestsFor("apps\\patches\\v1v2.upf"), 1u);
    EXPECT_EQ(loader_.RequestsFor(kRemoteModule), c.patched ? 0u : 1u);
    EXPECT_EQ(ReadFileBytes(Local("patches\\v1v2.upf")), c.patch);  // left after use
    EXPECT_FALSE(Exists(Local(kModule) + kPatchOutSuffix));
    EXPECT_EQ(ReadFileBytes(Local("tillprep.exe.upd")), loader_.files[kRemoteDescriptor]);
  }
}

// The server publishes a descriptor with a checksum but serves no byte of the file.
TEST_F(LoaderTest, AnEmptyAnswerNeitherPlacesAFileNorStoresItsDescriptor) {
  const std::string v1 = Pattern(5000, 1);
  const std::string v2 = Pattern(5000, 2);
  struct {
    const char* what;
    bool installed;
  } const cases[] = {{"update of an installed version", true}, {"fresh station", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the installed file, its descriptor and the descriptor cache together, so the second
    // case really starts without any version.
    plat::RemoveTree(base_);
    ASSERT_TRUE(plat::ForceFolders(base_));
    if (c.installed) Install(kModule, v1);
    Publish(kModule, v2);
    loader_.files[kRemoteModule] = "";
    try {
      LoadModule();
      ADD_FAILURE() << "no exception";
    } catch (const ELoaderError& e) {
      // rfind with position 0 can match only at the very start, so this reads as "begins with".
      // The end of the message, with the last error, is left open.
      EXPECT_EQ(std::string(e.what()).rfind(kErrUpdateFailedHead + Local(kModule), 0), 0u)
          << e.what();
    }
    EXPECT_EQ(loader_.RequestsFor(kRemoteModule), std::size_t(kDownloadAttempts));
    if (c.installed) {
      EXPECT_EQ(ReadFileBytes(Local(kModule)), v1);
      // The old descriptor has to stay with the old file. If the new one were stored, the next
      // load would see equal checksums and would not try the update again.
      EXPECT_EQ(ReadFileBytes(Local("tillprep.exe.upd")), Descriptor(Sum(v1)));
    } else {
      EXPECT_FALSE(Exists(Local(kModule)));
      EXPECT_FALSE(Exists(Local("tillprep.exe.upd")));
    }
    loader_.requests.clear();
  }
}

TEST_F(LoaderTest, TheInstalledDescriptorIsTheOneTheFileWasVerifiedAgainst) {
  const std::string v1 = Pattern(5000, 1);
  const std::string v2 = Pattern(5000, 2);
  const std::string v3 = Pattern(5000, 3);
  Install(kModule, v1);
  Publish(kModule, v2);
  // While version 2 arrives, another process refreshes the cache with version 3's descriptor
  // (it holds that descriptor's mutex, not the module's).
  loader_.on_fetch = [&](const TFakeLoader::TRequest& r) {
    // The fake calls this when the module is requested, after the load has already read version
    // 2's descriptor.
    if (r.remote_name == kRemoteModule) WriteFileBytes(CacheFile(kModule), Descriptor(Sum(v3)));
  };
  LoadModule();
  EXPECT_EQ(ReadFileBytes(Local(kModule)), v2);
  // If version 3's descriptor were copied from the cache at this point, the version 2 file would
  // pass for version 3, and later loads would find equal checksums and leave it there.
  EXPECT_EQ(ReadFileBytes(Local("tillprep.exe.upd")), Descriptor(Sum(v2)));
  EXPECT_FALSE(Exists(Local("tillprep.exe.upd") + kVerifiedSuffix));
}

TEST_F(LoaderTest, TheDescriptorCacheIsTrustedForFiveMinutesEitherWay) {
  const std::string data = Pattern(5000, 1);
  Publish(kModule, data);
  Install(kModule, data);
  struct {
    const char* what;
    std::chrono::minutes age;
    bool fetched;
  } const cases[] = {
      {"young", 1min, false},
      {"old", 6min, true},
      {"from the future", -6min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(CacheFile(kModule), Descriptor(Sum(data)));
    // The age has to be set after the write. Minus 6 minutes is a time in the future, as after a
    // clock was set back; without a limit on that side such a cache entry would stay valid until
    // the clock caught up.
    SetAge(CacheFile(kModule), c.age);
    loader_.requests.clear();
    LoadModule();
    EXPECT_EQ(loader_.RequestsFor(kRemoteDescriptor), c.fetched ? 1u : 0u);
    // The cached and the published descriptor are the same, so only the descriptor request differs
    // between the cases.
    EXPECT_EQ(loader_.RequestsFor(kRemoteModule), 0u);
  }
}

TEST_F(LoaderTest, ADescriptorOver1MiBIsAClearErrorAndNothingIsFetched) {
  const std::string data = Pattern(5000, 1);
  std::string deps = "[hard_dependencies]\r\n";
  // Adds dependency lines until this section alone is longer than the limit, so the published
  // descriptor is over it too.
  for (int i = 0; deps.size() <= kMaxDescriptorSize; ++i) deps += "d" + std::to_string(i) + "=\r\n";
  Publish(kModule, data, deps);
  try {
    LoadModule();
    ADD_FAILURE() << "no exception";
  } catch (const EUpdDescriptorError& e) {
    EXPECT_EQ(std::string(e.what()), kErrDescriptorTooLarge + CacheFile(kModule));
  }
  // The limit is applied before the dependencies are looked at: the one request is for the
  // descriptor itself.
  ASSERT_EQ(loader_.requests.size(), 1u);
  EXPECT_EQ(loader_.requests[0].remote_name, kRemoteDescriptor);
  EXPECT_FALSE(Exists(Local(kModule)));
}

TEST_F(LoaderTest, ADependencyWithALocalPathGoesThereAndKeepsItsDescriptor) {
  const std::string lib = Pattern(3000, 9);
  const std::string data = Pattern(5000, 1);
  // The key reads "remote name;local path". The file is fetched as sub\lib.dll and placed at
  // bin\lib.dll, while its descriptor is stored under the remote name.
  Publish(kModule, data, "[hard_dependencies]\r\nsub\\lib.dll;bin\\lib.dll=\r\n");
  Install(kModule, data);
  Publish("sub\\lib.dll", lib);
  LoadModule();
  EXPECT_EQ(ReadFileBytes(Local("bin\\lib.dll")), lib);
  EXPECT_EQ(loader_.RequestsFor("apps\\sub\\lib.dll"), 1u);
  EXPECT_FALSE(Exists(Local("sub\\lib.dll")));
  EXPECT_EQ(ReadFileBytes(Local("sub\\lib.dll.upd")), Descriptor(Sum(lib)));

  // The next load finds it current.
  LoadModule();
  // The count covers both loads, so 1 means that the second one transferred nothing.
  EXPECT_EQ(loader_.RequestsFor("apps\\sub\\lib.dll"), 1u);
}

TEST_F(LoaderTest, TheUpdateMutexIsNamedAfterTheLocalPath) {
  const std::string data = Pattern(5000, 1);
  // Written with an empty and a "." part: the same file, so the same mutex.
  Publish(kModule, data, "[hard_dependencies]\r\nsub\\lib.dll;bin\\\\.\\lib.dll=\r\n");
  Install(kModule, data);
  Publish("sub\\lib.dll", "lib");
  // The mutex stays taken for the whole load, so a short wait lets the load give up soon.
  loader_.SetUpdateMutexWait(100);

  plat::TNamedMutex other(kMutexPrefix + EscapeMutexName(Local("bin\\lib.dll")));
  std::atomic<bool> held{false}, done{false};
  // The mutex has to be held by another thread. A Windows mutex belongs to the thread that took
  // it, and that thread could take it again without waiting, so the load would not be stopped.
  std::thread holder([&] {
    EXPECT_EQ(other.Wait(5000), plat::MutexWait::kAcquired);
    held = true;
    while (!done) std::this_thread::sleep_for(5ms);
    other.Release();
  });
  while (!held) std::this_thread::sleep_for(5ms);
  // The message names the dependency by its remote name, although the mutex is derived from the
  // local path.
  EXPECT_THROW_MESSAGE(LoadModule(), ELoaderError, "Error waiting for file update of sub\\lib.dll");
  // The holder runs until this flag is set; joining it earlier would wait forever.
  done = true;
  holder.join();
  EXPECT_FALSE(Exists(Local("bin\\lib.dll")));
  // The connection is closed also when the load ends with an exception.
  EXPECT_EQ(loader_.disconnects, 1);
}

TEST_F(LoaderTest, AnAbandonedUpdateMutexDoesNotStopTheUpdate) {
  const std::string data = Pattern(5000, 1);
  Publish(kModule, data);
  // A thread that owned the mutex ended without releasing it, as a killed loader would.
  std::thread([&] {
    plat::TNamedMutex gone(kMutexPrefix + EscapeMutexName(Local(kModule)));
    EXPECT_EQ(gone.Wait(5000), plat::MutexWait::kAcquired);
  }).join();
  LoadModule();
  EXPECT_EQ(ReadFileBytes(Local(kModule)), data);
}

TEST_F(LoaderTest, NamesThatLeaveBaseDirAreRefusedBeforeAnythingIsWritten) {
  const std::string data = Pattern(5000, 1);
  struct {
    const char* section;
  } const cases[] = {
      {"[hard_dependencies]\r\nok.dll=\r\n..\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;..\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;sub\\..\\..\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;C:\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;/evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\n\\\\evil.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nC:\\evil.dll=\r\n"},
      // A serial or printer port, and a file under another update mutex's name.
      {"[hard_dependencies]\r\nok.dll=\r\nCOM1=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;lpt1.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;sub\\AUX\\x.dll=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\ntillprep.exe.=\r\n"},
      {"[hard_dependencies]\r\nok.dll=\r\nevil.dll;bin.\\evil.dll=\r\n"},
  };
  Publish("ok.dll", "ok");
  Publish("evil.dll", "evil");
  // In each section the harmless ok.dll comes before the bad name. If names were checked one at a
  // time during the transfers, ok.dll would already be on disk when the error comes up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    // The descriptor changes with each case. A cached one younger than five minutes would be used
    // instead, and the load would see the previous section.
    plat::RemoveTree(Local(kUpdCacheFolder));
    loader_.requests.clear();
    Publish(kModule, data, c.section);
    try {
      LoadModule();
      ADD_FAILURE() << "no exception";
    } catch (const ELoaderError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(kErrUnsafePath, 0), 0u) << e.what();
    }
    // Only the module's descriptor was asked for; no dependency, no module.
    ASSERT_EQ(loader_.requests.size(), 1u);
    EXPECT_EQ(loader_.requests[0].remote_name, kRemoteDescriptor);
    EXPECT_FALSE(Exists(Local("ok.dll")));
    // base_ is the folder "app" inside root_, so "..\evil.dll" would end up here.
    EXPECT_FALSE(Exists(plat::JoinPath(root_, "evil.dll")));
    EXPECT_FALSE(Exists(Local(kModule)));
  }
}

// A bad patch name is treated more strictly than a bad patch: a patch that does not fit falls back
// to the whole file, but here the load fails and version 1 stays installed.
TEST_F(LoaderTest, APatchNameThatLeavesBaseDirOrNamesADeviceIsRefused) {
  const std::string v1 = Pattern(5000, 1);
  for (const std::string patch : {"..\\evil.upf", "COM1.upf", "patches\\x.upf."}) {
    SCOPED_TRACE(patch);
    plat::RemoveTree(Local(kUpdCacheFolder));
    Install(kModule, v1);
    Publish(kModule, Pattern(5000, 2),
            "[Diff_Files]\r\n" + std::to_string(Sum(v1)) + "=" + patch + "\r\n");
    // The server does offer the patch, so the request count of 0 below shows that the name was
    // refused before any transfer.
    loader_.files["apps\\" + patch] = "UPDF";
    EXPECT_THROW(LoadModule(), ELoaderError);
    EXPECT_EQ(ReadFileBytes(Local(kModule)), v1);
    EXPECT_FALSE(Exists(plat::JoinPath(root_, "evil.upf")));
    EXPECT_EQ(loader_.RequestsFor("apps\\" + patch), 0u);
  }
}

TEST_F(LoaderTest, WithoutAConnectionOnlyTransfersFail) {
  const std::string data = Pattern(5000, 1);
  Publish(kModule, data);
  Install(kModule, data);
  loader_.connect_failures = 3;
  // Everything current and cached: the load needs no transfer.
  WriteFileBytes(CacheFile(kModule), Descriptor(Sum(data)));
  // Load makes three attempts to connect and then goes on without a connection, since a young
  // cache and equal checksums may leave nothing to transfer. The disconnect is still made once.
  LoadModule();
  EXPECT_EQ(loader_.connects, 3);
  EXPECT_EQ(loader_.disconnects, 1);
  EXPECT_TRUE(loader_.requests.empty());

  // A stale cache needs the server: each of the ten attempts fails at once.
  SetAge(CacheFile(kModule), 10min);
  // The first load has used up the failures, so they are set again.
  loader_.connect_failures = 3;
  try {
    LoadModule();
    FAIL() << "no exception";
  } catch (const ELoaderError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(kErrUpdateFailedHead + CacheFile(kModule), 0), 0u);
  }
  // The fake records attempts made without a connection too. The stale descriptor survives them
  // unchanged.
  EXPECT_EQ(loader_.requests.size(), 10u);
  EXPECT_EQ(ReadFileBytes(CacheFile(kModule)), Descriptor(Sum(data)));
}

TEST_F(LoaderTest, AVekEspFileGetsNoInstalledDescriptorInAnyLetterCase) {
  // The file itself arrives as usual; what is left out is the ".upd" beside it. The third name
  // shows that a folder in front does not change this.
  for (const std::string name : {"varanthus.vek.esp", "Varanthus.VEK.Esp", "sub\\VARANTHUS.vek.esp"}) {
    SCOPED_TRACE(name);
    Publish(name, "esp");
    loader_.Load(name, "", false);
    EXPECT_EQ(ReadFileBytes(Local(name)), "esp");
    EXPECT_FALSE(Exists(Local(name + ".upd")));
  }
}

TEST_F(LoaderTest, LoadFiresLoadedAndDestructionUnloadsALoadedModule) {
  Publish(kModule, "x");
  int loaded = 0;
  int unloaded = 0;
  {
    // A loader of its own in an inner scope, so its destructor has run before the counters are
    // checked; the fixture's loader_ would live past the end of the test body. It starts with an
    // empty server, hence the copy of files.
    TFakeLoader loader;
    loader.SetBaseDir(base_);
    loader.files = loader_.files;
    loader.OnLoaded = [&](TCustomLoader&) { ++loaded; };
    loader.OnUnload = [&](TCustomLoader&) { ++unloaded; };
    EXPECT_EQ(loader.LoadFile(kModule, "", false), Local(kModule));
    EXPECT_EQ(loader.FileName(), kModule);
    // LoadFile places the file, but the loaded state is set separately by the caller, and that
    // state is what makes the destructor fire OnUnload.
    loader.SetLoaded(true);
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(unloaded, 1);
}

TEST_F(LoaderTest, RunAndWaitRunsAnExistingProgramToItsEnd) {
  const std::string tool = Local(std::string("tool") + TILL_EXE_SUFFIX);
  // The child writes its note next to its own program file, so it runs from a copy in the scratch
  // folder.
  ASSERT_TRUE(plat::CopyFileTo(
      plat::JoinPath(plat::ExecutableDir(), std::string("childprog") + TILL_EXE_SUFFIX), tool,
      true));
  // Without arguments the child notes its run beside itself and ends.
  TFakeLoader::RunAndWait(tool);
  // Read directly after the call: the note is complete only if RunAndWait really waited for the
  // child to end.
  EXPECT_EQ(ReadFileBytes(tool + ".ran"), "ran\n");
  TFakeLoader::RunAndWait(Local("missing.exe"));  // nothing to run: nothing happens
}

TEST(LoaderHelpers, ForceDirsMakesEveryMissingFolder) {
  const std::string root =
      plat::TempDirectory() + "dmupd_forcedirs_" + std::to_string(plat::CurrentProcessId());
  // Two levels are missing below a root that does not exist either, and the path ends with a
  // separator, the form in which BaseDir is written.
  const std::string deep = plat::JoinPath(plat::JoinPath(root, "a"), "b") + plat::kPathSep;
  EXPECT_TRUE(TFakeLoader::ForceDirs(deep));
  EXPECT_TRUE(plat::FolderExists(deep));
  EXPECT_TRUE(TFakeLoader::ForceDirs(deep));  // existing: done
  plat::RemoveTree(root);
  // An empty path is an error that throws, not a false result.
  EXPECT_THROW_MESSAGE(TFakeLoader::ForceDirs(""), ELoaderError, kErrCanNotCreateDir);
}

}  // namespace
}  // namespace till
