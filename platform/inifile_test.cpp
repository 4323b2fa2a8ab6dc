/*
 * Checks the ini reader and writer through their public calls, mostly on content held in memory.
 * The reading tests share one sample text or build a tiny file per case, and the writing tests
 * compare the complete resulting text, so an unwanted change to a neighbouring line shows up as
 * well. A fixture with a folder of its own per test covers what needs a real file: creation,
 * changes made by others between reading and writing, and a failing write.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"

namespace plat {
namespace {

using Lines = std::vector<std::string>;

// A settings file as operators write them: mixed case, blanks, comments, LF and CR LF.
constexpr char kSample[] =
    "; station settings\r\n"
    "orphan=before any section\r\n"
    "[Client]\r\n"
    "  ForceAddress = srv1:6015 \r\n"
    "Debug=1\n"
    "TIMEOUT=0x1F\r\n"
    "quoted=\"  spaced  \"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    "novalue\r\n"
    "=no key\r\n"
    "debug=0\r\n"
    "\r\n"
    "[LASTIPS]\r\n"
    "L1=srv:6188\r\n"
    "L0=10.0.0.5:6188\r\n"
    "[client]\r\n"
    "UF=SP\r\n"
    "Debug=7\r\n"
    "[no bracket\r\n";

// The header is spelt "Client" and the key "ForceAddress" with blanks around it, so each lookup
// has to fold case and the value has to arrive trimmed.
TEST(IniReadTest, SectionsAndKeysIgnoreCaseAndBlanks) {
  const TIniFile ini = TIniFile::FromText(kSample);
  EXPECT_EQ(ini.ReadString("CLIENT", "forceaddress", "none"), "srv1:6015");
  EXPECT_EQ(ini.ReadString("client", "FORCEADDRESS", "none"), "srv1:6015");
  EXPECT_EQ(ini.ReadString("Client", "missing", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadString("nosuch", "Debug", "dflt"), "dflt");
  // Lines before the first section belong to none.
  EXPECT_EQ(ini.ReadString("", "orphan", "dflt"), "dflt");
}

TEST(IniReadTest, QuotesKeysWithoutValueAndDuplicates) {
  const TIniFile ini = TIniFile::FromText(kSample);
  // The blanks inside the quotes survive, because trimming happens before the quotes are removed.
  EXPECT_EQ(ini.ReadString("client", "quoted", ""), "  spaced  ");
  EXPECT_EQ(ini.ReadString("client", "single", ""), "x");
  // An opening quote without a partner stays part of the value.
  EXPECT_EQ(ini.ReadString("client", "half", ""), "\"open");
  EXPECT_EQ(ini.ReadString("client", "novalue", "dflt"), "dflt");
  EXPECT_TRUE(ini.ValueExists("client", "NOVALUE"));
  // The first of two keys counts, also against a later part of the same section.
  EXPECT_TRUE(ini.ReadBool("client", "debug", false));
  // A section that appears twice is one section made of both parts.
  EXPECT_EQ(ini.ReadString("CLIENT", "uf", ""), "SP");
  // "[no bracket" is an ordinary key of the section before it.
  EXPECT_TRUE(ini.ValueExists("client", "[no bracket"));
}

TEST(IniReadTest, SectionListsKeepFileOrder) {
  const TIniFile ini = TIniFile::FromText(kSample);
  EXPECT_EQ(ini.ReadSection("LastIPs"), (Lines{"L1", "L0"}));
  EXPECT_EQ(ini.ReadSectionValues("lastips"), (Lines{"L1=srv:6188", "L0=10.0.0.5:6188"}));
  // The later "debug=0" and "Debug=7" are missing because the first "Debug" already stands for
  // them. "UF" from the second part follows the keys of the first, and "=no key" is not listed
  // since its key is empty.
  EXPECT_EQ(ini.ReadSection("client"), (Lines{"ForceAddress", "Debug", "TIMEOUT", "quoted",
                                              "single", "half", "novalue", "UF", "[no bracket"}));
  // Index 6 is the key without '=', which is listed with an empty value.
  EXPECT_EQ(ini.ReadSectionValues("client")[6], "novalue=");
  // "[client]" folds into the earlier "Client", and "[no bracket" opens no section.
  EXPECT_EQ(ini.ReadSections(), (Lines{"Client", "LASTIPS"}));
  EXPECT_TRUE(ini.SectionExists("LASTIPS"));
  EXPECT_FALSE(ini.SectionExists("nosuch"));
  // A header followed only by a comment holds no key, so the section does not exist for this call.
  EXPECT_FALSE(TIniFile::FromText("[empty]\r\n; only a comment\r\n").SectionExists("empty"));
  EXPECT_TRUE(ini.ReadSection("nosuch").empty());
}

// No text in the table spells -99, so that result always means the default was returned.
struct NumberCase {
  const char* text;
  std::int32_t expected;  // with default -99
};

// Pairs the accepted limits with the first value beyond them, in decimal and in hex. The lowest
// number is written as -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int.
const NumberCase kIntegerCases[] = {
    {"0", 0},
    {"600000", 600000},
    {"-5", -5},
    {"+12", 12},
    {"2147483647", 2147483647},
    {"-2147483648", -2147483647 - 1},
    {"2147483648", -99},  // decimal outside the range
    {"0x1F", 31},
    {"0X1f", 31},
    {"$10", 16},
    {"0x80000001", -2147483647},  // hex is the 32-bit pattern
    {"0xFFFFFFFF", -1},
    {"0x0000000010", 16},  // leading zeros do not count
    {"0x100000000", -99},  // more than 32 bits
    {"-0x10", -16},
    {"0x", -99},
    {"$", -99},
    {"12abc", -99},
    {"1 2", -99},
    {"abc", -99},
    {"", -99},
    {"-", -99},
    {"1.5", -99},
};

TEST(IniReadTest, IntegersDecimalHexAndJunk) {
  for (const NumberCase& c : kIntegerCases) {
    const TIniFile ini = TIniFile::FromText(std::string("[s]\r\nk=") + c.text + "\r\n");
    // The streamed text names the failing case, which the line number alone would not tell inside
    // a loop.
    EXPECT_EQ(ini.ReadInteger("s", "k", -99), c.expected) << '"' << c.text << '"';
  }
  // The free function trims its argument itself, since no Parse has done so; "1e3" fails at the
  // 'e'.
  EXPECT_EQ(ParseIniInteger(" 0x10 "), 16);
  EXPECT_EQ(ParseIniInteger("1800000"), 1800000);
  EXPECT_FALSE(ParseIniInteger("1e3").has_value());
  const TIniFile ini = TIniFile::FromText("[s]\r\nnovalue\r\n");
  EXPECT_EQ(ini.ReadInteger("s", "novalue", -99), -99);
  EXPECT_EQ(ini.ReadInteger("s", "missing", 7), 7);
}

// "yes" appears with both defaults to show that it yields the default and not a fixed answer. Any
// number other than zero, negative ones included, is true.
TEST(IniReadTest, BooleansAreIntegers) {
  const struct {
    const char* text;
    bool default_value;
    bool expected;
  } cases[] = {
      {"0", true, false},   {"1", false, true},  {"2", false, true},    {"-1", false, true},
      {"0x0", true, false}, {"yes", true, true}, {"yes", false, false}, {"", true, true},
  };
  for (const auto& c : cases) {
    const TIniFile ini = TIniFile::FromText(std::string("[s]\nk=") + c.text + "\n");
    EXPECT_EQ(ini.ReadBool("s", "k", c.default_value), c.expected)
        << '"' << c.text << "\" default " << c.default_value;
  }
}

TEST(IniReadTest, Int64TakesTheWholeRange) {
  const TIniFile ini = TIniFile::FromText(
      "[Attributes]\nCheckSum=4294967295\nNeg=-1\nBig=9223372036854775808\nHex="
      "0xFFFFFFFFFFFFFFFF\n");
  EXPECT_EQ(ini.ReadInt64("attributes", "checksum", 0), 4294967295);
  EXPECT_EQ(ini.ReadInt64("attributes", "neg", 0), -1);
  // 9223372036854775808 is one above the largest signed 64-bit number, so the default 5 comes
  // back.
  EXPECT_EQ(ini.ReadInt64("attributes", "big", 5), 5);
  // Sixteen hex digits fill all 64 bits, and the pattern of all ones is -1.
  EXPECT_EQ(ini.ReadInt64("attributes", "hex", 0), -1);
  // The same text that fits 64 bits above is out of range as a 32-bit decimal.
  EXPECT_EQ(ini.ReadInteger("attributes", "checksum", 5), 5);
}

TEST(IniReadTest, LineEndsAndByteOrderMark) {
  // Mixes lone CR and CR LF. The header stands right behind the byte-order mark, so section "a" is
  // found only if the mark is skipped.
  const TIniFile ini = TIniFile::FromText("\xEF\xBB\xBF[a]\rx=1\ry=\xE9\xE7\r\n");
  EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "y", ""), "\xE9\xE7");  // Windows-1252 bytes as they are
  // The mark is still there in the output, and each lone CR has become CR LF.
  EXPECT_EQ(ini.Text(), "\xEF\xBB\xBF[a]\r\nx=1\r\ny=\xE9\xE7\r\n");
}

TEST(IniWriteTest, ChangesOneLineAndKeepsEverythingElse) {
  TIniFile ini = TIniFile::FromText(
      "; comment\n"
      "[CLIENT]\n"
      "  Debug = 1\n"
      "; about the address\n"
      "FORCEADDRESS=old\n"
      "\n"
      "[OTHER]\n"
      "forceaddress=untouched\n");
  // The three writes take the three paths in turn: an existing key, a new key in an existing
  // section, and a new section.
  ini.WriteString("client", "forceaddress", "new:6188");
  ini.WriteString("Client", "TIMEOUT", "5");
  ini.WriteString("LASTIPS", "L0", "a:1");
  // TIMEOUT goes before the blank line that ends [CLIENT], a blank line is added ahead of
  // [LASTIPS], and the untouched "  Debug = 1" keeps its blanks.
  EXPECT_EQ(ini.Text(),
            "; comment\r\n"
            "[CLIENT]\r\n"
            "  Debug = 1\r\n"
            "; about the address\r\n"
            "FORCEADDRESS=new:6188\r\n"
            "TIMEOUT=5\r\n"
            "\r\n"
            "[OTHER]\r\n"
            "forceaddress=untouched\r\n"
            "\r\n"
            "[LASTIPS]\r\n"
            "L0=a:1\r\n");
  EXPECT_EQ(ini.ReadString("CLIENT", "FORCEADDRESS", ""), "new:6188");
  EXPECT_EQ(ini.ReadInteger("CLIENT", "TIMEOUT", 0), 5);
  EXPECT_EQ(ini.ReadString("LASTIPS", "L0", ""), "a:1");
}

TEST(IniWriteTest, DuplicatesAndRepeatedSections) {
  TIniFile ini = TIniFile::FromText("[a]\nk=1\n[b]\nz=0\n[A]\nk=2\nm=3\n");
  ini.WriteString("a", "K", "first");  // the key that reads wins is the one written
  ini.WriteString("a", "m", "4");      // found in the second part
  ini.WriteString("a", "n", "5");      // new: at the end of the first part
  // The second "k=2" stays, since only the line that reads use is rewritten.
  EXPECT_EQ(ini.Text(), "[a]\r\nk=first\r\nn=5\r\n[b]\r\nz=0\r\n[A]\r\nk=2\r\nm=4\r\n");
  EXPECT_EQ(ini.ReadString("a", "k", ""), "first");
}

TEST(IniWriteTest, RefusesEntriesThatCannotBeStored) {
  TIniFile ini = TIniFile::FromText("");
  EXPECT_THROW(ini.WriteString("s", "k", "two\r\nlines"), EIniFileError);
  EXPECT_THROW(ini.WriteString("s", "a=b", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("s", " ", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("s", ";k", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("s]x", "k", "v"), EIniFileError);
  EXPECT_THROW(ini.WriteString("s\n", "k", "v"), EIniFileError);
  // The refused writes above left no trace, not even an empty section header.
  EXPECT_EQ(ini.Text(), "");
  ini.WriteBool("s", "b", true);
  ini.WriteInteger("s", "i", -7);
  // No blank line precedes the header, because the content was empty.
  EXPECT_EQ(ini.Text(), "[s]\r\nb=1\r\ni=-7\r\n");
}

// Gives each test an empty folder and raw access to the file in it, so results are checked as
// bytes and not through the class under test.
class IniFileOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates tests within one process, the process id separates test programs
    // running side by side.
    static int counter = 0;
    dir_ = TempDirectory() + "till_inifile_test_" + std::to_string(CurrentProcessId()) + "_" +
           std::to_string(counter++);
    // Clears what an interrupted earlier run with the same process id may have left. A failed
    // assertion on the next line keeps the test body from running.
    RemoveTree(dir_);
    ASSERT_TRUE(CreateFolder(dir_));
    path_ = JoinPath(dir_, "vekclient.ini");
  }
  void TearDown() override { EXPECT_TRUE(RemoveTree(dir_)); }

  void Write(const std::string& text) {
    FileOpenOptions options;
    options.disposition = FileDisposition::kCreateAlways;
    // The File is a temporary destroyed at the end of this statement, before the code under test
    // opens the path. The bytes go out as given, so LF line ends stay LF.
    File::Open(path_, options).Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  std::string Read() {
    FileOpenOptions options;
    options.access = FileAccess::kRead;
    options.disposition = FileDisposition::kOpenExisting;
    File file = File::Open(path_, options);
    std::string out;
    char buffer[256];
    // Appends exactly the n bytes of each read and stops when a read returns none, so files longer
    // than the buffer are read in full.
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(IniFileOnDiskTest, MissingFileReadsEmptyAndWriteCreatesIt) {
  TIniFile ini(path_);
  EXPECT_EQ(ini.ReadString("CLIENT", "FORCEADDRESS", "dflt"), "dflt");
  // Constructing the object and reading from it must not create the file; only the write below
  // does.
  EXPECT_FALSE(FileExists(path_));
  ini.WriteString("CLIENT", "FORCEADDRESS", "srv:6015");
  EXPECT_EQ(Read(), "[CLIENT]\r\nFORCEADDRESS=srv:6015\r\n");
  // A fresh object reads from the disk, so this does not depend on what ini holds in memory.
  EXPECT_EQ(TIniFile(path_).ReadString("client", "forceaddress", ""), "srv:6015");
}

TEST_F(IniFileOnDiskTest, WriteStartsFromTheFileAsItIsNow) {
  Write("[CLIENT]\nA=1\n");
  TIniFile ini(path_);
  // Plays the other program: it changes the file after ini took its snapshot.
  Write("[CLIENT]\nA=1\nB=2 written by another program\n");
  ini.WriteString("CLIENT", "C", "3");
  EXPECT_EQ(Read(), "[CLIENT]\r\nA=1\r\nB=2 written by another program\r\nC=3\r\n");
  // The write also refreshed the object, so it now sees the key that the other program added.
  EXPECT_EQ(ini.ReadString("CLIENT", "B", ""), "2 written by another program");
}

// Construction succeeds, as a missing file reads as empty. The write fails because its temporary
// file would have to be created in the missing folder, and that folder must not appear as a side
// effect.
TEST_F(IniFileOnDiskTest, UnwritableFolderRaisesAndLeavesNothing) {
  TIniFile ini(JoinPath(JoinPath(dir_, "missing folder"), "x.ini"));
  EXPECT_THROW(ini.WriteString("s", "k", "v"), EOSError);
  EXPECT_FALSE(FolderExists(JoinPath(dir_, "missing folder")));
}

}  // namespace
}  // namespace plat
