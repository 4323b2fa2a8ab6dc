/*
 * Serves one client socket until it closes: a loop reads a signature, picks the handler for a
 * file, locator or remote-call request, and goes on while handlers return kNext. Handlers read
 * their request under the limits NextRequest armed, lift them, take a fault plan, then answer
 * through the package layer, which moves its bytes through TServerConn. That stream reports stops,
 * cuts and passed limits alike as a lost connection but keeps the reason, so Run can log it once
 * an exception arrives. A handler that returns kNext must leave the stream at the next signature.
 */
#include "tools/tillserver/connection.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "common/base/coding.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "platform/system.h"
#include "tools/tillserver/faults.h"
#include "tools/tillserver/fileservice.h"
#include "tools/tillserver/locator.h"
#include "tools/tillserver/log.h"
#include "tools/tillserver/methods.h"
#include "tools/tillserver/names.h"
#include "tools/tillserver/options.h"

namespace till::tillserver {
namespace {

// Bounds how long a wait can overlook a stop: WaitReady checks the flag again between slices, so a
// blocked read or write notices it after about 50 ms.
constexpr int kPollSliceMs = 50;

// ---- one connection -------------------------------------------------------------------------

enum class TOutcome { kNext, kClose };

// Holds references to the connection, the context and the peer name, so all three must outlive
// Run.
class TConnectionServer {
 public:
  TConnectionServer(TServerConn& conn, TServerContext& context, const std::string& peer)
      : conn_(conn), ctx_(context), peer_(peer) {
    // One option feeds all these time-outs. The wait for a signature is the exception: NextRequest
    // hands ReadRaw the idle time-out instead.
    timeouts_.read = context.options.io_timeout_ms;
    timeouts_.signature_flush = context.options.io_timeout_ms;
    timeouts_.eof_flush = context.options.io_timeout_ms;
    timeouts_.stream_default = context.options.io_timeout_ms;
    timeouts_.request_flush = context.options.io_timeout_ms;
  }

  void Run();

 private:
  TOutcome NextRequest();
  TOutcome ServeFile(TvekPackage& package);
  TOutcome ServeLocator(TvekPackage& package);
  TOutcome ServeCall(TvekPackage& package);
  // The reply groups of a result (connection.h).
  void WriteRows(TvekPackageWriter& writer, const TCallHeader& request, TvekRecordset& rows);
  // Applies the parts of a plan that act before every answer: arms the cut and waits the delay.
  // False when the server stopped during the delay.
  bool BeforeAnswer(const TFaultPlan& plan);
  TOutcome AfterAnswer();
  void Log(const std::string& text) { ctx_.log.Line(peer_ + " " + text); }
  static std::string Faults(const TFaultPlan& plan) {
    return plan.Any() ? " [" + plan.Describe() + "]" : "";
  }

  TServerConn& conn_;
  TServerContext& ctx_;
  const std::string& peer_;
  TPackageTimeouts timeouts_;
};

// Ends the conversation on a kClose or on an exception. Limits, stops and cuts all reach the
// package layer as kConnLost, so the cause is read from the connection's state rather than from
// the exception. The order of the tests matters: those cases also leave the socket closed, so
// Closed() asked earlier would blame the client for them.
void TConnectionServer::Run() {
  try {
    while (NextRequest() == TOutcome::kNext) {
    }
  } catch (const std::exception& e) {
    if (conn_.LimitHit() != TServerConn::TLimitHit::kNone) {
      ++ctx_.refused;
      if (conn_.LimitHit() == TServerConn::TLimitHit::kDeadline) {
        Log("refused: the request took longer than " +
            std::to_string(ctx_.options.request_timeout_ms) + " ms");
      } else {
        Log("refused: the request is longer than " +
            std::to_string(ctx_.options.max_request_bytes) + " bytes");
      }
    } else if (ctx_.stop.load()) {
      Log("closed: the server is stopping");
    } else if (conn_.CutArmed()) {
      Log("cut after " + std::to_string(conn_.SentSinceArm()) + " bytes of the answer");
    } else if (conn_.Closed()) {
      Log("closed by the client");
    } else {
      Log(std::string("closed after an error: ") + e.what());
    }
  }
  conn_.Close();
}

TOutcome TConnectionServer::NextRequest() {
  // The wait for a signature belongs to no request, so an idle pooled connection must not run into
  // the previous request's deadline.
  conn_.EndRequestLimit();
  TvekPackage package(conn_, timeouts_);
  char signature[kSignatureSize];
  if (!package.ReadRaw(signature, kSignatureSize, ctx_.options.idle_timeout_ms)) {
    Log("closed: idle for " + std::to_string(ctx_.options.idle_timeout_ms) + " ms");
    return TOutcome::kClose;
  }
  const std::string_view sig(signature, kSignatureSize);
  // Only a call's client expects an acknowledgement, so only a call gets refusal bytes when a
  // limit is passed. The empty text for the other two makes Refuse close without sending.
  const bool call = sig == kSignatureRequest;
  if (call || sig == kSignatureFileRequest || sig == kSignatureLocator) {
    // Each Serve* lifts the limits once its request has been read.
    conn_.LimitRequest(ctx_.options.request_timeout_ms, ctx_.options.max_request_bytes,
                       call ? kRefusedAck : "");
  }
  if (sig == kSignatureFileRequest) return ServeFile(package);
  if (sig == kSignatureLocator) return ServeLocator(package);
  if (sig == kSignatureRequest) return ServeCall(package);
  if (sig == kSignatureClose) {
    Log("closed by the client (VEKC)");
    return TOutcome::kClose;
  }
  Log("closed: unknown signature '" + LogName(sig) + "'");
  return TOutcome::kClose;
}

// The cut is armed before the delay, so whatever is sent afterwards counts against it. A cut of 0
// bytes is armed too, since the optional is tested and not its value; the first Write then closes
// the connection.
bool TConnectionServer::BeforeAnswer(const TFaultPlan& plan) {
  if (plan.cut_after) conn_.ArmCut(*plan.cut_after);
  return plan.delay_ms <= 0 || SleepUnlessStopped(plan.delay_ms, ctx_.stop);
}

// Covers a cut that the answer was too short to reach: with a cut at 1000 bytes and an answer of
// 300, Write has no cause to close, so the connection is logged and closed here. A cut reached
// midway normally surfaces as an exception and is logged by Run.
TOutcome TConnectionServer::AfterAnswer() {
  if (!conn_.CutArmed()) return TOutcome::kNext;
  Log("cut after " + std::to_string(conn_.SentSinceArm()) + " bytes of the answer");
  conn_.Close();
  return TOutcome::kClose;
}

TOutcome TConnectionServer::ServeFile(TvekPackage& package) {
  TvekPackageReader reader(package);
  TvekPackageWriter writer(package);
  TFileRequestBlock block;
  reader.ReadFileRequest(block);
  conn_.EndRequestLimit();
  const TFileRequest request = TFileRequest::Decode(block);
  const TFaultPlan plan = ctx_.faults.Plan(TRequestKind::kFile, request.name);
  const std::string what =
      "file '" + LogName(request.name) + "' from " + std::to_string(request.offset);
  if (!BeforeAnswer(plan)) return TOutcome::kClose;
  // Tested before the file service is asked, so a refusal by fault does not depend on whether the
  // file exists.
  if (plan.refuse) {
    Log(what + ": refused by fault" + Faults(plan));
    writer.WriteFileRefusal(kRefuseFault + PrintableName(request.name));
    return AfterAnswer();
  }
  TFileAnswer answer = ctx_.files.Answer(request);
  if (answer.refusal) {
    Log(what + ": " + answer.note + Faults(plan));
    writer.WriteFileRefusal(*answer.refusal);
    return AfterAnswer();
  }
  Log(what + ": " + answer.note + Faults(plan));
  std::unique_ptr<TStream> data = std::move(answer.data);
  // The wrapper takes over the stream, while the size announced below stays answer.size.
  if (plan.corrupt) data = std::make_unique<TCorruptingStream>(std::move(data));
  try {
    writer.WriteFileAnswer(kFileAnswerValue, *data, answer.size);
  } catch (const EStreamError&) {
    // The file changed under us; the answer is broken and so is the connection.
    Log(what + ": the file shrank while it was sent");
    return TOutcome::kClose;
  }
  return AfterAnswer();
}

TOutcome TConnectionServer::ServeLocator(TvekPackage& package) {
  TvekPackageReader reader(package);
  TvekPackageWriter writer(package);
  const std::string request = reader.ReadText();
  conn_.EndRequestLimit();
  std::string library;
  std::string reply = ctx_.locator.Answer(request, library);
  // The plan is looked up by library, which Answer fills in, so the answer has to be worked out
  // first even when a fault then empties it.
  const TFaultPlan plan = ctx_.faults.Plan(TRequestKind::kLocatorTcp, library);
  if (!BeforeAnswer(plan)) return TOutcome::kClose;
  if (plan.refuse) reply.clear();
  Log("locator '" + LogName(request) + "': " +
      (reply.empty() ? std::string("empty reply") : ctx_.locator.Announce()) + Faults(plan));
  writer.WriteText(reply);
  package.Flush(0);
  return AfterAnswer();
}

// Reads sections up to pack_dt_eof, then acknowledges, keeps the client waiting if asked to, and
// sends the reply groups. Nothing is answered before the whole request has been read, except a
// refusal for passing a limit.
TOutcome TConnectionServer::ServeCall(TvekPackage& package) {
  TvekPackageReader reader(package);
  TvekPackageWriter writer(package);

  // The request.
  TCallHeader header;
  std::string header_text;
  bool have_header = false;
  int texts = 0, recordsets = 0, sections = 0;
  std::unique_ptr<TvekRecordset> parameters;
  for (;;) {
    const std::int32_t tag = reader.ReadTag();
    if (tag == pack_dt_eof) break;
    // An abandoned call leaves the stream at the next signature, so the connection stays usable.
    // Like the end tag, this tag is handled before the count below and is no section.
    if (tag == pack_dt_abort) {
      conn_.EndRequestLimit();
      Log("call abandoned by the client");
      return TOutcome::kNext;
    }
    // Repeated headers count as well. With a maximum of 3, a header and two texts pass, and the
    // tag of a fourth section is refused before its body is read.
    if (++sections > ctx_.options.max_sections) {
      ++ctx_.refused;
      Log("refused: the request has more than " + std::to_string(ctx_.options.max_sections) +
          " sections");
      conn_.Refuse(kRefusedAck);
      return TOutcome::kClose;
    }
    if (tag == pack_dt_header) {
      TCallHeader h;
      std::string text;
      reader.ReadHeaderBody(h, text);
      // The first header decides the call. Later ones are still read in full, because their bytes
      // must leave the stream before the next tag.
      if (!have_header) header = h, header_text = std::move(text), have_header = true;
      continue;
    }
    if (!have_header) throw EPackageError(kErrInconsistent);
    if (tag == pack_dt_text) {
      package.ReadTextBlock();
      ++texts;
    } else if ((tag == pack_dt_recordset || tag == pack_dt_zrecordset) && ctx_.methods &&
               !parameters) {
      // The reader takes the whole section, its tag included.
      std::uint8_t tag_bytes[4];
      // ReadTag has already consumed the tag that ReadCommandAsRecordset expects to find, so it
      // goes back in front of the stream. PushBack keeps it from being charged to the byte limit
      // twice.
      EncodeInt32(tag_bytes, tag);
      conn_.PushBack(tag_bytes, sizeof tag_bytes);
      parameters = std::make_unique<TvekRecordset>();
      // Clients send the values without definitions: the method's own read them.
      if (auto defs = ctx_.methods->Definitions(header.MethodName(), kKindRecord)) {
        parameters->SetDefs(std::move(defs));
      }
      reader.ReadCommandAsRecordset(parameters.get());
      ++recordsets;
    } else if (tag == pack_dt_recordset || tag == pack_dt_zrecordset) {
      // Reached without a method service, and with one for recordsets after the first. The content
      // is drained so that the next ReadTag finds a tag, and EndSection pairs with BeginSection on
      // the failing path too.
      reader.BeginSection(tag);
      try {
        SkipRecordsetStream(reader);
      } catch (...) {
        reader.EndSection();
        throw;
      }
      reader.EndSection();
      ++recordsets;
    } else {
      throw EPackageError(kErrInconsistent);
    }
  }
  if (!have_header) throw EPackageError(kErrInconsistent);
  // From here on reads are bounded by the I/O time-out alone. The client's keep-alive replies and
  // final acknowledgement would otherwise count against a request that is already complete.
  conn_.EndRequestLimit();

  const std::string method = header.MethodName();
  const TFaultPlan plan = ctx_.faults.Plan(TRequestKind::kCall, method);
  // Stays empty without a method service, which selects the standard error text below. The
  // parameters may be null: a call need not carry a recordset.
  std::optional<TMethodAnswer> answer;
  std::string what;
  if (ctx_.methods != nullptr) {
    answer = ctx_.methods->Answer(method, parameters.get());
    if (ctx_.log.Verbose()) {
      std::string values;
      for (const auto& [name, value] : ParameterValues(parameters.get())) {
        values += (values.empty() ? "" : " ") + name + "=" + value;
      }
      what = " (" + (parameters ? (values.empty() ? "no parameter values" : LogName(values))
                                 : std::string("no parameters")) +
             "): " + answer->note;
    }
  }
  Log("call '" + LogName(method) + "' (" + std::to_string(texts) + " text, " +
      std::to_string(recordsets) + " recordset sections)" + what + Faults(plan));

  // BeforeAnswer does not fit here, because a call's delay comes after the acknowledgement. Arming
  // first makes the cut include those bytes: a cut of 6 lets the 6-byte acknowledgement through
  // and stops what follows.
  if (plan.cut_after) conn_.ArmCut(*plan.cut_after);
  if (plan.refuse) {
    package.WriteRaw(kRefusedAck, kRecvOKSize, 0);
    package.Flush(0);
    conn_.Close();
    return TOutcome::kClose;
  }
  package.SendRecvOK();
  if (plan.delay_ms > 0 && !SleepUnlessStopped(plan.delay_ms, ctx_.stop)) return TOutcome::kClose;

  const int keepalives = ctx_.options.keepalives;
  // With keepalive_only the count is ignored and the loop has no end of its own: it leaves when
  // the server stops or when a failed exchange throws. Each round waits for the client's reply
  // before the next sleep.
  for (std::int64_t i = 0; plan.keepalive_only || i < keepalives; ++i) {
    if (!SleepUnlessStopped(ctx_.options.keepalive_interval_ms, ctx_.stop)) {
      return TOutcome::kClose;
    }
    package.SendKeepAlive();
    package.ExpectInt(pack_dt_alive);
  }

  if (answer && answer->kind == TMethodAnswer::TKind::kRows) {
    WriteRows(writer, header, *answer->rows);
  } else {
    // Used when there is no method service and when it answered with anything but rows. The text
    // goes out twice, in the header and as a text section inside it, and EndWrite closes the
    // header section even if writing fails.
    const std::string text = answer ? answer->error_text : CallErrorText(method);
    writer.WriteHeader(CallErrorHeader(header), text);
    try {
      writer.WriteText(text);
    } catch (...) {
      writer.EndWrite();
      throw;
    }
    writer.EndWrite();
  }
  package.EndSend();
  return AfterAnswer();
}

// Sends the result as one group or in groups of the requested packet size. Five rows in groups of
// 2 go out with Received 0, 2 and 4 and status more, more, last. Four rows make two groups with no
// empty one after them, and no rows make a single empty last group.
void TConnectionServer::WriteRows(TvekPackageWriter& writer, const TCallHeader& request,
                                  TvekRecordset& rows) {
  TCallHeader reply = request;
  // Groups need the definitions to copy rows; a result without them goes whole.
  const std::int32_t group = request.PacketSize();
  const bool grouped =
      request.Mode() == kCallModePacketSize && group > 0 && rows.Defs() != nullptr;
  const std::int32_t total = rows.RecordCount();
  for (std::int32_t first = 0;;) {
    // Comparing the remainder avoids first + group, which could overflow for a huge packet size.
    // It also keeps first below total whenever the loop goes on.
    const bool last = !grouped || total - first <= group;
    std::unique_ptr<TvekRecordset> part;
    if (grouped) {
      // The last range may reach past the end: row 4 of 5 is requested with a count of 2.
      part = CopyRowRange(rows, first, group);
      reply.SetReceived(first);
    }
    reply.SetStatus(last ? kCallStatusLast : kCallStatusMore);
    writer.WriteHeader(reply, "");
    try {
      writer.WriteCommandAsRecordset(grouped ? part.get() : &rows, false, false);
    } catch (...) {
      writer.EndWrite();
      throw;
    }
    writer.EndWrite();
    if (last) break;
    first += group;
  }
}

}  // namespace

std::string CallErrorText(const std::string& method) {
  return kCallErrorPrefix + method + kCallNotAvailable;
}

TCallHeader CallErrorHeader(const TCallHeader& request) {
  TCallHeader reply = request;
  reply.SetStatus(kCallStatusErrorText);
  return reply;
}

// Turns the format error into the package layer's own error, which Run treats as the end of the
// connection. Other exceptions pass through unchanged.
void SkipRecordsetStream(TStream& in) {
  try {
    till::SkipRecordsetStream(in, kMaxRecordsetBlock);
  } catch (const ERecordsetFormatError&) {
    throw EPackageError(kErrInconsistent);
  }
}

// ---- TServerConn ----------------------------------------------------------------------------

TServerConn::TServerConn(plat::OwnedSocket socket, const std::atomic<bool>& stop)
    : socket_(std::move(socket)), stop_(stop) {
  // WaitReady does all the waiting. On a blocking socket, a Recv or Send that found nothing to do
  // would hang without seeing the stop flag.
  plat::SetBlocking(socket_.Get(), false);
  plat::SetNoDelay(socket_.Get(), true);
}

TServerConn::~TServerConn() { Close(); }

// Hands back the old value so that a caller can restore it. Zero or less means no time-out:
// WaitReady then ends only on readiness, stop or error.
std::int32_t TServerConn::SetTimeout(std::int32_t milliseconds) {
  const std::int32_t previous = timeout_ms_;
  timeout_ms_ = milliseconds;
  return previous;
}

void TServerConn::LimitRequest(std::int32_t timeout_ms, std::int64_t max_bytes,
                               std::string refusal) {
  limit_on_ = true;
  limit_start_ = plat::TickCount();
  limit_timeout_ms_ = timeout_ms;
  limit_bytes_left_ = max_bytes;
  limit_refusal_ = std::move(refusal);
  limit_hit_ = TLimitHit::kNone;
}

// Makes a single direct Send, bypassing Write, so it neither waits for a slow client nor obeys an
// armed cut. Whatever does not fit in the socket buffer is dropped.
void TServerConn::Refuse(const std::string& refusal) {
  if (!Closed() && !refusal.empty()) {
    const int n = plat::Send(socket_.Get(), refusal.data(), static_cast<int>(refusal.size()));
    if (n > 0) sent_ += n;
  }
  Close();
}

// The hit is recorded before closing, since Run reads it after the package layer has thrown.
std::int32_t TServerConn::PassLimit(TLimitHit hit) {
  limit_hit_ = hit;
  limit_on_ = false;
  Refuse(limit_refusal_);
  return kConnLost;
}

void TServerConn::Close() {
  if (!socket_.IsValid()) return;
  // Shutting down the sending side first lets what was sent arrive before the end.
  plat::ShutdownSend(socket_.Get());
  socket_.Reset();
}

namespace {

// Waits until socket is ready or the time-out passes.  1 ready, 0 time-out, -1 stop or error.
int WaitReady(plat::SocketHandle socket, bool for_write, std::int32_t timeout_ms,
              const std::atomic<bool>& stop) {
  const std::uint32_t start = plat::TickCount();
  for (;;) {
    if (stop.load()) return -1;
    int slice = kPollSliceMs;
    if (timeout_ms > 0) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
      // gives 32. The last slice is shortened to fit, so a 120 ms time-out waits 50, 50 and 20.
      const std::uint32_t elapsed = plat::TickCount() - start;
      if (elapsed >= static_cast<std::uint32_t>(timeout_ms)) return 0;
      slice = static_cast<int>(
          std::min<std::uint32_t>(slice, static_cast<std::uint32_t>(timeout_ms) - elapsed));
    }
    const int r = plat::WaitSocket(socket, for_write, slice);
    if (r != 0) return r > 0 ? 1 : -1;
  }
}

}  // namespace

void TServerConn::PushBack(const void* bytes, std::size_t count) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  pushed_back_.insert(pushed_back_.begin(), p, p + count);
}

std::int32_t TServerConn::Read(void* buffer, std::int32_t count) {
  // Served before the closed check and the limits, as these bytes were received and counted
  // earlier. The result may be short: with 4 bytes held, a read of 100 returns 4.
  if (count > 0 && !pushed_back_.empty()) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(pushed_back_.size())));
    std::memcpy(buffer, pushed_back_.data(), n);
    pushed_back_.erase(pushed_back_.begin(), pushed_back_.begin() + std::ptrdiff_t(n));
    return static_cast<std::int32_t>(n);
  }
  if (Closed()) return kConnLost;
  if (count <= 0) return 0;
  std::int32_t wait_ms = timeout_ms_;
  if (limit_on_) {
    // A read never takes more than the request may still carry, nor waits past its deadline.
    if (limit_bytes_left_ <= 0) return PassLimit(TLimitHit::kBytes);
    // With 10 bytes left, a read of 4096 is cut to 10 and succeeds; only a further read passes the
    // limit. A request of exactly the maximum size is therefore accepted.
    count = static_cast<std::int32_t>(std::min<std::int64_t>(count, limit_bytes_left_));
    const std::uint32_t elapsed = plat::TickCount() - limit_start_;
    if (elapsed >= static_cast<std::uint32_t>(limit_timeout_ms_)) {
      return PassLimit(TLimitHit::kDeadline);
    }
    // Greater than zero after the check above, which matters because WaitReady takes zero as no
    // time-out.
    const auto left = static_cast<std::int32_t>(limit_timeout_ms_ - elapsed);
    wait_ms = wait_ms > 0 ? std::min(wait_ms, left) : left;
  }
  for (;;) {
    const int ready = WaitReady(socket_.Get(), false, wait_ms, stop_);
    // The wait was the shorter of two bounds, so the clock is asked which one ran out: the
    // request's deadline closes the connection, a plain time-out leaves it open.
    if (ready == 0) {
      if (limit_on_ &&
          plat::TickCount() - limit_start_ >= static_cast<std::uint32_t>(limit_timeout_ms_)) {
        return PassLimit(TLimitHit::kDeadline);
      }
      return kConnTimedOut;
    }
    if (ready < 0) {
      Close();
      return kConnLost;
    }
    const int n = plat::Recv(socket_.Get(), buffer, count);
    if (n > 0) {
      if (limit_on_) limit_bytes_left_ -= n;
      return n;
    }
    if (n < 0 && plat::LastSocketError() == plat::kWsaEWouldBlock) continue;
    Close();  // 0: the client closed its side; an error: the connection broke
    return kConnLost;
  }
}

std::int32_t TServerConn::Write(const void* buffer, std::int32_t count) {
  if (Closed()) return kConnLost;
  if (count <= 0) return 0;
  // The write that reaches the cut returns a short count, and the next one closes. After
  // ArmCut(10), a write of 16 sends 10 and returns 10; the following write returns kConnLost.
  if (cut_left_) {
    if (*cut_left_ <= 0) {
      Close();
      return kConnLost;
    }
    count = static_cast<std::int32_t>(std::min<std::int64_t>(count, *cut_left_));
  }
  // Sends everything, as a blocking socket would: a partial count would send the package
  // layer into its 30 ms retry pause each time the socket buffer fills.
  const char* p = static_cast<const char*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const int ready = WaitReady(socket_.Get(), true, timeout_ms_, stop_);
    // Bytes already sent must be reported, or the caller would send them again. The time-out
    // applies to each wait, so a slow client that keeps taking data is not dropped.
    if (ready == 0) return done > 0 ? done : kConnTimedOut;
    if (ready < 0) {
      Close();
      return kConnLost;
    }
    const int n = plat::Send(socket_.Get(), p + done, count - done);
    if (n > 0) {
      sent_ += n;
      if (cut_left_) *cut_left_ -= n;
      done += n;
      continue;
    }
    if (n < 0 && plat::LastSocketError() == plat::kWsaEWouldBlock) continue;
    Close();
    return kConnLost;
  }
  return done;
}

void ServeConnection(TServerConn& conn, TServerContext& context, const std::string& peer) {
  TConnectionServer(conn, context, peer).Run();
}

}  // namespace till::tillserver
