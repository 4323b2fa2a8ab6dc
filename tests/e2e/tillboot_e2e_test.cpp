// tillboot end to end: the real tillboot program in a temporary station folder against the real
// tillserver program on loopback, with the sample program tillprep as the station program.
// Trees are published with tillkit's publish code; a relay in front of the server records
// every file request (tillboot_harness.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/filerequest.h"
#include "common/loader/unzip.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/text.h"
#include "tests/e2e/tillboot_harness.h"
#include "tools/tillkit/publish.h"
#include "tools/tillserver/fileservice.h"

namespace till::e2e {
namespace {

constexpr int kRunMs = 120000;
// How long a program that tillboot should not have started is given to show up anyway.
constexpr int kNotStartedMs = 2000;
constexpr std::uint16_t kContingencyPort = 6188;

constexpr char kGiveUp[] = "N\xE3o foi poss\xEDvel atualizar o arquivo ";
constexpr char kRefused[] = "Arquivo recusado pelo servidor: apps\\tillprep.exe";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A station text as it may reach stderr: in the station's code page or converted to UTF-8.
bool Mentions(const std::string& haystack, const std::string& ansi) {
  return haystack.find(ansi) != std::string::npos ||
         haystack.find(plat::AnsiToUtf8(ansi)) != std::string::npos;
}

class TillbootE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // No X display: the status popup falls back to stderr, error boxes to stderr.
    static char no_display[] = "DISPLAY=";
    putenv(no_display);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = fs::temp_directory_path() /
            (std::string("tillboot_e2e_") + info->test_suite_name() + "_" + info->name());
    fs::remove_all(base_);
    apps_ = base_ / "root" / "apps";
    station_ = base_ / "station";
    work_ = base_ / "work";
    fs::create_directories(apps_);
    fs::create_directories(station_);
    fs::create_directories(work_);
    if (fs::exists(TBuild::Tillboot())) {
      fs::copy_file(TBuild::Tillboot(), station_ / TBuild::Tillboot().filename());
    }
    fs::copy_file(TBuild::Linkpool(), station_ / TBuild::Linkpool().filename());
    original_dir_ = fs::current_path();
    // Names of updated files without a folder (ExecWhenUpd, IsUnZip) are taken relative to the
    // loader's current directory: the station folder, as on a station.
    fs::current_path(station_);
  }

  void TearDown() override {
    relay_.reset();
    server_.reset();
    fs::current_path(original_dir_);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(base_, ec);
  }

  // Serves build `version` of tillprep as tillprep.exe with its data file, and publishes.
  void ServeSample(int version, const std::string& extra_manifest = "",
                   const std::vector<fs::path>& previous = {}) {
    fs::copy_file(TBuild::Tillprep(version), apps_ / "tillprep.exe",
                  fs::copy_options::overwrite_existing);
    WriteFile(apps_ / "tillprep.dat", "dados da vers\xE3o " + std::to_string(version) + "\r\n");
    WriteFile(apps_ / "publish.ini", "[tillprep.exe]\r\nDepends=tillprep.dat\r\n" + extra_manifest);
    Publish(previous);
  }

  void Publish(const std::vector<fs::path>& previous = {}) {
    tillkit::TPublishOptions o;
    o.tree = apps_.string();
    for (const fs::path& p : previous) o.previous.push_back(p.string());
    tillkit::Publish(o, nullptr);
  }

  // Copies what is served now to base/name, to publish the next version against.
  fs::path Keep(const std::string& name) {
    const fs::path copy = base_ / name;
    fs::remove_all(copy);
    fs::copy(apps_, copy, fs::copy_options::recursive);
    return copy;
  }

  // tillserver on the root (port 0: a free one) with the fault rules, the relay in front of it,
  // and the station's settings pointing at the relay (or at `address` when given).
  void StartServer(const std::vector<std::string>& faults = {}, std::uint16_t port = 0,
                   const std::string& address = "") {
    relay_.reset();
    server_.reset();
    std::vector<std::string> extra = {"--no-udp"};
    for (const std::string& f : faults) {
      extra.push_back("--fault");
      extra.push_back(f);
    }
    server_ = std::make_unique<TServerProcess>(base_ / "root", port, extra);
    relay_ = std::make_unique<TRequestRelay>(server_->Port());
    WriteFile(station_ / "vekclient.ini",
              "[CLIENT]\r\nFORCEADDRESS=" +
                  (address.empty() ? "127.0.0.1:" + std::to_string(relay_->Port()) : address) +
                  "\r\n");
  }

  fs::path Program() const { return station_ / "tillprep.exe"; }

  // tillboot with the arguments (run in the station folder); the relay's log starts afresh.
  TRunResult Boot(const std::vector<std::string>& args) {
    if (relay_) relay_->Clear();
    fs::remove(station_ / "tillprep.args");
    return TRunning(station_ / TBuild::Tillboot().filename(), args, work_).Finish(kRunMs);
  }
  TRunResult BootProgram(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {Program().string()};
    all.insert(all.end(), args.begin(), args.end());
    return Boot(all);
  }

  // The lines tillprep wrote to tillprep.args: its version, then one line per argument.
  std::vector<std::string> StartedWith() {
    if (!WaitForFile(station_ / "tillprep.args", 20000)) return {};
    // The program writes the file in one go; give it the moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Lines(ReadFile(station_ / "tillprep.args"));
  }
  bool StartedAnyway() { return WaitForFile(station_ / "tillprep.args", kNotStartedMs); }

  int Requested(const std::string& name) const {
    const std::vector<std::string> names = relay_->RequestedNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  std::vector<std::int32_t> OffsetsOf(const std::string& name) const {
    std::vector<std::int32_t> offsets;
    for (const TRequest& r : relay_->Requests()) {
      if (r.name == name) offsets.push_back(r.offset);
    }
    return offsets;
  }
  std::string Served(const std::string& name) const { return ReadFile(apps_ / name); }
  std::string Installed(const std::string& name) const { return ReadFile(station_ / name); }
  // The update cache counts as stale: the next run asks the server for every descriptor.
  void AgeCache() { AgeFiles(station_ / "_updcache", 10); }

  // A fresh station brought to build 1 of the sample.
  void InstallVersion1(const std::string& extra_manifest = "") {
    ServeSample(1, extra_manifest);
    StartServer();
    const TRunResult r = Boot({});
    ASSERT_EQ(r.exit_code, 0) << (r.error ? *r.error : "");
    ASSERT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  }

  std::string Describe(const TRunResult& r) const {
    std::string s = "exit " + (r.exit_code ? std::to_string(*r.exit_code) : "none") + "\nrequests:";
    if (relay_) {
      for (const TRequest& q : relay_->Requests())
        s += " " + q.name + "@" + std::to_string(q.offset);
    }
    s += "\nstdout:";
    for (const std::string& l : r.output) s += "\n  " + l;
    if (r.error) s += "\nstderr: " + *r.error;
    return s;
  }

  fs::path base_, apps_, station_, work_, original_dir_;
  std::unique_ptr<TServerProcess> server_;
  std::unique_ptr<TRequestRelay> relay_;
};

// ---- the harness itself (registered on its own, before tillboot exists) ---------------------

// One file request through conn, appended to prefix.
std::string FetchThrough(TCustomConn& conn, const std::string& name, const std::string& prefix) {
  TMemoryStream destination;
  if (!prefix.empty()) destination.WriteBuffer(prefix.data(), std::int32_t(prefix.size()));
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  TvekPackageReader reader(package);
  writer.WriteFileRequest(
      TFileRequest{kFileCommandSend, name, std::int32_t(prefix.size())}.Encode());
  std::int32_t value = 0, size = 0;
  reader.ReceiveFile(destination, value, size, true);
  return std::string(reinterpret_cast<const char*>(destination.Memory()),
                     std::size_t(destination.Size()));
}

class TillbootHarness : public TillbootE2E {};

TEST_F(TillbootHarness, RelayRecordsEachRequestAndPassesTheAnswerThrough) {
  const std::string data = Pattern(100000, 4);
  WriteFile(apps_ / "x.bin", data);
  StartServer();
  TClientConn conn("127.0.0.1:" + std::to_string(relay_->Port()), true);
  EXPECT_EQ(FetchThrough(conn, "apps\\x.bin", ""), data);
  EXPECT_EQ(FetchThrough(conn, "apps\\x.bin", data.substr(0, 40000)), data);
  EXPECT_EQ(relay_->Requests(),
            (std::vector<TRequest>{{"apps\\x.bin", 0}, {"apps\\x.bin", 40000}}));
}

TEST_F(TillbootHarness, ConnectionCutByTheServerReachesTheClient) {
  const std::string data = Pattern(100000, 5);
  WriteFile(apps_ / "x.bin", data);
  StartServer({"cut:apps\\x.bin:40000:1"});
  {
    TClientConn conn("127.0.0.1:" + std::to_string(relay_->Port()), true);
    EXPECT_ANY_THROW(FetchThrough(conn, "apps\\x.bin", ""));
  }
  TClientConn again("127.0.0.1:" + std::to_string(relay_->Port()), true);
  EXPECT_EQ(FetchThrough(again, "apps\\x.bin", ""), data);
  EXPECT_EQ(relay_->Requests().size(), 2u);
}

TEST_F(TillbootHarness, StoredZipUnpacksWithTheLoadersUnzipper) {
  const fs::path zip = work_ / "a.zip";
  WriteFile(zip, StoredZip({{"top.txt", "topo"}, {"d/e/f.bin", Pattern(5000, 6)}}));
  fs::create_directories(work_ / "out");
  UnzipArchive(zip.string(), (work_ / "out").string());
  EXPECT_EQ(ReadFile(work_ / "out" / "top.txt"), "topo");
  EXPECT_EQ(ReadFile(work_ / "out" / "d" / "e" / "f.bin"), Pattern(5000, 6));
}

// ---- installation and no-op runs ------------------------------------------------------------

TEST_F(TillbootE2E, FreshStationGetsProgramDependencyAndDescriptorsThenStartsIt) {
  ServeSample(1);
  StartServer();
  const TRunResult r = BootProgram({"arg1", "arg two"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(Installed("tillprep.dat"), Served("tillprep.dat"));
  EXPECT_EQ(Installed("tillprep.exe.upd"), Served("tillprep.exe.upd"));
  EXPECT_EQ(Installed("tillprep.dat.upd"), Served("tillprep.dat.upd"));
  EXPECT_EQ(OffsetsOf("apps\\tillprep.exe"), std::vector<std::int32_t>{0}) << Describe(r);
  EXPECT_EQ(OffsetsOf("apps\\tillprep.dat"), std::vector<std::int32_t>{0}) << Describe(r);
  EXPECT_GE(Requested("apps\\tillprep.exe.upd"), 1);
  EXPECT_GE(Requested("apps\\tillprep.dat.upd"), 1);
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 1.0", "arg1", "arg two"}));
  const auto tmp =
      std::find_if(fs::recursive_directory_iterator(station_), {},
                   [](const fs::directory_entry& e) { return e.path().extension() == ".~tmp"; });
  EXPECT_TRUE(tmp == fs::recursive_directory_iterator()) << "left behind: " << tmp->path();
}

TEST_F(TillbootE2E, EverythingCurrentWithAFreshCacheAsksForNoFile) {
  InstallVersion1();
  const TRunResult r = BootProgram({"again"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_TRUE(relay_->Requests().empty()) << Describe(r);
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 1.0", "again"}));
  // The popup is shown only for a transfer: nothing on stderr either.
  if (r.error) {
    EXPECT_EQ(*r.error, "");
  }
}

TEST_F(TillbootE2E, CurrentFilesWithAStaleCacheOnlyRefreshTheDescriptors) {
  InstallVersion1();
  AgeCache();
  const TRunResult r = Boot({});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  for (const TRequest& q : relay_->Requests()) {
    EXPECT_TRUE(q.name.size() > 4 && q.name.substr(q.name.size() - 4) == ".upd") << Describe(r);
  }
  EXPECT_GE(Requested("apps\\tillprep.exe.upd"), 1) << Describe(r);
}

// ---- updates --------------------------------------------------------------------------------

TEST_F(TillbootE2E, NewVersionWithoutPatchIsFetchedWhole) {
  InstallVersion1();
  ServeSample(2);
  AgeCache();
  const TRunResult r = BootProgram({"x"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(Installed("tillprep.exe.upd"), Served("tillprep.exe.upd"));
  EXPECT_EQ(Installed("tillprep.dat"), Served("tillprep.dat"));
  EXPECT_EQ(OffsetsOf("apps\\tillprep.exe"), std::vector<std::int32_t>{0}) << Describe(r);
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 2.0", "x"}));
}

TEST_F(TillbootE2E, PatchTurnsTheInstalledVersionIntoTheNewOne) {
  InstallVersion1();
  const fs::path v1 = Keep("v1");
  ServeSample(2, "", {v1});
  const std::string patch = tillkit::PatchName(
      "tillprep.exe",
      BufferChecksum(ReadFile(v1 / "tillprep.exe").data(), ReadFile(v1 / "tillprep.exe").size()));
  ASSERT_TRUE(fs::exists(apps_ / patch)) << "publish made no patch";
  AgeCache();
  const TRunResult r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(Requested("apps\\" + patch), 1) << Describe(r);
  EXPECT_EQ(Requested("apps\\tillprep.exe"), 0) << "fetched whole: " << Describe(r);
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 2.0"}));
}

TEST_F(TillbootE2E, PatchForAnotherVersionFallsBackToTheWholeFile) {
  InstallVersion1();
  const fs::path v1 = Keep("v1");
  ServeSample(2, "", {v1});
  const std::string old = ReadFile(v1 / "tillprep.exe");
  const std::string patch =
      tillkit::PatchName("tillprep.exe", BufferChecksum(old.data(), old.size()));
  // The header's checksum (bytes 12 to 15) names some other new version.
  std::string bytes = ReadFile(apps_ / patch);
  ASSERT_GT(bytes.size(), 16u);
  bytes[12] = static_cast<char>(bytes[12] ^ 0x5A);
  WriteFile(apps_ / patch, bytes);
  AgeCache();
  const TRunResult r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Requested("apps\\" + patch), 1) << Describe(r);
  EXPECT_EQ(OffsetsOf("apps\\tillprep.exe"), std::vector<std::int32_t>{0}) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 2.0"}));
}

// ---- broken transfers -----------------------------------------------------------------------

class TillbootResumeE2E : public TillbootE2E {
 protected:
  static constexpr std::size_t kBigSize = 100000;
  // Version 1 installed with a 100000-byte dependency big.dat; version 2 of big.dat served.
  void SetUpBigUpdate(const std::vector<std::string>& faults) {
    WriteFile(apps_ / "big.dat", Pattern(kBigSize, 1));
    InstallVersion1("Depends=big.dat\r\n");
    WriteFile(apps_ / "big.dat", Pattern(kBigSize, 2));
    Publish();
    AgeCache();
    StartServer(faults);
  }
};

TEST_F(TillbootResumeE2E, TransferCutByTheServerContinuesWhereItStopped) {
  SetUpBigUpdate({"cut:apps\\big.dat:40000:1"});
  const TRunResult r = Boot({});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  const std::vector<std::int32_t> offsets = OffsetsOf("apps\\big.dat");
  ASSERT_EQ(offsets.size(), 2u) << Describe(r);
  EXPECT_EQ(offsets[0], 0);
  // What arrived before the cut, in whole blocks of the answer: more than nothing, at most the
  // 40000 bytes that went over the wire.
  EXPECT_GT(offsets[1], 0) << Describe(r);
  EXPECT_LE(offsets[1], 40000) << Describe(r);
  EXPECT_EQ(Installed("big.dat"), Served("big.dat"));
  EXPECT_FALSE(fs::exists(station_ / "big.dat.~tmp"));
}

TEST_F(TillbootResumeE2E, PartialFileOf40000BytesIsContinuedFromOffset40000) {
  SetUpBigUpdate({});
  // What a transfer broken off after 40000 bytes leaves: the header with the expected
  // checksum, then the bytes received.
  const std::string big = Served("big.dat");
  const std::uint32_t sum = BufferChecksum(big.data(), big.size());
  std::string partial = std::string("TMPD\0\0\0\0", 8);
  for (int i = 0; i < 4; ++i) partial.push_back(static_cast<char>(sum >> (8 * i)));
  partial += big.substr(0, 40000);
  ASSERT_EQ(partial.size(), 40012u);
  WriteFile(station_ / "big.dat.~tmp", partial);
  const TRunResult r = Boot({});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(OffsetsOf("apps\\big.dat"), std::vector<std::int32_t>{40000}) << Describe(r);
  EXPECT_EQ(Installed("big.dat"), big);
  EXPECT_FALSE(fs::exists(station_ / "big.dat.~tmp"));
}

TEST_F(TillbootE2E, RefusalEndsWithExitCode1AndStartsNothing) {
  ServeSample(1);
  StartServer({"refuse:apps\\tillprep.exe"});
  const TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(Requested("apps\\tillprep.exe"), 1) << "a refusal is not retried: " << Describe(r);
  EXPECT_FALSE(StartedAnyway());
  EXPECT_FALSE(fs::exists(Program()));
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, kRefused)) << *r.error;
  }
}

// A station without settings, without the settings editor and without an address in the
// registry: no transfer is tried, and the message says what to set.
TEST_F(TillbootE2E, NoSettingsAndNoEditorStopsAtOnceWithAPlainMessage) {
  ServeSample(1);
  ASSERT_FALSE(fs::exists(station_ / "vekclient.ini"));
  const TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_FALSE(StartedAnyway());
  EXPECT_FALSE(fs::exists(Program()));
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, "Este terminal n\xE3o tem endere\xE7o de servidor configurado."))
        << *r.error;
    EXPECT_TRUE(Mentions(*r.error, "FORCEADDRESS=servidor:porta")) << *r.error;
  }
}

TEST_F(TillbootE2E, TenCorruptedAnswersGiveUpAndKeepTheInstalledVersion) {
  InstallVersion1();
  const std::string v1 = Installed("tillprep.exe");
  const std::string v1_upd = Installed("tillprep.exe.upd");
  ServeSample(2);
  AgeCache();
  StartServer({"corrupt:apps\\tillprep.exe"});
  const TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(Requested("apps\\tillprep.exe"), 10) << Describe(r);
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, kGiveUp + Program().string())) << *r.error;
    EXPECT_TRUE(Mentions(*r.error, " mesmo ap\xF3s 10 tentativas.")) << *r.error;
  }
  EXPECT_FALSE(StartedAnyway());
  EXPECT_EQ(Installed("tillprep.exe.upd"), v1_upd) << "the next run must try again";
  EXPECT_EQ(Installed("tillprep.exe"), v1);
}

// The published file emptied while its descriptor keeps naming a checksum: every attempt
// fails, the user is told, and the installed version and its descriptor stay for the next run.
TEST_F(TillbootE2E, AnEmptyAnswerIsAFailedUpdateNotASilentSuccess) {
  InstallVersion1();
  const std::string v1 = Installed("tillprep.exe");
  const std::string v1_upd = Installed("tillprep.exe.upd");
  ServeSample(2);
  WriteFile(apps_ / "tillprep.exe", "");  // the descriptor still names version 2's checksum
  AgeCache();
  const TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  EXPECT_EQ(Requested("apps\\tillprep.exe"), 10) << Describe(r);
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, kGiveUp + Program().string())) << *r.error;
    EXPECT_TRUE(Mentions(*r.error, "O servidor n\xE3o enviou nenhum byte de apps\\tillprep.exe"))
        << *r.error;
  }
  EXPECT_FALSE(StartedAnyway());
  EXPECT_EQ(Installed("tillprep.exe.upd"), v1_upd);
  EXPECT_EQ(Installed("tillprep.exe"), v1);
}

// The same on a fresh station, where the file is fetched unverified: nothing is placed, and
// a station program that cannot be started is an error too.
TEST_F(TillbootE2E, NothingPlacedOnAFreshStationIsAnErrorWithExitCode1) {
  ServeSample(1);
  WriteFile(apps_ / "tillprep.exe", "");
  StartServer();
  TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, kGiveUp + Program().string())) << *r.error;
  }
  EXPECT_FALSE(fs::exists(Program()));
  EXPECT_FALSE(fs::exists(station_ / "tillprep.exe.upd"));

  // Everything current, but the program named on the command line is not there.
  ServeSample(1);
  AgeCache();
  r = Boot({(station_ / "missing.exe").string()});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  if (r.error) {
    EXPECT_TRUE(Mentions(*r.error, "N\xE3o foi poss\xEDvel iniciar o programa " +
                                       (station_ / "missing.exe").string()))
        << *r.error;
  }
}

// ---- dependencies and follow-up actions -----------------------------------------------------

TEST_F(TillbootE2E, HardDependenciesWithAndWithoutLocalPath) {
  WriteFile(apps_ / "sub" / "lib.dat", Pattern(3000, 5));
  WriteFile(apps_ / "plain.dat", Pattern(2000, 6));
  ServeSample(1, "Depends=sub\\lib.dat;bin\\lib.dat\r\nDepends=plain.dat\r\n");
  StartServer();
  const TRunResult r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(ReadFile(station_ / "bin" / "lib.dat"), Served("sub/lib.dat"));
  EXPECT_FALSE(fs::exists(station_ / "sub" / "lib.dat")) << "placed at its local path only";
  EXPECT_EQ(Installed("plain.dat"), Served("plain.dat"));
  EXPECT_EQ(OffsetsOf("apps\\sub\\lib.dat"), std::vector<std::int32_t>{0}) << Describe(r);
  // Dependencies come before the module itself.
  const std::vector<std::string> names = relay_->RequestedNames();
  const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  EXPECT_LT(at("apps\\sub\\lib.dat"), at("apps\\tillprep.exe")) << Describe(r);
  EXPECT_LT(at("apps\\plain.dat"), at("apps\\tillprep.exe")) << Describe(r);
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 1.0"}));
}

TEST_F(TillbootE2E, ExecWhenUpdRunsAnUpdatedDependencyOnce) {
  fs::copy_file(TBuild::Tillmark(), apps_ / "tillmark.exe");
  ServeSample(1, "Depends=tillmark.exe\r\n[tillmark.exe]\r\nExecWhenUpd=1\r\n");
  StartServer();
  TRunResult r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillmark.log"), "ran\n");
  // Not updated again: not run again.
  AgeCache();
  r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillmark.log"), "ran\n");
}

TEST_F(TillbootE2E, IsUnZipUnpacksTheArchiveBesideIt) {
  WriteFile(apps_ / "docs.zip",
            StoredZip({{"leia-me.txt", "Bem-vindo\r\n"}, {"manual/caixa.txt", Pattern(5000, 9)}}));
  ServeSample(1, "Depends=docs.zip\r\n[docs.zip]\r\nIsUnZip=1\r\n");
  StartServer();
  const TRunResult r = BootProgram();
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("docs.zip"), Served("docs.zip"));
  EXPECT_EQ(Installed("leia-me.txt"), "Bem-vindo\r\n");
  EXPECT_EQ(ReadFile(station_ / "manual" / "caixa.txt"), Pattern(5000, 9));
}

// A new version of the archive whose second entry is damaged: nothing of it is placed, the
// user is told, and the next run tries again (the old descriptor stays).
TEST_F(TillbootE2E, AnArchiveThatDoesNotUnpackLeavesTheInstalledFilesAndFails) {
  const std::string manual = Pattern(5000, 9);
  WriteFile(apps_ / "docs.zip",
            StoredZip({{"leia-me.txt", "Bem-vindo\r\n"}, {"manual/caixa.txt", manual}}));
  InstallVersion1("Depends=docs.zip\r\n[docs.zip]\r\nIsUnZip=1\r\n");
  const std::string old_upd = Installed("docs.zip.upd");
  std::string broken = StoredZip(
      {{"leia-me.txt", "Bem-vindo de novo\r\n"}, {"manual/caixa.txt", Pattern(5000, 10)}});
  const std::size_t at = broken.find(Pattern(5000, 10));
  ASSERT_NE(at, std::string::npos);
  broken[at + 100] = static_cast<char>(broken[at + 100] ^ 0x55);  // the CRC no longer matches
  WriteFile(apps_ / "docs.zip", broken);
  Publish();
  AgeCache();
  const TRunResult r = BootProgram({"arg"});
  EXPECT_EQ(r.exit_code, 1) << Describe(r);
  if (r.error) {
    EXPECT_TRUE(Mentions(
        *r.error, "N\xE3o foi poss\xEDvel extrair o arquivo " + (station_ / "docs.zip").string()))
        << *r.error;
  }
  EXPECT_FALSE(StartedAnyway());
  EXPECT_EQ(Installed("leia-me.txt"), "Bem-vindo\r\n");
  EXPECT_TRUE(ReadFile(station_ / "manual" / "caixa.txt") == manual) << "replaced or removed";
  EXPECT_EQ(Installed("docs.zip.upd"), old_upd);
  EXPECT_FALSE(fs::exists(station_ / "docs.zip.~unz"));
  EXPECT_FALSE(fs::exists(station_ / "docs.zip.~old"));
}

// ---- command line ---------------------------------------------------------------------------

TEST_F(TillbootE2E, ArgumentsAfterTheProgramArePassedOn) {
  struct TCase {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const TCase cases[] = {
      {{"arg1", "arg two"}, {"arg1", "arg two"}},
      {{"-x", "second argument"}, {"-x", "second argument"}},
      {{}, {}},
  };
  InstallVersion1();
  for (const TCase& c : cases) {
    const TRunResult r = BootProgram(c.args);
    ASSERT_EQ(r.exit_code, 0) << Describe(r);
    std::vector<std::string> expected = {"tillprep 1.0"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(StartedWith(), expected);
  }
}

TEST_F(TillbootE2E, WithoutArgumentsUpdatesAndStartsNothing) {
  ServeSample(1);
  StartServer();
  const TRunResult r = Boot({});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_FALSE(StartedAnyway());
}

TEST_F(TillbootE2E, ContingencyFetchesFromTheLocalServer) {
  if (!PortIsFree(kContingencyPort)) {
    GTEST_SKIP() << "127.0.0.1:" << kContingencyPort << " is taken on this machine";
  }
  ServeSample(1);
  // The settings name a port where nothing listens; -contingencia must not use them.
  StartServer({}, kContingencyPort, "127.0.0.1:1");
  const TRunResult r = BootProgram({"-contingencia"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 1.0", "-contingencia"}));
}

// FORCEADDRESS as the settings editor writes a list: the first server that answers is used.
TEST_F(TillbootE2E, TheFirstServerOfTheListThatConnectsIsUsed) {
  ServeSample(1);
  StartServer();
  WriteFile(station_ / "vekclient.ini", "[CLIENT]\r\nFORCEADDRESS=127.0.0.1:1; 127.0.0.1:" +
                                            std::to_string(relay_->Port()) + "\r\n");
  const TRunResult r = BootProgram({"arg"});
  ASSERT_EQ(r.exit_code, 0) << Describe(r);
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_EQ(StartedWith(), (std::vector<std::string>{"tillprep 1.0", "arg"}));
}

// ---- concurrency ----------------------------------------------------------------------------

TEST_F(TillbootE2E, TwoLoadersUpdatingOneStationAtOnceBothSucceed) {
  WriteFile(apps_ / "big.dat", Pattern(4 << 20, 3));
  ServeSample(1, "Depends=big.dat\r\n");
  StartServer();
  fs::create_directories(work_ / "first");
  fs::create_directories(work_ / "second");
  TRunning first(station_ / TBuild::Tillboot().filename(), {}, work_ / "first");
  TRunning second(station_ / TBuild::Tillboot().filename(), {}, work_ / "second");
  const TRunResult a = first.Finish(kRunMs);
  const TRunResult b = second.Finish(kRunMs);
  EXPECT_EQ(a.exit_code, 0) << Describe(a);
  EXPECT_EQ(b.exit_code, 0) << Describe(b);
  EXPECT_EQ(Installed("big.dat"), Served("big.dat"));
  EXPECT_EQ(Installed("tillprep.exe"), Served("tillprep.exe"));
  EXPECT_FALSE(fs::exists(station_ / "big.dat.~tmp"));
}

}  // namespace
}  // namespace till::e2e
