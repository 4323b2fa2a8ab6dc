#pragma once
// tillserver's server object: the TCP listener with one thread per connection, the UDP
// locator, and an orderly stop.  main.cpp runs one; tests run it in-process the same way.
//
//   TTillServer server(options);          // throws std::runtime_error: bad root, methods
//                                         // folder or fault rule
//   if (auto err = server.Start()) ...    // binds and starts the threads
//   ... server.Port(), server.Address() ...
//   server.Stop();                        // also done by the destructor
//
// Connections beyond options.max_connections, or beyond options.max_per_address from one
// client address, get "VEKC" and are closed at once.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "tools/tillserver/faults.h"
#include "tools/tillserver/fileservice.h"
#include "tools/tillserver/locator.h"
#include "tools/tillserver/log.h"
#include "tools/tillserver/methods.h"
#include "tools/tillserver/options.h"

namespace till::tillserver {

class TTillServer {
 public:
  explicit TTillServer(TServerOptions options);
  ~TTillServer();
  TTillServer(const TTillServer&) = delete;
  TTillServer& operator=(const TTillServer&) = delete;

  // Binds the TCP listener and the UDP locator sockets and starts the threads.  Returns an
  // error text when a socket cannot be bound.  Call once.
  std::optional<std::string> Start();
  // Stops accepting, closes every connection and joins every thread.  Idempotent; thread-safe
  // against the server's own threads, not against a concurrent Start.
  void Stop();

  // The bound TCP (and UDP) port; valid after Start.
  std::uint16_t Port() const { return port_; }
  // "ADDR:PORT" of the listener, as in the ready line.
  std::string Address() const;
  // The address put in locator replies.
  const std::string& Announce() const { return locator_->Announce(); }
  bool UdpBroadcast() const { return udp_ && udp_->ListensOnBroadcast(); }

  // Connections being served now.
  int ActiveConnections() const { return active_.load(); }
  // Connections turned away because a connection limit was reached.
  std::int64_t TurnedAway() const { return turned_away_.load(); }
  // Requests refused for passing a request limit (time, sections, bytes).
  std::int64_t RefusedRequests() const { return refused_.load(); }
  TFileService& Files() { return *files_; }
  TFaultSet& Faults() { return faults_; }

 private:
  struct TWorker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Reap(bool all);
  // Counts a connection from addr; false (and nothing counted) when addr has its maximum.
  bool TakeAddressPlace(std::uint32_t addr);
  void ReleaseAddressPlace(std::uint32_t addr);

  TServerOptions options_;
  TLog log_;
  TFaultSet faults_;
  std::unique_ptr<TFileService> files_;
  std::unique_ptr<TMethodService> methods_;  // with --methods only
  std::unique_ptr<TLocatorService> locator_;
  std::unique_ptr<TUdpLocator> udp_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  bool socket_library_ = false;
  std::uint32_t listen_addr_ = 0;
  std::uint16_t port_ = 0;
  plat::OwnedSocket listener_;
  std::thread accept_thread_;
  std::list<TWorker> workers_;  // touched by the accept thread only, and by Stop after it ended
  std::atomic<int> active_{0};
  std::atomic<std::int64_t> turned_away_{0};
  std::atomic<std::int64_t> refused_{0};
  std::mutex per_address_mutex_;
  std::map<std::uint32_t, int> per_address_;  // connections being served, by client address
  std::mutex stop_mutex_;
};

}  // namespace till::tillserver
