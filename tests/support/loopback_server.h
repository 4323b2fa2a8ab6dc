#pragma once
// A small TCP server on 127.0.0.1 for tests, on both platforms.
//
//   till::test::TLoopbackServer server;                 // listening on an ephemeral port
//   ... connect a client to server.Address() ...
//   ASSERT_TRUE(server.WaitForConnections(1));
//   ASSERT_TRUE(server.WaitForBytes(0, 4));
//   EXPECT_EQ(server.Received(0), "VEK1");
//   server.Send(0, "RECVOK");
//   server.Close(0);
//
// Connections are numbered 0, 1, ... in the order they were accepted.  Every connection has a
// reader thread that collects what arrives (and sends it straight back in echo mode) and notices
// when the peer closes (the server then closes its side too).  The server can also be created
// bound but not listening, so that connects to its port are refused until Listen() is called.
//
// Accepting polls, so a client that connects and at once closes (or resets) may never be counted
// on some platforms: wait for the connection (WaitForConnections) before closing the client.
//
// Closes are orderly: the peer reads end of data.  A closed connection answers further data
// with a reset, so a peer that keeps sending after the close sees a send fail (10054); that is
// the portable way to provoke a socket error.  There is no abortive close, since wine closes
// every socket in order whatever its linger setting.
//
// Thread rules: every member function may be called from any thread.  The destructor stops the
// accept and reader threads and closes every socket; threads poll a stop flag, so it returns
// within a few tens of milliseconds.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace till::test {

enum class TServerMode {
  kCollect,  // keep what arrives
  kEcho,     // keep it and send it back on the same connection
  kRefuse,   // close every connection as soon as it is accepted
};

inline constexpr std::chrono::milliseconds kDefaultWait{5000};

class TLoopbackServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and, when listening is true, starts accepting.
  // Aborts the test program (std::abort) when the port cannot be bound.
  explicit TLoopbackServer(TServerMode mode = TServerMode::kCollect, bool listening = true);
  ~TLoopbackServer();

  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string Address() const;

  // Starts listening and accepting (a server created with listening = false).  Returns false
  // when the socket cannot listen.
  bool Listen();

  // Connections accepted so far.
  std::size_t ConnectionCount() const;
  // Waits until at least n connections were accepted.
  bool WaitForConnections(std::size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until connection i exists and has received at least n bytes in total.
  bool WaitForBytes(std::size_t i, std::size_t n,
                    std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until connection i exists and its peer has closed it (or reset it).
  bool WaitForPeerClose(std::size_t i, std::chrono::milliseconds timeout = kDefaultWait) const;

  // Everything connection i has received so far; empty when there is no such connection.
  std::string Received(std::size_t i) const;
  // True when the peer of connection i has closed it.
  bool PeerClosed(std::size_t i) const;

  // Sends all of bytes on connection i.  False when it does not exist, is closed, or the send
  // fails.
  bool Send(std::size_t i, std::string_view bytes);
  // Closes connection i from the server's side after taking in what has arrived (an orderly
  // close: the peer reads end of data).  Returns when it is closed.
  void Close(std::size_t i);

 private:
  struct Connection;

  void AcceptLoop();
  void ReadLoop(Connection* c);
  // REQUIRES: mu_ held.
  Connection* Find(std::size_t i) const;
  template <typename Pred>
  bool WaitUntil(std::chrono::milliseconds timeout, Pred pred) const;

  const TServerMode mode_;
  plat::OwnedSocket listener_;
  std::uint16_t port_ = 0;
  bool started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace till::test
