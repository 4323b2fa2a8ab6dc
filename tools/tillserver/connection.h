#pragma once
// One client connection of tillserver: the connection stream over an accepted socket, and the
// loop that serves the requests arriving on it.
//
// Requests on one connection, any number, one after the other (pooled connections are reused):
//
//   "VEFT" request[268]           -> pack_dt_file + blocks | pack_dt_text refusal   (fileservice.h)
//   "VELS" pack_dt_text query     -> pack_dt_text reply                              (locator.h)
//   "VEK1" sections pack_dt_eof   -> "RECVOK", "VEKF"* (each answered by 1007), "VEK1",
//                                    reply groups (a header section with a text or a
//                                    recordset section), pack_dt_eof, and the client's
//                                    "RECVOK"
//   "VEKC"                        -> the connection is closed, quietly
//
// Sections accepted in a remote-call request, after "VEK1":
//
// | tag                       | read as                                                       |
// |---------------------------|---------------------------------------------------------------|
// | 1002 pack_dt_header       | 132 header bytes and the header text (first: required)        |
// | 1000 pack_dt_text         | a text block                                                  |
// | 1001 pack_dt_recordset    | a recordset stream, read and dropped by its framing           |
// |                           |   (with --methods the first one is loaded: the parameters)    |
// | 1006 pack_dt_zrecordset   |   (common/data/recordsetformat.h), each block at most         |
// |                           |   kMaxRecordsetBlock bytes; 1006 carries the same stream in   |
// |                           |   compressed blocks                                           |
// | 1004 pack_dt_eof          | end of the request                                            |
// | -1 pack_dt_abort          | the request is dropped without an answer; the next signature  |
// |                           |   follows                                                     |
//
// Anything else (an unknown signature or tag, a bad length) ends the connection.
//
// The answer to a remote call without --methods is an error reply: the request's call header
// (common/transport/callheader.h) copied unchanged except its Status, set to
// kCallStatusErrorText (2: "an error text follows"); header text and a pack_dt_text section
// both carry "Erro chamando " + method + ":método não disponível neste servidor", where method
// is the header's MethodName.
//
// With --methods the first recordset section of a call is its parameter recordset, read with
// TvekPackageReader::ReadCommandAsRecordset (the file-name form refused); the method service
// (methods.h) chooses the answer.  An error answer is the error reply above with its own text.
// Rows are answered with a copy of the request's header and an empty header text, then the
// result written by TvekPackageWriter::WriteCommandAsRecordset (compressed when the request's
// Compress flag is set):
//   - in one reply group with Status kCallStatusLast (1), unless
//   - the request asks for groups (Mode kCallModePacketSize and PacketSize N > 0): the rows in
//     groups of N, each with Status kCallStatusMore (0) except the last, kCallStatusLast, and
//     Received set to the rows sent in the groups before it; no rows: one empty last group.
// A parameter recordset that does not load ends the connection (the section cannot be
// skipped once its reading failed).

// Time-outs: the wait for a request's signature is the idle time-out; every read and write
// inside a request, and the wait for the client's "RECVOK", the I/O time-out.  Reading one
// request, from the end of its signature to its last byte, is bounded as a whole: by the
// request time-out, by the request byte limit and, for a call, by the section limit, so that a
// client that trickles bytes cannot hold its connection beyond them.  A request beyond a limit
// is refused: a call gets kRefusedAck in place of "RECVOK" (best effort), and the connection is
// closed.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/transport/vekClientConn.h"
#include "common/transport/vekpack.h"
#include "platform/socket.h"

namespace till::tillserver {

class TFaultSet;
class TFileService;
class TLocatorService;
class TLog;
class TMethodService;
struct TServerOptions;

inline constexpr char kCallErrorPrefix[] = "Erro chamando ";
inline constexpr char kCallNotAvailable[] = ":m\xE9todo n\xE3o dispon\xEDvel neste servidor";
// Sent instead of "RECVOK" by the refuse fault, and to a call beyond a request limit.
inline constexpr char kRefusedAck[] = "REFUSE";
static_assert(sizeof kRefusedAck - 1 == kRecvOKSize);

// The longest block of a recordset stream the server reads (and drops).
inline constexpr std::int32_t kMaxRecordsetBlock = 256 * 1024 * 1024;

// The error reply's text for a method name.
std::string CallErrorText(const std::string& method);
// The error reply's header for a request header.
TCallHeader CallErrorHeader(const TCallHeader& request);

// Reads one recordset stream from in (whose Read may return fewer bytes than asked for) and
// drops it, without holding more than a small buffer (till::SkipRecordsetStream with blocks of
// at most kMaxRecordsetBlock bytes).  For the server a damaged stream breaks the conversation:
// throws EPackageError kErrInconsistent for a version above 1, a block length out of range, or
// a stream that ends early.
void SkipRecordsetStream(TStream& in);

// A connection stream over an accepted socket.  Read and Write wait in short slices and give
// up with kConnLost once stop is set, so that a stopping server never waits for a
// client.  Results: a byte count, kConnTimedOut (nothing moved within the time-out) or
// kConnLost (closed).
// Used by its connection's thread only.
class TServerConn : public TCustomConn {
 public:
  // Takes ownership of the socket and makes it non-blocking.
  TServerConn(plat::OwnedSocket socket, const std::atomic<bool>& stop);
  ~TServerConn() override;

  // Bytes given back by PushBack come first, then the socket's.
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // A server cannot reopen its client's connection: the connection is closed instead.
  void Reconnect() override { Close(); }
  std::int32_t SetTimeout(std::int32_t milliseconds) override;

  // Which limit of the current request was passed.
  enum class TLimitHit { kNone, kDeadline, kBytes };

  // Bounds the reads of one request: once timeout_ms have passed from now, or once a read
  // would take more than max_bytes bytes in all, Read sends refusal (best effort, may be
  // empty), closes the connection and returns kConnLost; LimitHit() then tells which limit.
  void LimitRequest(std::int32_t timeout_ms, std::int64_t max_bytes, std::string refusal);
  // Lifts the bounds (the request has been read).
  void EndRequestLimit() { limit_on_ = false; }
  TLimitHit LimitHit() const { return limit_hit_; }
  // Sends refusal best effort and closes the connection (a limit the caller checks).
  void Refuse(const std::string& refusal);

  // Gives bytes already read back to the stream: the next reads return them first, without
  // counting them against the request's limits again.  Lets a section's tag, read to decide
  // how to read the section, be read again by the reader that takes the whole section.
  void PushBack(const void* bytes, std::size_t count);

  // From now on Write sends at most bytes more bytes, then closes the connection.
  void ArmCut(std::int64_t bytes) {
    cut_left_ = bytes;
    sent_at_arm_ = sent_;
  }
  bool CutArmed() const { return cut_left_.has_value(); }
  // Bytes sent since ArmCut.
  std::int64_t SentSinceArm() const { return sent_ - sent_at_arm_; }
  // Sends what is still to go, then closes.  Idempotent.
  void Close();
  bool Closed() const { return !socket_.IsValid(); }
  std::int64_t BytesSent() const { return sent_; }

 private:
  std::int32_t PassLimit(TLimitHit hit);

  plat::OwnedSocket socket_;
  const std::atomic<bool>& stop_;
  std::vector<std::uint8_t> pushed_back_;
  std::int32_t timeout_ms_ = 0;
  std::optional<std::int64_t> cut_left_;
  std::int64_t sent_ = 0;
  std::int64_t sent_at_arm_ = 0;
  bool limit_on_ = false;
  std::uint32_t limit_start_ = 0;
  std::int32_t limit_timeout_ms_ = 0;
  std::int64_t limit_bytes_left_ = 0;
  std::string limit_refusal_;
  TLimitHit limit_hit_ = TLimitHit::kNone;
};

// What a connection needs from its server.  All members are thread-safe.
struct TServerContext {
  const TServerOptions& options;
  TFileService& files;
  const TLocatorService& locator;
  TFaultSet& faults;
  TLog& log;
  // The canned answers of --methods; null without it (every call gets the error reply).
  const TMethodService* methods;
  const std::atomic<bool>& stop;
  std::atomic<std::int64_t>& refused;  // requests refused for passing a limit
};

// Serves requests on conn until the client closes it or sends "VEKC", stays idle beyond the
// idle time-out, breaks the protocol, a fault cuts it, or the server stops.  Closes conn.
// Never throws.  peer names the client in log lines.
void ServeConnection(TServerConn& conn, TServerContext& context, const std::string& peer);

}  // namespace till::tillserver
