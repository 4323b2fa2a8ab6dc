/*
 * Implements blocking TCP client connections as a component with settings and handlers, on top of
 * a socket object that owns the system handle. SetActive leads through DoActivate to
 * OpenConnection or CloseConnection, and the socket object reports back through two callbacks; the
 * component updates its active flag from them before it calls the user's handler. Sends, receives
 * and closes take turns on socket_lock_. Handlers for disconnects and transfer errors run while it
 * is held, so they must not send, receive or close on the same socket.
 */
#include "linkpool/vekScktComp.h"

#include <cstdio>
#include <exception>

namespace till {
namespace {

// Upper-cases one Windows-1252 byte without using the locale. Accented letters lie 32 above their
// capitals, so 0xE9 becomes 0xC9; 0xF7 is the division sign and stays as it is.
unsigned char AnsiUpper(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<unsigned char>(c - 32);
  switch (c) {
    case 0x9A: return 0x8A;  // s caron
    case 0x9C: return 0x8C;  // oe
    case 0x9E: return 0x8E;  // z caron
    case 0xFF: return 0x9F;  // y diaeresis
    default: return c;
  }
}

// A port number outside 0..65535 would wrap to some other port; it becomes 0, which no
// connect accepts.
std::uint16_t PortNumber(int port) {
  return port >= 0 && port <= 0xFFFF ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::string SocketErrorMessage(int code, const char* api) {
  const std::string text = plat::SocketErrorText(code);
  // This first call only measures. The second may write out.size() + 1 characters because a
  // std::string keeps room for the terminator.
  int n = std::snprintf(nullptr, 0, kSocketErrorFormat, text.c_str(), code, api);
  if (n < 0) return kSocketErrorFormat;
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, kSocketErrorFormat, text.c_str(), code, api);
  return out;
}

// Call it directly after the system call, before anything else can change the last error.
// Would-block is handed back as the non-zero result, not thrown.
int CheckSocketResult(int result, const char* api) {
  if (result == 0) return result;
  int code = plat::LastSocketError();
  if (code == plat::kWsaEWouldBlock) return result;
  throw ESocketError(SocketErrorMessage(code, api));
}

int AnsiCompareText(const std::string& a, const std::string& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = AnsiUpper(static_cast<unsigned char>(a[i]));
    unsigned char y = AnsiUpper(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool AnsiSameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && AnsiCompareText(a, b) == 0;
}

// --- TCustomWinSocket ------------------------------------------------------------------------

TCustomWinSocket::TCustomWinSocket(plat::SocketHandle handle) {
  int code = plat::SocketStartup();
  if (code != 0) throw ESocketError(SocketErrorMessage(code, "WSAStartup"));
  handle_.Reset(handle);
  connected_ = handle != plat::kInvalidSocket;
}

TCustomWinSocket::~TCustomWinSocket() {
  on_event_ = nullptr;
  on_error_ = nullptr;
  if (handle_.IsValid()) {
    try {
      CloseConnection(handle_.Get());
    } catch (...) {
      // Nothing can throw here once the callbacks are detached; never let it leave.
    }
  }
  plat::SocketCleanup();
}

void TCustomWinSocket::Event(TSocketEvent event) {
  if (on_event_) on_event_(*this, event);
}

void TCustomWinSocket::Error(TErrorEvent kind, int& code) {
  if (on_error_) on_error_(*this, kind, code);
}

std::uint32_t TCustomWinSocket::ResolveHost(const std::string& name) {
  return plat::ResolveHost(name);
}

std::uint16_t TCustomWinSocket::ResolveService(const std::string& name) {
  return plat::ResolveService(name);
}

// A host name takes precedence over an address, and a service name over a port. Any failure once
// the handle is stored, even one thrown by a handler, closes the socket again.
void TCustomWinSocket::OpenConnection(const std::string& host, const std::string& address,
                                      int port, const std::string& service) {
  if (connected_) throw ESocketError(kSocketAlreadyOpen);
  if (async_styles_ != 0) throw ESocketError(kNonBlockingUnsupported);
  plat::SocketHandle s = plat::CreateTcpSocket();
  if (s == plat::kInvalidSocket) throw ESocketError(kCannotCreateSocket);
  handle_.Reset(s);
  // A new socket has no receive time-out yet. Resetting this makes ReceiveBytes set read_timeout_
  // again, so a limit of 5000 survives a reconnect.
  applied_timeout_ = 0;
  try {
    Event(seLookup);
    std::uint32_t addr;
    if (!host.empty()) {
      addr = ResolveHost(host);
    } else if (!address.empty()) {
      addr = plat::ParseDottedAddress(address);
    } else {
      throw ESocketError(kNoAddressSpecified);
    }
    std::uint16_t port_number = service.empty() ? PortNumber(port) : ResolveService(service);
    addr_ = addr;
    port_ = plat::HostToNet16(port_number);
    // Blocking mode: no notifications, a blocking socket.  Failure here shows up in connect.
    plat::SetBlocking(s, true);
    Event(seConnecting);
    CheckSocketResult(plat::Connect(s, addr, port_number), "connect");
    // Set before the event, so that a connect handler can already send and receive.
    connected_ = true;
    Event(seConnect);
  } catch (...) {
    // This raises the disconnect event even for a connection that never came up; if that handler
    // throws, its exception replaces the one being handled.
    CloseConnection(s);
    throw;
  }
}

void TCustomWinSocket::CloseConnection(plat::SocketHandle handle) {
  std::lock_guard<std::mutex> guard(socket_lock_);
  CloseLocked(handle);
}

// The caller holds socket_lock_. A handle that is invalid or no longer the current one is ignored,
// so a second close does nothing.
void TCustomWinSocket::CloseLocked(plat::SocketHandle handle) {
  if (handle == plat::kInvalidSocket || handle != handle_.Get()) return;
  // The socket is closed even when a disconnect handler throws.
  std::exception_ptr failure;
  try {
    Event(seDisconnect);
  } catch (...) {
    failure = std::current_exception();
  }
  plat::ShutdownSend(handle_.Get());
  handle_.Reset();
  connected_ = false;
  if (failure) std::rethrow_exception(failure);
}

// The handler gets the code by reference and can set it to 0: the socket is closed all the same,
// but nothing is thrown and the caller returns kConnLost.
void TCustomWinSocket::TransferFailed(TErrorEvent kind, int code, const char* api) {
  Error(kind, code);
  CloseLocked(handle_.Get());
  if (code != 0) throw ESocketError(SocketErrorMessage(code, api));
}

std::int32_t TCustomWinSocket::SendBytes(const void* buffer, std::int32_t count) {
  std::lock_guard<std::mutex> guard(socket_lock_);
  if (!connected_) return kConnLost;
  // A negative count must never reach the system call, where it becomes a huge length.
  if (count < 0) {
    TransferFailed(eeSend, plat::kWsaEInval, "send");
    return kConnLost;
  }
  int n = plat::Send(handle_.Get(), buffer, count);
  // The result may be smaller than count, so callers must handle partial sends. A zero count on an
  // open connection gives 0.
  if (n != plat::kSocketError) return n == 0 && count > 0 ? kConnLost : n;
  int code = plat::LastSocketError();
  // Nothing was sent. Whatever the wait finds, the caller gets a time-out and must send again
  // itself.
  if (code == plat::kWsaEWouldBlock) {
    WaitWritable();
    return kConnTimedOut;
  }
  if (code == plat::kWsaETimedOut) return kConnTimedOut;
  TransferFailed(eeSend, code, "send");
  return kConnLost;
}

std::int32_t TCustomWinSocket::ReceiveBytes(void* buffer, std::int32_t count) {
  std::lock_guard<std::mutex> guard(socket_lock_);
  // The count -1 is a query: it gives the number of bytes waiting, takes none of them and ignores
  // the buffer. On a closed socket it falls through to kConnLost.
  if (count == -1 && connected_) {
    int waiting = 0;
    CheckSocketResult(plat::BytesWaiting(handle_.Get(), &waiting), "ioctlsocket");
    return waiting;
  }
  if (!connected_) return kConnLost;
  if (count < 0) {
    TransferFailed(eeReceive, plat::kWsaEInval, "recv");
    return kConnLost;
  }
  // The time-out is set only when it differs from the one in force. If setting it fails,
  // applied_timeout_ stays as it was and the next receive tries again.
  if (read_timeout_ != applied_timeout_ &&
      plat::SetReceiveTimeout(handle_.Get(), read_timeout_) != plat::kSocketError) {
    applied_timeout_ = read_timeout_;
  }
  int n = plat::Recv(handle_.Get(), buffer, count);
  // Zero bytes for a non-empty read mean that the peer closed its side. The socket is not closed
  // here, so connected_ stays true.
  if (n != plat::kSocketError) return n == 0 && count > 0 ? kConnLost : n;
  int code = plat::LastSocketError();
  if (code == plat::kWsaEWouldBlock) {
    WaitReadable();
    return kConnTimedOut;
  }
  if (code == plat::kWsaETimedOut) return kConnTimedOut;
  TransferFailed(eeReceive, code, "recv");
  return kConnLost;
}

std::int32_t TCustomWinSocket::BytesWaiting() { return ReceiveBytes(nullptr, -1); }

bool TCustomWinSocket::WaitReadable() {
  return plat::WaitSocket(handle_.Get(), false, read_timeout_) == 1;
}

bool TCustomWinSocket::WaitWritable() {
  return plat::WaitSocket(handle_.Get(), true, read_timeout_) == 1;
}

// --- TClientWinSocket ------------------------------------------------------------------------

void TClientWinSocket::SetClientType(TClientType type) {
  if (type == client_type_) return;
  if (Connected()) throw ESocketError(kCannotChangeWhileOpen);
  client_type_ = type;
  // Non-zero styles make the next OpenConnection throw, so only ctBlocking can connect.
  SetAsyncStyles(type == ctBlocking ? 0 : kAllAsyncStyles);
}

// --- TAbstractSocket -------------------------------------------------------------------------

void TAbstractSocket::SetActive(bool value) {
  if (loading_) {
    streamed_active_ = value;
    return;
  }
  if (value == active_) return;
  DoActivate(value);
}

void TAbstractSocket::EndLoading() {
  loading_ = false;
  if (streamed_active_) SetActive(true);
}

void TAbstractSocket::DoEvent(TCustomWinSocket& socket, TSocketEvent event) {
  // SetActive does not touch active_ itself; these events do, so a failed open leaves it false and
  // handlers already see the new state.
  if (event == seConnect) active_ = true;
  if (event == seDisconnect) active_ = false;
  Event(socket, event);
}

void TAbstractSocket::DoError(TCustomWinSocket& socket, TErrorEvent kind, int& code) {
  Error(socket, kind, code);
}

void TAbstractSocket::CheckChangeAllowed() const {
  if (active_ && !loading_) throw ESocketError(kCannotChangeWhileOpen);
}

// --- TCustomSocket ---------------------------------------------------------------------------

void TCustomSocket::SetHost(const std::string& value) {
  // The comparison ignores case, so a value that differs only in case is dropped and the old
  // spelling stays. An unchanged value is accepted even while the socket is active. SetAddress and
  // SetService work alike.
  if (AnsiSameText(value, host_)) return;
  CheckChangeAllowed();
  host_ = value;
}

void TCustomSocket::SetAddress(const std::string& value) {
  if (AnsiSameText(value, address_)) return;
  CheckChangeAllowed();
  address_ = value;
}

void TCustomSocket::SetPort(int value) {
  if (value == port_) return;
  CheckChangeAllowed();
  port_ = value;
}

void TCustomSocket::SetService(const std::string& value) {
  if (AnsiSameText(value, service_)) return;
  CheckChangeAllowed();
  service_ = value;
}

void TCustomSocket::Event(TCustomWinSocket& socket, TSocketEvent event) {
  const TNotifyProc* handler = nullptr;
  switch (event) {
    case seLookup: handler = &OnLookup; break;
    case seConnecting: handler = &OnConnecting; break;
    case seConnect: handler = &OnConnect; break;
    case seDisconnect: handler = &OnDisconnect; break;
    case seWrite: handler = &OnWrite; break;
    case seRead: handler = &OnRead; break;
    default: break;  // listening and accepting do not happen on a client
  }
  if (handler != nullptr && *handler) (*handler)(socket);
}

void TCustomSocket::Error(TCustomWinSocket& socket, TErrorEvent kind, int& code) {
  if (OnError) OnError(socket, kind, code);
}

// --- TClientSocket ---------------------------------------------------------------------------

TClientSocket::TClientSocket()
    : socket_(std::make_unique<TClientWinSocket>(plat::kInvalidSocket)) {
  // Both callbacks capture this, so the component must stay at its address for as long as the
  // socket object can call them.
  socket_->SetOnSocketEvent(
      [this](TCustomWinSocket& socket, TSocketEvent event) { DoEvent(socket, event); });
  socket_->SetOnErrorEvent([this](TCustomWinSocket& socket, TErrorEvent kind, int& code) {
    DoError(socket, kind, code);
  });
}

// The socket object detaches its callbacks before it closes, so no event reaches this
// half-destroyed component.
TClientSocket::~TClientSocket() = default;

void TClientSocket::DoActivate(bool value) {
  if (value == socket_->Connected()) return;
  if (socket_->Connected()) {
    socket_->CloseConnection(socket_->SocketHandle());
  } else {
    socket_->OpenConnection(Host(), Address(), Port(), Service());
  }
}

}  // namespace till
