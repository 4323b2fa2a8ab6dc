/*
 * Checks fault rules from the parser up to the plan for a whole request. The parsing and matching
 * tests run tables of cases, the middle ones feed parsed rules into a TFaultSet and look at the
 * plans it makes, and one lets several threads compete for the uses of a single rule. Claims
 * change a rule for good, so in the counting test the order of the Plan calls is part of what is
 * checked.
 */
#include "tools/tillserver/faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace till::tillserver {
namespace {

// EXPECT does not stop the test, so after a parse error the caller goes on with a null pointer.
std::unique_ptr<TFaultRule> Parse(const std::string& spec) {
  std::unique_ptr<TFaultRule> rule;
  const auto err = ParseFaultRule(spec, rule);
  EXPECT_FALSE(err) << spec << ": " << err.value_or("");
  return rule;
}

// Rows without COUNT expect 0, which stands for unlimited. "cut:@file:0" shows that 0 is a valid
// amount, and "corrupt:apps\\big.bin:1" that the third field is COUNT when the kind has no amount.
TEST(FaultsTest, ParsesEveryKindWithAndWithoutCount) {
  struct Case {
    const char* spec;
    TFaultKind kind;
    const char* target;
    std::int64_t amount;
    std::int64_t count;
  };
  const Case cases[] = {
      {"cut:apps\\x.exe:100:2", TFaultKind::kCut, "apps\\x.exe", 100, 2},
      {"cut:@file:0", TFaultKind::kCut, "@file", 0, 0},
      {"delay:varanthus.*:250", TFaultKind::kDelay, "varanthus.*", 250, 0},
      {"delay:*:5:1", TFaultKind::kDelay, "*", 5, 1},
      {"refuse:apps\\x.exe", TFaultKind::kRefuse, "apps\\x.exe", 0, 0},
      {"refuse:@locator:3", TFaultKind::kRefuse, "@locator", 0, 3},
      {"corrupt:apps\\big.bin:1", TFaultKind::kCorrupt, "apps\\big.bin", 0, 1},
      {"keepalive-only:@call", TFaultKind::kKeepAliveOnly, "@call", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    const auto rule = Parse(c.spec);
    // ASSERT rather than EXPECT, because the lines below dereference the rule.
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->Kind(), c.kind);
    EXPECT_EQ(rule->Target(), c.target);
    EXPECT_EQ(rule->Amount(), c.amount);
    EXPECT_EQ(rule->Count(), c.count);
    EXPECT_EQ(rule->Spec(), c.spec);
  }
}

// 2147483648 and 3600001 lie one above the largest accepted amounts. The empty text fails as an
// unknown fault because splitting it still gives one empty field.
TEST(FaultsTest, RejectsMalformedRulesWithAReason) {
  struct Case {
    const char* spec;
    const char* reason;  // a part of the error text
  };
  const Case cases[] = {
      {"explode:x", "unknown fault 'explode'"},
      {"", "unknown fault ''"},
      {"cut:x", "expected cut:TARGET:BYTES[:COUNT]"},
      {"cut:x:1:2:3", "expected cut:TARGET:BYTES[:COUNT]"},
      {"refuse", "expected refuse:TARGET[:COUNT]"},
      {"refuse:x:1:2", "expected refuse:TARGET[:COUNT]"},
      {"cut::10", "empty TARGET"},
      {"cut:x:-1", "BYTES must be a number from 0 to 2147483647"},
      {"cut:x:2147483648", "BYTES must be a number from 0 to 2147483647"},
      {"delay:x:1s", "MS must be a number"},
      {"delay:x:3600001", "MS must be a number from 0 to 3600000"},
      {"corrupt:x:0", "COUNT must be a number from 1"},
      {"corrupt:x:two", "COUNT must be a number from 1"},
      {"refuse:@files", "unknown request kind '@files'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    std::unique_ptr<TFaultRule> rule;
    const auto err = ParseFaultRule(c.spec, rule);
    ASSERT_TRUE(err);
    // Only a part of the message is compared, so the prefix that quotes the rule need not be
    // repeated in the table.
    EXPECT_NE(err->find(c.reason), std::string::npos) << *err;
    // A rejected rule must leave the output pointer unset.
    EXPECT_FALSE(rule);
  }
}

TEST(FaultsTest, TargetsMatchWithoutCaseWithSlashesAndWildcards) {
  struct Case {
    const char* target;
    const char* name;
    bool match;
  };
  // The pairs include near misses at both ends: a name that runs on after the pattern, a pattern
  // one character short, a '?' with no character to take, and a '*' that matches an empty name.
  const Case cases[] = {
      {"apps\\tillprep.exe", "apps\\tillprep.exe", true},
      {"apps\\tillprep.exe", "APPS\\TillPrep.EXE", true},
      {"apps/tillprep.exe", "apps\\tillprep.exe", true},
      {"apps\\tillprep.exe", "apps\\tillprep.exe.upd", false},
      {"apps\\tillprep.ex", "apps\\tillprep.exe", false},
      {"*.upd", "apps\\tillprep.exe.upd", true},
      {"*.upd", "apps\\tillprep.exe", false},
      {"apps\\*", "apps\\fonts\\a.ttf", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"?pps\\x", "apps\\x", true},
      {"?pps\\x", "pps\\x", false},
      {"*", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetMatches(c.target, c.name), c.match) << c.target << " ~ " << c.name;
  }
}

TEST(FaultsTest, EachFaultAppliesOnlyToTheRequestKindsItHas) {
  TFaultSet set;
  // One rule per kind, so none competes with another for its slot, and none has a COUNT, so the
  // three plans below cannot use them up.
  for (const char* spec : {"cut:*:10", "delay:*:5", "refuse:*", "corrupt:*", "keepalive-only:*"}) {
    set.Add(Parse(spec));
  }
  const TFaultPlan file = set.Plan(TRequestKind::kFile, "x");
  // An empty optional does not equal 10, so this also checks that the cut is present.
  EXPECT_EQ(file.cut_after, 10);
  EXPECT_EQ(file.delay_ms, 5);
  EXPECT_TRUE(file.refuse);
  EXPECT_TRUE(file.corrupt);
  EXPECT_FALSE(file.keepalive_only);
  const TFaultPlan call = set.Plan(TRequestKind::kCall, "x");
  EXPECT_TRUE(call.cut_after && call.refuse && call.keepalive_only);
  EXPECT_FALSE(call.corrupt);
  const TFaultPlan udp = set.Plan(TRequestKind::kLocatorUdp, "x");
  EXPECT_FALSE(udp.cut_after || udp.corrupt || udp.keepalive_only);
  EXPECT_TRUE(udp.refuse);
  EXPECT_EQ(udp.delay_ms, 5);
}

TEST(FaultsTest, KindTargetsSelectAllRequestsOfTheirKind) {
  TFaultSet set;
  set.Add(Parse("refuse:@file"));
  set.Add(Parse("delay:@locator:7"));
  set.Add(Parse("keepalive-only:@call"));
  EXPECT_TRUE(set.Plan(TRequestKind::kFile, "anything").refuse);
  EXPECT_FALSE(set.Plan(TRequestKind::kCall, "anything").refuse);
  EXPECT_EQ(set.Plan(TRequestKind::kLocatorTcp, "lib").delay_ms, 7);
  EXPECT_EQ(set.Plan(TRequestKind::kLocatorUdp, "lib").delay_ms, 7);
  // The rule for @locator leaves a file request at the default delay of 0, even under the same
  // name.
  EXPECT_EQ(set.Plan(TRequestKind::kFile, "lib").delay_ms, 0);
  EXPECT_TRUE(set.Plan(TRequestKind::kCall, "m").keepalive_only);
}

TEST(FaultsTest, CountLimitsARuleAndTheNextRuleOfTheKindTakesOver) {
  TFaultSet set;
  set.Add(Parse("cut:apps\\x:100:2"));
  set.Add(Parse("cut:apps\\*:7"));
  // "apps\\y" misses the first rule, so this call takes none of its two uses. The next two calls
  // spend them, the second in another case, and the fourth falls through to the 7 of the wildcard
  // rule.
  EXPECT_EQ(set.Plan(TRequestKind::kFile, "apps\\y").cut_after, 7);  // not the first rule's
  EXPECT_EQ(set.Plan(TRequestKind::kFile, "apps\\x").cut_after, 100);
  EXPECT_EQ(set.Plan(TRequestKind::kFile, "APPS\\X").cut_after, 100);
  EXPECT_EQ(set.Plan(TRequestKind::kFile, "apps\\x").cut_after, 7);
  // Still 2 after the fourth call, because a refused claim is not counted.
  EXPECT_EQ(set.Rules()[0]->Claimed(), 2);
  // A rule that does not match a request uses nothing up.
  TFaultSet other;
  other.Add(Parse("refuse:a:1"));
  EXPECT_FALSE(other.Plan(TRequestKind::kFile, "b").refuse);
  EXPECT_TRUE(other.Plan(TRequestKind::kFile, "a").refuse);
  // The single use went to the call above, so the same request now gets an empty plan.
  EXPECT_FALSE(other.Plan(TRequestKind::kFile, "a").Any());
}

// Eight threads make 800 attempts on 50 uses, so the limit is reached while claims can still
// overlap.
TEST(FaultsTest, ExactlyCountClaimsSucceedAcrossThreads) {
  auto rule = Parse("cut:x:1:50");
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (rule->Claim()) ++granted;
      }
    });
  }
  // The threads hold references to rule and granted, so all must have ended before the totals are
  // read and the locals go away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), 50);
  EXPECT_EQ(rule->Claimed(), 50);
}

TEST(FaultsTest, PlanDescribesItselfForTheLog) {
  TFaultPlan plan;
  EXPECT_FALSE(plan.Any());
  plan.cut_after = 100;
  plan.delay_ms = 50;
  plan.corrupt = true;
  // The order is fixed by Describe, not by the assignments, and faults that are not set leave no
  // gap or extra comma.
  EXPECT_EQ(plan.Describe(), "cut after 100 bytes, delay 50 ms, corrupt");
}

}  // namespace
}  // namespace till::tillserver
