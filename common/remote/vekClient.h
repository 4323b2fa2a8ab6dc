#pragma once
// The remote call: a client recordset that runs one named server method with a parameter
// recordset and fills itself with the method's result.
//
// One call on the wire (TCallHeader in common/transport/callheader.h, framing in
// common/transport/vekpack.h):
//
// | direction       | item                                                                  |
// |-----------------|-----------------------------------------------------------------------|
// | client -> server| "VEK1"                                                                |
// | client -> server| 1002, block of 132 bytes (TCallHeader); 1003, block: the context text |
// | client -> server| 1001 plain or 1006 compressed, the parameter recordset stream         |
// | client -> server| 1004                                                                  |
// | server -> client| "RECVOK"                                                              |
// | server -> client| "VEKF"* (each answered with 1007), then "VEK1"                         |
// | server -> client| per group: 1002 header, 1003 text, then by Status: 2 -> 1000 error    |
// |                 | text; 3 -> nothing; else 1001/1006 result recordset stream            |
// | server -> client| 1004 or 1005                                                          |
// | client -> server| "RECVOK"                                                              |
//
// Where the rest of the system plugs in: the server locator, the activity registry, the
// process-information area and the broker bridge are reached only through TRemoteCallEnv
// below.  Its defaults need none of them: the address comes from the FORCEADDRESS setting,
// activities and the context text are empty, and every call goes over the network.
//
// Errors: CallRemote never throws for a failed call; it reports status 2 and a text.  A
// TvekClientRecordset with RaiseErrors set then throws EvekRemoteError.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/base/rtlstream.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekTagBag.h"
#include "common/transport/callheader.h"
#include "common/transport/vekClientConn.h"

namespace till {

// A failed remote call, raised by a recordset with RaiseErrors; the message is the
// translated error text.
class EvekRemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Erro chamando " + method + ":" + message: every failure inside CallRemote.
inline constexpr char kErrCallingPrefix[] = "Erro chamando ";
// Put before the translated text when the DEBUG setting is on (no blank after it).
inline constexpr char kRemoteErrorDebugPrefix[] = "Remote Error:";
// Debugger output: "vekclient: Calling " + name + ":" + elapsed milliseconds.
inline constexpr char kCallingDebugPrefix[] = "vekclient: Calling ";
inline constexpr char kReadingFailedDebug[] = "**ERROR** Reading from the net at ExecCommand";
// The tag that carries the data source with the parameters.
inline constexpr char kDefaultDataSourceTag[] = "VEKREQUEST/DEFAULTDS/1.0";
// The locator's message when it knows no server for a service (the default locator's too):
// kServerNotFoundPrefix + service + kServerNotFoundSuffix.
inline constexpr char kServerNotFoundPrefix[] = "Servidor para servi\xE7o ";
inline constexpr char kServerNotFoundSuffix[] = " n\xE3o encontrado";
// A call of this method gives up connecting after cancel_connect_window_ms.
inline constexpr char kCancelTaskMethod[] = "veksystem.tasks.cancel";

// The waits of the network leg, in milliseconds.
struct TRemoteCallTimings {
  std::int32_t connect_window_ms = 15000;
  std::int32_t cancel_connect_window_ms = 5000;
  // The pause after a failed connect attempt starts here and doubles up to max_pause_ms,
  // never passing the end of the window.
  std::int32_t first_pause_ms = 50;
  std::int32_t max_pause_ms = 1000;
  // The longest single wait for a signature of the answer (never beyond TIMEOUT).
  std::int32_t signature_read_ms = 30000;
};

// The services a remote call uses from the rest of the system.  Each has a default that works
// alone; the server locator, the activity registry, the process-information area and the
// broker bridge override them.  An installed environment is used from any thread at once.
class TRemoteCallEnv {
 public:
  virtual ~TRemoteCallEnv() = default;

  // -- server locator --
  // The address ("host[:port]") of a server of service.  Throws std::runtime_error with the
  // text to report when there is none.  Default: the first FORCEADDRESS entry, else
  // kServerNotFoundPrefix + service + kServerNotFoundSuffix.
  virtual std::string LocateServer(const std::string& service);
  // The cached address of service is no longer good.  Default: nothing.
  virtual void ForgetServer(const std::string& service);

  // -- activity registry --
  // Registers a running call; returns its number.  Default: 0, nothing kept.
  virtual std::int32_t AddActivity(const std::string& text);
  // The stored percentage of activity number.  Default: 0.
  virtual std::int32_t ActivityPercent(std::int32_t number);
  virtual void UpdateActivity(std::int32_t number, std::int32_t percent);
  virtual void FinishActivity(std::int32_t number);

  // -- process-information area --
  // The context text of a call made outside a server context: the first 4 bytes of the area
  // give a length n, the n bytes after them are the text.  Default: empty.
  virtual std::string ProcessContextText();

  // -- broker bridge --
  // True when the program runs inside a server context.  Default: false.
  virtual bool InServerContext();
  // Runs method in-process with the request (a recordset stream, positioned at 0) and returns
  // a stream holding the result recordset stream.  Throws what the bridge throws.  Default:
  // never reached (InServerContext is false); throws std::logic_error.
  virtual std::unique_ptr<TStream> ExecuteInProcess(const std::string& method,
                                                    const std::string& context_text,
                                                    TStream& request);

  // -- connections --
  // A connection to address, not exclusive.  Throws what TClientConn throws.  Default: a
  // TClientConn from the pool.
  virtual std::unique_ptr<TCustomConn> OpenConnection(const std::string& address);

  virtual TRemoteCallTimings Timings();
};

// The environment calls use: the installed one, or the defaults.  Install does not take
// ownership; nullptr restores the defaults.  REQUIRES: no call runs while it changes.
TRemoteCallEnv& RemoteCallEnv();
void InstallRemoteCallEnv(TRemoteCallEnv* env);

// (sender, percent): nullptr sender while connecting and waiting; the result recordset while
// it is read.
using TCallProgress = std::function<void(void* sender, std::int32_t percent)>;

// The recordset a call fills: target when given; otherwise the in-process leg creates one
// (held in created).
struct TCallResult {
  TvekRecordset* target = nullptr;
  std::unique_ptr<TvekRecordset> created;
  TvekRecordset* Get() const { return target != nullptr ? target : created.get(); }
};

// The context text of a call: the tag list of context_tags when given (count, then each name
// and value); else, outside a server context, the process-information text; else empty.
std::string BuildCallContext(const TvekTagBag* context_tags);

// Runs one call.  header (the caller's, with MethodName, TypeId, CallId set) is updated in
// place with the answer's last group; parameters may be null (the request then fails with the
// package writer's message).  Never throws for a failed call: header Status becomes 2 and
// error_text "Erro chamando " + MethodName + ":" + the failure's message.  A server-reported
// error leaves Status 2 and the server's text unchanged.
void CallRemote(const std::string& server_address, const TvekTagBag* context_tags,
                TCallHeader& header, std::uint8_t mode, TvekRecordset* parameters,
                TCallResult& result, std::string& error_text, const TCallProgress& progress,
                std::int32_t stream_version);

// The parts of a type name [server@][datasource:]method.
struct TTypeNameParts {
  std::string server;
  std::string data_source;
  std::string method;
};
TTypeNameParts SplitTypeName(const std::string& text);

// A recordset filled by remote calls of the method it is named after.  Idle after
// construction (not executing, no pending call, complete).  One thread at a time; one call at
// a time.
class TvekClientRecordset : public TvekRecordset {
 public:
  // (recordset, header, parameters): before each call; may change the header.
  using TBeforeExecuteEvent =
      std::function<void(TvekClientRecordset&, TCallHeader&, TvekRecordset*)>;
  using TAfterExecuteEvent = std::function<void(TvekClientRecordset&)>;

  TvekClientRecordset();

  // True only when the result is complete (or a call runs) and the rows are used up: a
  // partly delivered result never reports its end.
  bool Eof() override;
  // text: [server@][datasource:]method.  ServerAddress and DataSource are replaced (emptied
  // when absent); the method's result layout is loaded.
  void SetTypeName(const std::string& text) override;
  // Suppressed while a call is pending.
  void StructureChanged(std::int32_t value) override;
  // Runs the call synchronously.  Throws EvekRemoteError when it fails and RaiseErrors is set
  // (the error state is set either way), and what OnBeforeExecute / OnAfterExecute throw.
  void Execute(TvekRecordset* parameters) override;

  // Applies a finished call: header, completeness, the result's rows (when result is another
  // recordset, taken over), the error state; OnAfterExecute; RaiseRemoteError for a failed call
  // when RaiseErrors is set.
  void FinishCall(const TCallHeader& header, TvekRecordset* result,
                  const std::string& error_text);
  // Translates text with the caption macros (word rule), puts "Remote Error:" before it when
  // the DEBUG setting is on, sets the error state and throws EvekRemoteError with it.
  [[noreturn]] void RaiseRemoteError(const std::string& text);

  const std::string& ServerAddress() const { return server_address_; }
  void SetServerAddress(std::string v) { server_address_ = std::move(v); }
  const std::string& DataSource() const { return data_source_; }
  void SetDataSource(std::string v) { data_source_ = std::move(v); }
  const std::string& MethodText() const { return method_text_; }
  const TCallHeader& Header() const { return header_; }
  bool Complete() const { return complete_; }
  std::int32_t PendingCalls() const { return pending_calls_; }
  bool Executing() const { return executing_; }
  std::int32_t ActivityNumber() const { return activity_; }
  bool RequestCompression() const { return request_compression_; }
  void SetRequestCompression(bool v) { request_compression_ = v; }
  // Records asked for per answer group; above 0 selects call mode 3.  0 by default.
  std::int32_t PacketSize() const { return packet_size_; }
  void SetPacketSize(std::int32_t v) { packet_size_ = v; }

  TBeforeExecuteEvent OnBeforeExecute;
  TAfterExecuteEvent OnAfterExecute;

 private:
  void Dispatch(std::uint8_t mode, TvekRecordset* parameters);
  void Progress(std::int32_t percent);

  std::string server_address_;
  std::string data_source_;
  std::string method_text_;
  TCallHeader header_{};
  bool complete_ = true;
  std::int32_t pending_calls_ = 0;
  bool executing_ = false;
  std::int32_t activity_ = 0;
  bool request_compression_ = false;
  std::int32_t packet_size_ = 0;
};

}  // namespace till
