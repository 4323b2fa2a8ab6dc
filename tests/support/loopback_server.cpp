/*
 * Runs a TCP server on loopback sockets with one accept thread and one reader thread per
 * connection it keeps. The accept loop adds connections to a shared list; each reader appends
 * incoming bytes to its connection's record and finally closes the socket. Callers read those
 * records under mu_, or sleep on changed_ until a condition on them holds. Stopping and closing
 * are requests set as flags, which the threads notice when they next poll.
 */
#include "tests/support/loopback_server.h"

#include <cstdio>
#include <cstdlib>

namespace till::test {
namespace {

// How often the server's threads look at the stop and close requests.
constexpr int kPollMs = 20;

// A send may take part of the data: if 4 of 10 bytes go out, the loop retries with the remaining
// 6. Empty input succeeds without a send.
bool SendAll(plat::SocketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = plat::Send(s, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Held by unique_ptr, so its address survives growth of the vector and the reader can keep a raw
// pointer to it.
struct TLoopbackServer::Connection {
  explicit Connection(plat::OwnedSocket s) : sock(std::move(s)) {}

  plat::OwnedSocket sock;
  // Guards the socket's sends and its close; the reader alone receives and closes.
  std::mutex io_mu;
  std::thread reader;
  // Guarded by the server's mu_.
  std::string received;
  bool peer_closed = false;
  bool closed = false;
  bool close_requested = false;
};

TLoopbackServer::TLoopbackServer(TServerMode mode, bool listening) : mode_(mode) {
  if (plat::SocketStartup() != 0) {
    std::fprintf(stderr, "TLoopbackServer: socket start-up failed\n");
    std::abort();
  }
  listener_.Reset(plat::CreateTcpSocket());
  // Port 0 lets the system choose a free port, which is then read back; a port of 0 here counts as
  // failure.
  if (!listener_.IsValid() || plat::Bind(listener_.Get(), plat::kLoopback, 0) != 0 ||
      (port_ = plat::LocalPort(listener_.Get())) == 0) {
    std::fprintf(stderr, "TLoopbackServer: cannot bind 127.0.0.1 (error %d)\n",
                 plat::LastSocketError());
    std::abort();
  }
  if (listening && !Listen()) {
    std::fprintf(stderr, "TLoopbackServer: cannot listen (error %d)\n", plat::LastSocketError());
    std::abort();
  }
}

TLoopbackServer::~TLoopbackServer() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without holding mu_, because both loops take it to see stopping_.
  if (acceptor_.joinable()) acceptor_.join();
  // No connection is added any more.
  for (const std::unique_ptr<Connection>& c : connections_) {
    if (c->reader.joinable()) c->reader.join();
  }
  // Closed before the socket library is shut down, rather than later by the member's own
  // destructor.
  listener_.Reset();
  plat::SocketCleanup();
}

std::string TLoopbackServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool TLoopbackServer::Listen() {
  std::lock_guard<std::mutex> guard(mu_);
  // A repeated call succeeds without starting a second accept thread.
  if (started_) return true;
  if (plat::Listen(listener_.Get(), 64) != 0) return false;
  started_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TLoopbackServer::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (stopping_) return;
    }
    // Waits with a time limit and without mu_, so a stop request is seen even if no client
    // connects.
    if (plat::WaitSocket(listener_.Get(), false, kPollMs) != 1) continue;
    plat::OwnedSocket s(plat::Accept(listener_.Get(), nullptr, nullptr));
    if (!s.IsValid()) continue;
    auto c = std::make_unique<Connection>(std::move(s));
    Connection* raw = c.get();
    {
      std::lock_guard<std::mutex> guard(mu_);
      if (mode_ == TServerMode::kRefuse) {
        // No reader exists in this mode, so the socket is closed here and the connection is still
        // counted.
        c->sock.Reset();
        c->closed = true;
      } else {
        // Started under mu_, which the reader needs first, so it cannot proceed before the
        // connection is in the list.
        c->reader = std::thread([this, raw] { ReadLoop(raw); });
      }
      connections_.push_back(std::move(c));
    }
    changed_.notify_all();
  }
}

void TLoopbackServer::ReadLoop(Connection* c) {
  char buf[4096];
  for (;;) {
    bool closing;
    {
      std::lock_guard<std::mutex> guard(mu_);
      closing = stopping_ || c->close_requested;
    }
    // Once closing, a zero timeout takes in bytes already waiting: 10000 of them need at least
    // three passes through the 4096-byte buffer.
    int ready = plat::WaitSocket(c->sock.Get(), false, closing ? 0 : kPollMs);
    if (closing && ready != 1) break;  // nothing left to take in: close now
    if (ready != 1) continue;
    int n = plat::Recv(c->sock.Get(), buf, sizeof buf);
    if (n <= 0) {
      std::lock_guard<std::mutex> guard(mu_);
      // Waiters are woken by the notification after the socket is closed.
      c->peer_closed = true;
      break;
    }
    {
      std::lock_guard<std::mutex> guard(mu_);
      c->received.append(buf, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    if (mode_ == TServerMode::kEcho) {
      // mu_ is not held while sending, so a slow peer does not block access to the other
      // connections.
      std::lock_guard<std::mutex> io(c->io_mu);
      SendAll(c->sock.Get(), std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  {
    // Locks io_mu before mu_, the same order as Send; reversing one of them could deadlock.
    std::lock_guard<std::mutex> io(c->io_mu);
    c->sock.Reset();
    std::lock_guard<std::mutex> guard(mu_);
    c->closed = true;
  }
  changed_.notify_all();
}

// The pointer stays valid after mu_ is released, since entries are not removed while the server
// lives.
TLoopbackServer::Connection* TLoopbackServer::Find(std::size_t i) const {
  return i < connections_.size() ? connections_[i].get() : nullptr;
}

template <typename Pred>
bool TLoopbackServer::WaitUntil(std::chrono::milliseconds timeout, Pred pred) const {
  // The predicate runs with mu_ held, so it may call Find but must not lock mu_ itself.
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, pred);
}

std::size_t TLoopbackServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(mu_);
  return connections_.size();
}

bool TLoopbackServer::WaitForConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return connections_.size() >= n; });
}

bool TLoopbackServer::WaitForBytes(std::size_t i, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] {
    Connection* c = Find(i);
    return c != nullptr && c->received.size() >= n;
  });
}

bool TLoopbackServer::WaitForPeerClose(std::size_t i, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] {
    Connection* c = Find(i);
    return c != nullptr && c->peer_closed;
  });
}

std::string TLoopbackServer::Received(std::size_t i) const {
  std::lock_guard<std::mutex> guard(mu_);
  Connection* c = Find(i);
  return c != nullptr ? c->received : std::string();
}

bool TLoopbackServer::PeerClosed(std::size_t i) const {
  std::lock_guard<std::mutex> guard(mu_);
  Connection* c = Find(i);
  return c != nullptr && c->peer_closed;
}

bool TLoopbackServer::Send(std::size_t i, std::string_view bytes) {
  Connection* c;
  {
    std::lock_guard<std::mutex> guard(mu_);
    c = Find(i);
    if (c == nullptr) return false;
  }
  std::lock_guard<std::mutex> io(c->io_mu);
  {
    std::lock_guard<std::mutex> guard(mu_);
    // Checked while io_mu is held, so the reader cannot close the socket between this check and
    // the send.
    if (c->closed) return false;
  }
  return SendAll(c->sock.Get(), bytes);
}

void TLoopbackServer::Close(std::size_t i) {
  {
    std::lock_guard<std::mutex> guard(mu_);
    Connection* c = Find(i);
    if (c == nullptr) return;
    c->close_requested = true;
  }
  // The reader closes it at its next look, within one poll interval.
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once for a connection that is already closed, including a refused one.
  changed_.wait(lock, [&] { return Find(i)->closed; });
}

}  // namespace till::test
