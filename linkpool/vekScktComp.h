#pragma once
// The connection library's TCP client socket.
//
// TClientSocket is the component the pool works with: Host, Address, Port and Service
// properties, an Active switch and assignable events.  Behind it a TClientWinSocket performs
// the socket calls.  Compared with a plain blocking socket it adds a per-socket receive time-out
// (ReadTimeout), turns time-outs and would-block conditions into the library's result
// kConnTimedOut, reports a peer close as kConnLost (include/linkpool.h), reports every other
// failure as ESocketError with a Portuguese text naming the failing socket call, and serialises
// each send, receive and close with its own SocketLock.
//
// Only the blocking mode (ctBlocking) is implemented.  ctNonBlocking can be selected, as it is
// the socket object's initial type, but opening a connection in it throws: the window-message
// notifications it relies on do not exist here.
//
// Thread rules: one thread at a time configures, opens and closes a socket; SendBytes,
// ReceiveBytes and CloseConnection may be called from any thread and are atomic with respect to
// each other on one socket object (SocketLock is held for the whole call, time-out waits
// included).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "linkpool.h"
#include "platform/socket.h"

namespace till {

// Every socket failure.  Carries only its message.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Message texts (Windows-1252).
inline constexpr char kSocketErrorFormat[] = "Erro de socket: %s (%d), na API '%s'";
inline constexpr char kSocketAlreadyOpen[] = "Socket j\xE1 aberto";
inline constexpr char kCannotCreateSocket[] = "N\xE3o \xE9 poss\xEDvel criar um novo socket";
inline constexpr char kNoAddressSpecified[] = "N\xE3o foi especificado endere\xE7o";
inline constexpr char kCannotChangeWhileOpen[] =
    "N\xE3o \xE9 poss\xEDvel mudar um valor enquanto o socket est\xE1 aberto";
inline constexpr char kNonBlockingUnsupported[] =
    "Non-blocking client sockets are not supported";

// Event kinds passed from a socket object to its component, in this numbering.
enum TSocketEvent : int {
  seLookup = 0,
  seConnecting = 1,
  seConnect = 2,     // the component sets Active
  seDisconnect = 3,  // the component clears Active
  seListen = 4,
  seAccept = 5,
  seWrite = 6,
  seRead = 7,
};

// Error kinds passed to the error callback.
enum TErrorEvent : int {
  eeSend = 1,
  eeReceive = 2,
};

// Notification kinds a socket asks for in non-blocking mode; a set of bits.
enum TAsyncStyle : unsigned {
  asRead = 1u << 0,
  asWrite = 1u << 1,
  asConnect = 1u << 2,
  asClose = 1u << 3,
};
using TAsyncStyles = unsigned;
inline constexpr TAsyncStyles kAllAsyncStyles = asRead | asWrite | asConnect | asClose;

enum TClientType : int {
  ctNonBlocking = 0,
  ctBlocking = 1,
};

// "Erro de socket: <system text> (<code>), na API '<api>'".
std::string SocketErrorMessage(int code, const char* api);

// A zero result passes, and so does a failure whose last socket error is 10035 (would block).
// Anything else throws ESocketError with SocketErrorMessage(code, api).  Returns result.
int CheckSocketResult(int result, const char* api);

// Comparison (<0, 0, >0) and equality of two Windows-1252 texts ignoring letter case.
int AnsiCompareText(const std::string& a, const std::string& b);
bool AnsiSameText(const std::string& a, const std::string& b);

class TCustomWinSocket {
 public:
  using TSocketEventProc = std::function<void(TCustomWinSocket&, TSocketEvent)>;
  using TSocketErrorProc = std::function<void(TCustomWinSocket&, TErrorEvent, int& code)>;

  // Starts the socket library for this object.  handle is an open socket or kInvalidSocket;
  // the object owns it from now on.  Throws ESocketError ("WSAStartup") when start-up fails.
  explicit TCustomWinSocket(plat::SocketHandle handle);
  // Closes an open socket and releases the socket library for this object.
  virtual ~TCustomWinSocket();

  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  // Resolves, creates and connects.  host wins over address, service over port.  Throws
  // ESocketError; on a failure after the socket was created the socket is closed again.
  void OpenConnection(const std::string& host, const std::string& address, int port,
                      const std::string& service);
  // Closes handle when it is this object's open socket; any other handle is ignored.
  void CloseConnection(plat::SocketHandle handle);

  // One send call.  Returns the bytes sent, kConnTimedOut (would block or timed out: nothing
  // was sent) or kConnLost (not connected, or nothing could be sent).  Any other failure closes the
  // socket and throws ESocketError ("send").
  std::int32_t SendBytes(const void* buffer, std::int32_t count);
  // One receive call with ReadTimeout applied.  count -1 asks for the bytes waiting.  Returns the
  // bytes received, kConnTimedOut or kConnLost (not connected, or the peer closed: the socket
  // then stays open and connected).  Any other failure closes the socket and throws ESocketError
  // ("recv").
  std::int32_t ReceiveBytes(void* buffer, std::int32_t count);
  // ReceiveBytes(nullptr, -1).
  std::int32_t BytesWaiting();

  // The first IPv4 address of a host name (network order), 0.0.0.0 when it does not resolve.
  static std::uint32_t ResolveHost(const std::string& name);
  // The TCP port of a service name (host order), 0 when it is not listed.
  static std::uint16_t ResolveService(const std::string& name);

  // One select on this socket, waiting at most ReadTimeout.  True when it became ready.
  bool WaitReadable();
  bool WaitWritable();

  plat::SocketHandle SocketHandle() const { return handle_.Get(); }
  bool Connected() const { return connected_; }
  // The address record of the last open: IPv4 address and port, both in network order.
  std::uint32_t RemoteAddress() const { return addr_; }
  std::uint16_t RemotePort() const { return port_; }

  // Receive time-out and wait limit in milliseconds; 0 (the initial value) waits without limit.
  // It survives reopening.
  std::int32_t ReadTimeout() const { return read_timeout_; }
  void SetReadTimeout(std::int32_t milliseconds) { read_timeout_ = milliseconds; }

  TAsyncStyles AsyncStyles() const { return async_styles_; }
  void SetAsyncStyles(TAsyncStyles styles) { async_styles_ = styles; }

  void SetOnSocketEvent(TSocketEventProc proc) { on_event_ = std::move(proc); }
  void SetOnErrorEvent(TSocketErrorProc proc) { on_error_ = std::move(proc); }

 protected:
  virtual void Event(TSocketEvent event);
  virtual void Error(TErrorEvent kind, int& code);

 private:
  // REQUIRES: socket_lock_ held.
  void CloseLocked(plat::SocketHandle handle);
  // REQUIRES: socket_lock_ held.  Error callback, close, then throws unless the callback
  // cleared the code.
  void TransferFailed(TErrorEvent kind, int code, const char* api);

  std::mutex socket_lock_;  // SocketLock
  plat::OwnedSocket handle_;
  bool connected_ = false;
  std::uint32_t addr_ = 0;
  std::uint16_t port_ = 0;
  TAsyncStyles async_styles_ = kAllAsyncStyles;
  std::int32_t read_timeout_ = 0;
  // The receive time-out last set on the current handle; a new socket has none.
  std::int32_t applied_timeout_ = 0;
  TSocketEventProc on_event_;
  TSocketErrorProc on_error_;
};

class TClientWinSocket : public TCustomWinSocket {
 public:
  using TCustomWinSocket::TCustomWinSocket;

  TClientType ClientType() const { return client_type_; }
  // Throws ESocketError kCannotChangeWhileOpen when changing the type of a connected socket.
  // ctBlocking clears the asynchronous styles, ctNonBlocking sets all four.
  void SetClientType(TClientType type);

 private:
  TClientType client_type_ = ctNonBlocking;
};

// Holds Active and turns the socket object's events into it.
class TAbstractSocket {
 public:
  virtual ~TAbstractSocket() = default;

  bool Active() const { return active_; }
  // Opens or closes the connection; throws what the open throws.  While the component is
  // loading, only the wanted state is recorded and EndLoading applies it.
  void SetActive(bool value);

  // Component streaming: between BeginLoading and EndLoading properties can be set whatever the
  // state, and the last SetActive is applied by EndLoading.
  void BeginLoading() { loading_ = true; }
  void EndLoading();
  bool Loading() const { return loading_; }

 protected:
  virtual void DoActivate(bool value) = 0;
  // Dispatch from the socket object: seConnect sets Active, seDisconnect clears it, then Event.
  void DoEvent(TCustomWinSocket& socket, TSocketEvent event);
  void DoError(TCustomWinSocket& socket, TErrorEvent kind, int& code);
  virtual void Event(TCustomWinSocket& socket, TSocketEvent event) = 0;
  virtual void Error(TCustomWinSocket& socket, TErrorEvent kind, int& code) = 0;
  // REQUIRES: not Active, or loading.  Throws ESocketError kCannotChangeWhileOpen otherwise.
  void CheckChangeAllowed() const;

 private:
  bool active_ = false;
  bool loading_ = false;
  bool streamed_active_ = false;
};

class TCustomSocket : public TAbstractSocket {
 public:
  using TNotifyProc = std::function<void(TCustomWinSocket&)>;
  using TErrorProc = std::function<void(TCustomWinSocket&, TErrorEvent, int& code)>;

  const std::string& Host() const { return host_; }
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  const std::string& Service() const { return service_; }

  // Setting a value equal to the current one (texts compared ignoring case) does nothing; any
  // other value throws ESocketError kCannotChangeWhileOpen while Active.
  void SetHost(const std::string& value);
  void SetAddress(const std::string& value);
  void SetPort(int value);
  void SetService(const std::string& value);

  TNotifyProc OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
  TErrorProc OnError;

 protected:
  void Event(TCustomWinSocket& socket, TSocketEvent event) override;
  void Error(TCustomWinSocket& socket, TErrorEvent kind, int& code) override;

 private:
  std::string host_;
  std::string address_;
  int port_ = 0;
  std::string service_;
};

class TClientSocket : public TCustomSocket {
 public:
  // Creates the socket object (closed) and binds its callbacks to this component.  Throws
  // ESocketError when the socket library cannot start.
  TClientSocket();
  ~TClientSocket() override;

  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  TClientWinSocket& Socket() { return *socket_; }
  const TClientWinSocket& Socket() const { return *socket_; }

  TClientType ClientType() const { return socket_->ClientType(); }
  void SetClientType(TClientType type) { socket_->SetClientType(type); }

 protected:
  void DoActivate(bool value) override;

 private:
  std::unique_ptr<TClientWinSocket> socket_;
};

}  // namespace till
