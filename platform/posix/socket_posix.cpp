// BSD sockets behind platform/socket.h.  Twin: platform/win32/socket_win32.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"
#include "platform/posix/oserror_posix.h"

namespace plat {
namespace {

// Offers BSD sockets under Winsock's conventions: a failing call returns kSocketError or
// kInvalidSocket and leaves a Winsock error number in t_last_error, which LastSocketError reads on
// the same thread. Fail and FailTransfer fill it from errno through ToWsa, and SocketErrorText
// goes back through ToErrno to get the text. A successful call does not reset it, so it means
// something just after a failure. LocalPort and the name lookups report failure by 0 or an empty
// result and leave it alone. IPv4 addresses travel in network byte order, ports in host byte
// order.
thread_local int t_last_error = 0;

struct ErrnoTwin {
  int wsa;
  int err;
};

// Winsock numbers and their POSIX twins.  Errors without a twin travel as the raw errno.
constexpr ErrnoTwin kTwins[] = {
    {kWsaEIntr, EINTR},           {kWsaEBadF, EBADF},
    {kWsaEAcces, EACCES},         {kWsaEFault, EFAULT},
    {kWsaEInval, EINVAL},         {kWsaEMFile, EMFILE},
    {kWsaEWouldBlock, EWOULDBLOCK}, {kWsaEInProgress, EINPROGRESS},
    {kWsaEAlready, EALREADY},     {kWsaENotSock, ENOTSOCK},
    {kWsaEMsgSize, EMSGSIZE},     {kWsaEAddrInUse, EADDRINUSE},
    {kWsaEAddrNotAvail, EADDRNOTAVAIL}, {kWsaENetDown, ENETDOWN},
    {kWsaENetUnreach, ENETUNREACH}, {kWsaEConnAborted, ECONNABORTED},
    {kWsaEConnReset, ECONNRESET}, {kWsaENoBufs, ENOBUFS},
    {kWsaEIsConn, EISCONN},       {kWsaENotConn, ENOTCONN},
    {kWsaEShutdown, ESHUTDOWN},   {kWsaETimedOut, ETIMEDOUT},
    {kWsaEConnRefused, ECONNREFUSED}, {kWsaEHostUnreach, EHOSTUNREACH},
};

int ToWsa(int err) {
  // POSIX lets EAGAIN differ from EWOULDBLOCK, and EPIPE has no entry in the table. The way back
  // is not exact: EPIPE returns from ToErrno as ECONNRESET.
  if (err == EAGAIN) return kWsaEWouldBlock;
  if (err == EPIPE) return kWsaEConnReset;
  for (const ErrnoTwin& t : kTwins)
    if (t.err == err) return t.wsa;
  return err;
}

int ToErrno(int wsa) {
  for (const ErrnoTwin& t : kTwins)
    if (t.wsa == wsa) return t.err;
  return wsa;
}

// Call it right after the failing call, before something else can change errno.
int Fail() {
  t_last_error = ToWsa(errno);
  return kSocketError;
}

// A blocking socket reports an expired SO_RCVTIMEO/SO_SNDTIMEO as EAGAIN; Winsock reports
// WSAETIMEDOUT, and callers rely on that difference.
int FailTransfer(int fd) {
  // Saved because fcntl may overwrite errno.
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) {
      t_last_error = kWsaETimedOut;
      return kSocketError;
    }
  }
  t_last_error = ToWsa(err);
  return kSocketError;
}

int Fd(SocketHandle s) { return static_cast<int>(s); }

sockaddr_in MakeAddr(std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // addr is already in network byte order, while port is converted: 80 is stored as the bytes 0x00
  // 0x50.
  sa.sin_addr.s_addr = addr;
  return sa;
}

}  // namespace

int SocketStartup() { return 0; }
void SocketCleanup() {}

int LastSocketError() { return t_last_error; }

std::string SocketErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(ToErrno(code), buf, sizeof buf);
  return text;
}

SocketHandle CreateTcpSocket() {
  // SOCK_CLOEXEC sets the flag as the socket is made, so a child started meanwhile by another
  // thread does not inherit it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  return fd;
}

SocketHandle CreateUdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  return fd;
}

int SocketInheritable(SocketHandle s) {
  const int flags = fcntl(Fd(s), F_GETFD);
  if (flags < 0) return Fail();
  return (flags & FD_CLOEXEC) != 0 ? 0 : 1;
}

// Not retried on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another file.
int CloseSocket(SocketHandle s) { return close(Fd(s)) == 0 ? 0 : Fail(); }

int ShutdownSend(SocketHandle s) { return shutdown(Fd(s), SHUT_WR) == 0 ? 0 : Fail(); }

int Connect(SocketHandle s, std::uint32_t addr, std::uint16_t port) {
  // Winsock refuses the unspecified address 0.0.0.0 as a destination; Linux would connect it to
  // a local listener.
  if (addr == 0) {
    t_last_error = kWsaEAddrNotAvail;
    return kSocketError;
  }
  sockaddr_in sa = MakeAddr(addr, port);
  if (connect(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
  if (errno == EINTR) {
    // The connect goes on in the background; wait for its outcome.
    pollfd p{};
    p.fd = Fd(s);
    p.events = POLLOUT;
    (void)RetryEintr([&] { return poll(&p, 1, -1); });
    // SO_ERROR hands over the result of the finished connect; a failure goes into errno, where
    // Fail expects it.
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return 0;
    errno = err;
  }
  return Fail();
}

// MSG_NOSIGNAL turns the SIGPIPE of a closed connection, which by default ends the process, into
// EPIPE, reported as kWsaEConnReset. The result may be less than count, and the caller has to send
// the rest.
int Send(SocketHandle s, const void* buffer, int count) {
  const ssize_t n =
      RetryEintr([&] { return send(Fd(s), buffer, static_cast<size_t>(count), MSG_NOSIGNAL); });
  return n >= 0 ? static_cast<int>(n) : FailTransfer(Fd(s));
}

// On a TCP socket 0 means that the peer has finished sending, provided count is not 0.
int Recv(SocketHandle s, void* buffer, int count) {
  const ssize_t n = RetryEintr([&] { return recv(Fd(s), buffer, static_cast<size_t>(count), 0); });
  return n >= 0 ? static_cast<int>(n) : FailTransfer(Fd(s));
}

int SendTo(SocketHandle s, const void* buffer, int count, std::uint32_t addr,
           std::uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  const ssize_t n = RetryEintr([&] {
    return sendto(Fd(s), buffer, static_cast<size_t>(count), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  });
  return n >= 0 ? static_cast<int>(n) : FailTransfer(Fd(s));
}

int RecvFrom(SocketHandle s, void* buffer, int count, std::uint32_t* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = 0;
  const ssize_t n = RetryEintr([&] {
    // len is both input and output, so it is set again for a repeated call.
    len = sizeof sa;
    return recvfrom(Fd(s), buffer, static_cast<size_t>(count), 0, reinterpret_cast<sockaddr*>(&sa),
                    &len);
  });
  if (n < 0) return FailTransfer(Fd(s));
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return static_cast<int>(n);
}

// Changes O_NONBLOCK and keeps the other flags. FailTransfer reads this flag to tell a timeout
// from a call that would block.
int SetBlocking(SocketHandle s, bool blocking) {
  int flags = fcntl(Fd(s), F_GETFL);
  if (flags < 0) return Fail();
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(Fd(s), F_SETFL, flags) == 0 ? 0 : Fail();
}

int BytesWaiting(SocketHandle s, int* count) {
  int n = 0;
  if (ioctl(Fd(s), FIONREAD, &n) != 0) return Fail();
  *count = n;
  return 0;
}

int SetReceiveTimeout(SocketHandle s, int milliseconds) {
  timeval tv{};
  // A zero timeval means no time limit, so with 0 or a negative value Recv waits without end. 1500
  // gives 1 s and 500000 microseconds.
  if (milliseconds > 0) {
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
  }
  return setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : Fail();
}

int SetNoDelay(SocketHandle s, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : Fail();
}

// With on_flag set and seconds 0, closing a TCP connection drops unsent data and resets it; with
// more seconds, close waits up to that long for the data to go out.
int SetLinger(SocketHandle s, std::uint16_t on_flag, std::uint16_t seconds) {
  linger l{};
  l.l_onoff = on_flag;
  l.l_linger = seconds;
  return setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : Fail();
}

int SetBroadcast(SocketHandle s, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(Fd(s), SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0 ? 0 : Fail();
}

int SetReuseAddress(SocketHandle s, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0 ? 0 : Fail();
}

int WaitSocket(SocketHandle s, bool for_write, int timeout_ms) {
  // poll, not select: select cannot watch descriptors numbered 1024 or above.
  pollfd p{};
  p.fd = Fd(s);
  p.events = for_write ? POLLOUT : POLLIN;
  // A negative timeout becomes 0, as poll would take it as no limit.
  const int r = RetryEintr([&] { return poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms); });
  if (r < 0) return Fail();
  // 1 also covers errors and a hang-up, which poll reports unasked; the next transfer then brings
  // them out.
  return r > 0 ? 1 : 0;
}

// Port 0 lets the system pick a free port, which LocalPort then tells; address 0 stands for the
// local interfaces together.
int Bind(SocketHandle s, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa = MakeAddr(addr, port);
  return bind(Fd(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : Fail();
}

int Listen(SocketHandle s, int backlog) { return listen(Fd(s), backlog) == 0 ? 0 : Fail(); }

SocketHandle Accept(SocketHandle s, std::uint32_t* addr, std::uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = 0;
  const int fd = RetryEintr([&] {
    len = sizeof sa;
    // The new socket does not take over close-on-exec from the listener, so it is asked for here.
    // On Linux it starts out blocking, even when the listener is not.
    return accept4(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  });
  if (fd < 0) {
    Fail();
    return kInvalidSocket;
  }
  if (addr) *addr = sa.sin_addr.s_addr;
  if (port) *port = ntohs(sa.sin_port);
  return fd;
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::uint32_t ResolveHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, as getaddrinfo would otherwise list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  std::uint32_t addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return addr;
}

std::vector<std::uint32_t> ResolveHostAll(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::uint32_t> out;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return out;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const std::uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // Drops repeats and keeps the resolver's order, so the first entry stays the preferred one.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  freeaddrinfo(res);
  return out;
}

std::uint16_t ResolveService(const std::string& name) {
  servent result{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(name.c_str(), "tcp", &result, buf, sizeof buf, &found) != 0 || !found)
    return 0;
  // s_port is in network byte order; "http" normally gives 80.
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

std::uint32_t ParseDottedAddress(const std::string& text) { return inet_addr(text.c_str()); }

std::string FormatDottedAddress(std::uint32_t addr) {
  in_addr a{};
  a.s_addr = addr;
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

std::string LocalHostName() {
  // Zero-filled and passed one byte short, so a name cut off by gethostname still ends in a zero.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::uint16_t HostToNet16(std::uint16_t v) { return htons(v); }
std::uint32_t HostToNet32(std::uint32_t v) { return htonl(v); }
std::uint16_t NetToHost16(std::uint16_t v) { return ntohs(v); }
std::uint32_t NetToHost32(std::uint32_t v) { return ntohl(v); }

}  // namespace plat
