/*
 * Exercises the connection stream against real loopback sockets: a refused address, bytes in both
 * directions, the time-out and peer-close results, pooling and reconnecting. Apart from the
 * refused case, each test connects a client to its own listener and accepts the peer explicitly,
 * so that it holds both ends and can check what each one sees.
 */
#include "common/transport/vekClientConn.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// A listening loopback socket; connections are accepted on demand, in arrival order.
class Listener {
 public:
  Listener() {
    plat::SocketStartup();
    sock_.Reset(plat::CreateTcpSocket());
    // Port 0 lets the system pick a free port, which LocalPort then reads back for Address.
    plat::Bind(sock_.Get(), plat::kLoopback, 0);
    plat::Listen(sock_.Get(), 16);
    port_ = plat::LocalPort(sock_.Get());
  }
  ~Listener() {
    // The sockets are closed by hand because the member destructors would run only after
    // SocketCleanup.
    accepted_.clear();
    sock_.Reset();
    plat::SocketCleanup();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  plat::SocketHandle AcceptOne() {
    plat::SocketHandle s = plat::Accept(sock_.Get(), nullptr, nullptr);
    // The limit keeps a failing test from waiting for ever in ReadSome.
    plat::SetReceiveTimeout(s, 5000);
    accepted_.emplace_back(s);
    return s;
  }
  bool HasPending() { return plat::WaitSocket(sock_.Get(), false, 100) == 1; }
  static std::string ReadSome(plat::SocketHandle s) {
    char buf[256];
    int n = plat::Recv(s, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : std::string();
  }

 private:
  plat::OwnedSocket sock_;
  std::uint16_t port_;
  std::vector<plat::OwnedSocket> accepted_;
};

TEST(ClientConn, RefusedAddressRaisesPortugueseMessage) {
  std::string address;
  {
    Listener gone;  // take a port, then free it so nothing listens there
    address = gone.Address();
  }
  EXPECT_THROW_MESSAGE(TClientConn conn(address, false), std::runtime_error,
                       "N\xE3o foi poss\xEDvel contectar a " + address);
}

TEST(ClientConn, StreamsBytesBothWaysAndHasNoPosition) {
  Listener server;
  TClientConn conn(server.Address(), false);
  plat::SocketHandle peer = server.AcceptOne();
  EXPECT_EQ(conn.Write("VEK1", 4), 4);
  EXPECT_EQ(Listener::ReadSome(peer), "VEK1");
  ASSERT_EQ(plat::Send(peer, "RECVOK", 6), 6);
  char buf[16] = {};
  conn.ReadBuffer(buf, 6);
  EXPECT_EQ(std::string(buf, 6), "RECVOK");
  EXPECT_EQ(conn.Seek(100, TSeekOrigin::soBeginning), 0);
  EXPECT_EQ(conn.Position(), 0);
  conn.Trace("a step");  // the default hook does nothing and must not fail
}

TEST(ClientConn, ReadTimesOutWithMinusOneAndPeerCloseGivesMinusTwo) {
  Listener server;
  TClientConn conn(server.Address(), false);
  plat::SocketHandle peer = server.AcceptOne();
  EXPECT_EQ(conn.SetTimeout(150), 0);
  char buf[4];
  EXPECT_EQ(conn.Read(buf, sizeof buf), kConnTimedOut);
  // Only the peer's sending side is shut, so the next read meets the end of the stream and reports
  // a loss instead of timing out again.
  plat::ShutdownSend(peer);
  EXPECT_EQ(conn.Read(buf, sizeof buf), kConnLost);
}

TEST(ClientConn, PooledConnectionIsHandedBackAndKeepsItsTimeout) {
  Listener server;
  {
    TClientConn first(server.Address(), false);
    TClientConn second(server.Address(), false);  // in use at the same time: a new connection
    // Connections are accepted in arrival order, so a belongs to first and b to second.
    plat::SocketHandle a = server.AcceptOne();
    plat::SocketHandle b = server.AcceptOne();
    EXPECT_EQ(first.SetTimeout(1234), 0);
    first.WriteBuffer("one", 3);
    second.WriteBuffer("two", 3);
    EXPECT_EQ(Listener::ReadSome(a), "one");
    EXPECT_EQ(Listener::ReadSome(b), "two");
    // Destroying `first` hands its connection back to the pool ...
  }
  // Locals are destroyed in reverse order, so second is released before first. The 1234 set on
  // first identifies the connection that third receives.
  TClientConn third(server.Address(), false);
  EXPECT_FALSE(server.HasPending()) << "a reused connection must not connect again";
  EXPECT_EQ(third.SetTimeout(0), 1234);  // ... and the next user gets that same connection
}

TEST(ClientConn, ReconnectOpensANewConnectionBehindTheSameStream) {
  Listener server;
  TClientConn conn(server.Address(), true);
  // Takes the original connection off the queue, so that the next accept returns the one opened by
  // Reconnect.
  server.AcceptOne();
  conn.Reconnect();
  plat::SocketHandle again = server.AcceptOne();
  conn.WriteBuffer("after", 5);
  EXPECT_EQ(Listener::ReadSome(again), "after");
}

}  // namespace
}  // namespace till
