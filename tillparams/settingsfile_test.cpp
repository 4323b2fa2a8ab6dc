/*
 * Saves into a real file in a temporary folder and checks the outcome by exact bytes or by reading
 * keys back. The fixture hands over an empty folder and the path of a file not yet there, so a
 * test that needs old content writes it first.
 */
#include "tillparams/settingsfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fileops.h"
#include "platform/inifile.h"
#include "platform/system.h"

namespace till::tillparams {
namespace {
namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tillparams_settings_" + std::to_string(plat::CurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "vekclient.ini").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(SettingsFileTest, OtherSectionsKeysAndCommentsStay) {
  std::ofstream(path_, std::ios::binary)
      << "; station 12\r\n[CLIENT]\r\nforceaddress=old:1\r\nPERFIL=3\r\n[LASTIPS]\r\nL0=a\r\n";
  // forceaddress is matched without regard to case and keeps its spelling; UF is new and goes at
  // the end of its section, before LASTIPS.
  SaveClientSettings(path_, {{"FORCEADDRESS", "new:2"}, {"UF", "SP"}});
  EXPECT_EQ(plat::ReadWholeFile(path_),
            "; station 12\r\n[CLIENT]\r\nforceaddress=new:2\r\nPERFIL=3\r\nUF=SP\r\n"
            "[LASTIPS]\r\nL0=a\r\n");
  // Nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, AMissingFileIsCreated) {
  SaveClientSettings(path_, {{"DEBUG", "0"}, {"TIMEOUT", "600000"}});
  const plat::TIniFile ini(path_);
  EXPECT_EQ(ini.ReadInteger("CLIENT", "TIMEOUT", 0), 600000);
  EXPECT_FALSE(ini.ReadBool("CLIENT", "DEBUG", true));
}

// A value that cannot be stored stops the save before the file is touched: no key of the set
// is written.
TEST_F(SettingsFileTest, AFailedSaveLeavesTheFileAsItWas) {
  const std::string before = "[CLIENT]\r\nUF=RJ\r\n";
  std::ofstream(path_, std::ios::binary) << before;
  // The good value comes first, so a save that wrote pair by pair would be caught.
  EXPECT_THROW(SaveClientSettings(path_, {{"UF", "SP"}, {"FORCEADDRESS", "a\r\nb"}}),
               plat::EIniFileError);
  EXPECT_EQ(plat::ReadWholeFile(path_), before);
}

}  // namespace
}  // namespace till::tillparams
