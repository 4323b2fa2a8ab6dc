/*
 * Runs the socket layer on real loopback connections and checks byte counts, readiness and the
 * Winsock numbers left by failed calls. The fixture brackets a test with library start-up and
 * cleanup and closes the handles registered with it; its helpers build on one another to give a
 * listening port or a connected pair. Client and server run on the same thread, so a test orders
 * its calls such that a blocking one has something to return for. The name service test has no
 * fixture and does its own start-up and cleanup.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace plat {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SocketStartup(), 0); }
  void TearDown() override {
    // Handles are closed before the cleanup, because Winsock calls fail once the last start-up has
    // been balanced.
    for (SocketHandle s : owned_) CloseSocket(s);
    SocketCleanup();
  }

  // Registers the handle for TearDown and passes it through, so a creating call can be wrapped in
  // place. It uses EXPECT because gtest's ASSERT needs a function returning void; the test
  // therefore runs on after a failed creation.
  SocketHandle Own(SocketHandle s) {
    EXPECT_NE(s, kInvalidSocket);
    owned_.push_back(s);
    return s;
  }

  // A listening socket on an ephemeral loopback port.
  SocketHandle Listener(std::uint16_t* port) {
    SocketHandle l = Own(CreateTcpSocket());
    // Port 0 lets the system pick a free port, which can be read back after the bind.
    EXPECT_EQ(Bind(l, kLoopback, 0), 0);
    EXPECT_EQ(Listen(l, 8), 0);
    *port = LocalPort(l);
    EXPECT_NE(*port, 0);
    return l;
  }

  // A connected pair: client side and accepted server side.
  void Pair(SocketHandle* client, SocketHandle* server) {
    std::uint16_t port = 0;
    SocketHandle l = Listener(&port);
    *client = Own(CreateTcpSocket());
    // The system completes the connection from the listen backlog, so Connect returns before
    // Accept is called. A failed ASSERT here leaves just this helper, not the calling test.
    ASSERT_EQ(Connect(*client, kLoopback, port), 0);
    *server = Own(Accept(l, nullptr, nullptr));
  }

  // Handles TearDown closes. One that a test closes itself has to leave the list.
  std::vector<SocketHandle> owned_;
};

TEST_F(SocketTest, RefusedConnectReportsWinsockNumber) {
  std::uint16_t port = 0;
  SocketHandle l = Listener(&port);
  // Closing the listener leaves a port number that was valid a moment ago and now has nobody
  // listening, so the connect is refused.
  CloseSocket(l);
  // The list holds just the closed listener here. The next socket may get the same handle number,
  // which would then be listed twice.
  owned_.clear();
  SocketHandle c = Own(CreateTcpSocket());
  EXPECT_EQ(Connect(c, kLoopback, port), kSocketError);
  EXPECT_EQ(LastSocketError(), kWsaEConnRefused);
  EXPECT_FALSE(SocketErrorText(kWsaEConnRefused).empty());
}

// Programs the station starts (with handle inheritance on Windows) must not get a copy of any
// connection: every kind of socket is made not inheritable.
TEST_F(SocketTest, NoSocketIsInheritable) {
  SocketHandle client, accepted;
  Pair(&client, &accepted);
  const struct {
    const char* kind;
    SocketHandle socket;
  } cases[] = {
      {"tcp", Own(CreateTcpSocket())},
      {"udp", Own(CreateUdpSocket())},
      {"connected", client},
      {"accepted", accepted},
  };
  for (const auto& c : cases) EXPECT_EQ(SocketInheritable(c.socket), 0) << c.kind;
}

TEST_F(SocketTest, TransferWaitingBytesAndPeerClose) {
  SocketHandle c, s;
  Pair(&c, &s);
  ASSERT_EQ(Send(s, "hello", 5), 5);
  // Waiting first ensures the bytes have arrived; asking for the count straight after Send could
  // still see 0.
  ASSERT_EQ(WaitSocket(c, false, 5000), 1);
  int waiting = 0;
  ASSERT_EQ(BytesWaiting(c, &waiting), 0);
  EXPECT_EQ(waiting, 5);
  char buf[16] = {};
  EXPECT_EQ(Recv(c, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // After the sending side is shut down, the peer's receive returns 0, an orderly end and not an
  // error.
  ASSERT_EQ(ShutdownSend(s), 0);
  EXPECT_EQ(Recv(c, buf, sizeof buf), 0);
}

// The owned handle is closed exactly once, by whichever owner holds it last: the peer sees the
// close only then.
TEST_F(SocketTest, OwnedSocketClosesWhenItsLastOwnerGoes) {
  std::uint16_t port = 0;
  SocketHandle l = Listener(&port);
  SocketHandle c = Own(CreateTcpSocket());
  ASSERT_EQ(Connect(c, kLoopback, port), 0);
  char buf[4];
  {
    // Not registered with the fixture: the OwnedSocket is the sole owner, and a second close in
    // TearDown would hit a handle already given up.
    OwnedSocket first(Accept(l, nullptr, nullptr));
    ASSERT_TRUE(first.IsValid());
    const SocketHandle handle = first.Get();
    OwnedSocket second(std::move(first));
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(second.Get(), handle);
    OwnedSocket third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), handle);
    ASSERT_EQ(Send(third.Get(), "x", 1), 1);
    ASSERT_EQ(Recv(c, buf, sizeof buf), 1);
    // The one byte sent was read above, so readiness now could only mean that the connection had
    // been closed; 0 shows that the moves closed nothing.
    EXPECT_EQ(WaitSocket(c, false, 100), 0) << "still open while an owner holds it";
  }
  ASSERT_EQ(WaitSocket(c, false, 5000), 1);
  EXPECT_EQ(Recv(c, buf, sizeof buf), 0);

  // Release hands the handle back unclosed; Reset closes.
  OwnedSocket released(CreateTcpSocket());
  const SocketHandle raw = released.Release();
  EXPECT_FALSE(released.IsValid());
  // Setting an option serves as a probe for an open handle: it succeeds after Release and fails
  // once Reset has closed the socket.
  EXPECT_EQ(SetNoDelay(raw, true), 0);
  released.Reset(raw);
  released.Reset();
  EXPECT_EQ(SetNoDelay(raw, true), kSocketError);
}

// On POSIX a receive that runs out of time leaves the same errno as a non-blocking one without
// data. This test and the next hold the two reported numbers apart.
TEST_F(SocketTest, ReceiveTimeoutOnBlockingSocketIsTimedOut) {
  SocketHandle c, s;
  Pair(&c, &s);
  ASSERT_EQ(SetReceiveTimeout(c, 100), 0);
  char buf[4];
  EXPECT_EQ(Recv(c, buf, sizeof buf), kSocketError);
  EXPECT_EQ(LastSocketError(), kWsaETimedOut);
}

TEST_F(SocketTest, NonBlockingReceiveWouldBlock) {
  SocketHandle c, s;
  Pair(&c, &s);
  ASSERT_EQ(SetBlocking(c, false), 0);
  char buf[4];
  EXPECT_EQ(Recv(c, buf, sizeof buf), kSocketError);
  EXPECT_EQ(LastSocketError(), kWsaEWouldBlock);
  EXPECT_EQ(WaitSocket(c, false, 50), 0);
  // A fresh connection has room in its send buffer, so it is ready for writing while the wait for
  // reading times out.
  EXPECT_EQ(WaitSocket(c, true, 50), 1);
}

TEST_F(SocketTest, OptionsApply) {
  SocketHandle c, s;
  Pair(&c, &s);
  EXPECT_EQ(SetNoDelay(c, true), 0);
  EXPECT_EQ(SetLinger(c, 0xFFFF, 0), 0);
  EXPECT_EQ(SetReceiveTimeout(c, 0), 0);
}

TEST_F(SocketTest, UdpRoundTripOnLoopback) {
  SocketHandle a = Own(CreateUdpSocket());
  SocketHandle b = Own(CreateUdpSocket());
  ASSERT_EQ(Bind(b, kLoopback, 0), 0);
  ASSERT_EQ(SetBroadcast(a, true), 0);
  // The sender was not bound, so the system gives it a port on this first send; that is the
  // nonzero port the receiver sees.
  ASSERT_EQ(SendTo(a, "ping", 4, kLoopback, LocalPort(b)), 4);
  char buf[8] = {};
  std::uint32_t from = 0;
  std::uint16_t from_port = 0;
  ASSERT_EQ(WaitSocket(b, false, 5000), 1);
  EXPECT_EQ(RecvFrom(b, buf, sizeof buf, &from, &from_port), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from, kLoopback);
  EXPECT_NE(from_port, 0);
}

TEST(SocketNames, DottedAddresses) {
  ASSERT_EQ(SocketStartup(), 0);
  EXPECT_EQ(ParseDottedAddress("127.0.0.1"), kLoopback);
  EXPECT_EQ(ParseDottedAddress("not an address"), kAddrNone);
  EXPECT_EQ(FormatDottedAddress(HostToNet32(0x0A000005)), "10.0.0.5");
  EXPECT_EQ(ResolveHost("127.0.0.1"), kLoopback);
  // The .invalid top-level domain is reserved and does not resolve.
  EXPECT_EQ(ResolveHost("no-such-host.invalid"), 0u);
  EXPECT_EQ(ResolveHostAll("127.0.0.1"), std::vector<std::uint32_t>{kLoopback});
  EXPECT_TRUE(ResolveHostAll("no-such-host.invalid").empty());
  // The host's own name has at least one address, the first being ResolveHost's.
  const std::vector<std::uint32_t> own = ResolveHostAll(LocalHostName());
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), ResolveHost(LocalHostName()));
  EXPECT_EQ(ResolveService("no-such-service-xyz"), 0);
  EXPECT_EQ(NetToHost16(HostToNet16(6015)), 6015);
  EXPECT_FALSE(LocalHostName().empty());
  SocketCleanup();
}

}  // namespace
}  // namespace plat
