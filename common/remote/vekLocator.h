#pragma once
// The server locator: which server implements a method library, asked of the locator servers
// of FORCEADDRESS over TCP or, when none is configured, by a UDP broadcast; answers cached per
// process.
//
// Messages (plain text, the same framing over TCP and UDP):
//
// | message          | form                                                                |
// |------------------|---------------------------------------------------------------------|
// | request over TCP | "#COMMAND#" query " " locator-server-as-listed "#END#" ("VELS" 1000)|
// | request over UDP | "#COMMAND#" query "#END#", one datagram to 255.255.255.255:6015     |
// | reply            | "#RESPONSE#" word " " address "#END#" [suffix]                      |
// | suffix           | "#TIMEOUT" + lifetime in ms as six digits + one unexamined character |
//
// The query is "SERVER_IMPLEMENTS_LIBRARY_3 " + the service's library name.
//
// The locator state (address cache, local-address list, the system-wide mutex
// "VEK_SERVER_LOCATOR_LOCK") exists between StartLocator and StopLocator, which the client
// library calls when it starts and stops.  LocateServer and ForgetServer may run on several
// threads at once; the cache lock is never held during network traffic, the named mutex
// serialises the network lookups of every process of the machine.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace till {

inline constexpr char kLocatorQueryWord[] = "SERVER_IMPLEMENTS_LIBRARY_3";
inline constexpr char kLocatorCommandOpen[] = "#COMMAND#";
inline constexpr char kLocatorResponseOpen[] = "#RESPONSE#";
inline constexpr char kLocatorEnd[] = "#END#";
inline constexpr char kLocatorTimeoutMark[] = "#TIMEOUT";
inline constexpr std::size_t kLocatorTimeoutDigits = 6;
inline constexpr std::size_t kLocatorSuffixSize = 15;
static_assert(sizeof kLocatorTimeoutMark - 1 + kLocatorTimeoutDigits + 1 == kLocatorSuffixSize);
inline constexpr char kLocatorMutexName[] = "VEK_SERVER_LOCATOR_LOCK";
inline constexpr std::uint16_t kLocatorPort = 6015;
inline constexpr std::int32_t kUdpReceiveTimeoutMs = 5000;
inline constexpr int kUdpMaxDatagram = 512;
inline constexpr std::size_t kMaxHostNameLength = 100;

// LocateServer: nothing answered for the service (prefix + service + suffix).
inline constexpr char kErrServerNotFoundPrefix[] = "Servidor para servi\xE7o ";
inline constexpr char kErrServerNotFoundSuffix[] = " n\xE3o encontrado";
// TLocator::Locate: every listed locator answered with an empty text (prefix + '"' + the list
// as configured + '"' + suffix).
inline constexpr char kErrLocatorsSilentPrefix[] = "Os servidores de localiza\xE7\xE3o ";
inline constexpr char kErrLocatorsSilentSuffix[] = " n\xE3o est\xE3o respondendo.";
// TUdp::Send: a dotted host that is not an address (prefix + host + suffix).
inline constexpr char kErrConvertIpPrefix[] = "N\xE3o foi poss\xEDvel converter o endere\xE7o IP ";
inline constexpr char kErrConvertIpSuffix[] = " para sua representa\xE7\xE3o num\xE9rica";
// TUdp::Send: a host name that the socket library cannot resolve.
inline constexpr char kErrWinsockNotResponding[] = "Winsock is not responding.\"";
// TUdp::Receive: the read failed.
inline constexpr char kErrReadingSocket[] = "Error reading from socket";
// TUdp: the socket library or the socket could not be had.
inline constexpr char kErrUdpSocket[] = "Could not create the locator's UDP socket";

// "SERVER_IMPLEMENTS_LIBRARY_3 " + the service cut before its first ':' or, when it has none,
// before its first '.'.
std::string LocatorQuery(std::string_view service);

// An address and its expiry (a plat::TickCount value; 0: never expires).
struct TAddrCacheInfo {
  std::string address;
  std::uint32_t expiry = 0;
};

// A reply text taken apart at tick now: the address (empty when the text is not framed by
// "#RESPONSE#" and "#END#") and the expiry the "#TIMEOUT" suffix gives (0 without one).
TAddrCacheInfo ParseLocatorReply(std::string text, std::uint32_t now);

// The TCP phase's rewriting of an answered address: everything up to its last '%' removed;
// an address equal, ignoring case, to an entry of local_addresses becomes "localhost".
std::string RewriteLocatedAddress(std::string address,
                                  const std::vector<std::string>& local_addresses);

// Creates the cache, builds the local-address list and creates (without owning) the named
// mutex.  REQUIRES: not started; not concurrent with the other functions.  Throws
// plat::EOSError when the mutex cannot be created.
void StartLocator();
// Empties and frees the cache and closes the mutex; nothing when not started.  Never throws.
void StopLocator() noexcept;
bool LocatorStarted();
// The local-address list: host name, its IPv4 addresses, "LOCALHOST", "127.0.0.1".
// REQUIRES: started.
std::vector<std::string> LocalAddresses();

// The address of the server implementing service's library.  Throws std::runtime_error
// kErrServerNotFound... when nothing answered, and passes on the lookup's own exceptions
// (connection failures of the TCP phase, kErrLocatorsSilent..., kErrReadingSocket).
// REQUIRES: started (else std::logic_error).
std::string LocateServer(const std::string& service);
// Removes the cached answer for service's query, if any.  REQUIRES: started.
void ForgetServer(const std::string& service);

// A datagram of the locator.
struct TUdpMsg {
  std::string payload;
  std::uint32_t peer_addr = 0;  // network order; the sender of a received message
  std::uint16_t peer_port = 0;  // host order
  std::string host;             // destination of a message built for sending
  bool received = false;        // true: read by TUdp::Receive
};

// A UDP socket with broadcast permission for the locator.  The constructor starts the socket
// library and makes the socket (throws std::runtime_error kErrUdpSocket); the destructor closes
// it and stops the library again.  One thread at a time.
class TUdp {
 public:
  TUdp();
  ~TUdp();
  TUdp(const TUdp&) = delete;
  TUdp& operator=(const TUdp&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t port) { port_ = port; }
  std::int32_t ReceiveTimeout() const { return timeout_ms_; }
  void SetReceiveTimeout(std::int32_t ms) { timeout_ms_ = ms; }
  // The local port the socket has now (0 before it sent or bound).
  std::uint16_t LocalPort() const;

  // A message built for sending goes to Port() on its host: empty → 255.255.255.255, a dotted
  // address with three dots → that address, else the host name's first address; a received
  // message goes back to its sender.  An empty payload sends nothing.  Throws
  // std::runtime_error (kErrConvertIp..., kErrWinsockNotResponding, or the send's failure).
  void Send(const TUdpMsg& message);
  // Binds to Port() on every local address (a failure is ignored: the socket keeps the port it
  // has), then waits up to ReceiveTimeout() for one datagram of at most kUdpMaxDatagram bytes
  // (a longer one is cut).  Nothing on time-out; throws std::runtime_error kErrReadingSocket
  // when the read fails.
  std::optional<TUdpMsg> Receive();

 private:
  plat::OwnedSocket socket_;
  std::uint16_t port_ = 0;
  std::int32_t timeout_ms_ = kUdpReceiveTimeoutMs;
};

// Case-insensitive (ASCII) ordering of addresses and queries.
struct TNoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// One lookup.  REQUIRES: the locator is started.
class TLocator {
 public:
  TLocator() = default;
  TLocator(const TLocator&) = delete;
  TLocator& operator=(const TLocator&) = delete;

  // Looks query up: the cache, the "@" short cut, the TCP phase over the configured locator
  // servers, or the UDP phase.  True with Results() filled when an address was found.
  bool Locate(const std::string& query);
  // The addresses found, sorted ignoring case, without duplicates.
  const std::set<std::string, TNoCaseLess>& Results() const { return results_; }

 private:
  bool LocateByUdp(const std::string& query);

  std::unique_ptr<TUdp> udp_;
  std::set<std::string, TNoCaseLess> results_;
};

}  // namespace till
