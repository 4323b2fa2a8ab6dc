/*
 * Runs calls of a client recordset against a scripted server, or against a bridge in the same
 * process, and checks the rows, header, error state and environment use that result. A network
 * test writes its settings, starts a server from a script, points a recordset at it and executes;
 * the server's log then tells what was sent, and env_ tells what the call asked of its
 * environment. Settings, layout factory, caption dictionary and call environment are shared by the
 * whole process, so the fixture installs them before a test and resets them after it. Tests of
 * retries and waits shorten the time limits and accept ranges of counts, since exact timing
 * depends on the machine.
 */
#include "common/remote/vekClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/remote/vekClient_testing.h"
#include "common/util/vekMacroCaption.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/debugcapture.h"
#include "tests/support/expect_throw.h"
#include "tests/support/files.h"

namespace till {
namespace test {

// Method layouts: parameters p_int N, p_text A, p_flag B; results r_code N, r_name A; the
// definition set's type id is 42.  Any name of library "lib" (or "veksystem") is a method.
std::unique_ptr<TVEKSymbolDefs> FakeMethods(const std::string& type_name, bool,
                                            std::uint8_t kind) {
  // The two layouts differ in field count, three for parameters and two for results, so a test can
  // tell from FieldCount which kind was loaded.
  auto defs = kind == kKindResult ? ResultLayout(type_name)
                                  : Layout({{"p_int", 'N'}, {"p_text", 'A', 40}, {"p_flag", 'B'}},
                                           type_name);
  // The number has to travel from the layout through the recordset into the call header; the
  // round-trip test reads it back from the request the server received.
  defs->SetTypeId(42);
  return defs;
}

// The settings of one test (TIMEOUT, DEBUG, REQUESTCOMPRESSION, FORCEADDRESS) come from a
// settings file of its own; the call environment is a TTestCallEnv.
class RemoteCallTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the counter keeps the tests of one run apart, so
  // no two of them share a settings file.
  void SetUp() override {
    static int counter = 0;
    dir_ = plat::TempDirectory() + "till_remote_test_" +
           std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    // A process id can be used again, so a folder left by an earlier run that was broken off may
    // have the same name.
    plat::RemoveTree(dir_);
    ASSERT_TRUE(plat::CreateFolder(dir_));
    // Writes the section with no keys, which gives a test that never calls Settings itself the
    // default of every key.
    Settings("");
    InstallTypeDefsFactory(&FakeMethods);
    InstallRemoteCallEnv(&env_);
  }
  void TearDown() override {
    // Installing takes no ownership, so the pointer to env_ must be withdrawn before the fixture,
    // and env_ with it, is destroyed.
    InstallRemoteCallEnv(nullptr);
    InstallTypeDefsFactory(nullptr);
    TVekMacroCaption::LoadProcessDictionaryText("");
    // Loads from a folder name the fixture never creates, so that a TIMEOUT or DEBUG set by this
    // test does not reach the next one.
    TvekClientCfg::LoadSettingsFrom("SOFTWARE\\till-remote-test-none", dir_ + "_none");
    plat::RemoveTree(dir_);
  }
  // Lines of section CLIENT ("TIMEOUT=500\r\n..."); a missing key keeps its default.
  void Settings(const std::string& lines) {
    // The section header is written anew with each call, so a test passes all its lines at once,
    // and does so before it executes.
    WriteFileBytes(plat::JoinPath(dir_, kSettingsFileName), "[CLIENT]\r\n" + lines);
    TvekClientCfg::LoadSettingsFrom("SOFTWARE\\till-remote-test-none", dir_);
  }
  // A client recordset for "lib.test.call" at server (empty: the locator's address).
  std::unique_ptr<TvekClientRecordset> Client(const std::string& server,
                                              const std::string& method = "lib.test.call") {
    auto rs = std::make_unique<TvekClientRecordset>();
    // The order matters: SetTypeName replaces the server address with the one in its text, here
    // none, and would wipe an address set earlier.
    rs->SetTypeName(method);
    rs->SetServerAddress(server);
    return rs;
  }
  // A parameter record with one row (p_int 5, p_text "abc").
  static std::unique_ptr<TvekRecordset> Params() {
    // The row is left in the middle of its append. Execute accepts it like this, as the bridge
    // test shows by receiving one row; a direct CallRemote posts it first. p_flag stays unset, so
    // that a test can check that an empty value arrives empty.
    auto p = std::make_unique<TvekRecordset>();
    p->SetTypeName("lib.test.call");
    p->BeginAppend();
    p->SetValueByName("p_int", Variant::FromInteger(5));
    p->SetValueByName("p_text", Variant::FromString("abc"));
    return p;
  }
  // Builds the text of a failure inside the call: Failed("lib.test.call", "x") gives "Erro
  // chamando lib.test.call:x". Errors reported by the server do not have this form.
  static std::string Failed(const std::string& method, const std::string& message) {
    return kErrCallingPrefix + method + ":" + message;
  }

  std::string dir_;
  TTestCallEnv env_;
};

std::vector<std::vector<Variant>> TwoRows() {
  return {{Variant::FromInteger(1), Variant::FromString("um")},
          {Variant::FromInteger(2), Variant::FromString("dois")}};
}

// The server is cut off at the first @ and only then the data source at the first colon of the
// rest. In "host:6015@ds:lib.test.call" the other order would take "host" for the data source. In
// "a@b@c:d:e" the server is "a", the rest "b@c:d:e" gives the data source "b@c", and "d:e" is left
// as the method.
TEST(SplitTypeNameTest, ServerAndDataSourceParts) {
  struct Case {
    const char* text;
    const char* server;
    const char* data_source;
    const char* method;
  } cases[] = {
      {"host:6015@ds:lib.test.call", "host:6015", "ds", "lib.test.call"},
      {"srv@lib.test.call", "srv", "", "lib.test.call"},
      {"ds:lib.test.call", "", "ds", "lib.test.call"},
      {"lib.test.call", "", "", "lib.test.call"},
      {"a@b@c:d:e", "a", "b@c", "d:e"},
  };
  for (const Case& c : cases) {
    const TTypeNameParts parts = SplitTypeName(c.text);
    EXPECT_EQ(parts.server, c.server) << c.text;
    EXPECT_EQ(parts.data_source, c.data_source) << c.text;
    EXPECT_EQ(parts.method, c.method) << c.text;
  }
}

TEST_F(RemoteCallTest, SetTypeNameLoadsTheResultLayoutAndReplacesTheParts) {
  TvekClientRecordset rs;
  rs.SetTypeName("host:6015@ds:lib.test.call");
  EXPECT_EQ(rs.ServerAddress(), "host:6015");
  EXPECT_EQ(rs.DataSource(), "ds");
  EXPECT_EQ(rs.MethodText(), "lib.test.call");
  // Two fields mean the result layout; the parameter layout would give three.
  ASSERT_EQ(rs.FieldCount(), 2);
  EXPECT_EQ(rs.FieldDef(0).Name(), "r_code");
  // A recordset that is named again must not go on calling the earlier host or data source.
  rs.SetTypeName("lib.test.call");
  EXPECT_EQ(rs.ServerAddress(), "");
  EXPECT_EQ(rs.DataSource(), "");
  // Idle after construction.
  TvekClientRecordset fresh;
  EXPECT_TRUE(fresh.Complete());
  EXPECT_FALSE(fresh.Executing());
  EXPECT_EQ(fresh.PendingCalls(), 0);
  EXPECT_EQ(fresh.Header().Status(), kCallStatusLast);
}

// Whether the request travels compressed: the recordset's RequestCompression or the
// REQUESTCOMPRESSION setting.
struct CompressionCase {
  const char* name;
  bool request_compression;
  const char* settings;
  // The expected outcome: true as soon as either of the two sources asks for compression.
  bool compressed;
};

class RemoteCallCompressionTest : public RemoteCallTest,
                                  public ::testing::WithParamInterface<CompressionCase> {};

TEST_P(RemoteCallCompressionTest, OneCallThereAndBack) {
  const CompressionCase& c = GetParam();
  Settings(c.settings);
  env_.context_text = "pdv=3";
  TServerScript script;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  // Naming the recordset again, to add the data source, empties the address that Client had set;
  // it is therefore set once more on the next line.
  rs->SetTypeName("ds7:lib.test.call");
  rs->SetServerAddress(server.Address());
  rs->SetRequestCompression(c.request_compression);
  auto params = Params();
  // Must exist before Execute, as the text with the elapsed time is written during the call.
  TDebugCapture debug;

  rs->Execute(params.get());

  const TServerLog log = server.Finish();
  EXPECT_EQ(log.failure, "");
  EXPECT_EQ(log.request.MethodName(), "lib.test.call");
  EXPECT_EQ(log.request.TypeId(), 42);
  // A fresh header holds kCallStatusLast, so a 0 here shows that the status is reset before the
  // request is sent.
  EXPECT_EQ(log.request.Status(), 0);
  EXPECT_EQ(log.request.Mode(), kCallModePlain);
  // The header flag and the section tag have to agree, since the tag tells the reader whether the
  // stream that follows is compressed.
  EXPECT_EQ(log.request.Compress(), c.compressed);
  EXPECT_EQ(log.section_tag, c.compressed ? pack_dt_zrecordset : pack_dt_recordset);
  EXPECT_EQ(log.context_text, "pdv=3");
  ASSERT_EQ(log.parameters.size(), 1u);
  EXPECT_EQ(log.parameters[0][0].AsInteger(), 5);
  EXPECT_EQ(log.parameters[0][1].AsString(), "abc");
  EXPECT_TRUE(log.parameters[0][2].IsEmpty());
  EXPECT_TRUE(log.recvok);
  // The parameters carry the client's tags, with the data source.
  EXPECT_EQ(*params->Tags().Find(kDefaultDataSourceTag), "ds7");

  EXPECT_EQ(rs->ErrorFlag(), 0);
  EXPECT_TRUE(rs->Complete());
  EXPECT_FALSE(rs->Executing());
  EXPECT_EQ(rs->PendingCalls(), 0);
  ASSERT_EQ(rs->RecordCount(), 2);
  rs->First();
  EXPECT_EQ(rs->GetValue(1).AsString(), "um");
  rs->Next();
  EXPECT_EQ(rs->GetValue(0).AsInteger(), 2);
  rs->Next();
  EXPECT_TRUE(rs->Eof());
  // The activity is registered once, under method and address, and finished once.
  EXPECT_EQ(env_.activities, std::vector<std::string>{"lib.test.call em " + server.Address()});
  EXPECT_EQ(env_.finished, std::vector<std::int32_t>{7});
  EXPECT_TRUE(env_.forgotten.empty());
  EXPECT_TRUE(env_.located.empty());  // an explicit address is used as it is
  EXPECT_TRUE(debug.Saw("vekclient: Calling lib.test.call:"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RemoteCallCompressionTest,
    ::testing::Values(CompressionCase{"Plain", false, "", false},
                      CompressionCase{"AskedByTheRecordset", true, "", true},
                      CompressionCase{"AskedByTheSettings", false, "REQUESTCOMPRESSION=1\r\n",
                                      true}),
    [](const auto& info) { return std::string(info.param.name); });

// A keep-alive is not the answer: the client replies to it and goes back to waiting for the
// answer's signature. Three sent must give three replies, and the rows must still be read in full.
TEST_F(RemoteCallTest, ThreeKeepAlivesAreAnsweredBeforeTheAnswer) {
  TServerScript script;
  script.keep_alives = 3;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  rs->Execute(params.get());
  const TServerLog log = server.Finish();
  EXPECT_EQ(log.failure, "");
  EXPECT_EQ(log.alive_replies, 3);
  EXPECT_EQ(rs->RecordCount(), 2);
  EXPECT_EQ(rs->ErrorFlag(), 0);
}

// Progress of the wait (elapsed / TIMEOUT) and of the reading reaches the activity only in
// steps of more than 10 points, and at 100.
TEST_F(RemoteCallTest, ProgressUpdatesTheActivityInSteps) {
  // With a gap of 300 ms each keep-alive moves the wait by 300 / 2000 = 15 points, which is above
  // the step of 10. The fourth comes at about 1200 ms, well inside TIMEOUT.
  Settings("TIMEOUT=2000\r\n");
  TServerScript script;
  script.keep_alives = 4;
  script.keep_alive_gap_ms = 300;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  rs->Execute(Params().get());
  EXPECT_EQ(rs->ErrorText(), "");
  // One update from the wait and one from the reading are the least that can be expected; the
  // assertion also guards front() and back() below against an empty list.
  ASSERT_GE(env_.updates.size(), 2u);
  std::int32_t before = 0;
  for (std::int32_t percent : env_.updates) {
    // For example, 15 after 0 is allowed and 20 after 15 is not, while 100 may follow 95.
    EXPECT_TRUE(percent > before + 10 || percent >= 100) << percent << " after " << before;
    before = percent;
  }
  EXPECT_LT(env_.updates.front(), 100);  // the wait: about 15, 30, 45, 60 of TIMEOUT
  EXPECT_EQ(env_.updates.back(), 100);   // the reading
}

// A recordset with a packet size calls in mode 3; each group adds the packet size to Received.
TEST_F(RemoteCallTest, APacketSizeSelectsModeThree) {
  TServerScript script;
  // The header ends up as that of the last group, so Received starts from the server's 0 there and
  // becomes 0 + 5. It counts the packet size, not the two rows the group really holds, and it does
  // not add up to 10 over both groups.
  script.groups = {TReplyGroup{kCallStatusMore, "", TwoRows()},
                   TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  rs->SetPacketSize(5);
  rs->Execute(Params().get());
  const TServerLog log = server.Finish();
  EXPECT_EQ(log.request.Mode(), kCallModePacketSize);
  EXPECT_EQ(log.request.PacketSize(), 5);
  EXPECT_EQ(rs->ErrorText(), "");
  EXPECT_TRUE(rs->Complete());  // the last group had Status 1
  EXPECT_EQ(rs->Header().Received(), 5);  // the server's 0, and one packet
}

TEST_F(RemoteCallTest, TheAddressComesFromTheLocatorAndAGroupEndsWithPackDtEnd) {
  TServerScript script;
  // The recvok check below shows that the client takes this tag as the end of the answer and
  // acknowledges it.
  script.end_tag = pack_dt_end;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  env_.address = server.Address();
  auto rs = Client("");
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_TRUE(server.Finish().recvok);
  // The locator is asked for the service, which is the part of the method name before the first
  // dot.
  EXPECT_EQ(env_.located, std::vector<std::string>{"lib"});
  EXPECT_EQ(rs->RecordCount(), 2);
}

TEST_F(RemoteCallTest, AnAnswerWithinTimeoutArrives) {
  Settings("TIMEOUT=3000\r\n");
  TServerScript script;
  script.delay_ms = 300;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), "");
  EXPECT_EQ(rs->RecordCount(), 2);
}

TEST_F(RemoteCallTest, AnAnswerBeyondTimeoutIsATimeOut) {
  // The server stays silent for 2000 ms, far beyond the 300 ms allowed, so the script needs no
  // groups: the client has given up before any could be sent.
  Settings("TIMEOUT=300\r\n");
  TServerScript script;
  script.delay_ms = 2000;
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorFlag(), 1);
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", kErrNoData));
  EXPECT_EQ(rs->Header().Status(), kCallStatusErrorText);
  // A failed call has nothing more to deliver. If it stayed incomplete, a loop that runs until Eof
  // would not end.
  EXPECT_TRUE(rs->Complete());
  EXPECT_EQ(env_.forgotten, std::vector<std::string>{server.Address()});
  EXPECT_EQ(env_.finished.size(), 1u);
}

TEST_F(RemoteCallTest, KeepAlivesDoNotExtendTimeout) {
  // Forty keep-alives at 50 ms would last 2000 ms. If each one started the wait again, all forty
  // would be answered; with one limit for the whole wait, about 500 / 50 = 10 are.
  Settings("TIMEOUT=500\r\n");
  TServerScript script;
  script.keep_alives = 40;
  script.keep_alive_gap_ms = 50;
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  rs->Execute(Params().get());
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", kErrNoData));
  const TServerLog log = server.Finish();
  EXPECT_GE(log.alive_replies, 3);
  EXPECT_LT(log.alive_replies, 40);
}

TEST_F(RemoteCallTest, AServerErrorKeepsItsTextWithoutRaiseErrors) {
  TServerScript script;
  // The double blank is deliberate: it must survive here, where the text is stored as sent,
  // whereas the caption macros used with RaiseErrors reduce it to one.
  script.groups = {TReplyGroup{kCallStatusErrorText, "falhou  no servidor", {}}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  int after = 0;
  // The handler has to run once for a failed call as well.
  rs->OnAfterExecute = [&](TvekClientRecordset&) { ++after; };
  rs->Execute(params.get());
  EXPECT_TRUE(server.Finish().recvok);
  EXPECT_EQ(rs->ErrorFlag(), 1);
  EXPECT_EQ(rs->ErrorText(), "falhou  no servidor");
  EXPECT_EQ(after, 1);
  // The server did answer, so its address is still good and stays cached.
  EXPECT_TRUE(env_.forgotten.empty());
}

// RaiseErrors: the text goes through the caption macros; DEBUG puts "Remote Error:" before it.
struct RaiseCase {
  const char* name;
  const char* settings;
  const char* message;
};

class RemoteCallRaiseTest : public RemoteCallTest,
                            public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(RemoteCallRaiseTest, AServerErrorIsRaisedTranslated) {
  Settings(GetParam().settings);
  // The dictionary replaces the word "servidor" by "servidor central", and translating also joins
  // the two blanks: "falhou  no servidor" becomes "falhou no servidor central".
  TVekMacroCaption::LoadProcessDictionaryText("servidor;servidor central\r\n");
  TServerScript script;
  script.groups = {TReplyGroup{kCallStatusErrorText, "falhou  no servidor", {}}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  rs->SetRaiseErrors(true);
  auto params = Params();
  EXPECT_THROW_MESSAGE(rs->Execute(params.get()), EvekRemoteError, GetParam().message);
  // The error state holds the same translated text as the exception, not the server's own.
  EXPECT_EQ(rs->ErrorText(), GetParam().message);
  // The count must fall back to 0 although Execute throws; otherwise later structure changes of
  // this recordset would stay suppressed.
  EXPECT_EQ(rs->PendingCalls(), 0);
  EXPECT_EQ(env_.finished.size(), 1u);  // the activity ends also when the call raises
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RemoteCallRaiseTest,
    ::testing::Values(RaiseCase{"Plain", "", "falhou no servidor central"},
                      RaiseCase{"Debug", "DEBUG=1\r\n", "Remote Error:falhou no servidor central"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteCallTest, StatusNothingLeavesTheRowsAndCompletes) {
  TServerScript script;
  script.groups = {TReplyGroup{kCallStatusNothing, "", {}}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  // A row from before the call makes the difference between rows left alone and rows emptied
  // visible.
  rs->AppendValues({Variant::FromInteger(9), Variant::FromString("antes")});
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_TRUE(server.Finish().recvok);
  EXPECT_TRUE(rs->Complete());
  ASSERT_EQ(rs->RecordCount(), 1);
  rs->First();
  EXPECT_EQ(rs->GetValue(1).AsString(), "antes");
}

TEST_F(RemoteCallTest, AGroupWithStatusMoreLeavesTheResultIncomplete) {
  TServerScript script;
  // The answer ends after a group that announces more, so nothing ever marks the result as
  // finished.
  script.groups = {TReplyGroup{kCallStatusMore, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_FALSE(rs->Complete());
  EXPECT_EQ(rs->RecordCount(), 2);
  // Moves past the last row, the position at which a complete result would report its end.
  rs->Last();
  rs->Next();
  EXPECT_FALSE(rs->Eof());  // never the end of a partly delivered result
}

TEST_F(RemoteCallTest, ACutAnswerIsALostConnection) {
  TServerScript script;
  script.cut_after = 20;
  script.groups = {TReplyGroup{kCallStatusLast, "", TwoRows()}};
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  // The failed reading is reported twice, in the error text and as debugger output, so the capture
  // has to start before the call.
  TDebugCapture debug;
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", kErrNoConnection));
  EXPECT_TRUE(debug.Saw(kReadingFailedDebug));
  EXPECT_EQ(env_.forgotten, std::vector<std::string>{server.Address()});
  EXPECT_EQ(rs->RecordCount(), 0);
}

TEST_F(RemoteCallTest, AClosingServerIsALostConnection) {
  TServerScript script;
  // A server that closes gives the same text as a cut answer, and not the kErrNoData of a
  // time-out.
  script.send_close = true;
  TFakeCallServer server(script);
  auto rs = Client(server.Address());
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", kErrNoConnection));
}

TEST_F(RemoteCallTest, NoParametersFailWithTheWritersMessage) {
  TFakeCallServer server(TServerScript{});
  auto rs = Client(server.Address());
  // The package writer fails on this side of the connection, yet the address is forgotten just as
  // after a network failure.
  rs->Execute(nullptr);
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", kErrWriterNoRecordset));
  EXPECT_EQ(env_.forgotten.size(), 1u);
}

// A refused connection is tried again, with a growing pause, until the window ends: a few
// attempts, not thousands.
TEST_F(RemoteCallTest, ARefusedConnectionIsRetriedWithPauses) {
  env_.refuse = true;
  env_.address = "127.0.0.1:1";
  auto rs = Client("");
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(),
            Failed("lib.test.call", std::string(kCouldNotConnect) + "127.0.0.1:1"));
  // 600 ms: attempts at about 0, 50, 150 and 350 ms.
  EXPECT_GE(env_.connect_attempts, 2);
  // After pauses of 50, 100 and 200 ms the next one, 400 ms, would pass the end of the window and
  // is shortened. An attempt may still fall at that end, and the bound leaves room for it.
  EXPECT_LE(env_.connect_attempts, 6);
  EXPECT_EQ(env_.located.size(), 1u);  // the address stays
  // Every failed attempt forgets the address, although the call itself keeps using the one it
  // located at the start.
  EXPECT_EQ(env_.forgotten.size(), static_cast<std::size_t>(env_.connect_attempts));
}

TEST_F(RemoteCallTest, ALongMethodNameIsCutInTheHeaderAndTheMessage) {
  env_.refuse = true;
  env_.address = "127.0.0.1:1";
  // One millisecond ends the retries almost at once; the default window would hold the test for 15
  // seconds.
  env_.timings.connect_window_ms = 1;
  // The name has 9 + 120 = 129 characters and the header keeps 100, that is "lib.test." and 91 of
  // the x's. The message is built from the header's name and is therefore cut as well.
  const std::string method = "lib.test." + std::string(120, 'x');
  auto rs = Client("", method);
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), Failed(method.substr(0, 100),
                                    std::string(kCouldNotConnect) + "127.0.0.1:1"));
}

// Without FORCEADDRESS the default locator finds nothing; the cancel method gives up sooner.
TEST_F(RemoteCallTest, ALocatorFailureKeepsItsMessageAndTheCancelWindowIsShorter) {
  env_.timings.connect_window_ms = 2000;
  env_.timings.cancel_connect_window_ms = 200;
  auto cancel = Client("", "veksystem.tasks.cancel");
  cancel->Execute(Params().get());
  EXPECT_EQ(cancel->ErrorText(),
            Failed("veksystem.tasks.cancel",
                   std::string(kServerNotFoundPrefix) + "veksystem" + kServerNotFoundSuffix));
  // While no address is known each pass asks the locator again, so the number of requests is the
  // number of passes. The list is then cleared to count the second call by itself.
  const std::size_t cancel_passes = env_.located.size();
  env_.located.clear();
  auto rs = Client("");
  rs->Execute(Params().get());
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", std::string(kServerNotFoundPrefix) + "lib" +
                                                         kServerNotFoundSuffix));
  // 200 ms: passes at about 0, 50 and 150 ms; 2000 ms: also at 350, 750 and 1550 ms.
  EXPECT_LE(cancel_passes, 4u);
  EXPECT_GT(env_.located.size(), cancel_passes);
}

TEST_F(RemoteCallTest, StructureChangesAreSuppressedWhileACallIsPending) {
  env_.refuse = true;
  env_.address = "127.0.0.1:1";
  env_.timings.connect_window_ms = 1;
  auto rs = Client("");
  int changes = 0;
  rs->OnStructureChange = [&](TvekRecordset&, std::int32_t) { ++changes; };
  // The handler runs before the call counts as pending, so a structure change made in it would
  // still be reported.
  rs->OnBeforeExecute = [](TvekClientRecordset& r, TCallHeader&, TvekRecordset*) {
    EXPECT_EQ(r.PendingCalls(), 0);
  };
  rs->OnAfterExecute = [&](TvekClientRecordset& r) {
    EXPECT_EQ(r.PendingCalls(), 0);
    // The count is already back at 0 here, so this change is reported. It is the one that raises
    // changes to 1.
    r.StructureChanged(1);
  };
  rs->Execute(Params().get());
  EXPECT_EQ(changes, 1);
  // During the call (the locator runs inside it) a change is dropped.
  struct TChangingEnv : TTestCallEnv {
    TvekClientRecordset* rs = nullptr;
    // Works on the very recordset that is executing, which gives the test a point inside the call.
    // The exception then ends the pass as a locator failure, and Execute turns it into an error
    // state.
    std::string LocateServer(const std::string&) override {
      EXPECT_EQ(rs->PendingCalls(), 1);
      EXPECT_TRUE(rs->Executing());
      rs->StructureChanged(2);
      throw std::runtime_error("x");
    }
  } changing;
  // Keeps the number of passes small; however many there are, their changes are dropped and do not
  // affect the count.
  changing.timings.connect_window_ms = 1;
  changing.rs = rs.get();
  InstallRemoteCallEnv(&changing);
  rs->Execute(Params().get());
  EXPECT_EQ(changes, 2);  // only OnAfterExecute's
}

TEST_F(RemoteCallTest, BuildCallContextTakesTheTagsOrTheProcessText) {
  TvekTagBag tags;
  tags.SetTag("b", "2");
  tags.SetTag("a", "1");
  // The tags come out by name, "a" before "b", although "b" was set first. The layout is a 4-byte
  // count, then a 4-byte length and the characters for each name and value, low byte first: 4 + 4
  // * (4 + 1) = 24 bytes. The length is passed because the text contains zero bytes, and the
  // literal is split before the digits because "\01" would be read as a single octal escape.
  const std::string expected("\x02\0\0\0\x01\0\0\0a\x01\0\0\0" "1\x01\0\0\0b\x01\0\0\0" "2", 24);
  EXPECT_EQ(BuildCallContext(&tags), expected);
  env_.context_text = "processo";
  EXPECT_EQ(BuildCallContext(nullptr), "processo");
  struct TServerEnv : TTestCallEnv {
    bool InServerContext() override { return true; }
  } server_env;
  // The process text is set on purpose: inside a server context it must be ignored, and the result
  // is empty.
  server_env.context_text = "processo";
  InstallRemoteCallEnv(&server_env);
  EXPECT_EQ(BuildCallContext(nullptr), "");
}

// Inside a server context the call runs through the broker bridge: no activity, no network.
class TBridgeEnv : public TTestCallEnv {
 public:
  bool InServerContext() override { return true; }
  std::unique_ptr<TStream> ExecuteInProcess(const std::string& method, const std::string& ctx,
                                            TStream& request) override {
    this->method = method;
    this->ctx = ctx;
    TvekRecordset params;
    params.LoadFromStream(request, false);
    // Counted before the possible exception, so a failing call has also read its request.
    received_rows = params.RecordCount();
    if (fail) throw std::runtime_error("ponte falhou");
    TvekRecordset result;
    result.SetDefs(ResultLayout(method));
    for (const auto& row : TwoRows()) result.AppendValues(row);
    auto out = std::make_unique<TMemoryStream>();
    result.SaveToStream(*out, 0x01 | 0x04);
    return out;
  }
  bool fail = false;
  std::string method, ctx;
  // Starts at -1 so that a bridge that was not called differs from one that received no rows.
  std::int32_t received_rows = -1;
};

TEST_F(RemoteCallTest, InAServerContextTheCallRunsInProcess) {
  TBridgeEnv bridge;
  InstallRemoteCallEnv(&bridge);
  auto rs = Client("");
  // Compression is asked for, but the in-process leg does not use it, as the header's Compress
  // flag shows below.
  rs->SetRequestCompression(true);
  auto params = Params();
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), "");
  EXPECT_EQ(bridge.method, "lib.test.call");
  EXPECT_EQ(bridge.ctx, "");
  EXPECT_EQ(bridge.received_rows, 1);
  EXPECT_EQ(rs->RecordCount(), 2);
  // Complete: a loop over the rows ends.
  EXPECT_TRUE(rs->Complete());
  rs->Last();
  rs->Next();
  EXPECT_TRUE(rs->Eof());
  EXPECT_FALSE(rs->Header().Compress());
  EXPECT_TRUE(bridge.activities.empty());
  EXPECT_EQ(bridge.connect_attempts, 0);

  // The same recordset and parameters are used for a second call; an exception from the bridge
  // becomes an error text with the usual prefix.
  bridge.fail = true;
  rs->Execute(params.get());
  EXPECT_EQ(rs->ErrorText(), Failed("lib.test.call", "ponte falhou"));
}

// CallRemote with no result recordset: the in-process leg makes one, named like the
// parameters.
TEST_F(RemoteCallTest, TheInProcessLegCreatesAMissingResult) {
  TBridgeEnv bridge;
  InstallRemoteCallEnv(&bridge);
  auto params = Params();
  // CallRemote is called directly here, without Execute, so the test ends the append itself.
  params->Post();
  TCallHeader header;
  header.SetMethodName("lib.test.call");
  TCallResult result;
  std::string error;
  // An empty progress function is allowed, and result has neither a target nor a created recordset
  // when it goes in.
  CallRemote("", nullptr, header, kCallModePlain, params.get(), result, error, nullptr, 2);
  // Stops the test here if nothing was created, since the next lines use the pointer.
  ASSERT_NE(result.created, nullptr);
  EXPECT_EQ(result.created->Name(), "lib.test.call");
  EXPECT_EQ(result.created->RecordCount(), 2);
  EXPECT_EQ(header.Status(), kCallStatusLast);
}

}  // namespace test
}  // namespace till
