/*
 * Checks how the client settings are merged from a registry key and a settings file, and how
 * saving an address changes the values in memory and the file. The settings are process-wide, so
 * each fixture test writes its own key and folder and then calls Load, which starts again from the
 * initial values. The server address also depends on contingency mode, which the fixture holds off
 * unless a test turns it on. Tests that save compare the whole file text, so a lost or moved line
 * shows up.
 */
#include "common/config/vekClientCfg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/vekContingenciaUtils.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/inifile.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace till {
namespace {

using Lines = std::vector<std::string>;

// A registry key and a program folder of the test's own; the settings are loaded from them.
class ClientCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one program: 4120_0, then 4120_1.
    const std::string id =
        std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    key_ = "SOFTWARE\\tillkit-cfgtest-" + id;
    // Process ids are reused, so an interrupted run may have left a key of this name; its values
    // would leak into the test.
    plat::DeleteCurrentUserKeyTree(key_);
    dir_ = plat::TempDirectory() + "till_cfg_test_" + id;
    plat::RemoveTree(dir_);
    ASSERT_TRUE(plat::CreateFolder(dir_));
    // In contingency mode GetServerAddress ignores the stored address, so the mode must not depend
    // on how the test program was started.
    SetContingencyForTest(false);
  }
  void TearDown() override {
    // Gives the decision back to the command line; the override is global and would otherwise
    // reach tests outside this fixture.
    SetContingencyForTest(std::nullopt);
    plat::DeleteCurrentUserKeyTree(key_);
    EXPECT_TRUE(plat::RemoveTree(dir_));
  }

  // Writes below the subkey CLIENT because LoadSettingsFrom is given the parent key and adds that
  // subkey itself.
  void Registry(const std::string& name, const std::string& value) {
    plat::TRegistryKey::OpenCurrentUser(key_ + "\\CLIENT").WriteString(name, value);
  }

  std::string IniPath() const { return plat::JoinPath(dir_, kSettingsFileName); }

  void Ini(const std::string& text) {
    plat::FileOpenOptions options;
    // Replaces the file completely, so a test can call Ini repeatedly without remains of a longer
    // earlier text.
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File::Open(IniPath(), options).Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  std::string IniText() const {
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    plat::File file = plat::File::Open(IniPath(), options);
    std::string out;
    char buffer[256];
    // Read may return less than a full buffer; only a count of 0 or below ends the loop. Line
    // breaks are kept as stored, so the tests can compare them.
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  // LoadSettings would not do here: it loads once per process, and from the user's real key.
  void Load() { TvekClientCfg::LoadSettingsFrom(key_, dir_); }

  std::string key_;
  std::string dir_;
};

TEST_F(ClientCfgTest, NothingStoredGivesTheDefaults) {
  Load();
  EXPECT_FALSE(TvekClientCfg::GetDebug());
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "");
  EXPECT_FALSE(TvekClientCfg::GetRequestCompression());
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 600000);
  EXPECT_EQ(TvekClientCfg::GetUserTimeout(), 1800000);
  EXPECT_FALSE(TvekClientCfg::GetHomologacao());
  EXPECT_FALSE(TvekClientCfg::GetCanPaste());
  EXPECT_EQ(TvekClientCfg::GetPerfil(), 0);
  EXPECT_EQ(TvekClientCfg::GetFilial(), 0);
  EXPECT_EQ(TvekClientCfg::GetUF(), "");
  EXPECT_EQ(TvekClientCfg::GetServerVersion(), TServerVersion::sv2K6);
  EXPECT_TRUE(TvekClientCfg::GetAddressList().empty());
}

TEST_F(ClientCfgTest, RegistryAloneSetsItsFiveSettings) {
  Registry("DEBUG", "1");
  // Registry value names ignore case, so this sets FORCEADDRESS.
  Registry("ForceAddress", "reg:6015");
  // Hexadecimal text counts as a number: 0x1 is 1, which turns compression on.
  Registry("REQUESTCOMPRESSION", "0x1");
  Registry("TIMEOUT", "1000");
  Registry("USERTIMEOUT", "0");
  // Settings kept only in the file are not read from the registry.
  Registry("HOMOLOGACAO", "1");
  Registry("FILIAL", "5");
  Registry("VERSION", "2009");
  Load();
  EXPECT_TRUE(TvekClientCfg::GetDebug());
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "reg:6015");
  EXPECT_TRUE(TvekClientCfg::GetRequestCompression());
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 1000);
  EXPECT_EQ(TvekClientCfg::GetUserTimeout(), 1800000);  // 0 means the default
  EXPECT_FALSE(TvekClientCfg::GetHomologacao());
  EXPECT_EQ(TvekClientCfg::GetFilial(), 0);
  EXPECT_EQ(TvekClientCfg::GetServerVersion(), TServerVersion::sv2K6);
}

// A TIMEOUT that does not parse must give 600000 and not 0, because 0 is a value in its own right
// for that setting (see ZeroTimeouts).
TEST_F(ClientCfgTest, RegistryTextThatIsNoNumberGivesTheDefault) {
  Registry("TIMEOUT", "ten minutes");
  Registry("DEBUG", "yes");
  Registry("USERTIMEOUT", "");
  Load();
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 600000);
  EXPECT_FALSE(TvekClientCfg::GetDebug());
  EXPECT_EQ(TvekClientCfg::GetUserTimeout(), 1800000);
}

// The two stores are merged key by key. DEBUG=0 in the file beats the registry's 1, so a zero in
// the file counts as present, while TIMEOUT, which the file lacks, keeps the registry's 1000.
TEST_F(ClientCfgTest, TheFileWinsAndAKeyItLacksKeepsTheRegistryValue) {
  Registry("DEBUG", "1");
  Registry("FORCEADDRESS", "reg:6015");
  Registry("REQUESTCOMPRESSION", "1");
  Registry("TIMEOUT", "1000");
  Ini("[CLIENT]\r\nDEBUG=0\r\nForceAddress=file1:6015;file2:6015\r\n");
  Load();
  EXPECT_FALSE(TvekClientCfg::GetDebug());
  // The ';' inside the value does not start a comment, and the list comes back unsplit;
  // SplitServerList is a separate step.
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "file1:6015;file2:6015");
  EXPECT_TRUE(TvekClientCfg::GetRequestCompression());
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 1000);
}

TEST_F(ClientCfgTest, FileOnlySettings) {
  // Section and key names match in lower case too, and CANPASTE=2 shows that a flag need not be
  // exactly 1 to be on.
  Ini("[client]\r\nhomologacao=1\r\nCANPASTE=2\r\nPERFIL=3\r\nFILIAL=12\r\nUF=SP\r\n"
      "TIMEOUT=xyz\r\n");
  Load();
  EXPECT_TRUE(TvekClientCfg::GetHomologacao());
  EXPECT_TRUE(TvekClientCfg::GetCanPaste());
  EXPECT_EQ(TvekClientCfg::GetPerfil(), 3);
  EXPECT_EQ(TvekClientCfg::GetFilial(), 12);
  EXPECT_EQ(TvekClientCfg::GetUF(), "SP");
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 600000);  // not a number: the default
}

// The two timeouts treat 0 differently: USERTIMEOUT=0 turns into 1800000, while TIMEOUT=0 stays 0.
TEST_F(ClientCfgTest, ZeroTimeouts) {
  const struct {
    const char* file;
    std::int32_t timeout;
    std::int32_t user_timeout;
  } cases[] = {
      {"[CLIENT]\r\nUSERTIMEOUT=0\r\n", 600000, 1800000},
      {"[CLIENT]\r\nTIMEOUT=0\r\n", 0, 1800000},
      {"[CLIENT]\r\nTIMEOUT=0\r\nUSERTIMEOUT=5\r\n", 0, 5},
  };
  for (const auto& c : cases) {
    Ini(c.file);
    Load();
    EXPECT_EQ(TvekClientCfg::GetTimeout(), c.timeout) << c.file;
    EXPECT_EQ(TvekClientCfg::GetUserTimeout(), c.user_timeout) << c.file;
  }
  // A registry TIMEOUT of 0 stays 0 as well.
  plat::RemoveFile(IniPath());
  Registry("TIMEOUT", "0");
  Load();
  EXPECT_EQ(TvekClientCfg::GetTimeout(), 0);
}

// Blanks are removed before the test for emptiness: in ";;a;\t;b;" the entry holding only a tab
// becomes empty and is dropped, leaving a and b.
TEST(ServerListTest, EntriesInOrderWithoutBlanksLineBreaksOrEmptyOnes) {
  using List = std::vector<std::string>;
  struct {
    const char* text;
    List entries;
  } const cases[] = {
      {"srv:6015", {"srv:6015"}},
      {"host1:6015;host2:7000", {"host1:6015", "host2:7000"}},
      {" host1:6015 ;\r\n host2:7000\r\n", {"host1:6015", "host2:7000"}},
      {";;a;\t;b;", {"a", "b"}},
      {"", {}},
      {" ; \n ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitServerList(c.text), c.entries) << c.text;
}

// The whole text must match apart from case: "2K10" is not taken for a 2K version, and "BASIC "
// with its trailing blank is svOther.
TEST(ServerVersionTest, TextsSelectTheKind) {
  const struct {
    const char* text;
    TServerVersion expected;
  } cases[] = {
      {"2K6", TServerVersion::sv2K6},        {"2k6", TServerVersion::sv2K6},
      {"2006.93", TServerVersion::sv2K6},    {"2K6.98", TServerVersion::sv2K6_98},
      {"2006.98", TServerVersion::sv2K6_98}, {"2009", TServerVersion::sv2K9},
      {"2k9", TServerVersion::sv2K9},        {"2K9", TServerVersion::sv2K9},
      {"5.0", TServerVersion::svOther},      {"", TServerVersion::svOther},
      {"2K10", TServerVersion::svOther},     {"+ERP", TServerVersion::svPlusERP},
      {"+erp", TServerVersion::svPlusERP},   {"basic", TServerVersion::svBasic},
      {"BASIC", TServerVersion::svBasic},    {"BASIC ", TServerVersion::svOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerVersionFromText(c.text), c.expected) << '"' << c.text << '"';
    // Changes the process-wide version without restoring it; the fixture tests are unaffected
    // because they load again before reading.
    TvekClientCfg::SetServerVersion(c.text);
    EXPECT_EQ(TvekClientCfg::GetServerVersion(), c.expected) << '"' << c.text << '"';
  }
  // Pins the numbers themselves, since the comparisons by name above would still pass if the
  // enumerators were renumbered.
  EXPECT_EQ(static_cast<int>(TServerVersion::svOther), 3);
  EXPECT_EQ(static_cast<int>(TServerVersion::svPlusERP), 4);
  EXPECT_EQ(static_cast<int>(TServerVersion::svBasic), 5);
}

// An empty VERSION and a missing one differ: the empty text is looked up as it stands and gives
// svOther, while a missing key falls back to "2k6" and gives sv2K6.
TEST_F(ClientCfgTest, VersionFromTheFile) {
  const struct {
    const char* file;  // nullptr: no settings file
    TServerVersion expected;
  } cases[] = {
      {"[CLIENT]\r\nVERSION=2009\r\n", TServerVersion::sv2K9},
      {"[CLIENT]\r\nVERSION=2k9\r\n", TServerVersion::sv2K9},
      {"[CLIENT]\r\nVERSION=5.0\r\n", TServerVersion::svOther},
      {"[CLIENT]\r\nVERSION=basic\r\n", TServerVersion::svBasic},
      {"[CLIENT]\r\nVERSION=\r\n", TServerVersion::svOther},  // present but empty
      {"[CLIENT]\r\nDEBUG=1\r\n", TServerVersion::sv2K6},     // missing: "2k6"
      {nullptr, TServerVersion::sv2K6},
  };
  for (const auto& c : cases) {
    // Without this the nullptr row would load the file of the row before it.
    plat::RemoveFile(IniPath());
    if (c.file != nullptr) Ini(c.file);
    Load();
    EXPECT_EQ(TvekClientCfg::GetServerVersion(), c.expected) << (c.file ? c.file : "no file");
  }
}

// The order is that of the lines, not of the numbers in the keys: with L1 written above L0,
// srv:6188 comes first. An entry is split at its first '=', so L2 keeps the value a=b.
TEST_F(ClientCfgTest, LastAddressesInFileOrder) {
  Ini("[LASTIPS]\r\nL0=10.0.0.5:6188\r\nL1=srv:6188\r\n");
  Load();
  EXPECT_EQ(TvekClientCfg::GetAddressList(), (Lines{"10.0.0.5:6188", "srv:6188"}));
  Ini("[LASTIPS]\r\nL1=srv:6188\r\nL0=10.0.0.5:6188\r\nL2=a=b\r\n");
  Load();
  EXPECT_EQ(TvekClientCfg::GetAddressList(), (Lines{"srv:6188", "10.0.0.5:6188", "a=b"}));
}

// The mode is asked at each call of GetServerAddress and not at the load, so switching it needs no
// reload, and the loaded address is still there afterwards.
TEST_F(ClientCfgTest, ContingencyModeFixesTheServerAddress) {
  Ini("[CLIENT]\r\nFORCEADDRESS=central:6015\r\n");
  Load();
  SetContingencyForTest(true);
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "127.0.0.1:6188");
  SetContingencyForTest(false);
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "central:6015");
}

// Two entries overwrite L0 and L1 in place, while L2 to L4 stay in the file. Memory holds two
// addresses after the save, but a later load would read five.
TEST_F(ClientCfgTest, SaveWithAListReplacesItsEntriesAndLeavesTheRest) {
  Ini("; written by the settings editor\r\n"
      "[CLIENT]\r\nFORCEADDRESS=old:6015\r\nDEBUG=1\r\n"
      "[LASTIPS]\r\nL0=a0\r\nL1=a1\r\nL2=a2\r\nL3=a3\r\nL4=a4\r\n");
  Load();
  TvekClientCfg::SaveServerAddress("new:6188", {"new:6188", "old:6015"});
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "new:6188");
  EXPECT_EQ(TvekClientCfg::GetAddressList(), (Lines{"new:6188", "old:6015"}));
  EXPECT_EQ(IniText(),
            "; written by the settings editor\r\n"
            "[CLIENT]\r\nFORCEADDRESS=new:6188\r\nDEBUG=1\r\n"
            "[LASTIPS]\r\nL0=new:6188\r\nL1=old:6015\r\nL2=a2\r\nL3=a3\r\nL4=a4\r\n");
}

TEST_F(ClientCfgTest, SaveWithoutAListClearsOnlyTheListInMemory) {
  Ini("[LASTIPS]\r\nL0=a0\r\n");
  Load();
  ASSERT_EQ(TvekClientCfg::GetAddressList(), (Lines{"a0"}));
  TvekClientCfg::SaveServerAddress("typed:6015");
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "typed:6015");
  EXPECT_TRUE(TvekClientCfg::GetAddressList().empty());
  // The file had no CLIENT section, so one is added at the end after a blank line. L0 is still
  // stored, so the next load would bring a0 back.
  EXPECT_EQ(IniText(), "[LASTIPS]\r\nL0=a0\r\n\r\n[CLIENT]\r\nFORCEADDRESS=typed:6015\r\n");
}

TEST_F(ClientCfgTest, SaveCreatesAMissingFile) {
  Load();
  TvekClientCfg::SaveServerAddress("typed:6015");
  EXPECT_EQ(IniText(), "[CLIENT]\r\nFORCEADDRESS=typed:6015\r\n");
  // The next load reads it back.
  Load();
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "typed:6015");
}

TEST_F(ClientCfgTest, AFailedSaveRaisesAfterTheAddressChanged) {
  // The folder does not exist, so saving cannot create the file; the load still passes, because a
  // missing file only means defaults.
  TvekClientCfg::LoadSettingsFrom(key_, plat::JoinPath(dir_, "no such folder"));
  EXPECT_THROW(TvekClientCfg::SaveServerAddress("typed:6015"), plat::EOSError);
  EXPECT_EQ(TvekClientCfg::GetServerAddress(), "typed:6015");
  // The folder is still missing, yet the error is about the address: the line break is refused
  // before the file is written.
  EXPECT_THROW(TvekClientCfg::SaveServerAddress("two\r\nlines"), plat::EIniFileError);
}

}  // namespace
}  // namespace till
