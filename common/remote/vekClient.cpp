/*
 * Carries a recordset's method call to a server and brings the answer back. Execute prepares
 * parameters and header, and Dispatch hands them to CallRemote, which either runs the method
 * in-process through the environment or connects, sends the request, waits and reads the answer
 * into the recordset. CallRemote turns standard exceptions into an error status and text;
 * FinishCall then settles the recordset's state and raises the error if the recordset asks for
 * that. The replaceable environment behind RemoteCallEnv supplies server location, connections,
 * timings and activity display.
 */
#include "common/remote/vekClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "common/config/vekClientCfg.h"
#include "common/data/substre.h"
#include "common/transport/vekpack.h"
#include "common/util/vekMacroCaption.h"
#include "platform/system.h"

namespace till {

// ---- environment --------------------------------------------------------------------------

std::string TRemoteCallEnv::LocateServer(const std::string& service) {
  // The default locator takes the first configured address for whatever service is asked; the
  // service name appears only in the error text.
  const std::vector<std::string> servers = SplitServerList(TvekClientCfg::GetServerAddress());
  if (servers.empty()) {
    throw std::runtime_error(kServerNotFoundPrefix + service + kServerNotFoundSuffix);
  }
  return servers.front();
}
void TRemoteCallEnv::ForgetServer(const std::string&) {}
std::int32_t TRemoteCallEnv::AddActivity(const std::string&) { return 0; }
std::int32_t TRemoteCallEnv::ActivityPercent(std::int32_t) { return 0; }
void TRemoteCallEnv::UpdateActivity(std::int32_t, std::int32_t) {}
void TRemoteCallEnv::FinishActivity(std::int32_t) {}
std::string TRemoteCallEnv::ProcessContextText() { return {}; }
bool TRemoteCallEnv::InServerContext() { return false; }
std::unique_ptr<TStream> TRemoteCallEnv::ExecuteInProcess(const std::string&,
                                                          const std::string&, TStream&) {
  // Reached when an environment reports a server context without supplying its own in-process
  // execution.
  throw std::logic_error("no broker bridge: a call cannot run in-process");
}
std::unique_ptr<TCustomConn> TRemoteCallEnv::OpenConnection(const std::string& address) {
  return std::make_unique<TClientConn>(address, false);
}
TRemoteCallTimings TRemoteCallEnv::Timings() { return {}; }

namespace {

TRemoteCallEnv& DefaultEnv() {
  static TRemoteCallEnv env;
  return env;
}
// Null selects the default environment. The pointer is not owned: an installed environment has to
// outlive its installation and the calls that already fetched it, since the atomic covers only the
// exchange of the pointer.
std::atomic<TRemoteCallEnv*> g_env{nullptr};

// The unsigned subtraction survives a wrap of the tick counter: start 0xFFFFFFF0 and now 0x10 give
// 32. The cap keeps the signed result from turning negative.
std::int32_t Elapsed(std::uint32_t start) {
  return static_cast<std::int32_t>(
      std::min<std::uint32_t>(plat::TickCount() - start, 0x7FFFFFFF));
}

// A fresh call identifier from 0 to 2147483646, from the calling thread's generator, seeded
// once from the clock and the thread (seeding a generator for every call was a visible part of
// a small call's time).
std::int32_t NewCallId() {
  thread_local std::mt19937 random(static_cast<std::uint32_t>(
      static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>()(std::this_thread::get_id())));
  return std::uniform_int_distribution<std::int32_t>(0, 2147483646)(random);
}

void Report(const TCallProgress& progress, std::int32_t percent) {
  if (progress) progress(nullptr, percent);
}

// A connection with the package that announced the request on it.
struct TOpenCall {
  // Declared before package, which is built on this connection, so that the package is destroyed
  // first.
  std::unique_ptr<TCustomConn> conn;
  std::unique_ptr<TvekPackage> package;
};

// The connect window: locate, connect and announce the request, pausing a little longer after
// each failed pass (never past the end of the window).  Throws ENoConnectionError with the
// message of the last failed step once the window has passed.
TOpenCall Connect(TRemoteCallEnv& env, const std::string& service, std::string address,
                  std::int32_t window_ms, const TRemoteCallTimings& timings,
                  const TCallProgress& progress) {
  TOpenCall call;
  std::string failure;
  const std::uint32_t start = plat::TickCount();
  std::int32_t pause = std::max(1, timings.first_pause_ms);
  for (;;) {
    failure.clear();
    Report(progress, 0);
    if (address.empty()) {
      try {
        address = env.LocateServer(service);
      } catch (const std::exception& e) {
        failure = e.what();
        // Without an address both steps below are skipped, and the next pass asks the locator
        // again.
        address.clear();
      }
    }
    if (!address.empty() && !call.conn) {
      try {
        call.conn = env.OpenConnection(address);
      } catch (const std::exception& e) {
        failure = e.what();
        env.ForgetServer(service);
        call.conn.reset();
      }
    }
    if (call.conn) {
      try {
        call.package = std::make_unique<TvekPackage>(*call.conn);
        // The server says nothing after its answer's end tag: the call may read ahead.
        call.package->SetReadAhead(true);
        call.package->BeginSend();
        return call;
      } catch (const std::exception& e) {
        failure = e.what();
        env.ForgetServer(service);
        call.package.reset();
      }
    }
    // Checked after the pass, so even a window of zero gets one attempt.
    const std::int32_t left = window_ms - Elapsed(start);
    if (left <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, left)));
    // Doubles up to the maximum: a first pause of 100 and a maximum of 1000 give 100, 200, 400,
    // 800, 1000. The sleep above is cut to the time left, and when that uses up the window no
    // further pass follows.
    pause = std::min(pause * 2, std::max(timings.max_pause_ms, 1));
    if (Elapsed(start) >= window_ms) break;
  }
  throw ENoConnectionError(failure.empty() ? std::string(kErrNoConnection) : failure);
}

// Sends "RECVOK" for an answer whose reading began, whatever came of the reading.
class TRecvOkGuard {
 public:
  explicit TRecvOkGuard(TvekPackage& package) : package_(package) {}
  // Also runs while a reading error unwinds the stack, where an exception leaving the destructor
  // would end the program; hence the catch-all.
  ~TRecvOkGuard() {
    try {
      package_.SendRecvOK();
    } catch (...) {
      // The answer was read or has failed already; a lost acknowledgement changes neither.
    }
  }
  TRecvOkGuard(const TRecvOkGuard&) = delete;
  TRecvOkGuard& operator=(const TRecvOkGuard&) = delete;

 private:
  TvekPackage& package_;
};

// Reads group after group until no header follows. The status of each group tells whether an error
// text, nothing or recordset data comes next. Each header overwrites the one before, so the caller
// is left with the status of the last group, from which FinishCall decides whether the result is
// complete.
void ReadAnswer(TvekPackage& package, TCallHeader& header, TCallResult& result,
                std::string& error_text, const TCallProgress& progress,
                std::int32_t stream_version) {
  TvekPackageReader reader(package);
  if (progress) {
    reader.OnProgress = [progress](void* sender, std::int32_t percent, bool&) {
      progress(sender, percent);
    };
  }
  while (reader.NextHeader()) {
    std::string context;
    reader.ReadHeader(header, context);
    // Closes the group at the end of each pass, before NextHeader looks for another one, and also
    // when reading its content throws.
    struct TEndRead {
      TvekPackageReader& r;
      ~TEndRead() { r.EndRead(); }
    } end_read{reader};
    const std::uint8_t status = header.Status();
    if (status == kCallStatusErrorText) {
      error_text = reader.ReadText();
    } else if (status != kCallStatusNothing) {
      TvekRecordset* target = result.Get();
      if (target != nullptr) target->SetStreamVersion(stream_version);
      reader.ReadCommandAsRecordset(target);
    }
    header.SetReceived(header.Received() + header.PacketSize());
  }
}

// The wait for the answer's "VEK1": keep-alives are answered, each read waits at most until
// TIMEOUT.  Throws ENoConnectionError ("VEKC", a lost connection) or, once TIMEOUT has passed
// since the end of the request, ENoDataError after reconnecting.
void WaitForAnswer(TvekPackage& package, std::int32_t timeout, const TRemoteCallTimings& timings,
                   const TCallProgress& progress) {
  // Keep-alives do not restart this clock, so a server that sends nothing else still runs into the
  // time-out.
  const std::uint32_t sent = plat::TickCount();
  while (Elapsed(sent) < timeout) {
    const std::int32_t left = timeout - Elapsed(sent);
    // Waiting in slices keeps progress reports coming. With a timeout of 30000, 29800 already
    // elapsed and slices of 1000, this read waits at most 200. The lower bound of 1 covers the
    // clock reaching the timeout between the loop test and the line above.
    const std::int32_t signature =
        package.ReadSignature(std::max(1, std::min(left, timings.signature_read_ms)));
    if (signature == kSigRequest) return;
    if (signature == kSigClose || signature == kSigNoConnection) {
      throw ENoConnectionError(kErrNoConnection);
    }
    if (signature == kSigKeepAlive) package.AnswerKeepAlive();
    // Widened to 64 bits because elapsed times 100 would overflow 32 bits from 21474837 ms, about
    // six hours. The divisor is positive here: a timeout of zero or less never enters the loop.
    Report(progress, static_cast<std::int32_t>(
                         static_cast<std::int64_t>(Elapsed(sent)) * 100 / timeout));
  }
  try {
    package.ReconnectStream();
  } catch (...) {
    // The time-out is what the caller hears about.
  }
  throw ENoDataError(kErrNoData);
}

// The network path from connecting to the acknowledgement. header goes in as the request and comes
// back as the last header read; failures leave as exceptions for CallRemote to convert.
void ExecCommand(TRemoteCallEnv& env, const std::string& server_address,
                 const TvekTagBag* context_tags, TCallHeader& header, std::uint8_t mode,
                 TvekRecordset* parameters, TCallResult& result, std::string& error_text,
                 const TCallProgress& progress, std::int32_t stream_version) {
  const std::string method = header.MethodName();
  // The name given to the locator: the explicit address, or else the library, "lib" for
  // lib.test.call. A method text without a dot is used whole.
  const std::string service =
      !server_address.empty() ? server_address : method.substr(0, method.find('.'));
  const TRemoteCallTimings timings = env.Timings();
  const std::int32_t window = method.find(kCancelTaskMethod) != std::string::npos
                                  ? timings.cancel_connect_window_ms
                                  : timings.connect_window_ms;
  // An explicit address is used as it is; the locator is asked only without one.
  TOpenCall call = Connect(env, service, server_address, window, timings, progress);
  TvekPackage& package = *call.package;

  error_text.clear();
  const std::int32_t timeout = TvekClientCfg::GetTimeout();
  call.conn->SetTimeout(timeout);
  // Either the caller's header or the configuration can switch compression on; neither can switch
  // it off for the other.
  header.SetCompress(header.Compress() || TvekClientCfg::GetRequestCompression());
  header.SetMode(mode);
  // The header may still carry the packet size of an earlier answer, which a plain call must not
  // send.
  if (mode == kCallModePlain) header.SetPacketSize(0);

  // Every failure from here on makes the locator forget the address.
  bool reading = false;
  try {
    {
      // The inner block makes EndWrite run and the writer go away before EndSend closes the
      // request.
      TvekPackageWriter writer(package);
      writer.WriteHeader(header, BuildCallContext(context_tags));
      // Declared after WriteHeader, so EndWrite runs only once the header was written, but then
      // also when writing the parameters throws.
      struct TEndWrite {
        TvekPackageWriter& w;
        ~TEndWrite() { w.EndWrite(); }
      } end_write{writer};
      if (parameters != nullptr) parameters->SetStreamVersion(stream_version);
      writer.WriteCommandAsRecordset(parameters, false, false);
    }
    package.EndSend();
    WaitForAnswer(package, timeout, timings, progress);
    // The answer has begun: from here a failure also logs the reading message, and recv_ok
    // acknowledges on leaving the block. A failure while sending or waiting does neither.
    reading = true;
    TRecvOkGuard recv_ok(package);
    ReadAnswer(package, header, result, error_text, progress, stream_version);
  } catch (...) {
    if (reading) plat::DebugOutput(kReadingFailedDebug);
    env.ForgetServer(service);
    throw;
  }
}

// The server-side path: the parameters go into a temporary stream, the environment executes the
// method on it, and the returned stream is loaded into the result. A missing parameter recordset
// or a null answer stream throws.
void ExecInProcess(TRemoteCallEnv& env, TCallHeader& header, TvekRecordset* parameters,
                   TCallResult& result, std::int32_t stream_version) {
  if (parameters == nullptr) throw EPackageError(kErrWriterNoRecordset);
  TvekBufferedTempStream request(8192);
  parameters->SetStreamVersion(stream_version);
  parameters->SaveToStream(request, 0x01 | 0x10);
  // Saving leaves the position behind the data, and the method has to read the request from its
  // start.
  request.SetPosition(0);
  std::unique_ptr<TStream> answer =
      env.ExecuteInProcess(header.MethodName(), BuildCallContext(nullptr), request);
  if (!answer) throw EPackageError(kErrInconsistent);
  if (result.Get() == nullptr) {
    // Without a recordset from the caller, result owns a new one, named after the parameters or,
    // if they have no name, after their type.
    result.created = std::make_unique<TvekRecordset>();
    result.created->SetName(parameters->Name().empty() ? parameters->TypeName()
                                                       : parameters->Name());
  }
  TvekRecordset* target = result.Get();
  target->SetStreamVersion(stream_version);
  answer->SetPosition(0);
  target->ResetForAppend();
  target->LoadFromStream(*answer, false);
  // The whole result is there: the last part.  (Status 0, "more to come", would leave the
  // recordset incomplete, and an incomplete recordset never reports its end.)
  header.SetStatus(kCallStatusLast);
}

}  // namespace

TRemoteCallEnv& RemoteCallEnv() {
  TRemoteCallEnv* env = g_env.load();
  return env != nullptr ? *env : DefaultEnv();
}

void InstallRemoteCallEnv(TRemoteCallEnv* env) { g_env.store(env); }

// Explicit tags take precedence and are returned in their stream form. Without tags, a call made
// inside a server gets an empty context and other calls get the environment's process context.
std::string BuildCallContext(const TvekTagBag* context_tags) {
  if (context_tags != nullptr) {
    TMemoryStream out;
    context_tags->SaveToStream(out);
    std::string text(static_cast<std::size_t>(out.Size()), '\0');
    out.SetPosition(0);
    if (!text.empty()) out.ReadBuffer(text.data(), static_cast<std::int32_t>(text.size()));
    return text;
  }
  TRemoteCallEnv& env = RemoteCallEnv();
  if (env.InServerContext()) return {};
  return env.ProcessContextText();
}

// Failures become data here: a std::exception from either path ends as the error status with a
// text of prefix, method name, colon and message. Dispatch depends on this to reach FinishCall
// after a failed call. An error text sent by the server is passed on without the prefix.
void CallRemote(const std::string& server_address, const TvekTagBag* context_tags,
                TCallHeader& header, std::uint8_t mode, TvekRecordset* parameters,
                TCallResult& result, std::string& error_text, const TCallProgress& progress,
                std::int32_t stream_version) {
  TRemoteCallEnv& env = RemoteCallEnv();
  try {
    if (env.InServerContext()) {
      ExecInProcess(env, header, parameters, result, stream_version);
    } else {
      ExecCommand(env, server_address, context_tags, header, mode, parameters, result,
                  error_text, progress, stream_version);
    }
  } catch (const std::exception& e) {
    header.SetStatus(kCallStatusErrorText);
    error_text = kErrCallingPrefix + header.MethodName() + ":" + e.what();
  }
}

// The server is cut off first because its address may contain a colon: "host:1@main:lib.test.call"
// gives server "host:1", data source "main" and method "lib.test.call". Parts that are not there
// stay empty.
TTypeNameParts SplitTypeName(const std::string& text) {
  TTypeNameParts parts;
  std::string rest = text;
  if (const auto at = rest.find('@'); at != std::string::npos) {
    parts.server = rest.substr(0, at);
    rest.erase(0, at + 1);
  }
  if (const auto colon = rest.find(':'); colon != std::string::npos) {
    parts.data_source = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  parts.method = std::move(rest);
  return parts;
}

// ---- TvekClientRecordset ------------------------------------------------------------------

TvekClientRecordset::TvekClientRecordset() {
  SetIsResultLayout(true);
  header_.SetStatus(kCallStatusLast);
}

// An incomplete recordset does not report its end, since more parts may follow. During a call the
// base recordset's answer counts, whatever complete_ says.
bool TvekClientRecordset::Eof() { return (complete_ || executing_) && TvekRecordset::Eof(); }

// Replaces all three parts at once, so a text without a server part also clears an address set
// earlier. The base recordset receives the bare method name.
void TvekClientRecordset::SetTypeName(const std::string& text) {
  TTypeNameParts parts = SplitTypeName(text);
  server_address_ = std::move(parts.server);
  data_source_ = std::move(parts.data_source);
  method_text_ = std::move(parts.method);
  TvekRecordset::SetTypeName(method_text_);
}

void TvekClientRecordset::StructureChanged(std::int32_t value) {
  // Changes signalled while a call is pending are dropped, not queued; FinishCall lowers the
  // counter only after the result is in place.
  if (pending_calls_ != 0) return;
  TvekRecordset::StructureChanged(value);
}

void TvekClientRecordset::Execute(TvekRecordset* parameters) {
  // Set before CopyTags below, so that the tag exchange with the parameters already includes this
  // call's data source.
  Tags().SetTag(kDefaultDataSourceTag, data_source_);
  if (parameters != nullptr) {
    // The caller may still be filling the parameter record; it is stored now so that its values go
    // out with the request.
    if (parameters->Inserting()) {
      if (parameters->RecordCount() == 0) {
        parameters->Post();
      } else {
        parameters->UpdateRow();
      }
    }
    parameters->First();
    parameters->CopyTags(*this);
  }
  // After an earlier call header_ holds that answer's header, so status and received count start
  // again at 0 under a new identifier.
  header_.SetStatus(0);
  header_.SetReceived(0);
  header_.SetCallId(NewCallId());
  header_.SetCompress(request_compression_ && !RemoteCallEnv().InServerContext());
  // A packet size of 50 selects packet mode; 0 or a negative size selects a plain call.
  const std::uint8_t mode = packet_size_ > 0 ? kCallModePacketSize : kCallModePlain;
  SetErrorState(0, {});
  // The handler runs before Dispatch fills in type, method name and packet size, and after the
  // mode was chosen.
  if (OnBeforeExecute) OnBeforeExecute(*this, header_, parameters);
  const std::uint32_t start = plat::TickCount();
  // With RaiseErrors set, a failed call throws out of here, and the timing output and recount are
  // skipped.
  Dispatch(mode, parameters);
  plat::DebugOutput(kCallingDebugPrefix + TypeName() + ":" + std::to_string(Elapsed(start)));
  RecountRows();
}

void TvekClientRecordset::Dispatch(std::uint8_t mode, TvekRecordset* parameters) {
  TRemoteCallEnv& env = RemoteCallEnv();
  header_.SetTypeId(Defs() != nullptr ? Defs()->TypeId() : 0);
  header_.SetMethodName(TypeName());
  if (mode == kCallModePacketSize) header_.SetPacketSize(packet_size_);
  // Both changes are undone in FinishCall, before it calls the handler or raises an error.
  executing_ = true;
  ++pending_calls_;
  const bool in_server = env.InServerContext();
  activity_ = 0;
  if (!in_server) activity_ = env.AddActivity(method_text_ + " em " + server_address_);
  // Ends the activity even when FinishCall throws. It keeps its own copy of the number, because
  // another call started from OnAfterExecute would change activity_.
  struct TFinishActivity {
    TRemoteCallEnv& env;
    bool registered;
    std::int32_t number;
    ~TFinishActivity() {
      if (registered) env.FinishActivity(number);
    }
  } finish_activity{env, !in_server, activity_};

  std::string error_text;
  TCallResult result;
  result.target = this;
  // The call works on a copy; header_ keeps the request's values until FinishCall takes over the
  // answer's.
  TCallHeader header = header_;
  CallRemote(server_address_, nullptr, header, mode, parameters, result, error_text,
             [this, in_server](void*, std::int32_t percent) {
               if (!in_server) Progress(percent);
             },
             StreamVersion());
  FinishCall(header, result.Get(), error_text);
}

void TvekClientRecordset::Progress(std::int32_t percent) {
  TRemoteCallEnv& env = RemoteCallEnv();
  const std::int32_t stored = env.ActivityPercent(activity_);
  // Passes on only steps of more than 10 points: with 20 stored, 30 is dropped and 31 goes
  // through. From 100 on the value is passed regardless, so the end is shown.
  if (percent > stored + 10 || percent >= 100) env.UpdateActivity(activity_, percent);
}

void TvekClientRecordset::FinishCall(const TCallHeader& header, TvekRecordset* result,
                                     const std::string& error_text) {
  header_ = header;
  // Kept in a local variable, so the decision to raise below still concerns this call if
  // OnAfterExecute runs another one and replaces header_.
  const std::uint8_t status = header_.Status();
  if (status == kCallStatusErrorText || status == kCallStatusNothing) {
    // Nothing more will come after an error or an empty answer, so the recordset counts as
    // complete and Eof can report its end.
    complete_ = true;
  } else {
    complete_ = status == kCallStatusLast;
    if (result != nullptr && result != this) Get(*result);
    SetErrorState(0, {});
    RecountRows();
  }
  // Restored before the handler and the throw, so that a new call from the handler, or one after a
  // caught error, starts from a settled state.
  executing_ = false;
  --pending_calls_;
  if (status == kCallStatusErrorText) SetErrorState(1, error_text);
  if (OnAfterExecute) OnAfterExecute(*this);
  if (RaiseErrors() && status == kCallStatusErrorText) RaiseRemoteError(error_text);
}

void TvekClientRecordset::RaiseRemoteError(const std::string& text) {
  // Translation happens only on raising; with RaiseErrors off the error state keeps the raw text
  // from FinishCall. The debug prefix is added afterwards and so is not translated.
  std::string message = TVekMacroCaption::Translate(text, false);
  if (TvekClientCfg::GetDebug()) message = kRemoteErrorDebugPrefix + message;
  // Replaces the raw text, so that the error state and the exception carry the same message.
  SetErrorState(1, message);
  throw EvekRemoteError(message);
}

}  // namespace till
