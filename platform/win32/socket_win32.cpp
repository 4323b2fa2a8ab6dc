// Winsock behind platform/socket.h.  Twin: platform/posix/socket_posix.cpp.
#include <algorithm>
#include "platform/socket.h"
#include "platform/win32/win32.h"

namespace plat {
namespace {

// Wraps IPv4 Winsock calls so that callers see only SocketHandle, kInvalidSocket and kSocketError.
// Sock and Handle convert between the handle types, and Result maps SOCKET_ERROR; the reason for a
// failure is then read with LastSocketError, before another call on the same thread replaces it.
// SocketStartup has to succeed before the other socket calls work. Addresses are passed in network
// byte order and ports in host byte order, with MakeAddr converting the port.
SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

SocketHandle Handle(SOCKET s) {
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

int Result(int r) { return r == SOCKET_ERROR ? kSocketError : r; }

sockaddr_in MakeAddr(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

// Children started with handle inheritance (ExecWhenUpd programs) must not get our sockets.
void DontInherit(SOCKET s) {
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// socket() with its overlapped attribute, created not inheritable in one step.  Systems older
// than Windows 7 SP1 refuse the flag: there the flag is cleared right after.
SOCKET NewSocket(int type, int protocol) {
  SOCKET s = WSASocketW(AF_INET, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Only WSAEINVAL leads to the second attempt; after other errors the invalid socket is returned
  // as it is.
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
    s = WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    DontInherit(s);
  }
  return s;
}

}  // namespace

int SocketStartup() {
  WSADATA data;
  // WSAStartup returns its error code directly, so a nonzero result here is the code itself and
  // LastSocketError is not the place to look for it.
  return WSAStartup(0x0101, &data);
}

void SocketCleanup() { WSACleanup(); }

int LastSocketError() { return WSAGetLastError(); }

std::string SocketErrorText(int code) {
  char buf[512] = {};
  // Returns 0 for a code the system has no text for, which makes the result an empty string.
  // IGNORE_INSERTS is needed because no arguments are supplied for placeholders in the message.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages end with a line break, which would disturb text that callers put around them.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.pop_back();
  return text;
}

SocketHandle CreateTcpSocket() { return Handle(NewSocket(SOCK_STREAM, IPPROTO_TCP)); }
SocketHandle CreateUdpSocket() { return Handle(NewSocket(SOCK_DGRAM, IPPROTO_UDP)); }

int SocketInheritable(SocketHandle s) {
  DWORD flags = 0;
  if (!GetHandleInformation(reinterpret_cast<HANDLE>(Sock(s)), &flags)) {
    // Passes the handle function's error on to where LastSocketError looks.
    WSASetLastError(static_cast<int>(GetLastError()));
    return kSocketError;
  }
  return (flags & HANDLE_FLAG_INHERIT) != 0 ? 1 : 0;
}

int CloseSocket(SocketHandle s) { return Result(closesocket(Sock(s))); }
int ShutdownSend(SocketHandle s) { return Result(shutdown(Sock(s), SD_SEND)); }

int Connect(SocketHandle s, std::uint32_t addr, std::uint16_t port) {
  // Winsock refuses 0.0.0.0 as a destination; wine hands it to the host, which connects it to a
  // local listener.
  if (addr == 0) {
    WSASetLastError(WSAEADDRNOTAVAIL);
    return kSocketError;
  }
  sockaddr_in sa = MakeAddr(addr, port);
  // On a nonblocking socket an attempt still under way also comes back as kSocketError, with
  // WSAEWOULDBLOCK as the last error.
  return Result(connect(Sock(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int Send(SocketHandle s, const void* buffer, int count) {
  // The result may be less than count on a nonblocking socket, so the caller has to send the
  // remainder itself.
  return Result(send(Sock(s), static_cast<const char*>(buffer), count, 0));
}

int Recv(SocketHandle s, void* buffer, int count) {
  // On a TCP socket 0 means that the peer has finished sending, provided count was not 0.
  return Result(recv(Sock(s), static_cast<char*>(buffer), count, 0));
}

int SendTo(SocketHandle s, const void* buffer, int count, std::uint32_t addr,
           std::uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  return Result(sendto(Sock(s), static_cast<const char*>(buffer), count, 0,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int RecvFrom(SocketHandle s, void* buffer, int count, std::uint32_t* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  int n = recvfrom(Sock(s), static_cast<char*>(buffer), count, 0,
                   reinterpret_cast<sockaddr*>(&sa), &len);
  // A datagram longer than count also ends here, with WSAEMSGSIZE. The caller's addr and port are
  // left untouched on failure.
  if (n == SOCKET_ERROR) return kSocketError;
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return n;
}

int SetBlocking(SocketHandle s, bool blocking) {
  u_long v = blocking ? 0 : 1;
  return Result(ioctlsocket(Sock(s), FIONBIO, &v));
}

int BytesWaiting(SocketHandle s, int* count) {
  u_long n = 0;
  // *count is written only on success; the return value tells success from failure and is not the
  // number of bytes.
  if (ioctlsocket(Sock(s), FIONREAD, &n) == SOCKET_ERROR) return kSocketError;
  *count = static_cast<int>(n);
  return 0;
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  // Winsock takes 0 as no time limit, so zero and negative arguments both make Recv wait
  // indefinitely.
  DWORD v = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  return Result(setsockopt(Sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v),
                           sizeof v));
}

int SetNoDelay(SocketHandle s, bool on) {
  int v = on ? -1 : 0;
  return Result(setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v),
                           sizeof v));
}

int SetLinger(SocketHandle s, std::uint16_t on_flag, std::uint16_t seconds) {
  // With on_flag set and 0 seconds, closing resets the connection and drops unsent data; with more
  // seconds, closing a blocking socket waits up to that long for the data to go out.
  linger l{};
  l.l_onoff = on_flag;
  l.l_linger = seconds;
  return Result(
      setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l));
}

int SetBroadcast(SocketHandle s, bool on) {
  BOOL v = on ? TRUE : FALSE;
  return Result(setsockopt(Sock(s), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&v),
                           sizeof v));
}

int SetReuseAddress(SocketHandle s, bool on) {
  // Winsock's SO_REUSEADDR would let another program bind the same port and steal connections;
  // Windows needs no help to rebind after TIME_WAIT, so a listener asks for exclusive use.
  BOOL v = on ? TRUE : FALSE;
  return Result(setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                           reinterpret_cast<const char*>(&v), sizeof v));
}

int WaitSocket(SocketHandle s, bool for_write, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Sock(s), &set);
  timeval tv{};
  // Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of
  // 0 only polls.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // Winsock ignores the first argument. A listening socket counts as readable once a connection is
  // waiting for Accept.
  int r = select(0, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
  if (r == SOCKET_ERROR) return kSocketError;
  return r > 0 ? 1 : 0;
}

int Bind(SocketHandle s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  return Result(bind(Sock(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

int Listen(SocketHandle s, int backlog) { return Result(listen(Sock(s), backlog)); }

SocketHandle Accept(SocketHandle s, std::uint32_t* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof sa;
  SOCKET c = accept(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len);
  if (c == INVALID_SOCKET) return kInvalidSocket;
  // Accepted sockets do not come from NewSocket, so their inherit flag has to be cleared here.
  DontInherit(c);
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return static_cast<SocketHandle>(c);
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_in sa{};
  int len = sizeof sa;
  // 0 stands for failure. After a Bind to port 0 this is how the port chosen by the system is
  // found.
  if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::uint32_t ResolveHost(const std::string& name) {
  hostent* h = gethostbyname(name.c_str());
  if (h == nullptr || h->h_addrtype != AF_INET || h->h_addr_list[0] == nullptr) return 0;
  std::uint32_t addr;
  // The hostent belongs to Winsock and is reused by later calls on this thread, so the address is
  // copied out at once. Only the first address is taken, and 0 means not resolved.
  memcpy(&addr, h->h_addr_list[0], sizeof addr);
  return addr;
}

std::vector<std::uint32_t> ResolveHostAll(const std::string& name) {
  std::vector<std::uint32_t> out;
  hostent* h = gethostbyname(name.c_str());
  if (h == nullptr || h->h_addrtype != AF_INET) return out;
  for (char** p = h->h_addr_list; *p != nullptr; ++p) {
    std::uint32_t addr;
    memcpy(&addr, *p, sizeof addr);
    // Keeps the resolver's order and drops repeated addresses; the result is empty when the name
    // does not resolve.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

std::uint16_t ResolveService(const std::string& name) {
  servent* s = getservbyname(name.c_str(), "tcp");
  // s_port holds the port in network byte order: port 80 reads as 0x5000 on a little-endian
  // machine and ntohs turns it back. 0 means the service is unknown for TCP.
  return s ? ntohs(static_cast<std::uint16_t>(s->s_port)) : 0;
}

// Text that is not an address yields INADDR_NONE, the same value as 255.255.255.255.
std::uint32_t ParseDottedAddress(const std::string& text) { return inet_addr(text.c_str()); }

std::string FormatDottedAddress(std::uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  // inet_ntoa returns a buffer that Winsock reuses, so the text is copied into the returned
  // string.
  const char* text = inet_ntoa(a);
  return text ? text : "";
}

std::string LocalHostName() {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::uint16_t HostToNet16(std::uint16_t v) { return htons(v); }
std::uint32_t HostToNet32(std::uint32_t v) { return htonl(v); }
std::uint16_t NetToHost16(std::uint16_t v) { return ntohs(v); }
std::uint32_t NetToHost32(std::uint32_t v) { return ntohl(v); }

}  // namespace plat
