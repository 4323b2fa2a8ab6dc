/*
 * Checks how the contingency switch is recognized and which interface files end up in the program
 * folder. The first tests work on argument lists and on the process-wide answer of IsContingency.
 * The fixture tests call SelectInterfaceFilesIn with an explicit folder and mode, so they depend
 * neither on the command line nor on the override.
 */
#include "common/config/vekContingenciaUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"

namespace till {
namespace {

using Args = std::vector<std::string>;

TEST(ContingencyTest, TheSwitchIsOneWholeArgumentSpeltExactly) {
  const struct {
    Args args;
    bool expected;
  } cases[] = {
      {{"tillparams.exe"}, false},
      {{"tillparams.exe", "-contingencia"}, true},
      {{"-contingencia"}, true},  // argument 0 counts too
      {{"tillboot.exe", "C:\\pdv\\app.exe", "x", "-contingencia", "y"}, true},
      {{"tillparams.exe", "-Contingencia"}, false},
      {{"tillparams.exe", "-CONTINGENCIA"}, false},
      {{"tillparams.exe", "-contingencia2"}, false},
      {{"tillparams.exe", "--contingencia"}, false},
      {{"tillparams.exe", " -contingencia"}, false},
      {{"tillparams.exe", "noevento -contingencia"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make the argument borders and stray blanks visible in a failure message, as in
    // "[tillparams.exe][ -contingencia]".
    for (const std::string& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(HasContingencySwitch(c.args), c.expected) << shown;
  }
}

TEST(ContingencyTest, TheCommandLineIsReadOnceAndTheSeamOverridesIt) {
  // Clears any override, so that the next call gives, and if need be computes, the command line's
  // own answer.
  SetContingencyForTest(std::nullopt);
  const bool first = IsContingency();
  const Args saved = plat::CommandLineArgs();
  // The replaced command line calls for the opposite answer, so a second scan would be noticed
  // whichever way the program was started.
  plat::SetCommandLineArgsForTest(first ? Args{"prog"} : Args{"prog", "-contingencia"});
  EXPECT_EQ(IsContingency(), first);
  plat::SetCommandLineArgsForTest(saved);

  SetContingencyForTest(!first);
  EXPECT_EQ(IsContingency(), !first);
  SetContingencyForTest(std::nullopt);
  EXPECT_EQ(IsContingency(), first);
}

// A program folder with the interface files' masters and stale working copies.
class SelectInterfaceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = plat::TempDirectory() + "till_contingencia_test_" +
           std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    plat::RemoveTree(dir_);
    ASSERT_TRUE(plat::CreateFolder(dir_));
    // Stale copies are there from the start, so a test can tell a file that was deleted or
    // replaced from one that was left alone.
    Write(kLibraryFile, "stale library");
    Write(kSystemFile, "stale system");
  }
  void TearDown() override { EXPECT_TRUE(plat::RemoveTree(dir_)); }

  std::string Path(const std::string& folder, const std::string& name) const {
    return folder.empty() ? plat::JoinPath(dir_, name)
                          : plat::JoinPath(plat::JoinPath(dir_, folder), name);
  }

  void Write(const std::string& name, const std::string& text, const std::string& folder = "") {
    // Master folders are created only on demand; a test that writes no masters runs without them.
    if (!folder.empty()) plat::ForceFolders(plat::JoinPath(dir_, folder));
    plat::FileOpenOptions options;
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File::Open(Path(folder, name), options)
        .Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  // The content of a working copy; "(absent)" when there is none.
  std::string Working(const std::string& name) const {
    if (!plat::FileExists(Path("", name))) return "(absent)";
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    plat::File file = plat::File::Open(Path("", name), options);
    std::string out;
    char buffer[256];
    for (std::int32_t n; (n = file.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

  // The four texts all differ, so a copy taken from the wrong folder or under the wrong name is
  // recognized by its content.
  void WriteAllMasters() {
    Write(kLibraryFile, "normal library", kNormalFolder);
    Write(kSystemFile, "normal system", kNormalFolder);
    Write(kContingencyLibraryFile, "contingency library", kContingencyFolder);
    Write(kContingencySystemFile, "contingency system", kContingencyFolder);
  }

  std::string dir_;
};

TEST_F(SelectInterfaceFilesTest, NormalModeTakesTheQzCopies) {
  WriteAllMasters();
  SelectInterfaceFilesIn(dir_, false);
  EXPECT_EQ(Working(kLibraryFile), "normal library");
  EXPECT_EQ(Working(kSystemFile), "normal system");
}

TEST_F(SelectInterfaceFilesTest, ContingencyModeTakesTheContingencyCopies) {
  WriteAllMasters();
  SelectInterfaceFilesIn(dir_, true);
  EXPECT_EQ(Working(kLibraryFile), "contingency library");
  EXPECT_EQ(Working(kSystemFile), "contingency system");
  // And back: every run puts the copies of its own mode in place.
  SelectInterfaceFilesIn(dir_, false);
  EXPECT_EQ(Working(kLibraryFile), "normal library");
}

TEST_F(SelectInterfaceFilesTest, MissingMastersLeaveNoWorkingCopies) {
  // No masters exist, so both copies fail, and only the deletion explains why the stale files are
  // gone.
  SelectInterfaceFilesIn(dir_, false);
  EXPECT_EQ(Working(kLibraryFile), "(absent)");
  EXPECT_EQ(Working(kSystemFile), "(absent)");

  Write(kLibraryFile, "stale library");
  Write(kContingencyLibraryFile, "contingency library", kContingencyFolder);
  // The two files are handled independently: the library is copied although the system master is
  // missing.
  SelectInterfaceFilesIn(dir_, true);
  EXPECT_EQ(Working(kLibraryFile), "contingency library");
  EXPECT_EQ(Working(kSystemFile), "(absent)");
}

}  // namespace
}  // namespace till
