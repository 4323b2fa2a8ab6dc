/*
 * Runs the server's life cycle: the constructor builds the fault rules and services, Start opens
 * the TCP listener, the locator and the accept thread, and Stop takes them down. The accept thread
 * polls the listener and gives each admitted client a thread of its own, recorded in workers_.
 * Finished threads are joined by Reap on the accept thread. All loops end through the shared flag
 * stop_, which is never cleared, so an object serves for one start.
 */
#include "tools/tillserver/server.h"

#include <stdexcept>

#include "tools/tillserver/connection.h"

namespace till::tillserver {
namespace {

constexpr int kListenBacklog = 64;
constexpr int kAcceptSliceMs = 50;
constexpr std::uint32_t kLoopbackBroadcast = 0xFFFFFF7Fu;  // 127.255.255.255, network order

bool IsLoopback(std::uint32_t addr_net) { return (addr_net & 0xFFu) == 127u; }

std::string DefaultAnnounce(const std::string& listen, std::uint32_t addr, std::uint16_t port) {
  if (addr != 0) return listen + ":" + std::to_string(port);
  const std::string host = plat::LocalHostName();
  return (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
}

}  // namespace

TTillServer::TTillServer(TServerOptions options)
    : options_(std::move(options)), log_(options_.verbose, options_.log_sink) {
  for (const std::string& spec : options_.faults) {
    std::unique_ptr<TFaultRule> rule;
    // Parsed again because a program may fill TServerOptions without ParseOptions.
    if (auto err = ParseFaultRule(spec, rule)) throw std::runtime_error(*err);
    faults_.Add(std::move(rule));
  }
  files_ = std::make_unique<TFileService>(options_.root, options_.generate_upd);
  if (!options_.methods.empty()) methods_ = std::make_unique<TMethodService>(options_.methods);
}

TTillServer::~TTillServer() { Stop(); }

std::string TTillServer::Address() const { return options_.listen + ":" + std::to_string(port_); }

std::optional<std::string> TTillServer::Start() {
  if (started_) return std::string("the server was started already");
  // Set before anything can fail, so a failed Start cannot be repeated on the same object.
  started_ = true;
  if (plat::SocketStartup() != 0) return std::string("the socket library does not start");
  socket_library_ = true;

  listen_addr_ = plat::ParseDottedAddress(options_.listen);
  listener_.Reset(plat::CreateTcpSocket());
  if (!listener_.IsValid()) {
    return "cannot create a socket: " + plat::SocketErrorText(plat::LastSocketError());
  }
  plat::SetReuseAddress(listener_.Get(), true);
  if (plat::Bind(listener_.Get(), listen_addr_, options_.port) != 0 ||
      plat::Listen(listener_.Get(), kListenBacklog) != 0) {
    // Read before Reset, because closing the socket may replace the last error.
    const int err = plat::LastSocketError();
    listener_.Reset();
    return "cannot listen on " + options_.listen + ":" + std::to_string(options_.port) + ": " +
           plat::SocketErrorText(err);
  }
  // A client can vanish between the wait and Accept; a blocking Accept would then hang the accept
  // thread, and Stop with it.
  plat::SetBlocking(listener_.Get(), false);
  // With port 0 the real number exists only after Bind, and the locator and UDP socket need it.
  port_ = plat::LocalPort(listener_.Get());

  locator_ = std::make_unique<TLocatorService>(
      options_.announce.empty() ? DefaultAnnounce(options_.listen, listen_addr_, port_)
                                : options_.announce,
      options_.locator_timeout_ms);

  if (!options_.no_udp) {
    std::uint32_t broadcast = 0;
    if (options_.broadcast) {
      if (!options_.broadcast->empty()) broadcast = plat::ParseDottedAddress(*options_.broadcast);
    } else if (IsLoopback(listen_addr_)) {
      broadcast = kLoopbackBroadcast;
    }
    udp_ = std::make_unique<TUdpLocator>(*locator_, faults_, log_, stop_);
    if (auto err = udp_->Start(listen_addr_, port_, broadcast)) {
      Stop();
      return err;
    }
  }
  // Started last, since AcceptLoop uses files_ and locator_ at once.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  const std::u8string root = files_->Root().u8string();
  std::string methods;
  if (methods_) {
    const std::u8string folder = methods_->Folder().u8string();
    methods = ", methods from " + std::string(folder.begin(), folder.end());
  }
  log_.Line("serving " + std::string(root.begin(), root.end()) + " on " + Address() +
            ", locator answers " + locator_->Announce() + methods);
  return std::nullopt;
}

// May be called repeatedly; the mutex makes callers take turns. The accept thread is joined before
// workers_ and the listener are touched, as it uses both without a lock. A connection thread must
// not call this: it would wait for a join of itself.
void TTillServer::Stop() {
  std::lock_guard lock(stop_mutex_);
  stop_.store(true);
  if (accept_thread_.joinable()) accept_thread_.join();
  Reap(true);
  if (udp_) udp_->Join();
  listener_.Reset();
  if (socket_library_) {
    plat::SocketCleanup();
    socket_library_ = false;
  }
}

void TTillServer::Reap(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TTillServer::TakeAddressPlace(std::uint32_t addr) {
  std::lock_guard lock(per_address_mutex_);
  int& count = per_address_[addr];
  if (count >= options_.max_per_address) {
    // The lookup above creates an entry of 0; with a limit of 0 it must not stay behind.
    if (count == 0) per_address_.erase(addr);
    return false;
  }
  ++count;
  return true;
}

void TTillServer::ReleaseAddressPlace(std::uint32_t addr) {
  std::lock_guard lock(per_address_mutex_);
  const auto it = per_address_.find(addr);
  if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
}

void TTillServer::AcceptLoop() {
  // Lives on this stack and is used by reference in the connection threads, hence the Reap(true)
  // before returning.
  TServerContext context{options_, *files_, *locator_, faults_, log_,
                         methods_.get(), stop_, refused_};
  while (!stop_.load()) {
    Reap(false);
    if (plat::WaitSocket(listener_.Get(), false, kAcceptSliceMs) <= 0) continue;
    std::uint32_t addr = 0;
    std::uint16_t port = 0;
    plat::OwnedSocket socket(plat::Accept(listener_.Get(), &addr, &port));
    if (!socket.IsValid()) continue;
    const std::string peer = plat::FormatDottedAddress(addr) + ":" + std::to_string(port);
    std::string full;
    // The total comes first because TakeAddressPlace already counts the client, and the
    // turned-away path releases nothing.
    if (active_.load() >= options_.max_connections) {
      full = std::to_string(options_.max_connections) + " connections already";
    } else if (!TakeAddressPlace(addr)) {
      // One address cannot take every place: the others stay open to other clients.
      full = std::to_string(options_.max_per_address) + " connections from " +
             plat::FormatDottedAddress(addr) + " already";
    }
    if (!full.empty()) {
      ++turned_away_;
      log_.Line(peer + " turned away: " + full);
      // A slow client must not hold up the accept loop.
      plat::SetBlocking(socket.Get(), false);
      plat::Send(socket.Get(), kSignatureClose, static_cast<int>(kSignatureSize));
      plat::ShutdownSend(socket.Get());
      continue;
    }
    ++active_;
    log_.Line(peer + " connected");
    // The thread keeps a reference to this element, so workers_ must not move its elements.
    TWorker& worker = workers_.emplace_back();
    try {
      // A thread that cannot start closes the socket with its function object.
      worker.thread =
          std::thread([this, &worker, socket = std::move(socket), peer, addr, &context]() mutable {
            try {
              TServerConn conn(std::move(socket), stop_);
              ServeConnection(conn, context, peer);
            } catch (...) {
              // ServeConnection does not throw; anything else only loses this client.
            }
            ReleaseAddressPlace(addr);
            --active_;
            // Comes last: from here on Reap may join this thread and erase the worker.
            worker.done.store(true);
          });
    } catch (const std::exception& e) {
      // No thread to be had: this client is turned away.
      log_.Line(peer + " dropped: " + e.what());
      workers_.pop_back();
      ReleaseAddressPlace(addr);
      --active_;
    }
  }
  // Stop: the connection threads see stop_ within a poll slice and end.
  Reap(true);
}

}  // namespace till::tillserver
