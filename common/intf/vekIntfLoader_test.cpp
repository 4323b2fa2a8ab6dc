// Outside a server environment libraries and their body files are refreshed from the
// application server through the module loader: here the reference server, in-process.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/loader/dmupd.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntf_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "platform/fileops.h"
#include "tools/tillserver/server.h"

namespace till {
namespace {

using test::GrownLibrary;
using test::IntfTest;
using test::SampleLibrary;

// Two folders play the two sides: station_ is the program folder the registry reads from, served_
// the root the server hands out. Tests fill one or both and then look at what arrived in station_.
class IntfLoaderTest : public IntfTest {
 protected:
  void SetUp() override {
    IntfTest::SetUp();
    station_ = PathOf("station");
    served_ = PathOf("served");
    ASSERT_TRUE(plat::ForceFolders(station_));
    ASSERT_TRUE(plat::ForceFolders(plat::JoinPath(served_, "apps")));
    Use(registry_);
  }
  void TearDown() override {
    // The libraries go before the server stops, so none is left that could still ask it for a
    // file.
    registry_.Clear();
    if (server_) server_->Stop();
    server_.reset();
    IntfTest::TearDown();
  }

  // A registry of the station, outside a server environment, whose loader asks address_.
  void Use(TVEKInterfaces& registry) {
    registry.SetProgramFolder(station_);
    registry.SetServerEnvironment(false);
    // The lambda reads address_ when a loader is made, not now. SetUp can therefore call this
    // before StartServer has an address.
    registry.SetLoaderFactory([this] {
      auto loader = std::make_unique<TvekLoader>();
      loader->SetBaseDir(plat::IncludeTrailingPathDelimiter(station_));
      loader->SetServerAddress(address_);
      // No pause between connection attempts, which keeps the tests without a server quick.
      loader->SetConnectRetryWait(0);
      return std::unique_ptr<TCustomLoader>(std::move(loader));
    });
  }

  void Serve(const TVekLibraryModel& model) {
    WriteLibraryFile(model, plat::JoinPath(plat::JoinPath(served_, "apps"), "sample.vek"));
  }

  void StartServer() {
    tillserver::TServerOptions options;
    options.root = served_;
    // Port 0 lets the system choose a free port, so the address is known only after Start and is
    // read from the server below.
    options.port = 0;
    options.no_udp = true;
    options.generate_upd = true;
    server_ = std::make_unique<tillserver::TTillServer>(options);
    const auto error = server_->Start();
    ASSERT_FALSE(error.has_value()) << *error;
    address_ = server_->Address();
  }

  std::string StationFile(const std::string& name) const { return plat::JoinPath(station_, name); }

  std::string station_;
  std::string served_;
  // Stands until StartServer replaces it; the tests without a server rely on nothing answering
  // there.
  std::string address_ = "127.0.0.1:1";
  std::unique_ptr<tillserver::TTillServer> server_;
};

TEST_F(IntfLoaderTest, ALibraryIsFetchedAndRefreshedWhenItsDescriptorChanges) {
  Serve(SampleLibrary(37));
  StartServer();
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  // The path shows that the library was fetched into the program folder, where no file had been
  // put.
  EXPECT_EQ(lib.FilePath(), StationFile("sample.vek"));
  EXPECT_EQ(lib.FindEntry("eventos.lista_vendas").ResultDefs().Count(), 2);
  registry_.Clear();

  // The served file changes while the server runs; the station still has the first one and its
  // cached descriptor.
  Serve(GrownLibrary());
  {
    // The cached descriptor is fresh: the loader trusts it and the station keeps its copy.
    TVEKInterfaces again;
    Use(again);
    again.SetWatchFiles(false);
    EXPECT_FALSE(again.EntryExists("sample.novos.metodo"));
  }
  const std::string cached = StationFile(std::string(kUpdCacheFolder) + plat::kPathSep +
                                         EscapeCacheName("sample.vek.upd"));
  ASSERT_TRUE(plat::FileExists(cached));
  // Setting the descriptor's file time back ten minutes makes it stale without waiting, so the
  // next loader asks the server again.
  ASSERT_TRUE(plat::SetFileWriteTime(cached, std::chrono::system_clock::now() -
                                                 std::chrono::minutes(10)));
  TVEKInterfaces later;
  Use(later);
  later.SetWatchFiles(false);
  EXPECT_EQ(later.FindEntry("sample.novos.metodo").ResultDefs().Count(), 1);
}

TEST_F(IntfLoaderTest, SplitBodiesAreFetchedWhenTheirGroupIsRead) {
  WriteLibraryFile(SampleLibrary(37, true),
                   plat::JoinPath(plat::JoinPath(served_, "apps"), "sample.vek"));
  StartServer();
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_TRUE(plat::FileExists(StationFile("sample.vek")));
  // Opening the library reads only its index, so no body file has come yet. The lookup below reads
  // one group, and the file of the other group must still be missing at the end.
  EXPECT_FALSE(plat::FileExists(StationFile("sample.eventos.veko")));
  EXPECT_EQ(lib.FindEntry("eventos.lista_vendas").ResultDefs().Count(), 2);
  EXPECT_TRUE(plat::FileExists(StationFile("sample.eventos.veko")));
  EXPECT_FALSE(plat::FileExists(StationFile("sample.filiais.veko")));
}

TEST_F(IntfLoaderTest, WithoutAServerTheStationsCopyIsUsed) {
  WriteLibraryFile(SampleLibrary(37), StationFile("sample.vek"));
  test::TDebugCapture debug;
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_EQ(lib.FindEntry("filiais.nova").ParamDefs().Count(), 2);
  // The failed refresh is not an error here because a local copy exists; RefreshFile only writes
  // this line to the debug output.
  EXPECT_TRUE(debug.Saw("sample.vek not refreshed"));
}

TEST_F(IntfLoaderTest, WithoutAServerACopyFoundOutsideTheProgramFolderIsUsedWithItsBodies) {
  // The station's copy sits in the current folder, not the program folder; its split bodies
  // beside it are what the library reads when the loader cannot refresh them.
  const std::string elsewhere = PathOf("elsewhere");
  ASSERT_TRUE(plat::ForceFolders(elsewhere));
  WriteLibraryFile(SampleLibrary(37, true), plat::JoinPath(elsewhere, "sample.vek"));
  const std::string previous = plat::CurrentDirectory();
  ASSERT_TRUE(plat::ChangeDirectory(elsewhere));
  std::int32_t count = -1;
  std::string error;
  // The exception is caught so that the working directory, shared by the whole process, is
  // restored before any check can end the test. A count still at -1 means the lookup never
  // finished.
  try {
    count = registry_.FindEntry("sample.eventos.lista_vendas").ResultDefs().Count();
  } catch (const std::exception& e) {
    error = e.what();
  }
  plat::ChangeDirectory(previous);
  EXPECT_EQ(error, "");
  EXPECT_EQ(count, 2);
}

TEST_F(IntfLoaderTest, WithoutAServerOrACopyTheLoadersErrorGoesOn) {
  try {
    registry_.GetLibrary("sample");
    FAIL();
  } catch (const ELoaderError& e) {
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the expected head.
    EXPECT_EQ(std::string(e.what()).rfind(kErrUpdateFailedHead, 0), 0u) << e.what();
  }
  // The library that failed to open must not stay in the registry.
  EXPECT_EQ(registry_.Count(), 0u);
}

}  // namespace
}  // namespace till
