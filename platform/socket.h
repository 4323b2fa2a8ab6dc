#pragma once
// TCP and UDP sockets with Winsock 1.1 semantics on every platform.
//
// Calls return kSocketError (-1) on failure and LastSocketError() then gives the cause as a
// Winsock error number (10035 would block, 10060 timed out, ...); the POSIX backend maps errno
// values to their Winsock twins, so code above this layer tests one set of numbers.  A receive
// time-out on a blocking socket reports kWsaETimedOut on both backends.  EINTR is retried inside
// the backends.  Addresses are IPv4, passed in network byte order; ports in host order unless a
// name says otherwise.
//
// Implemented by platform/posix/socket_posix.cpp and platform/win32/socket_win32.cpp.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;
inline constexpr int kSocketError = -1;
inline constexpr std::uint32_t kAddrNone = 0xFFFFFFFFu;  // inet_addr's "not an address"

// Winsock error numbers.
inline constexpr int kWsaEIntr = 10004;
inline constexpr int kWsaEBadF = 10009;
inline constexpr int kWsaEAcces = 10013;
inline constexpr int kWsaEFault = 10014;
inline constexpr int kWsaEInval = 10022;
inline constexpr int kWsaEMFile = 10024;
inline constexpr int kWsaEWouldBlock = 10035;
inline constexpr int kWsaEInProgress = 10036;
inline constexpr int kWsaEAlready = 10037;
inline constexpr int kWsaENotSock = 10038;
inline constexpr int kWsaEMsgSize = 10040;
inline constexpr int kWsaEAddrInUse = 10048;
inline constexpr int kWsaEAddrNotAvail = 10049;
inline constexpr int kWsaENetDown = 10050;
inline constexpr int kWsaENetUnreach = 10051;
inline constexpr int kWsaEConnAborted = 10053;
inline constexpr int kWsaEConnReset = 10054;
inline constexpr int kWsaENoBufs = 10055;
inline constexpr int kWsaEIsConn = 10056;
inline constexpr int kWsaENotConn = 10057;
inline constexpr int kWsaEShutdown = 10058;
inline constexpr int kWsaETimedOut = 10060;
inline constexpr int kWsaEConnRefused = 10061;
inline constexpr int kWsaEHostUnreach = 10065;

// Socket library start-up for one user (WSAStartup 1.1 on Windows).  Returns 0 or an error
// number; every successful call is balanced by SocketCleanup().
int SocketStartup();
void SocketCleanup();

// The error number of the last failed socket call on this thread.
int LastSocketError();
// The operating system's message text for an error number of LastSocketError().
std::string SocketErrorText(int code);

// Sockets are created not inheritable (SOCK_CLOEXEC; WSA_FLAG_NO_HANDLE_INHERIT), and so are
// the sockets Accept returns: programs this process starts get none of its connections.
SocketHandle CreateTcpSocket();
SocketHandle CreateUdpSocket();
// 1 when a program this process starts would inherit s (POSIX: FD_CLOEXEC clear; Windows:
// HANDLE_FLAG_INHERIT set), 0 when not, kSocketError when it cannot be told.
int SocketInheritable(SocketHandle s);
int CloseSocket(SocketHandle s);
// Shuts down the sending direction.
int ShutdownSend(SocketHandle s);

int Connect(SocketHandle s, std::uint32_t addr, std::uint16_t port);
// One send/recv call without flags (no SIGPIPE on POSIX).  Returns the byte count or -1.
int Send(SocketHandle s, const void* buffer, int count);
int Recv(SocketHandle s, void* buffer, int count);
int SendTo(SocketHandle s, const void* buffer, int count, std::uint32_t addr, std::uint16_t port);
// Stores the sender's address and port when the pointers are not null.
int RecvFrom(SocketHandle s, void* buffer, int count, std::uint32_t* addr, std::uint16_t* port);

int SetBlocking(SocketHandle s, bool blocking);
// FIONREAD: the number of bytes that a receive would return at once.
int BytesWaiting(SocketHandle s, int* count);
// SO_RCVTIMEO in milliseconds; 0 waits without limit.
int SetReceiveTimeout(SocketHandle s, int milliseconds);
int SetNoDelay(SocketHandle s, bool on);
// SO_LINGER with the on-flag and time as given.
int SetLinger(SocketHandle s, std::uint16_t on_flag, std::uint16_t seconds);
int SetBroadcast(SocketHandle s, bool on);
int SetReuseAddress(SocketHandle s, bool on);
// One select() on s for reading or writing.  Returns 1 when ready, 0 on time-out, -1 on error.
int WaitSocket(SocketHandle s, bool for_write, int timeout_ms);

int Bind(SocketHandle s, std::uint32_t addr, std::uint16_t port);
int Listen(SocketHandle s, int backlog);
// Returns kInvalidSocket on failure; stores the peer when the pointers are not null.
SocketHandle Accept(SocketHandle s, std::uint32_t* addr, std::uint16_t* port);
// The local port a socket is bound to (host order), 0 on failure.
std::uint16_t LocalPort(SocketHandle s);

// Name services.  ResolveHost: the first IPv4 address of a host name, 0 when it does not
// resolve.  ResolveService: the TCP port of a service name in host order, 0 when unknown.
// ParseDottedAddress: inet_addr, kAddrNone for text that is not an address.
std::uint32_t ResolveHost(const std::string& name);
// Every IPv4 address of a host name in the resolver's order, duplicates dropped; empty when
// it does not resolve.
std::vector<std::uint32_t> ResolveHostAll(const std::string& name);
std::uint16_t ResolveService(const std::string& name);
std::uint32_t ParseDottedAddress(const std::string& text);
std::string FormatDottedAddress(std::uint32_t addr);
std::string LocalHostName();

// An owned socket handle: closed by the destructor (and by Reset).  Movable, not copyable.
// Both backends: it closes through CloseSocket.  Thread rules as for the handle it holds.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  // Takes over s (kInvalidSocket: owns nothing).
  explicit OwnedSocket(SocketHandle s) noexcept : handle_(s) {}
  OwnedSocket(OwnedSocket&& other) noexcept : handle_(other.Release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() { Reset(); }

  SocketHandle Get() const noexcept { return handle_; }
  bool IsValid() const noexcept { return handle_ != kInvalidSocket; }
  // Gives the handle up without closing it; the caller owns the result.
  SocketHandle Release() noexcept { return std::exchange(handle_, kInvalidSocket); }
  // Closes the owned handle (if any) and takes over s.
  void Reset(SocketHandle s = kInvalidSocket) noexcept {
    const SocketHandle old = std::exchange(handle_, s);
    if (old != kInvalidSocket) CloseSocket(old);
  }

 private:
  SocketHandle handle_ = kInvalidSocket;
};

// Byte order.
std::uint16_t HostToNet16(std::uint16_t v);
std::uint32_t HostToNet32(std::uint32_t v);
std::uint16_t NetToHost16(std::uint16_t v);
std::uint32_t NetToHost32(std::uint32_t v);

inline constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network order

}  // namespace plat
