/*
 * Exercises a cache that hands out one shared handle per key, guarded by a lock that belongs to
 * the acquiring thread. The factories given to the caches build counting items, so a test can tell
 * from the log whether an item was made, reused or closed. The parameterised suite runs each case
 * with in-process and with cross-process locks; the later fixture uses cross-process locks alone
 * and contends for the item's named mutex from other threads and from a child process. Acquire and
 * Release have to be paired on the same thread, because a release by any other thread is ignored.
 */
#include "common/util/handcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/namedmutex.h"
#include "platform/spawn.h"
#include "platform/system.h"
#include "tests/support/childprog.h"
#include "tests/support/waituntil.h"

namespace till {
namespace {

// A key no other test run uses.
std::string UniqueKey(const std::string& what) {
  // The process id keeps concurrent runs apart, which matters because mutex names are built from
  // keys; the counter keeps calls within a run apart. In process 42 a first call with "turns"
  // gives "C:\till\turns_42_0.vek". The counter is a plain int, so keys are made on the test's
  // main thread, before any worker starts.
  static int counter = 0;
  return "C:\\till\\" + what + "_" + std::to_string(plat::CurrentProcessId()) + "_" +
         std::to_string(counter++) + ".vek";
}

// Counts how many items were made and closed; keys that begin with "bad" cannot be made.
struct TItemLog {
  // Atomic because an item is made or closed on whichever thread calls the cache, while the test's
  // own thread reads the counts.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

class TCountingItem : public TCacheItem {
 public:
  TCountingItem(const std::string& key, bool cross_process, TItemLog& log)
      : TCacheItem(key, cross_process), log_(log) {
    // rfind with position 0 can match only at the start, so this is a prefix test. Throwing here
    // means the destructor never runs, so a key that fails moves neither counter.
    if (key.rfind("bad", 0) == 0) throw plat::EOSError("Opening failed for \"" + key + "\"");
    ++log_.opened;
    // The item's own address serves as the handle: it is never null, and comparing two handles
    // tells whether they come from the same live item.
    SetHandle(this);
  }
  ~TCountingItem() override { ++log_.closed; }

 private:
  TItemLog& log_;
};

class HandleCacheTest : public ::testing::TestWithParam<bool> {
 protected:
  bool CrossProcess() const { return GetParam(); }
  // Declared before cache_ so that it is destroyed after it: items still cached at the end write
  // to the log from their destructors.
  TItemLog log_;
  THandleCache cache_{[this](const std::string& key, bool cross) -> std::unique_ptr<TCacheItem> {
                        return std::make_unique<TCountingItem>(key, cross, log_);
                      },
                      CrossProcess()};
};

TEST(HandleCacheMutexNameTest, BackslashesAndColonsBecomeDots) {
  // Each replaced character gets its own dot, so the colon and backslash of "C:\" give two.
  // Forward slashes stay.
  EXPECT_EQ(HandleCacheMutexName("C:\\a\\b.vek"), "varanthus.handcache.C..a.b.vek");
  EXPECT_EQ(HandleCacheMutexName(""), "varanthus.handcache.");
  EXPECT_EQ(HandleCacheMutexName("/srv/x.vek"), "varanthus.handcache./srv/x.vek");
}

TEST_P(HandleCacheTest, KeysDifferingInCaseAreOneItem) {
  const std::string key = UniqueKey("A\xe7\xe3o");  // ...Ação...
  void* first = cache_.Acquire(key);
  ASSERT_NE(first, nullptr);
  // The owner may acquire again: the lock is recursive for its thread.
  std::string upper = key;
  for (char& c : upper) {
    // Only ASCII letters are shifted here; the two accented bytes lie outside a-z and are swapped
    // by hand below.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  upper.replace(upper.find("\xe7\xe3"), 2, "\xc7\xc3");  // ÇÃ
  EXPECT_EQ(cache_.Acquire(upper), first);
  EXPECT_EQ(cache_.Count(), 1);
  EXPECT_EQ(cache_.References(key), 2);
  EXPECT_EQ(log_.opened, 1);

  // Releasing under the other spelling has to lower the same count: 2 becomes 1 and the item stays
  // open.
  cache_.Release(upper);
  EXPECT_EQ(cache_.References(key), 1);
  EXPECT_EQ(log_.closed, 0);
  cache_.Release(key);
  EXPECT_EQ(cache_.Count(), 0);
  EXPECT_EQ(log_.closed, 1);

  // A new Acquire makes a new item.
  EXPECT_NE(cache_.Acquire(key), nullptr);
  EXPECT_EQ(log_.opened, 2);
  cache_.Release(key);
  EXPECT_EQ(log_.closed, 2);
}

TEST_P(HandleCacheTest, ItemThatCannotBeMadeGivesNullAndCachesNothing) {
  // The factory throws for this key; the cache answers with null instead of letting the exception
  // out.
  EXPECT_EQ(cache_.Acquire("bad key"), nullptr);
  EXPECT_EQ(cache_.Count(), 0);
  cache_.Release("bad key");  // not cached: nothing happens
  EXPECT_EQ(cache_.Count(), 0);
}

TEST_P(HandleCacheTest, ReleaseByAThreadThatHoldsNothingChangesNothing) {
  const std::string key = UniqueKey("foreign");
  void* handle = cache_.Acquire(key);
  ASSERT_NE(handle, nullptr);
  // Joining at once makes sure the foreign release has finished before the counts are read.
  std::thread([&] { cache_.Release(key); }).join();
  EXPECT_EQ(cache_.References(key), 1);
  EXPECT_EQ(log_.closed, 0);
  // The owner's release still works, and a second one finds nothing to release.
  cache_.Release(key);
  cache_.Release(key);
  EXPECT_EQ(log_.closed, 1);
  EXPECT_EQ(cache_.Count(), 0);
}

TEST_P(HandleCacheTest, SecondThreadWaitsUntilTheFirstReleases) {
  const std::string key = UniqueKey("turns");
  void* first = cache_.Acquire(key);
  ASSERT_NE(first, nullptr);
  std::atomic<bool> released{false};
  std::atomic<bool> returned{false};
  // This flag and the second handle need no atomics: the other thread writes them, and they are
  // read only after join.
  bool released_before_return = false;
  void* second = nullptr;
  std::thread other([&] {
    second = cache_.Acquire(key);
    // Read straight after Acquire returns: had the lock let this thread in early, the flag would
    // still be false.
    released_before_return = released.load();
    returned = true;
    cache_.Release(key);
  });
  // The other thread has counted its reference: it is inside Acquire, waiting for the lock.
  EXPECT_TRUE(test::WaitUntil([&] { return cache_.References(key) == 2; }));
  EXPECT_FALSE(returned.load());
  cache_.Purge();  // referenced items stay
  EXPECT_EQ(cache_.Count(), 1);
  // Must be set before the release. The other way round, the waiter could get the lock and read
  // false although it had waited properly.
  released = true;
  cache_.Release(key);
  other.join();
  EXPECT_TRUE(released_before_return);
  // The waiter's reference kept the item alive through the first release, so it gets the same
  // handle and only its own release closes the item.
  EXPECT_EQ(second, first);
  EXPECT_EQ(log_.opened, 1);
  EXPECT_EQ(log_.closed, 1);
}

TEST_P(HandleCacheTest, ThreadsTakeTurnsWithTheHandle) {
  const std::string key = UniqueKey("many");
  int inside = 0;  // guarded by the item's lock alone
  std::atomic<int> overlaps{0};
  std::atomic<int> nulls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (cache_.Acquire(key) == nullptr) ++nulls;
        // With the lock working, the count goes from 0 to 1 for each holder; any other value means
        // two threads were inside together.
        if (++inside != 1) ++overlaps;
        // Giving up the processor while holding the item invites the other threads in, so a broken
        // lock is more likely to show.
        std::this_thread::yield();
        --inside;
        cache_.Release(key);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(nulls.load(), 0);
  EXPECT_EQ(cache_.Count(), 0);
  // The number itself is not fixed: the item closes whenever no thread references it and is made
  // anew on the next Acquire, so the 800 turns may share one item or use many.
  EXPECT_EQ(log_.opened.load(), log_.closed.load());
}

TEST_P(HandleCacheTest, DestructionClosesItemsStillHeld) {
  // A log of its own, outside the block, so that it can still be read after the cache is gone.
  TItemLog log;
  {
    THandleCache cache(
        [&log](const std::string& key, bool cross) -> std::unique_ptr<TCacheItem> {
          return std::make_unique<TCountingItem>(key, cross, log);
        },
        CrossProcess());
    const std::string a = UniqueKey("held_a"), b = UniqueKey("held_b");
    ASSERT_NE(cache.Acquire(a), nullptr);
    ASSERT_NE(cache.Acquire(b), nullptr);
    ASSERT_NE(cache.Acquire(b), nullptr);
    cache.Release(a);
    cache.Release(b);
    // Key a went from 1 to 0 and was closed; key b went from 2 to 1 and stays.
    EXPECT_EQ(cache.Count(), 1);
    EXPECT_EQ(log.closed, 1);
    // b is still held once when the cache goes.
  }
  EXPECT_EQ(log.opened, 2);
  EXPECT_EQ(log.closed, 2);
}

INSTANTIATE_TEST_SUITE_P(Locks, HandleCacheTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "CrossProcess" : "InProcess");
                         });

// ---- cross-process items -------------------------------------------------------------------

class CrossProcessCacheTest : public ::testing::Test {
 protected:
  TItemLog log_;
  THandleCache cache_{[this](const std::string& key, bool cross) -> std::unique_ptr<TCacheItem> {
                        return std::make_unique<TCountingItem>(key, cross, log_);
                      },
                      true};
};

// Another handle on the same name stands for another process: a thread other than the owner
// waits on it as another process would.
TEST_F(CrossProcessCacheTest, AcquiredItemOwnsItsNamedMutex) {
  const std::string key = UniqueKey("owned");
  plat::TNamedMutex other(HandleCacheMutexName(key));
  auto try_other = [&] {
    // The async policy forces a new thread. A deferred call would run inside get() on the test's
    // thread, which may already own the mutex and would then be let in again.
    return std::async(std::launch::async,
                      [&] {
                        const plat::MutexWait r = other.Wait(0);
                        // Ownership belongs to this short-lived thread, so it has to give the
                        // mutex back before it ends.
                        if (r == plat::MutexWait::kAcquired) other.Release();
                        return r;
                      })
        .get();
  };
  ASSERT_NE(cache_.Acquire(key), nullptr);
  EXPECT_EQ(try_other(), plat::MutexWait::kTimedOut);
  cache_.Release(key);
  EXPECT_EQ(try_other(), plat::MutexWait::kAcquired);
}

TEST_F(CrossProcessCacheTest, LockNotObtainedRaisesAndGivesTheReferenceBack) {
  const std::string key = UniqueKey("timeout");
  // The first promise tells the test that the mutex is taken, the second tells the holder to let
  // go; no step depends on timing.
  std::promise<void> taken, done;
  std::thread holder([&] {
    plat::TNamedMutex other(HandleCacheMutexName(key));
    EXPECT_EQ(other.Wait(0), plat::MutexWait::kAcquired);
    taken.set_value();
    done.get_future().wait();
    other.Release();
  });
  taken.get_future().wait();
  cache_.SetLockTimeout(50);
  try {
    cache_.Acquire(key);
    ADD_FAILURE() << "no exception";
  } catch (const EHandleCacheError& e) {
    EXPECT_STREQ(e.what(), kCacheItemLockFailed);
    EXPECT_STREQ(e.what(),
                 "Could not aquire lock in TCacheItem.Lock. Timeout reached (5 mins) or system "
                 "error.");
  }
  // The item was made before its lock was tried, so the failed Acquire has to drop the only
  // reference, which closes it.
  EXPECT_EQ(cache_.Count(), 0);
  EXPECT_EQ(log_.closed, 1);
  done.set_value();
  holder.join();
  // Free again: the next Acquire gets the item.
  ASSERT_NE(cache_.Acquire(key), nullptr);
  cache_.Release(key);
}

// A real second process holds the item's mutex: Acquire waits for it, and goes on when the
// process ends without releasing it.
TEST_F(CrossProcessCacheTest, AnotherProcessHoldingTheItemMakesAcquireWait) {
  const std::string key = UniqueKey("process");
  plat::TChildProcess child;
  ASSERT_TRUE(child.Start(till_test::ChildProgPath(),
                          {"--hold-mutex", HandleCacheMutexName(key), "--sleep", "60000"}));
  std::string line;
  // Skips other output until the child reports that it owns the mutex; without this, Acquire could
  // get there first. The loop also ends when no line comes, and the assertion below then fails.
  while (child.ReadLine(line, 20000) && line != "held") {
  }
  ASSERT_EQ(line, "held");
  cache_.SetLockTimeout(100);
  EXPECT_THROW(cache_.Acquire(key), EHandleCacheError);
  child.Kill();
  // Only once the process is gone is its mutex sure to be free for the next Acquire.
  ASSERT_TRUE(child.Wait(20000).has_value());
  cache_.SetLockTimeout(20000);
  void* handle = cache_.Acquire(key);
  ASSERT_NE(handle, nullptr);
  cache_.Release(key);
  EXPECT_EQ(cache_.Count(), 0);
}

}  // namespace
}  // namespace till
