#include "common/remote/vekStationEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"
#include "common/intf/vekServerEnv.h"
#include "common/remote/vekActivity.h"
#include "common/remote/vekCallMethod.h"
#include "common/remote/vekClient_testing.h"
#include "common/remote/vekProcessInfo.h"
#include "platform/cmdline.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"
#include "tests/support/files.h"

namespace till {
namespace test {
// Parameters p_int N, p_text A(40), p_flag B; results r_code N, r_name A (vekClient_test.cpp).
std::unique_ptr<TVEKSymbolDefs> FakeMethods(const std::string& type_name, bool,
                                            std::uint8_t kind);
}  // namespace test

namespace {

using test::AllBytes;

TEST(StationEnvTest, CallsReachTheProcessFacilitiesWhileStarted) {
  ASSERT_EQ(Activities(), nullptr);
  EXPECT_EQ(RemoteCallEnv().AddActivity("before"), 0);

  StartRemoteCalls();
  TRemoteCallEnv& env = RemoteCallEnv();
  ASSERT_NE(Activities(), nullptr);
  std::vector<std::string> seen;
  const TActivityObserver* observer = AddActivityObserver(
      [&seen](const TActivityObserver&, const TActivity& a) {
        seen.push_back(a.description + "/" + std::to_string(a.progress) + "/" +
                       std::to_string(a.finished));
      });
  const std::int32_t first = env.AddActivity("lib.m em host");
  const std::int32_t second = env.AddActivity("lib.n em host");
  EXPECT_EQ(second, first + 1);
  env.UpdateActivity(first, 40);
  EXPECT_EQ(env.ActivityPercent(first), 40);
  EXPECT_EQ(Activities()->Count(), 2u);
  env.FinishActivity(first);
  env.FinishActivity(second);
  EXPECT_EQ(Activities()->Count(), 0u);
  EXPECT_EQ(env.ActivityPercent(first), 0);  // a finished activity is gone
  EXPECT_EQ(seen, (std::vector<std::string>{"lib.m em host/0/0", "lib.n em host/0/0",
                                            "lib.m em host/40/0", "lib.m em host/40/1",
                                            "lib.n em host/0/1"}));
  RemoveActivityObserver(observer);

  ProcessInfo()->SetContextText("loja=7");
  EXPECT_EQ(env.ProcessContextText(), "loja=7");
  // An address given with the service goes through the locator without a lookup.
  EXPECT_EQ(env.LocateServer("vendas@10.0.0.1:6015"), "10.0.0.1");

  StopRemoteCalls();
  EXPECT_EQ(Activities(), nullptr);
  EXPECT_EQ(ProcessInfo(), nullptr);
  EXPECT_EQ(RemoteCallEnv().AddActivity("after"), 0);
  EXPECT_EQ(RemoteCallEnv().ProcessContextText(), "");
  StopRemoteCalls();  // a second stop does nothing
}

// The broker bridge of the tests (tests/support/vekBrokerBridge_testbridge.cpp) lives in
// callbridge/ beside the tests' bin folder, with a station program that calls through it.
std::string CallBridgeFolder() {
  return plat::JoinPath(plat::ExtractFileDir(plat::ExecutableDir()), "callbridge");
}

TEST(StationBridgeTest, WithoutABridgeBesideTheProgramThereIsNoServerContext) {
  TStationCallEnv env;
  EXPECT_FALSE(env.InServerContext());
  TMemoryStream request;
  EXPECT_THROW_MESSAGE(env.ExecuteInProcess("lib.test.call", "", request), EBrokerBridgeError,
                       "Broker bridge: no server context");
}

// The methods of the bridge's calls: parameters and results p_int N, p_text A(40), p_flag B, so
// that the test bridge's answer (the request) is a result of the method.
std::unique_ptr<TVEKSymbolDefs> BridgeMethods(const std::string& type_name, bool, std::uint8_t) {
  return test::Layout({{"p_int", 'N'}, {"p_text", 'A', 40}, {"p_flag", 'B'}}, type_name);
}

// Calls through the loaded test bridge: the station environment is made over one of its
// GetContext-like exports and installed for the calls.
class StationBridgeCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = plat::LoadLibraryFromFolder(CallBridgeFolder(), kBrokerBridgeName);
  }
  static void TearDownTestSuite() {
    if (library_ != nullptr) plat::FreeLibraryHandle(library_);
    library_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(library_, nullptr) << CallBridgeFolder();
    InstallTypeDefsFactory(&BridgeMethods);
    Use("GetContext");
  }
  void TearDown() override {
    InstallRemoteCallEnv(nullptr);
    InstallTypeDefsFactory(nullptr);
    // Every result stream the bridge handed over was released.
    if (library_ != nullptr) {
      EXPECT_EQ(LiveStreams(), 0);
    }
  }
  // The station environment over the bridge's export named get_context.
  void Use(const char* get_context) {
    void* address = plat::BindExport(library_, get_context);
    ASSERT_NE(address, nullptr) << get_context;
    env_ = std::make_unique<TStationCallEnv>(reinterpret_cast<TvekGetContextFunc>(address));
    InstallRemoteCallEnv(env_.get());
  }
  static std::int32_t LiveStreams() {
    auto count =
        reinterpret_cast<std::int32_t (*)()>(plat::BindExport(library_, "TestBridgeLiveStreams"));
    return count != nullptr ? count() : -1;
  }

  static plat::LibraryHandle library_;
  std::unique_ptr<TStationCallEnv> env_;
};
plat::LibraryHandle StationBridgeCallTest::library_ = nullptr;

// The test bridge answers with the request: the call's result is the parameter record.
TEST_F(StationBridgeCallTest, ACallThroughTheBridgeGetsItsResult) {
  EXPECT_TRUE(env_->InServerContext());
  std::unique_ptr<TvekClientRecordset> rs =
      CallMethod("lib.test.call", {"p_text", "p_int", "p_flag"}, "",
                 {std::string("a\xE7\xE3o 7"), -123456, true});
  ASSERT_EQ(rs->RecordCount(), 1);
  rs->First();
  EXPECT_EQ(rs->GetValueByName("p_int").AsInteger(), -123456);
  EXPECT_EQ(rs->GetValueByName("p_text").AsString(), "a\xE7\xE3o 7");
  EXPECT_TRUE(rs->GetValueByName("p_flag").AsBoolean());
  EXPECT_EQ(rs->ErrorText(), "");
  EXPECT_EQ(rs->Header().Status(), kCallStatusLast);
  EXPECT_TRUE(rs->Complete());
}

// A request larger than the 8192-byte buffer of the request stream, read by the bridge in
// pieces, and as many rows back.
TEST_F(StationBridgeCallTest, ManyRowsTravelBothWays) {
  TvekRecordset params;
  params.SetTypeName("lib.test.call");
  for (std::int32_t i = 0; i < 600; ++i) {
    params.AppendValues({Variant::FromInteger(i), Variant::FromString("linha " + std::to_string(i)),
                         Variant::FromBoolean(i % 2 == 0)});
  }
  TvekClientRecordset rs;
  rs.SetTypeName("lib.test.call");
  rs.Execute(&params);
  EXPECT_EQ(rs.ErrorText(), "");
  ASSERT_EQ(rs.RecordCount(), 600);
  std::int32_t i = 0;
  for (rs.First(); !rs.Eof(); rs.Next(), ++i) {
    ASSERT_EQ(rs.GetValueByName("p_int").AsInteger(), i);
    ASSERT_EQ(rs.GetValueByName("p_text").AsString(), "linha " + std::to_string(i));
  }
  EXPECT_EQ(i, 600);
}

// The bridge receives the method and the context text as given, zero bytes included.
TEST_F(StationBridgeCallTest, TheMethodAndContextTextReachTheBridge) {
  const std::string context("loja=7\0caixa=2\xFF", 16);
  TMemoryStream request;
  std::unique_ptr<TStream> answer = env_->ExecuteInProcess("lib.test.contexto", context, request);
  EXPECT_EQ(AllBytes(*answer), "lib.test.contexto\n" + context);
  EXPECT_EQ(LiveStreams(), 1);
  answer.reset();
  EXPECT_EQ(LiveStreams(), 0);
}

// Every failure of the bridge, its own or a malformed structure, ends the call as a network
// failure does: status 2, "Erro chamando " + method + ":" + message, the error state, and
// EvekRemoteError from a recordset that raises errors.
TEST_F(StationBridgeCallTest, BridgeFailuresEndTheCallLikeNetworkFailures) {
  const std::string context_size = std::to_string(sizeof(TvekBridgeContext));
  const struct {
    const char* get_context;
    const char* method;
    std::string message;
  } cases[] = {
      {"GetContext", "lib.test.falha", "Ponte: falha simulada em lib.test.falha"},
      {"GetContext", "lib.test.semtexto",
       "Broker bridge: Execute failed with code 7 and no error text"},
      {"GetContext", "lib.test.semresultado",
       "Broker bridge: Execute reported success without a result stream"},
      {"GetContext", "lib.test.fluxoantigo",
       "Broker bridge: the result stream has version 0; version 1 expected"},
      {"GetContext", "lib.test.fluxomudo",
       "Broker bridge: the result stream lacks Read, Seek or Release"},
      {"TestBridgeSmallContext", "lib.test.call",
       "Broker bridge: the context has size 4; at least " + context_size + " expected"},
      {"TestBridgeNewerContext", "lib.test.call",
       "Broker bridge: the context has version 2; version 1 expected"},
      {"TestBridgeContextWithoutExecute", "lib.test.call",
       "Broker bridge: the context has no Execute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.get_context) + " " + c.method);
    Use(c.get_context);
    const std::string expected = std::string(kErrCallingPrefix) + c.method + ":" + c.message;
    EXPECT_THROW_MESSAGE(CallMethod(c.method, {"p_int"}, "", {1}), EvekRemoteError, expected);

    TvekClientRecordset rs;
    rs.SetTypeName(c.method);
    int after = 0;
    rs.OnAfterExecute = [&after](TvekClientRecordset&) { ++after; };
    TvekRecordset p;
    p.SetTypeName(c.method);
    p.AppendValues({Variant::FromInteger(1), Variant(), Variant()});
    rs.Execute(&p);
    EXPECT_EQ(rs.Header().Status(), kCallStatusErrorText);
    EXPECT_EQ(rs.ErrorText(), expected);
    EXPECT_EQ(after, 1);
    EXPECT_EQ(LiveStreams(), 0);
  }
}

// Without a context the call goes over the network, to the server given with it.
TEST_F(StationBridgeCallTest, WithoutAContextTheCallGoesOverTheNetwork) {
  Use("TestBridgeNoContext");
  EXPECT_FALSE(env_->InServerContext());
  InstallTypeDefsFactory(&test::FakeMethods);  // the fake server answers r_code, r_name
  test::TServerScript script;
  script.groups = {test::TReplyGroup{
      kCallStatusLast, "", {{Variant::FromInteger(9), Variant::FromString("rede")}}}};
  test::TFakeCallServer server(script);
  std::unique_ptr<TvekClientRecordset> rs =
      CallMethod("lib.test.call", {"p_int"}, server.Address(), {5});
  const test::TServerLog log = server.Finish();
  ASSERT_EQ(log.parameters.size(), 1u);
  EXPECT_EQ(log.parameters[0][0].AsInteger(), 5);
  ASSERT_EQ(rs->RecordCount(), 1);
  rs->First();
  EXPECT_EQ(rs->GetValueByName("r_name").AsString(), "rede");
}

// A station program with the bridge in its own folder: StartRemoteCalls finds it and the calls
// run in-process (tests/support/vekBrokerBridge_probe.cpp).
TEST(StationBridgeProbeTest, TheBridgeBesideTheProgramRunsItsCalls) {
  const std::string out = plat::TempDirectory() + "till_callbridge_" +
                          std::to_string(plat::CurrentProcessId()) + ".txt";
  const std::string probe =
      plat::JoinPath(CallBridgeFolder(), std::string("callbridge_probe") + TILL_EXE_SUFFIX);
  ASSERT_TRUE(plat::FileExists(probe)) << probe;
  plat::TProcess p = plat::TProcess::Create(
      plat::QuoteArgument(probe) + " " + plat::QuoteArgument(out), plat::TProcessOptions{});
  if (p.Wait(60000) != plat::ProcessWait::kSignalled) {
    p.Terminate(1);
    FAIL() << "the probe did not end";
  }
  EXPECT_EQ(p.ExitCode(), 0u);
  std::string lines = test::ReadFileBytes(out);
  plat::RemoveFile(out);
  for (auto at = lines.find('\r'); at != std::string::npos; at = lines.find('\r')) {
    lines.erase(at, 1);
  }
  EXPECT_EQ(lines,
            "1\n"
            "5|abc\n"
            "error: Erro chamando lib.test.falha:Ponte: falha simulada em lib.test.falha\n");
}

}  // namespace
}  // namespace till
