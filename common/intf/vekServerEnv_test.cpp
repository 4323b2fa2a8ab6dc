/*
 * Checks the server environment decision at three levels: the file name rule directly, the answer
 * inside this test program, and the answers of separate probe programs. A process decides only
 * once, so each combination of folder and program name needs a fresh process. The fixture starts a
 * probe with the path of a scratch file, waits for it, and hands back the text found there for
 * comparison.
 */
#include "common/intf/vekServerEnv.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/system.h"

namespace till {
namespace {

TEST(ServerEnvTest, TheDesignHostIsKnownByItsFileName) {
  const struct {
    const char* name;
    bool design_host;
  } cases[] = {
      {"vekdesigner.exe", true},   {"VekDesigner64.exe", true},  // lower-cased before the search
      {"MyVEKDESIGNER", true},   // anywhere in the name, with or without extension
      {"vekdesign.exe", false},  // the whole word
      {"vek designer.exe", false}, {"tillparams.exe", false},
      {"x.vekdesigner", false},  // the extension does not count
  };
  for (const auto& c : cases) {
    // The bare name has no folder part, so this covers the name rule alone; the second check puts
    // the marker into a folder name and expects the same answer.
    EXPECT_EQ(IsDesignHostProgram(c.name), c.design_host) << c.name;
    // Nor does the folder.
    const std::string in_folder = plat::JoinPath(plat::JoinPath("vekdesigner", "bin"), c.name);
    EXPECT_EQ(IsDesignHostProgram(in_folder), c.design_host) << in_folder;
  }
}

// The first call takes the decision and the second reads the stored one, so the two must agree.
// This relies on no bridge library lying in the tests' own folder.
TEST(ServerEnvTest, ThisTestProgramIsNoServerEnvironment) {
  EXPECT_FALSE(InServerEnvironment());
  EXPECT_FALSE(InServerEnvironment());
  EXPECT_EQ(BrokerBridge().get_context, nullptr);
}

// The probe programs (tests/support/vekServerEnv_probe.cpp), built into folders of their own beside
// the tests' bin folder: "bridge" holds the bridge library, "plain" does not, "designer" holds
// the probe under a design-time host's name.
class ServerEnvProbeTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test runs apart, and the counter separates the tests within one
  // run, so no test reads another's output.
  void SetUp() override {
    out_ = plat::TempDirectory() + "till_serverenv_" + std::to_string(plat::CurrentProcessId()) +
           "_" + std::to_string(counter_++) + ".txt";
  }
  void TearDown() override { plat::RemoveFile(out_); }

  // Goes one level up from the program's folder: with the tests in /b/bin, "plain" becomes
  // /b/serverenv/plain.
  static std::string Folder(const std::string& name) {
    return plat::JoinPath(plat::JoinPath(plat::ExtractFileDir(plat::ExecutableDir()), "serverenv"),
                          name);
  }

  // Runs the probe and returns its line.
  std::string Probe(const std::string& folder, const std::string& program) {
    const std::string path = plat::JoinPath(Folder(folder), program + TILL_EXE_SUFFIX);
    EXPECT_TRUE(plat::FileExists(path)) << path;
    plat::TProcess p = plat::TProcess::Create(
        plat::QuoteArgument(path) + " " + plat::QuoteArgument(out_), plat::TProcessOptions{});
    // A probe that hangs is ended after 60 seconds, and the text returned then matches no expected
    // line, so the calling test fails instead of blocking.
    if (p.Wait(60000) != plat::ProcessWait::kSignalled) {
      p.Terminate(1);
      return "timed out";
    }
    EXPECT_EQ(p.ExitCode(), 0u);
    plat::FileOpenOptions options;
    options.access = plat::FileAccess::kRead;
    options.disposition = plat::FileDisposition::kOpenExisting;
    plat::File file = plat::File::Open(out_, options);
    char buffer[64];
    const std::int32_t n = file.Read(buffer, sizeof buffer);
    // The line break is stripped below, so callers can compare with the bare text whether it ends
    // in LF or CR LF.
    std::string line(buffer, static_cast<std::size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  static int counter_;
  std::string out_;
};
int ServerEnvProbeTest::counter_ = 0;

TEST_F(ServerEnvProbeTest, TheBridgeBesideTheProgramMakesAServerEnvironment) {
  EXPECT_EQ(Probe("bridge", "serverenv_probe"), "1 1 1");
}

TEST_F(ServerEnvProbeTest, WithoutTheBridgeItIsNone) {
  EXPECT_EQ(Probe("plain", "serverenv_probe"), "0 0 0");
}

// Only the program's folder counts: a bridge in the current directory is not loaded.
TEST_F(ServerEnvProbeTest, ABridgeInTheCurrentDirectoryDoesNotCount) {
  // The current directory belongs to the whole process, so it is put back before the result is
  // compared; otherwise later tests would run from the bridge folder.
  const std::string saved = plat::CurrentDirectory();
  ASSERT_TRUE(plat::ChangeDirectory(Folder("bridge")));
  const std::string line = Probe("plain", "serverenv_probe");
  ASSERT_TRUE(plat::ChangeDirectory(saved));
  EXPECT_EQ(line, "0 0 0");
}

// The name branch sets the server flag but leaves both bridge pointers null, hence "1 0 0" and not
// "1 1 1".
TEST_F(ServerEnvProbeTest, TheDesignHostIsAServerEnvironmentWithoutTheBridge) {
  EXPECT_EQ(Probe("designer", "VekDesignerProbe"), "1 0 0");
}

TEST(LibraryFromFolderTest, LoadsOnlyFromTheFolderGiven) {
  const std::string bridge = plat::JoinPath(
      plat::JoinPath(plat::ExtractFileDir(plat::ExecutableDir()), "serverenv"), "bridge");
  plat::LibraryHandle h = plat::LoadLibraryFromFolder(bridge, kBrokerBridgeName);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(plat::BindExport(h, kBridgeGetContext), nullptr);
  EXPECT_NE(plat::BindExport(h, kBridgeGetInServerEnv), nullptr);
  // Releases the handle this test took, unlike the decision code, which keeps its library loaded.
  plat::FreeLibraryHandle(h);
  // The same name that loaded from the bridge folder must fail here, which shows that the folder
  // argument is what decides.
  EXPECT_EQ(plat::LoadLibraryFromFolder(plat::ExecutableDir(), kBrokerBridgeName), nullptr);
  EXPECT_EQ(plat::LoadLibraryFromFolder(bridge, "nosuchlibrary"), nullptr);
}

}  // namespace
}  // namespace till
