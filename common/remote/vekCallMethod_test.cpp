/*
 * Tests the one-statement calls against a fake server and a fake method catalogue. The fixture
 * installs the type definitions and the call environment before each test and removes them
 * afterwards. Tests of a delivered call script the reply with Answer and check the server's log or
 * the returned values. Tests of failures make the environment refuse connections and check the
 * exception text; for the two parameter errors they also check that no connection was tried.
 */
#include "common/remote/vekCallMethod.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/remote/vekClient_testing.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace test {

std::unique_ptr<TVEKSymbolDefs> FakeMethods(const std::string& type_name, bool,
                                            std::uint8_t kind);

class CallMethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallTypeDefsFactory(&FakeMethods);
    InstallRemoteCallEnv(&env_);
  }
  // The global environment pointer refers to env_, a member of the fixture, so it is cleared
  // before the fixture is destroyed.
  void TearDown() override {
    InstallRemoteCallEnv(nullptr);
    InstallTypeDefsFactory(nullptr);
  }
  TTestCallEnv env_;
};

// Puts the rows into a single group with the last-part status, so the client treats the result as
// complete. Answer({}) is a result without records.
TServerScript Answer(std::vector<std::vector<Variant>> rows) {
  TServerScript script;
  script.groups = {TReplyGroup{kCallStatusLast, "", std::move(rows)}};
  return script;
}

// What the server receives for each way of passing the parameters (fields p_int, p_text,
// p_flag; "-" is an unassigned value).
struct ParamCase {
  const char* name;
  std::vector<std::string> names;
  std::vector<TCallParam> values;
  std::vector<std::string> received;
};

std::string Show(const Variant& v) { return v.IsEmpty() ? "-" : v.AsString(); }

class CallMethodParamTest : public CallMethodTest,
                            public ::testing::WithParamInterface<ParamCase> {};

TEST_P(CallMethodParamTest, TheServerReceivesTheValues) {
  const ParamCase& c = GetParam();
  TFakeCallServer server(Answer({}));
  std::unique_ptr<TvekClientRecordset> rs =
      CallMethod("lib.test.call", c.names, server.Address(), c.values);
  const TServerLog log = server.Finish();
  // One parameter record is expected even for a call without parameters; the assertion also guards
  // the index below.
  ASSERT_EQ(log.parameters.size(), 1u);
  std::vector<std::string> received;
  for (const Variant& v : log.parameters[0]) received.push_back(Show(v));
  EXPECT_EQ(received, c.received);
  EXPECT_TRUE(rs->RaiseErrors());
  EXPECT_TRUE(rs->LoadLargeValues());
}

// Expected values stand in field order, not in the order passed: Named gives "abc" to p_text and
// 12 to p_int, and the server sees 12, abc, -. An empty literal and an empty std::string both
// arrive unassigned.
INSTANTIATE_TEST_SUITE_P(
    Modes, CallMethodParamTest,
    ::testing::Values(
        ParamCase{"Named", {"p_text", "p_int"}, {"abc", 12}, {"12", "abc", "-"}},
        ParamCase{"NamedCharacter", {"p_text"}, {'V'}, {"-", "V", "-"}},
        ParamCase{"NamedBooleanAndEmptyText", {"p_flag", "p_text"}, {true, ""}, {"-", "-", "True"}},
        ParamCase{"Positional", {}, {7, std::string("x")}, {"7", "x", "-"}},
        ParamCase{"PositionalWithOneEmptyName", {""}, {std::string()}, {"-", "-", "-"}},
        ParamCase{"NoParameters", {}, {}, {"-", "-", "-"}},
        ParamCase{"Variant", {"p_int"}, {Variant::FromFloat(3.0)}, {"3", "-", "-"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallMethodTest, UnequalNamesAndValuesFailBeforeAnyTraffic) {
  env_.refuse = true;
  EXPECT_THROW_MESSAGE(CallMethod("lib.test.call", {"p_int", "p_text"}, "h:1", {1}),
                       std::invalid_argument, kErrParamsDontMatch);
  EXPECT_EQ(env_.connect_attempts, 0);
}

TEST_F(CallMethodTest, AnUnknownNameIsTheRecordsetsError) {
  env_.refuse = true;
  EXPECT_THROW_MESSAGE(CallMethod("lib.test.call", {"nope"}, "h:1", {1}), EvekRecordsetError,
                       std::string(kErrNoFieldNamed) + "\"nope\" em lib.test.call");
  EXPECT_EQ(env_.connect_attempts, 0);
}

TEST_F(CallMethodTest, AFailedCallRaises) {
  env_.refuse = true;
  // Ends the retry loop of Connect after about a millisecond instead of the regular window.
  env_.timings.connect_window_ms = 1;
  EXPECT_THROW_MESSAGE(CallMethod("lib.test.call", {}, "127.0.0.1:1", {}), EvekRemoteError,
                       std::string(kErrCallingPrefix) + "lib.test.call:" + kCouldNotConnect +
                           "127.0.0.1:1");
}

// The server argument replaces a server part of the method text, also when it is empty.
TEST_F(CallMethodTest, TheServerArgumentReplacesTheServerPart) {
  TFakeCallServer server(Answer({}));
  env_.address = server.Address();
  // The empty argument discards elsewhere:1, so the locator is asked for the text before the first
  // dot, "lib".
  CallMethod("elsewhere:1@lib.test.call", {}, "", {});
  EXPECT_EQ(env_.located, std::vector<std::string>{"lib"});
  EXPECT_TRUE(server.Finish().recvok);
}

TEST_F(CallMethodTest, CallMethodRowGivesTheFirstRecord) {
  TFakeCallServer server(Answer({{Variant::FromInteger(4), Variant::FromString("quatro")},
                                 {Variant::FromInteger(5), Variant::FromString("cinco")}}));
  std::vector<Variant> row;
  EXPECT_TRUE(CallMethodRow("lib.test.call", {"p_int"}, server.Address(), row, {1}));
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row[0].AsInteger(), 4);
  EXPECT_EQ(row[1].AsString(), "quatro");
}

TEST_F(CallMethodTest, CallMethodRowOfAnEmptyResult) {
  TFakeCallServer server(Answer({}));
  // Starts with one stale value, which the call has to drop while resizing the row to the two
  // result fields.
  std::vector<Variant> row{Variant::FromInteger(1)};
  EXPECT_FALSE(CallMethodRow("lib.test.call", {}, server.Address(), row, {}));
  ASSERT_EQ(row.size(), 2u);
  EXPECT_TRUE(row[0].IsEmpty());
  EXPECT_TRUE(row[1].IsEmpty());
}

}  // namespace test
}  // namespace till
