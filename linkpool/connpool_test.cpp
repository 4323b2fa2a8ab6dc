#include "linkpool/connpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/debugcapture.h"
#include "tests/support/expect_throw.h"
#include "tests/support/loopback_server.h"

namespace till {
namespace {

using std::chrono::milliseconds;
using test::TLoopbackServer;
using test::TServerMode;
using Clock = std::chrono::steady_clock;

// How long a test waits to be sure that something did not happen.
constexpr milliseconds kQuiet{200};

std::string ExpectedSocketError(int code, const std::string& api) {
  return "Erro de socket: " + plat::SocketErrorText(code) + " (" + std::to_string(code) +
         "), na API '" + api + "'";
}

// --- address texts ---------------------------------------------------------------------------

struct AddressCase {
  const char* target;
  const char* host;
  const char* address;
  int port;
};

class AddressParsing : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressParsing, ConfiguresTheSocket) {
  const AddressCase& c = GetParam();
  TConnectionItem item(c.target, false);
  EXPECT_EQ(item.Target(), c.target);
  EXPECT_EQ(item.Socket().Host(), c.host);
  EXPECT_EQ(item.Socket().Address(), c.address);
  EXPECT_EQ(item.Socket().Port(), c.port);
  EXPECT_EQ(item.Socket().ClientType(), ctBlocking);
  EXPECT_EQ(item.UseCount(), 1);
  EXPECT_FALSE(item.Socket().Active());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AddressParsing,
    ::testing::Values(AddressCase{"server", "server", "", 6015},
                      AddressCase{"server:7000", "server", "", 7000},
                      AddressCase{"10.0.0.5:6188", "", "10.0.0.5", 6188},
                      AddressCase{"10.0.0.5", "", "10.0.0.5", 6015},
                      AddressCase{"srv:abc", "srv", "", 0},
                      AddressCase{"a:b:7000", "a", "", 0},  // the port text is "b:7000"
                      AddressCase{":7000", "", "", 7000},
                      AddressCase{"server:", "server", "", 0},
                      AddressCase{"1.2.3:80", "1.2.3", "", 80},  // not dotted: a host name
                      AddressCase{"server:65535", "server", "", 65535},
                      AddressCase{"server:65536", "server", "", 0},  // would wrap to port 0
                      AddressCase{"server:70000", "server", "", 0},  // would wrap to 4464
                      AddressCase{"server:-1", "server", "", 0}));

TEST(IsDottedAddress, IsAShapeTest) {
  struct {
    const char* text;
    bool dotted;
  } const cases[] = {
      {"10.0.0.5", true},  {"999.1..2", true},  {"...", true},     {"a.b.c.d", false},
      {"1.2.3", false},    {"", false},         {"1.2.3.4.5", false}, {"1.2.3.4 ", false},
      {"1.2.3.x", false},  {"-1.2.3.4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDottedAddress(c.text), c.dotted) << '"' << c.text << '"';
  }
}

// --- the pool against a loopback server -------------------------------------------------------

class PoolTest : public ::testing::Test {
 protected:
  std::string Addr() const { return server_.Address(); }

  // Every item of the pool is idle and the counts add up.
  void ExpectIdle(std::size_t items) {
    std::vector<TConnectionItem*> all = pool_.Items();
    EXPECT_EQ(all.size(), items);
    for (TConnectionItem* item : all) EXPECT_EQ(item->UseCount(), 0);
  }

  TLoopbackServer server_;
  TConnectionPool pool_;
};

TEST_F(PoolTest, StartsWithPoolSizeFour) { EXPECT_EQ(pool_.PoolSize(), 4); }

TEST_F(PoolTest, NewItemIsConnectedAndInUse) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->UseCount(), 1);
  EXPECT_TRUE(item->Socket().Socket().Connected());
  EXPECT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(pool_.AddressCount(Addr()), 1);
  EXPECT_EQ(item->WriteConn("VEK1", 4), 4);
  EXPECT_TRUE(server_.WaitForBytes(0, 4));
  pool_.Release(item);
  ExpectIdle(1);
  EXPECT_EQ(server_.Received(0), "VEK1");  // kept open: no goodbye
}

TEST_F(PoolTest, ReusesTheFirstCreatedIdleItem) {
  TConnectionItem* first = pool_.Acquire(Addr(), false);
  TConnectionItem* second = pool_.Acquire(Addr(), false);
  EXPECT_NE(first, second);
  ASSERT_TRUE(server_.WaitForConnections(2));
  // Released in the other order: reuse still follows creation order.
  pool_.Release(second);
  pool_.Release(first);
  ExpectIdle(2);
  EXPECT_EQ(pool_.Acquire(Addr(), false), first);
  EXPECT_EQ(pool_.Acquire(Addr(), false), second);
  EXPECT_FALSE(server_.WaitForConnections(3, kQuiet)) << "a reused item must not connect again";
}

TEST_F(PoolTest, ReuseIsCaseSensitiveButCountingIsNot) {
  const std::string lower = "localhost:" + std::to_string(server_.Port());
  const std::string upper = "LOCALHOST:" + std::to_string(server_.Port());
  pool_.SetPoolSize(1);
  TConnectionItem* a = pool_.Acquire(lower, false);
  pool_.Release(a);
  TConnectionItem* b = pool_.Acquire(upper, false);
  EXPECT_NE(a, b);
  ASSERT_TRUE(server_.WaitForConnections(2));
  EXPECT_EQ(pool_.AddressCount(lower), 2);
  EXPECT_EQ(pool_.AddressCount(upper), 2);
  pool_.Release(b);  // two live items under one key, pool size 1: closed
  EXPECT_TRUE(server_.WaitForPeerClose(1));
  EXPECT_EQ(server_.Received(1), "VEKC");
  EXPECT_EQ(pool_.Items(), std::vector<TConnectionItem*>{a});
  EXPECT_EQ(pool_.AddressCount(upper), 1);
}

TEST_F(PoolTest, OtherPortIsAnotherKey) {
  TLoopbackServer other;
  TConnectionItem* a = pool_.Acquire(Addr(), false);
  pool_.Release(a);
  TConnectionItem* b = pool_.Acquire(other.Address(), false);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool_.AddressCount(Addr()), 1);
  EXPECT_EQ(pool_.AddressCount(other.Address()), 1);
  pool_.Release(b);
}

TEST_F(PoolTest, ExclusiveItemsAreNeverReusedAndCloseAtRelease) {
  TConnectionItem* shared = pool_.Acquire(Addr(), false);
  pool_.Release(shared);
  TConnectionItem* exclusive = pool_.Acquire(Addr(), true);
  EXPECT_NE(exclusive, shared) << "an exclusive request takes no idle item";
  EXPECT_TRUE(exclusive->Exclusive());
  // While the exclusive item is in use, a shared request gets the idle shared item.
  EXPECT_EQ(pool_.Acquire(Addr(), false), shared);
  pool_.Release(shared);
  ASSERT_TRUE(server_.WaitForConnections(2));

  pool_.Release(exclusive);  // closed whatever the pool size
  EXPECT_TRUE(server_.WaitForPeerClose(1));
  EXPECT_EQ(server_.Received(1), "VEKC");
  EXPECT_EQ(pool_.Items(), std::vector<TConnectionItem*>{shared});
  EXPECT_EQ(pool_.AddressCount(Addr()), 1);
}

TEST_F(PoolTest, PoolSizeOneKeepsOneOfTwoConcurrentUsers) {
  pool_.SetPoolSize(1);
  TConnectionItem* a = pool_.Acquire(Addr(), false);
  TConnectionItem* b = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(2));
  pool_.Release(a);  // two live items: the first release closes its item
  EXPECT_TRUE(server_.WaitForPeerClose(0));
  EXPECT_EQ(server_.Received(0), "VEKC");
  pool_.Release(b);
  EXPECT_EQ(pool_.Items(), std::vector<TConnectionItem*>{b});
  ExpectIdle(1);
  EXPECT_FALSE(server_.PeerClosed(1));
}

TEST_F(PoolTest, MoreUsersThanPoolSizeLeavePoolSizeIdle) {
  pool_.SetPoolSize(2);
  std::vector<TConnectionItem*> users;
  for (int i = 0; i < 5; ++i) users.push_back(pool_.Acquire(Addr(), false));
  for (TConnectionItem* item : users) pool_.Release(item);
  ExpectIdle(2);
  EXPECT_EQ(pool_.AddressCount(Addr()), 2);
}

TEST_F(PoolTest, ZeroPoolSizeClosesEveryItemAtRelease) {
  pool_.SetPoolSize(0);
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(1));
  pool_.Release(item);
  EXPECT_TRUE(server_.WaitForPeerClose(0));
  EXPECT_EQ(server_.Received(0), "VEKC");
  ExpectIdle(0);
  EXPECT_EQ(pool_.AddressCount(Addr()), 0);
}

TEST_F(PoolTest, ReleaseIgnoresUnknownAndRepeatedReleases) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  pool_.Release(item);
  pool_.Release(item);  // a second release must not disturb the idle item
  pool_.Release(nullptr);
  TConnectionItem stranger("elsewhere", false);
  pool_.Release(&stranger);
  ExpectIdle(1);
  EXPECT_EQ(pool_.Acquire(Addr(), false), item);
  EXPECT_EQ(item->UseCount(), 1);
}

TEST_F(PoolTest, ReadTimesOutWithMinusOne) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  EXPECT_EQ(item->SetConnTimeout(200), 0);  // a new item has no time-out
  char buf[8];
  Clock::time_point start = Clock::now();
  EXPECT_EQ(item->ReadConn(buf, sizeof buf), kConnTimedOut);
  long long took =
      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 5000);
  EXPECT_EQ(item->SetConnTimeout(0), 200);
  EXPECT_TRUE(item->Socket().Socket().Connected());
  pool_.Release(item);
}

TEST_F(PoolTest, TimeoutStaysWithThePooledConnection) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  item->SetConnTimeout(1234);
  pool_.Release(item);
  TConnectionItem* again = pool_.Acquire(Addr(), false);
  ASSERT_EQ(again, item);
  EXPECT_EQ(again->SetConnTimeout(0), 1234);
}

TEST_F(PoolTest, ProbesReportWaitingBytesAndConnection) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(item->ReadConn(nullptr, -1), 0);
  EXPECT_EQ(item->WriteConn(nullptr, 0), 0);
  ASSERT_TRUE(server_.Send(0, "abc"));
  std::int32_t waiting = 0;
  for (Clock::time_point start = Clock::now();
       waiting < 3 && Clock::now() - start < std::chrono::seconds(5);) {
    waiting = item->ReadConn(nullptr, -1);
  }
  EXPECT_EQ(waiting, 3);
  char buf[8];
  EXPECT_EQ(item->ReadConn(buf, sizeof buf), 3);

  item->Socket().SetActive(false);
  EXPECT_EQ(item->ReadConn(nullptr, -1), kConnLost);
  EXPECT_EQ(item->ReadConn(buf, sizeof buf), kConnLost);
  EXPECT_EQ(item->WriteConn(nullptr, 0), kConnLost);
  EXPECT_EQ(item->WriteConn("x", 1), kConnLost);
  pool_.Release(item);
}

TEST_F(PoolTest, PeerCloseIsNotRepairedUntilReconnect) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(1));
  item->SetConnTimeout(5000);
  server_.Close(0);
  char buf[8];
  EXPECT_EQ(item->ReadConn(buf, sizeof buf), kConnLost);
  EXPECT_TRUE(item->Socket().Socket().Connected()) << "a peer close still counts as connected";
  pool_.Release(item);

  TConnectionItem* again = pool_.Acquire(Addr(), false);
  ASSERT_EQ(again, item);
  EXPECT_FALSE(server_.WaitForConnections(2, kQuiet)) << "reuse does not reconnect";
  EXPECT_EQ(again->ReadConn(buf, sizeof buf), kConnLost);

  again->ConnReconnect();
  ASSERT_TRUE(server_.WaitForConnections(2));
  EXPECT_EQ(again->UseCount(), 1);
  EXPECT_EQ(again->SetConnTimeout(5000), 5000) << "the time-out survives the reconnect";
  EXPECT_EQ(again->WriteConn("ping", 4), 4);
  EXPECT_TRUE(server_.WaitForBytes(1, 4));
  EXPECT_EQ(server_.Received(1), "ping");
  pool_.Release(again);
  ExpectIdle(1);
}

TEST_F(PoolTest, SocketErrorReopensTheConnectionAndGivesMinusTwo) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(1));
  server_.Close(0);
  // The closed end answers data with a reset, and the next send fails.
  std::int32_t result = 0;
  for (Clock::time_point start = Clock::now();
       result >= 0 && Clock::now() - start < std::chrono::seconds(5);) {
    result = item->WriteConn("x", 1);
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(result, kConnLost);
  EXPECT_TRUE(server_.WaitForConnections(2)) << "reopened as by ConnReconnect";
  EXPECT_TRUE(item->Socket().Socket().Connected());
  EXPECT_EQ(item->WriteConn("more", 4), 4);
  EXPECT_TRUE(server_.WaitForBytes(1, 4));
  EXPECT_EQ(server_.Received(1), "more");
  pool_.Release(item);
}

// A failed allocation still gives -2, but unlike a lost connection it leaves a line in the
// debugger output.  The error callback stands in for an allocation on the error path.
TEST_F(PoolTest, OutOfMemoryIsWrittenToTheDebuggerOutput) {
  TConnectionItem* item = pool_.Acquire(Addr(), false);
  ASSERT_TRUE(server_.WaitForConnections(1));
  item->Socket().OnError = [](TCustomWinSocket&, TErrorEvent, int&) { throw std::bad_alloc(); };
  test::TDebugCapture capture;
  char buffer[4];
  EXPECT_EQ(item->ReadConn(buffer, -2), -2);  // a negative count is a socket error
  EXPECT_EQ(item->WriteConn("x", -1), -2);
  EXPECT_EQ(capture.Taken(), (std::vector<std::string>{"linkpool: out of memory in ReadConn",
                                                       "linkpool: out of memory in WriteConn"}));

  item->Socket().OnError = nullptr;
  EXPECT_EQ(item->WriteConn("x", -1), -2);
  EXPECT_EQ(capture.Taken().size(), 2u) << "a socket error is no allocation failure";
  EXPECT_TRUE(item->Socket().Socket().Connected()) << "reopened after each failure";
  pool_.Release(item);
}

TEST_F(PoolTest, NothingBeforeTheColonFailsWithNoAddress) {
  std::string target = ":";
  target += std::to_string(server_.Port());
  EXPECT_THROW_MESSAGE(pool_.Acquire(target, false), ESocketError,
                       "N\xE3o foi especificado endere\xE7o");
  ExpectIdle(1);  // the attempt stays pooled, idle and unconnected
  EXPECT_FALSE(pool_.Items()[0]->Socket().Socket().Connected());
  EXPECT_FALSE(server_.WaitForConnections(1, kQuiet));
}

TEST(PoolRefused, FailedConnectLeavesAnIdleItemThatTheNextAcquireRetries) {
  TLoopbackServer server(TServerMode::kCollect, /*listening=*/false);
  TConnectionPool pool;
  EXPECT_THROW_MESSAGE(pool.Acquire(server.Address(), false), ESocketError,
                       ExpectedSocketError(plat::kWsaEConnRefused, "connect"));
  std::vector<TConnectionItem*> items = pool.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->UseCount(), 0);
  EXPECT_FALSE(items[0]->Socket().Socket().Connected());

  ASSERT_TRUE(server.Listen());
  TConnectionItem* item = pool.Acquire(server.Address(), false);
  EXPECT_EQ(item, items[0]);
  EXPECT_TRUE(item->Socket().Socket().Connected());
  EXPECT_TRUE(server.WaitForConnections(1));
  pool.Release(item);
}

TEST(PoolRefused, FailedExclusiveAttemptIsNotKept) {
  TLoopbackServer server(TServerMode::kCollect, /*listening=*/false);
  TConnectionPool pool;
  EXPECT_THROW(pool.Acquire(server.Address(), true), ESocketError);
  EXPECT_TRUE(pool.Items().empty());
  EXPECT_EQ(pool.AddressCount(server.Address()), 0);
}

TEST(PoolLifetime, DestroyingThePoolSaysGoodbyeOnEveryConnection) {
  TLoopbackServer server;
  {
    TConnectionPool pool;
    TConnectionItem* a = pool.Acquire(server.Address(), false);
    TConnectionItem* b = pool.Acquire(server.Address(), false);
    pool.Release(a);
    pool.Release(b);
    ASSERT_TRUE(server.WaitForConnections(2));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(server.WaitForPeerClose(i)) << i;
    EXPECT_EQ(server.Received(i), "VEKC") << i;
  }
}

// A port on 127.0.0.1 where a connect hangs: a listener that never accepts, its queue full, so
// that the kernel drops further connection requests and the client keeps retrying.  Before
// Swallow the port refuses connections.
class TBlackHole {
 public:
  TBlackHole() {
    if (plat::SocketStartup() != 0) std::abort();
    listener_ = plat::CreateTcpSocket();
    if (listener_ == plat::kInvalidSocket || plat::Bind(listener_, plat::kLoopback, 0) != 0)
      std::abort();
    port_ = plat::LocalPort(listener_);
  }
  ~TBlackHole() {
    Close();
    plat::SocketCleanup();
  }
  TBlackHole(const TBlackHole&) = delete;
  TBlackHole& operator=(const TBlackHole&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Listens with the smallest queue and fills it until a connect stays pending.  False when
  // the platform refuses connects to a full queue instead of letting them wait.
  bool Swallow() {
    if (plat::Listen(listener_, 0) != 0) return false;
    for (int i = 0; i < 16; ++i) {
      plat::SocketHandle s = plat::CreateTcpSocket();
      if (s == plat::kInvalidSocket) return false;
      fillers_.push_back(s);
      plat::SetBlocking(s, false);
      plat::Connect(s, plat::kLoopback, port_);
      if (plat::WaitSocket(s, /*for_write=*/true, static_cast<int>(kQuiet.count())) != 0)
        continue;  // it got a place in the queue
      // Not writable: still connecting, or refused (which Winsock reports elsewhere).
      return plat::Connect(s, plat::kLoopback, port_) == plat::kSocketError &&
             plat::LastSocketError() == plat::kWsaEAlready;
    }
    return false;
  }

  // Closes the listener and the queue: a connect still waiting is refused at its next try.
  void Close() {
    for (plat::SocketHandle s : fillers_) plat::CloseSocket(s);
    fillers_.clear();
    if (listener_ != plat::kInvalidSocket) plat::CloseSocket(listener_);
    listener_ = plat::kInvalidSocket;
  }

 private:
  plat::SocketHandle listener_ = plat::kInvalidSocket;
  std::uint16_t port_ = 0;
  std::vector<plat::SocketHandle> fillers_;
};

// How long a thread may take to acquire and release a connection to a loopback server before
// the test calls it stuck.
constexpr std::chrono::seconds kHangGuard{10};

// A reused item connects again at Acquire.  That connect must not hold the pool's lock: while
// one thread waits for a server that does not answer, another thread uses a working one.
TEST(PoolLockScope, ConnectingToAnUnansweringServerHoldsUpNoOtherThread) {
  TBlackHole hole;
  TLoopbackServer fast;
  TConnectionPool pool;
  // The refused attempt stays pooled, idle and unconnected; the next Acquire reuses it.
  EXPECT_THROW(pool.Acquire(hole.Address(), false), ESocketError);
  ASSERT_EQ(pool.Items().size(), 1u);
  if (!hole.Swallow()) GTEST_SKIP() << "connects to a full listen queue are refused here";

  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    try {
      pool.Release(pool.Acquire(hole.Address(), false));
    } catch (const ESocketError&) {
      // Refused once the hole closes: expected.
    }
    slow_done = true;
  });
  std::this_thread::sleep_for(kQuiet);  // the slow thread is in its connect by now

  std::future<std::string> fast_user = std::async(std::launch::async, [&] {
    TConnectionItem* item = pool.Acquire(fast.Address(), false);
    const std::int32_t sent = item->WriteConn("VEK1", 4);
    pool.Release(item);
    return std::to_string(sent);
  });
  const bool fast_finished = fast_user.wait_for(kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(fast_finished) << "a thread using a working server waited for the unanswered one";
  EXPECT_FALSE(slow_done.load()) << "the connect did not wait: the test shows nothing";

  hole.Close();
  slow.join();
  EXPECT_EQ(fast_user.get(), "4");
  EXPECT_TRUE(fast.WaitForBytes(0, 4));
  EXPECT_EQ(pool.Items().size(), 2u);
}

// Several threads share one pool and one echo server: acquire, write, read the echo back,
// release, while another thread changes the pool size.  Run under the thread sanitizer too.
TEST(PoolStress, ConcurrentUsersGetTheirOwnConnections) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  TLoopbackServer server(TServerMode::kEcho);
  TConnectionPool pool;
  pool.SetPoolSize(2);
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  std::thread resizer([&] {
    for (int i = 0; !done.load(); ++i) {
      pool.SetPoolSize(1 + i % 3);
      std::this_thread::sleep_for(milliseconds(3));
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        TConnectionItem* item = nullptr;
        try {
          item = pool.Acquire(server.Address(), r % 7 == 3);
        } catch (...) {
          ++failures;
          continue;
        }
        item->SetConnTimeout(5000);
        std::string message = "t";
        message += std::to_string(t);
        message += 'r';
        message += std::to_string(r);
        if (item->WriteConn(message.data(), static_cast<std::int32_t>(message.size())) !=
            static_cast<std::int32_t>(message.size())) {
          ++failures;
        }
        std::string echoed;
        char buf[64];
        while (echoed.size() < message.size()) {
          std::int32_t n = item->ReadConn(buf, sizeof buf);
          if (n <= 0) break;
          echoed.append(buf, static_cast<std::size_t>(n));
        }
        if (echoed != message) ++failures;
        pool.Release(item);
      }
    });
  }
  for (std::thread& u : users) u.join();
  done = true;
  resizer.join();

  EXPECT_EQ(failures.load(), 0);
  std::vector<TConnectionItem*> items = pool.Items();
  EXPECT_GE(items.size(), 1u);
  EXPECT_LE(items.size(), 3u);
  EXPECT_EQ(pool.AddressCount(server.Address()), static_cast<std::int32_t>(items.size()));
  for (TConnectionItem* item : items) {
    EXPECT_EQ(item->UseCount(), 0);
    EXPECT_FALSE(item->Exclusive());
  }
}

}  // namespace
}  // namespace till
