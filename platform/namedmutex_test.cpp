#include "platform/namedmutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/spawn.h"
#include "platform/system.h"
#include "tests/support/childprog.h"

namespace plat {
namespace {

// A name no other test run uses.
std::string UniqueName(const std::string& what) {
  static int counter = 0;
  return "till_mutex_test_" + what + "_" + std::to_string(CurrentProcessId()) + "_" +
         std::to_string(counter++);
}

// Runs fn on another thread and returns its result.
template <typename Fn>
auto OnOtherThread(Fn fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

TEST(NamedMutexTest, OwnershipBelongsToTheWaitingThread) {
  const std::string name = UniqueName("threads");
  TNamedMutex mutex(name);
  ASSERT_EQ(mutex.Wait(0), MutexWait::kAcquired);
  // The owner may wait again; another thread times out, and may not release it.
  EXPECT_EQ(mutex.Wait(0), MutexWait::kAcquired);
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(50); }), MutexWait::kTimedOut);
  EXPECT_FALSE(OnOtherThread([&] { return mutex.Release(); }));
  // A second handle of the same name is the same mutex.
  TNamedMutex other(name);
  EXPECT_EQ(OnOtherThread([&] { return other.Wait(0); }), MutexWait::kTimedOut);
  EXPECT_EQ(other.Wait(0), MutexWait::kAcquired);
  EXPECT_TRUE(other.Release());

  EXPECT_TRUE(mutex.Release());
  EXPECT_EQ(OnOtherThread([&] { return mutex.Wait(0); }), MutexWait::kTimedOut);  // one left
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
  EXPECT_EQ(OnOtherThread([&] {
              const MutexWait r = mutex.Wait(0);
              mutex.Release();
              return r;
            }),
            MutexWait::kAcquired);
}

TEST(NamedMutexTest, AWaiterGetsTheMutexWhenTheOwnerReleasesIt) {
  const std::string name = UniqueName("handover");
  TNamedMutex mutex(name);
  ASSERT_EQ(mutex.Wait(0), MutexWait::kAcquired);
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_early{false};
  MutexWait result = MutexWait::kFailed;
  std::thread waiter([&] {
    TNamedMutex own_handle(name);
    result = own_handle.Wait(kWaitInfinite);
    acquired_early = !released;
    own_handle.Release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  mutex.Release();
  waiter.join();
  EXPECT_EQ(result, MutexWait::kAcquired);
  EXPECT_FALSE(acquired_early);
}

TEST(NamedMutexTest, NamesWithBackslashesAndLongNamesWork) {
  const std::string path_name = "DMUPD_" + UniqueName("C:\\app\\x_y.exe");
  TNamedMutex mutex(path_name);
  EXPECT_EQ(mutex.SystemName().find('\\'), std::string::npos) << mutex.SystemName();
  EXPECT_EQ(mutex.Wait(0), MutexWait::kAcquired);
  EXPECT_TRUE(mutex.Release());

  // Two long names that differ only at the end stay two mutexes.
  const std::string stem = UniqueName("long") + std::string(300, 'x');
  TNamedMutex a(stem + "a");
  TNamedMutex b(stem + "b");
  EXPECT_LE(ExtractFileName(a.SystemName()).size(), 200u);
  EXPECT_NE(a.SystemName(), b.SystemName());
  ASSERT_EQ(a.Wait(0), MutexWait::kAcquired);
  EXPECT_EQ(OnOtherThread([&] {
              const MutexWait r = b.Wait(0);
              b.Release();
              return r;
            }),
            MutexWait::kAcquired);
  a.Release();
}

// A child process takes the mutex and ends (or is killed) without releasing it.
class AbandonedMutexTest : public ::testing::Test {
 protected:
  void StartHolder(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--hold-mutex", name_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(child_.Start(till_test::ChildProgPath(), args));
    std::string line;
    // The arguments come first, then "held".
    while (child_.ReadLine(line, 20000) && line != "held") {
    }
    ASSERT_EQ(line, "held");
  }

  const std::string name_ = UniqueName("abandoned");
  TChildProcess child_;
};

TEST_F(AbandonedMutexTest, AKilledOwnerLeavesItAbandoned) {
  StartHolder({"--sleep", "60000"});
  TNamedMutex mutex(name_);
  EXPECT_EQ(mutex.Wait(100), MutexWait::kTimedOut);
  child_.Kill();
  ASSERT_TRUE(child_.Wait(20000).has_value());
  EXPECT_EQ(mutex.Wait(20000), MutexWait::kAbandoned);
  EXPECT_TRUE(mutex.Release());
  // A clean release ends the abandonment.
  EXPECT_EQ(OnOtherThread([&] {
              const MutexWait r = mutex.Wait(0);
              mutex.Release();
              return r;
            }),
            MutexWait::kAcquired);
}

TEST_F(AbandonedMutexTest, AnOwnerThatEndsWithoutReleasingLeavesItAbandoned) {
  // The child ends by itself a second after taking the mutex.  (On Windows a mutex without
  // any handle left disappears, so the waiter opens it while the owner still runs.)
  StartHolder({"--sleep", "1000", "--exit", "0"});
  TNamedMutex mutex(name_);
  ASSERT_EQ(child_.Wait(20000), 0);
  EXPECT_EQ(mutex.Wait(5000), MutexWait::kAbandoned);
  EXPECT_TRUE(mutex.Release());
}

TEST_F(AbandonedMutexTest, AnotherProcessWaitsUntilWeRelease) {
  TNamedMutex mutex(name_);
  ASSERT_EQ(mutex.Wait(0), MutexWait::kAcquired);
  ASSERT_TRUE(child_.Start(till_test::ChildProgPath(), {"--hold-mutex", name_, "--exit", "0"}));
  std::string line;
  ASSERT_TRUE(child_.ReadLine(line, 20000));  // the arguments
  ASSERT_TRUE(child_.ReadLine(line, 20000));
  ASSERT_TRUE(child_.ReadLine(line, 20000));
  ASSERT_TRUE(child_.ReadLine(line, 20000));
  EXPECT_FALSE(child_.ReadLine(line, 300)) << line;  // still waiting for the mutex
  mutex.Release();
  ASSERT_TRUE(child_.ReadLine(line, 20000));
  EXPECT_EQ(line, "held");
  ASSERT_EQ(child_.Wait(20000), 0);
}

}  // namespace
}  // namespace plat
