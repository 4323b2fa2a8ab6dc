// The server locator.
#include "common/remote/vekLocator.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/config/vekClientCfg.h"
#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/namedmutex.h"
#include "platform/system.h"

namespace till {

namespace {

// Changes only the ASCII letters A to Z and never consults the locale, so accented bytes keep
// their value and the cache order is the same on every machine.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal takes its length from a alone and would read
// past the end of a shorter b.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// The process-wide state between StartLocator and StopLocator.
struct TLocatorState {
  std::mutex lock;  // the cache and the local-address list
  // Keyed by the full query text, ignoring case, so two spellings of a library name share one
  // entry.
  std::map<std::string, TAddrCacheInfo, TNoCaseLess> cache;
  std::vector<std::string> local_addresses;
  // Held across a whole network phase, unlike lock above, which guards only short accesses to
  // memory.
  std::unique_ptr<plat::TNamedMutex> mutex;
};

// The pointer itself has no lock: null means not started, and only StartLocator and StopLocator
// change it.
std::unique_ptr<TLocatorState>& State() {
  static std::unique_ptr<TLocatorState> state;
  return state;
}

// The reference stays valid only until StopLocator, so no lookup may still be running when that is
// called.
TLocatorState& Started() {
  if (!State()) throw std::logic_error("The server locator is not started");
  return *State();
}

// Holds the named mutex for one network phase; releases it on every path.
class TLocatorLock {
 public:
  explicit TLocatorLock(plat::TNamedMutex& mutex) : mutex_(mutex) {
    const plat::MutexWait r = mutex_.Wait(plat::kWaitInfinite);
    // An abandoned mutex, whose last owner ended without releasing it, still passes to this waiter
    // and must be released like an acquired one. Any other result leaves owned_ false, so Release
    // does not touch a mutex that is not held.
    owned_ = r == plat::MutexWait::kAcquired || r == plat::MutexWait::kAbandoned;
  }
  ~TLocatorLock() { Release(); }
  void Release() {
    if (owned_) mutex_.Release();
    owned_ = false;
  }

 private:
  plat::TNamedMutex& mutex_;
  bool owned_ = false;
};

// True when the expiry is set and the tick count has reached it (across the wrap at 2^32).
bool Expired(std::uint32_t expiry, std::uint32_t now) {
  // The signed difference keeps the order across the wrap: with expiry 0x10 and now 0xFFFFFFF0 it
  // is -32, so not expired; at now 0x10 it is 0, so expired. This holds while the two ticks are
  // less than 2^31 ms apart.
  return expiry != 0 && static_cast<std::int32_t>(now - expiry) >= 0;
}

void CachePut(const std::string& query, const TAddrCacheInfo& info) {
  TLocatorState& state = Started();
  std::lock_guard<std::mutex> guard(state.lock);
  state.cache[query] = info;
}

// The reply of one listed locator server: empty when it had no answer.  Throws what
// connecting, sending and reading throw.
std::string AskLocatorServer(const std::string& server, const std::string& query) {
  // Each question gets a connection of its own, closed when this function returns or throws.
  TClientConn conn(server, true);
  TvekPackage package(conn);
  TvekPackageWriter writer(package);
  writer.WriteLocatorQuery(std::string(kLocatorCommandOpen) + query + " " + server + kLocatorEnd);
  TvekPackageReader reader(package);
  return reader.ReadText();
}

}  // namespace

bool TNoCaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Comparing as unsigned char puts bytes above 0x7F after ASCII whether or not plain char is
    // signed.
    return static_cast<unsigned char>(LowerAscii(x)) < static_cast<unsigned char>(LowerAscii(y));
  });
}

// "Lib.Orders:Get" gives the name "Lib.Orders", while "Lib.Orders" gives "Lib". With neither
// separator cut stays npos and substr keeps the whole service.
std::string LocatorQuery(std::string_view service) {
  std::size_t cut = service.find(':');
  if (cut == std::string_view::npos) cut = service.find('.');
  return std::string(kLocatorQueryWord) + " " + std::string(service.substr(0, cut));
}

// Works from the end inwards: first the suffix is read and cut off, then the frame is checked on
// what remains. "#RESPONSE#OK srv1#END##TIMEOUT060000#" at tick 1000 gives address "srv1" and
// expiry 61000.
TAddrCacheInfo ParseLocatorReply(std::string text, std::uint32_t now) {
  TAddrCacheInfo info;
  const std::size_t mark = sizeof kLocatorTimeoutMark - 1;
  if (text.size() >= kLocatorSuffixSize &&
      text.compare(text.size() - kLocatorSuffixSize, mark, kLocatorTimeoutMark) == 0) {
    const std::string digits =
        text.substr(text.size() - kLocatorSuffixSize + mark, kLocatorTimeoutDigits);
    std::uint32_t lifetime = 0;
    // Six digits are at most 999999, so stoul cannot overflow. If one is not a digit, lifetime
    // stays 0 and the entry counts as expired at the next lookup.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      lifetime = static_cast<std::uint32_t>(std::stoul(digits));
    }
    info.expiry = now + lifetime;
    if (info.expiry == 0) info.expiry = 1;  // 0 would mean "never"
    text.resize(text.size() - kLocatorSuffixSize);
  }
  const std::size_t open = sizeof kLocatorResponseOpen - 1;
  const std::size_t end = sizeof kLocatorEnd - 1;
  // The size test keeps the opening and closing marks from overlapping and the payload length from
  // going below zero.
  if (text.size() >= open + end && text.compare(0, open, kLocatorResponseOpen) == 0 &&
      text.compare(text.size() - end, end, kLocatorEnd) == 0) {
    const std::string payload = text.substr(open, text.size() - open - end);
    const std::size_t space = payload.find(' ');
    // Only the first space separates the word from the address; a payload without a space is taken
    // whole as the address.
    info.address = space == std::string::npos ? payload : payload.substr(space + 1);
  }
  return info;
}

std::string RewriteLocatedAddress(std::string address,
                                  const std::vector<std::string>& local_addresses) {
  const std::size_t percent = address.rfind('%');
  if (percent != std::string::npos) address.erase(0, percent + 1);
  for (const std::string& local : local_addresses) {
    if (EqualNoCase(address, local)) return "localhost";
  }
  return address;
}

void StartLocator() {
  if (State()) throw std::logic_error("The server locator is already started");
  // Built in a local pointer and published last, so an exception on the way leaves the locator not
  // started.
  auto state = std::make_unique<TLocatorState>();
  state->mutex = std::make_unique<plat::TNamedMutex>(kLocatorMutexName);
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // The socket library is needed here only to resolve the host name; the matching cleanup runs
    // only if this start succeeded.
    const bool sockets = plat::SocketStartup() == 0;
    std::string host = plat::LocalHostName();
    if (host.size() > kMaxHostNameLength) host.resize(kMaxHostNameLength);
    state->local_addresses.push_back(host);
    if (!host.empty()) {
      for (std::uint32_t addr : plat::ResolveHostAll(host)) {
        state->local_addresses.push_back(plat::FormatDottedAddress(addr));
      }
    }
    if (sockets) plat::SocketCleanup();
    state->local_addresses.push_back("LOCALHOST");
    state->local_addresses.push_back("127.0.0.1");
  }
  State() = std::move(state);
}

void StopLocator() noexcept { State().reset(); }

bool LocatorStarted() { return State() != nullptr; }

// Returns a copy, so the caller can go through the list without holding the lock.
std::vector<std::string> LocalAddresses() {
  TLocatorState& state = Started();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.local_addresses;
}

std::string LocateServer(const std::string& service) {
  const std::string query = LocatorQuery(service);
  TLocator locator;
  if (!locator.Locate(query)) {
    throw std::runtime_error(kErrServerNotFoundPrefix + service + kErrServerNotFoundSuffix);
  }
  // Locate returns true only with at least one result, so begin() can be dereferenced; it is the
  // first address in the order that ignores case.
  std::string address = *locator.Results().begin();
  // The TCP phase has already removed '%' prefixes, so this acts on addresses from the UDP phase
  // or the "@" short cut. It cuts at the first '%': "a%b%c" becomes "b%c".
  const std::size_t percent = address.find('%');
  if (percent != std::string::npos) address.erase(0, percent + 1);
  return address;
}

// The cache key is the library query, so this also drops the answer for other services of the same
// library; the next LocateServer asks the network again.
void ForgetServer(const std::string& service) {
  const std::string query = LocatorQuery(service);
  TLocatorState& state = Started();
  std::lock_guard<std::mutex> guard(state.lock);
  state.cache.erase(query);
}

bool TLocator::Locate(const std::string& query) {
  results_.clear();
  TLocatorState& state = Started();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    const auto it = state.cache.find(query);
    if (it != state.cache.end()) {
      if (Expired(it->second.expiry, plat::TickCount())) {
        // An expired entry is dropped and the lookup goes on below as if nothing had been cached.
        state.cache.erase(it);
      } else {
        results_.insert(it->second.address);
        return true;
      }
    }
  }

  // Text after '@' is taken as the address without asking anyone: a query ending in "Lib@srv1"
  // gives "srv1", cached with expiry 0 and so kept until ForgetServer or StopLocator.
  const std::size_t at = query.find('@');
  if (at != std::string::npos) {
    const std::string address = query.substr(at + 1);
    CachePut(query, TAddrCacheInfo{address, 0});
    results_.insert(address);
    return true;
  }

  // Made before the TCP phase, so failing to get a UDP socket ends the lookup even when locator
  // servers are configured.
  if (!udp_) udp_ = std::make_unique<TUdp>();
  const std::string servers = TvekClientCfg::GetServerAddress();
  {
    // The block releases the named mutex before LocateByUdp acquires it again for its own phase.
    TLocatorLock lock(*state.mutex);
    for (const std::string& server : SplitServerList(servers)) {
      // A failure to connect, send or read ends the lookup here: later servers are not asked.
      const std::string reply = AskLocatorServer(server, query);
      if (reply.empty()) continue;
      TAddrCacheInfo info = ParseLocatorReply(reply, plat::TickCount());
      // LocalAddresses takes the cache lock while the named mutex is held. That order, named mutex
      // first, must be kept everywhere, or two threads could block each other.
      info.address = RewriteLocatedAddress(info.address, LocalAddresses());
      CachePut(query, info);
      results_.insert(info.address);
      return true;
    }
  }
  // A configured list rules out the broadcast: UDP is used only when the list is empty.
  if (!servers.empty()) {
    throw std::runtime_error(std::string(kErrLocatorsSilentPrefix) + "\"" + servers + "\"" +
                             kErrLocatorsSilentSuffix);
  }
  return LocateByUdp(query);
}

bool TLocator::LocateByUdp(const std::string& query) {
  TLocatorState& state = Started();
  TLocatorLock lock(*state.mutex);
  udp_->SetPort(kLocatorPort);
  TUdpMsg request;
  request.payload = std::string(kLocatorCommandOpen) + query + kLocatorEnd;
  // Sending before the first Receive gives the socket a port, so the Bind in Receive fails
  // harmlessly and answers to the datagram's source port still arrive.
  udp_->Send(request);
  std::uint32_t expiry = 0;
  // Each reply starts a new wait, so the loop ends only after a full time-out of silence. Even a
  // successful broadcast takes at least that long, with the named mutex held.
  while (std::optional<TUdpMsg> reply = udp_->Receive()) {
    const TAddrCacheInfo info = ParseLocatorReply(reply->payload, plat::TickCount());
    results_.insert(info.address);
    expiry = info.expiry;
  }
  if (results_.empty()) return false;
  // Only the first address in sorted order is cached, so a later cache hit yields one result even
  // if several servers answered.
  CachePut(query, TAddrCacheInfo{*results_.begin(), expiry});
  return true;
}

// ---- TUdp ---------------------------------------------------------------------------------

TUdp::TUdp() {
  if (plat::SocketStartup() != 0) throw std::runtime_error(kErrUdpSocket);
  socket_.Reset(plat::CreateUdpSocket());
  if (!socket_.IsValid() || plat::SetBroadcast(socket_.Get(), true) != 0) {
    // A constructor that throws gets no destructor call, so the socket and the library start are
    // undone here.
    socket_.Reset();
    plat::SocketCleanup();
    throw std::runtime_error(kErrUdpSocket);
  }
}

TUdp::~TUdp() {
  // Closed explicitly because the member's own destructor would run only after SocketCleanup.
  socket_.Reset();
  plat::SocketCleanup();
}

std::uint16_t TUdp::LocalPort() const { return plat::LocalPort(socket_.Get()); }

void TUdp::Send(const TUdpMsg& message) {
  std::uint32_t addr = 0;
  std::uint16_t port = port_;
  // A received message goes back to its sender's address and port; host and port_ are not used.
  if (message.received) {
    addr = message.peer_addr;
    port = message.peer_port;
  } else if (message.host.empty()) {
    addr = 0xFFFFFFFFu;  // 255.255.255.255
  } else if (std::count(message.host.begin(), message.host.end(), '.') == 3 &&
             message.host.find_first_not_of("0123456789.") == std::string::npos) {
    addr = plat::ParseDottedAddress(message.host);
    // inet_addr cannot tell the broadcast address from a failure.
    if (addr == plat::kAddrNone && message.host != "255.255.255.255") {
      throw std::runtime_error(kErrConvertIpPrefix + message.host + kErrConvertIpSuffix);
    }
  } else {
    addr = plat::ResolveHost(message.host);
    if (addr == 0) throw std::runtime_error(kErrWinsockNotResponding);
  }
  // Tested after the address is worked out, so a bad host throws even when there is nothing to
  // send.
  if (message.payload.empty()) return;
  const int sent = plat::SendTo(socket_.Get(), message.payload.data(),
                                static_cast<int>(message.payload.size()), addr, port);
  if (sent == plat::kSocketError) {
    throw std::runtime_error("Sending to the locator failed: " +
                             plat::SocketErrorText(plat::LastSocketError()));
  }
}

std::optional<TUdpMsg> TUdp::Receive() {
  (void)plat::Bind(socket_.Get(), 0, port_);  // fails once the socket has a port: kept
  const int ready = plat::WaitSocket(socket_.Get(), false, timeout_ms_);
  if (ready == 0) return std::nullopt;
  if (ready < 0) throw std::runtime_error(kErrReadingSocket);
  char buffer[kUdpMaxDatagram];
  TUdpMsg message;
  message.received = true;
  int n = plat::RecvFrom(socket_.Get(), buffer, sizeof buffer, &message.peer_addr,
                         &message.peer_port);
  // Winsock reports a datagram longer than the buffer as an error after filling the buffer;
  // POSIX cuts it silently.  Both keep the first kUdpMaxDatagram bytes.
  if (n == plat::kSocketError && plat::LastSocketError() == plat::kWsaEMsgSize) {
    n = kUdpMaxDatagram;
  }
  if (n < 0) throw std::runtime_error(kErrReadingSocket);
  // A datagram of zero bytes gives a message with an empty payload, which differs from the nullopt
  // of a time-out.
  message.payload.assign(buffer, static_cast<std::size_t>(n));
  return message;
}

}  // namespace till
