#include "common/remote/vekActivity.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/base/vekVariant.h"
#include "platform/fileops.h"

namespace till {
namespace {

// What one observer heard, in order.
struct THeard {
  std::vector<TActivity> records;
  std::vector<const TActivityObserver*> selves;
};

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override { StartActivities(); }
  void TearDown() override {
    for (const TActivityObserver* o : observers_) RemoveActivityObserver(o);
    StopActivities();
  }

  // An observer that appends to heard; removed again at the end of the test.
  const TActivityObserver* Observe(THeard& heard) {
    const TActivityObserver* o = AddActivityObserver(
        [&heard](const TActivityObserver& self, const TActivity& a) {
          heard.records.push_back(a);
          heard.selves.push_back(&self);
        });
    observers_.push_back(o);
    return o;
  }

  std::vector<const TActivityObserver*> observers_;
};

TEST(ActivityRegistryTest, TheRegistryExistsOnlyBetweenStartAndStop) {
  EXPECT_EQ(Activities(), nullptr);
  StartActivities();
  ASSERT_NE(Activities(), nullptr);
  EXPECT_EQ(Activities()->AddActivity("x"), 0);
  StopActivities();
  EXPECT_EQ(Activities(), nullptr);
  StopActivities();  // stopping twice does nothing
  // A new start is a new registry: its numbers start at 0 again.
  StartActivities();
  EXPECT_EQ(Activities()->AddActivity("y"), 0);
  StopActivities();
}

TEST_F(ActivityTest, NumbersStartAtZeroAndAreNeverReused) {
  TActivityList& list = *Activities();
  EXPECT_EQ(list.AddActivity("a"), 0);
  EXPECT_EQ(list.AddActivity("b"), 1);
  list.FinishActivity(1);
  list.FinishActivity(0);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.AddActivity("c"), 2);
}

TEST_F(ActivityTest, AddStoresARunningRecordStartedNow) {
  TActivityList& list = *Activities();
  const plat::TLocalTime t = plat::LocalTimeNow();
  const double before = EncodeDateTime(t.year, t.month, t.day, t.hour, t.minute, t.second);
  const std::int32_t n = list.AddActivity("varanthus.eventos.lista_vendas em localhost");
  TActivity got;
  got.progress = 77;
  ASSERT_TRUE(list.GetActivity(n, got));
  EXPECT_EQ(got.finished, 0);
  EXPECT_EQ(got.description, "varanthus.eventos.lista_vendas em localhost");
  EXPECT_EQ(got.progress, 0);
  // Within a few seconds of now (a second's rounding, and a slow machine).
  EXPECT_GE(got.started, before - 1.0 / 86400);
  EXPECT_LT(got.started, before + 10.0 / 86400);
}

TEST_F(ActivityTest, FinishedOrUnknownNumbersLeaveTheRecordAndDoNothing) {
  TActivityList& list = *Activities();
  THeard heard;
  Observe(heard);
  const std::int32_t n = list.AddActivity("a");
  list.FinishActivity(n);
  ASSERT_EQ(heard.records.size(), 2u);

  // Finishing again, or a number never given, tells no one.
  list.FinishActivity(n);
  list.FinishActivity(12345);
  EXPECT_EQ(heard.records.size(), 2u);

  // GetActivity of a finished number leaves the caller's record as it was.
  TActivity record;
  record.description = "mine";
  record.progress = 0;
  EXPECT_FALSE(list.GetActivity(n, record));
  EXPECT_EQ(record.description, "mine");
  EXPECT_EQ(record.progress, 0);
  EXPECT_EQ(record.finished, 0);

  // UpdateActivity of an unknown number stores nothing, but the observers hear the record.
  TActivity update;
  update.description = "ghost";
  update.progress = 50;
  list.UpdateActivity(n, update);
  EXPECT_EQ(list.Count(), 0u);
  ASSERT_EQ(heard.records.size(), 3u);
  EXPECT_EQ(heard.records[2].description, "ghost");
}

TEST_F(ActivityTest, ObserversHearAddUpdateAndFinishWithTheRecords) {
  TActivityList& list = *Activities();
  THeard first, second;
  const TActivityObserver* first_entry = Observe(first);
  const TActivityObserver* second_entry = Observe(second);
  const std::int32_t n = list.AddActivity("job");
  TActivity progress;
  ASSERT_TRUE(list.GetActivity(n, progress));
  progress.progress = 40;
  list.UpdateActivity(n, progress);
  list.FinishActivity(n);

  for (const THeard* heard : {&first, &second}) {
    ASSERT_EQ(heard->records.size(), 3u);
    EXPECT_EQ(heard->records[0].description, "job");
    EXPECT_EQ(heard->records[0].finished, 0);
    EXPECT_EQ(heard->records[0].progress, 0);
    EXPECT_EQ(heard->records[1].progress, 40);
    EXPECT_EQ(heard->records[1].finished, 0);
    EXPECT_EQ(heard->records[2].finished, 1);
    EXPECT_EQ(heard->records[2].progress, 40);  // the stored record, as updated
    EXPECT_EQ(heard->records[2].description, "job");
  }
  // Each observer is handed its own entry.
  for (const TActivityObserver* self : first.selves) EXPECT_EQ(self, first_entry);
  for (const TActivityObserver* self : second.selves) EXPECT_EQ(self, second_entry);
}

TEST_F(ActivityTest, ObserversAreCalledInTheOrderTheyWereAdded) {
  std::vector<int> calls;
  for (int i = 0; i < 3; ++i) {
    observers_.push_back(AddActivityObserver(
        [&calls, i](const TActivityObserver&, const TActivity&) { calls.push_back(i); }));
  }
  // A removed observer is no longer told.
  RemoveActivityObserver(observers_[1]);
  Activities()->AddActivity("x");
  EXPECT_EQ(calls, (std::vector<int>{0, 2}));
}

TEST_F(ActivityTest, AnObserverMayReadTheRegistryFromItsOwnThread) {
  TActivityList& list = *Activities();
  std::vector<std::int32_t> progress_seen;
  observers_.push_back(AddActivityObserver([&](const TActivityObserver&, const TActivity& a) {
    // The activity being finished is still there while the observers hear of it.
    TActivity stored;
    if (a.finished == 1 && list.GetActivity(0, stored)) progress_seen.push_back(stored.progress);
  }));
  list.AddActivity("x");
  list.FinishActivity(0);
  EXPECT_EQ(progress_seen, (std::vector<std::int32_t>{0}));
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(ActivityTest, ManyThreadsGetDistinctNumbersAndEveryChangeIsHeard) {
  TActivityList& list = *Activities();
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // The observer runs under the registry's lock: a plain counter suffices.
  int adds = 0, finishes = 0, updates = 0;
  observers_.push_back(AddActivityObserver([&](const TActivityObserver&, const TActivity& a) {
    if (a.finished == 1) {
      ++finishes;
    } else if (a.progress == 0) {
      ++adds;
    } else {
      ++updates;
    }
  }));
  std::vector<std::vector<std::int32_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&list, &numbers, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::int32_t n = list.AddActivity("t" + std::to_string(t));
        numbers[static_cast<std::size_t>(t)].push_back(n);
        TActivity record;
        list.GetActivity(n, record);
        record.progress = 100;
        list.UpdateActivity(n, record);
        list.FinishActivity(n);
        list.FinishActivity(n);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::int32_t> all;
  for (const auto& v : numbers) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(adds, kThreads * kEach);
  EXPECT_EQ(updates, kThreads * kEach);
  EXPECT_EQ(finishes, kThreads * kEach);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace till
