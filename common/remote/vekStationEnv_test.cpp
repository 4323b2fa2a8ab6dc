#include "common/remote/vekStationEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/remote/vekActivity.h"
#include "common/remote/vekProcessInfo.h"

namespace till {
namespace {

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

}  // namespace
}  // namespace till
