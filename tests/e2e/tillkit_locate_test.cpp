// tillkit locate run as a program: the station folder's vekclient.ini names tillserver (run
// in-process) as its locator.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/tillkit_run.h"
#include "tools/tillserver/server.h"

namespace till {
namespace {

// Starts a locator server over a fresh folder, then runs tillkit against that folder and compares
// its exit code and output. SetUp starts the server but writes no vekclient.ini, so a test that
// looks a name up calls Settings first, with either the server's address or one that cannot
// answer.
class TillkitLocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    station_ = plat::TempDirectory() + "till_locate_e2e_" +
               std::to_string(plat::CurrentProcessId());
    plat::RemoveTree(station_);
    ASSERT_TRUE(plat::CreateFolder(station_));
    tillserver::TServerOptions options;
    options.root = station_;
    // Port 0 lets the system pick a free port; Address() is read after Start, when the port is
    // known.
    options.port = 0;
    options.no_udp = true;
    // The lookup is expected to print "appserver:7001", so the part up to the % does not reach the
    // output.
    options.announce = "x%appserver:7001";
    server_ = std::make_unique<tillserver::TTillServer>(options);
    const auto error = server_->Start();
    ASSERT_FALSE(error.has_value()) << *error;
  }
  void TearDown() override {
    // The server goes first because its root is the folder removed next.
    server_.reset();
    plat::RemoveTree(station_);
  }

  void Settings(const std::string& force_address) {
    const std::string text = "[CLIENT]\r\nFORCEADDRESS=" + force_address + "\r\n";
    plat::FileOpenOptions options;
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File::Open(plat::JoinPath(station_, "vekclient.ini"), options)
        .Write(text.data(), static_cast<std::int32_t>(text.size()));
  }

  std::string station_;
  std::unique_ptr<tillserver::TTillServer> server_;
};

TEST_F(TillkitLocateTest, PrintsTheAddressTheListedLocatorGives) {
  Settings(server_->Address());
  const test::TTillkitRun run =
      test::RunTillkit({"locate", "varanthus.eventos.lista_vendas", "--station", station_});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.Text(), "appserver:7001\n");
}

TEST_F(TillkitLocateTest, AnAtNeedsNoLocatorAndAFailedLookupIsExitCodeOne) {
  // No locator is expected on port 1, so a plain name fails, while "varanthus@caixa9" is still
  // answered with the part after the @.
  Settings("127.0.0.1:1");
  const test::TTillkitRun direct =
      test::RunTillkit({"locate", "varanthus@caixa9", "--station", station_});
  EXPECT_EQ(direct.exit_code, 0);
  EXPECT_EQ(direct.Text(), "caixa9\n");

  const test::TTillkitRun failed = test::RunTillkit({"locate", "varanthus", "--station", station_});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.Text(), "");
}

TEST_F(TillkitLocateTest, WrongArgumentsAreExitCodeTwo) {
  // In turn: no name, no station folder, one name too many. The size printed on failure (1, 2 or
  // 5) tells them apart.
  for (const auto& args : {std::vector<std::string>{"locate"},
                           std::vector<std::string>{"locate", "varanthus"},
                           std::vector<std::string>{"locate", "a", "b", "--station", "x"}}) {
    EXPECT_EQ(test::RunTillkit(args).exit_code, 2) << args.size();
  }
}

}  // namespace
}  // namespace till
