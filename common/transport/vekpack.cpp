/*
 * Carries calls, recordsets and files over a stream as tagged, length-prefixed pieces. TvekPackage
 * does the buffering, the time-outs and the signatures. The writer and the reader each work on a
 * package and are streams themselves, so a recordset can save to one and load from the other while
 * the bytes are compressed or expanded on the way. A request opens with a signature, goes on with
 * a header and its sections, and closes with an end marker that the peer must acknowledge.
 * WriteHeader and ReadHeader take a section lock that has to be given back by ending the section.
 */
#include "common/transport/vekpack.h"
#include "common/base/coding.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekSymbolDefs.h"
#include "platform/system.h"

namespace till {

namespace {

// Milliseconds since start, correct across the wrap of the tick counter.
std::uint32_t Elapsed(std::uint32_t start) { return plat::TickCount() - start; }

// Exactly timeout_ms is still in time; only more counts as late. A start of 0xFFFFFFF0 and a
// current tick of 0x10 give 32 ms elapsed.
bool TimedOut(std::uint32_t start, std::int32_t timeout_ms) {
  return Elapsed(start) > static_cast<std::uint32_t>(timeout_ms);
}

// Lengths travel as signed 32-bit integers, so a size above 2147483647 is refused before the cast
// could change its value.
std::int32_t CheckedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    throw std::length_error("block longer than 2 GB");
  return static_cast<std::int32_t>(size);
}

// Returns null for a number that has no signature bytes, which SendSignature turns into an
// exception.
const char* SignatureBytes(std::int32_t number) {
  switch (number) {
    case kSigRequest:
      return kSignatureRequest;
    case kSigClose:
      return kSignatureClose;
    case kSigKeepAlive:
      return kSignatureKeepAlive;
    case kSigFileRequest:
      return kSignatureFileRequest;
    case kSigLocator:
      return kSignatureLocator;
    default:
      return nullptr;
  }
}

// Leaves the section of a writer or a reader (EndSection) when the operation that entered it
// ends, by whatever path.
template <typename Side>
class TSectionScope {
 public:
  explicit TSectionScope(Side& side) : side_(side) {}
  ~TSectionScope() { side_.EndSection(); }
  TSectionScope(const TSectionScope&) = delete;
  TSectionScope& operator=(const TSectionScope&) = delete;

 private:
  Side& side_;
};

}  // namespace

// ---- TvekPackage --------------------------------------------------------------------------

TvekPackage::TvekPackage(TStream& stream, const TPackageTimeouts& timeouts)
    : stream_(stream),
      conn_(dynamic_cast<TCustomConn*>(&stream)),
      timeouts_(timeouts),
      send_buffer_(kSendBufferSize) {
  // A stream that is not a TCustomConn leaves conn_ null. Reads and writes still work then, but
  // time-outs, traces and reconnects have no effect on it.
  if (conn_ != nullptr) conn_->SetTimeout(timeouts_.stream_default);
}

void TvekPackage::Trace(const char* text) {
  if (conn_ != nullptr) conn_->Trace(text);
}

// Zero or a negative value selects the configured read time-out, for sends as well as for reads.
// This is what the many calls passing 0 rely on.
std::int32_t TvekPackage::EffectiveTimeout(std::int32_t timeout_ms) const {
  return timeout_ms > 0 ? timeout_ms : timeouts_.read;
}

void TvekPackage::SetStreamTimeout(std::int32_t timeout_ms) {
  if (conn_ != nullptr) conn_->SetTimeout(timeout_ms);
}

void TvekPackage::ReconnectStream() {
  // What was read ahead came from the connection being closed.
  read_pos_ = read_end_ = 0;
  if (conn_ != nullptr) conn_->Reconnect();
}

// The buffer is allocated at the first switch-on and kept. Bytes already read ahead are still
// delivered after switching off, because ReadSome drains them before it looks at the flag.
void TvekPackage::SetReadAhead(bool on) {
  read_ahead_ = on;
  if (on && read_buffer_.empty()) read_buffer_.resize(static_cast<std::size_t>(kReadAheadSize));
}

// May return less than count, so callers have to loop. With 10 bytes buffered and 24 wanted, this
// call returns 10 and leaves the stream alone; the next call reads from it.
std::int32_t TvekPackage::ReadSome(void* buffer, std::int32_t count) {
  if (read_pos_ < read_end_) {
    const std::int32_t n = std::min(count, read_end_ - read_pos_);
    std::memcpy(buffer, read_buffer_.data() + read_pos_, static_cast<std::size_t>(n));
    read_pos_ += n;
    return n;
  }
  // Reached only with an empty buffer. A request at least as large as the buffer goes straight
  // into the caller's memory, which saves a copy.
  if (!read_ahead_ || count >= kReadAheadSize) return stream_.Read(buffer, count);
  const std::int32_t got = stream_.Read(read_buffer_.data(), kReadAheadSize);
  // Zero and negative results leave the buffer empty and pass through, so the callers can still
  // recognise kConnLost.
  if (got <= 0) return got;
  read_end_ = std::min(got, kReadAheadSize);
  const std::int32_t n = std::min(count, read_end_);
  std::memcpy(buffer, read_buffer_.data(), static_cast<std::size_t>(n));
  read_pos_ = n;
  return n;
}

// Does not return normally. The connection is reopened before the throw, so that the next
// operation does not start on the dead one.
void TvekPackage::LostConnection() {
  ReconnectStream();
  throw ENoConnectionError(kErrNoConnection);
}

// Copies into the send buffer and sends it once it has reached kSendThreshold. Anything below that
// stays until a later write or a Flush, so a return from here does not mean that the bytes have
// left.
void TvekPackage::WriteRaw(const void* bytes, std::int32_t count, std::int32_t timeout_ms) {
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    // The buffer must be empty for the direct route, or these bytes would overtake the ones still
    // waiting in it.
    if (fill_ == 0 && count >= kSendDirectSize) {
      // A bulk piece with nothing waiting before it goes out in one send rather than a
      // buffer's worth at a time; the bytes on the wire are the same.
      SendAll(p, count, timeout_ms);
      return;
    }
    const auto piece = std::min<std::int32_t>(count, std::int32_t(kSendBufferSize) - fill_);
    std::memcpy(send_buffer_.data() + fill_, p, static_cast<std::size_t>(piece));
    fill_ += piece;
    p += piece;
    count -= piece;
    if (fill_ >= std::int32_t(kSendThreshold)) {
      SendAll(send_buffer_.data(), fill_, timeout_ms);
      fill_ = 0;
    }
  }
}

void TvekPackage::Flush(std::int32_t timeout_ms) {
  if (fill_ == 0) return;
  SendAll(send_buffer_.data(), fill_, timeout_ms);
  fill_ = 0;
}

// The stream may accept only part of a block: if 60 of 100 bytes go out, p moves on by 60 and the
// next pass offers the other 40. The time-out covers the whole block, not each write.
void TvekPackage::SendAll(const void* bytes, std::int32_t count, std::int32_t timeout_ms) {
  const std::uint32_t start = plat::TickCount();
  timeout_ms = EffectiveTimeout(timeout_ms);
  SetStreamTimeout(timeout_ms);
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (true) {
    std::int32_t sent = stream_.Write(p, count);
    if (sent == kConnLost) LostConnection();
    // Negative results other than kConnLost count as nothing sent and are retried until the
    // time-out. The upper bound keeps p inside the block.
    sent = std::clamp(sent, 0, count);
    p += sent;
    count -= sent;
    if (count == 0) return;
    if (TimedOut(start, timeout_ms)) {
      // Part of the block may already be out, which would leave the peer in the middle of a piece,
      // so the connection is replaced before the error is raised.
      ReconnectStream();
      throw EPackageError(kErrTimedOut);
    }
    // The pause keeps a stream that accepts nothing from being polled in a tight loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeouts_.retry_sleep));
  }
}

void TvekPackage::WriteInt(std::int32_t value) {
  std::uint8_t bytes[4];
  EncodeInt32(bytes, value);
  WriteRaw(bytes, 4, 0);
}

void TvekPackage::WriteBlock(const void* bytes, std::int32_t length) {
  WriteInt(length);
  if (length > 0) WriteRaw(bytes, length, 0);
}

// Returns false on a time-out. The bytes received until then are used up, so the conversation
// cannot be resumed; both callers answer false by reconnecting.
bool TvekPackage::ReadRaw(void* buffer, std::int32_t count, std::int32_t timeout_ms) {
  // The peer may be waiting for bytes that are still buffered here, and would then never send the
  // answer this read waits for.
  Flush(0);
  timeout_ms = EffectiveTimeout(timeout_ms);
  SetStreamTimeout(timeout_ms);
  const std::uint32_t start = plat::TickCount();
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t n = ReadSome(p + got, count - got);
    if (n == kConnLost) LostConnection();
    if (n > 0) got += std::min(n, count - got);
    // Completion is tested before the clock, so a block whose last bytes arrive late still
    // succeeds.
    if (got < count && TimedOut(start, timeout_ms)) return false;
  }
  return true;
}

void TvekPackage::ReadOrFail(void* buffer, std::int32_t count) {
  if (!ReadRaw(buffer, count, 0)) {
    ReconnectStream();
    throw EPackageError(kErrTimedOut);
  }
}

std::int32_t TvekPackage::ReadInt() {
  std::uint8_t bytes[4];
  ReadOrFail(bytes, 4);
  return DecodeInt32(bytes);
}

// Used where the protocol allows only one value; any other means that the two sides are out of
// step.
void TvekPackage::ExpectInt(std::int32_t value) {
  if (ReadInt() != value) throw EPackageError(kErrInconsistent);
}

std::string TvekPackage::ReadTextBlock() {
  const std::int32_t length = ReadInt();
  if (length > kMaxTextLength) throw EPackageError(kErrInconsistent);
  std::string text;
  // In pieces: a length that promises more than arrives costs no memory up front.
  constexpr std::int32_t kPiece = 64 * 1024;
  // A length of 150000 is read as pieces of 65536, 65536 and 18928 bytes. Each piece gets a
  // time-out of its own.
  for (std::int32_t got = 0; got < length;) {
    const std::int32_t piece = std::min(kPiece, length - got);
    text.resize(static_cast<std::size_t>(got + piece));
    ReadOrFail(text.data() + got, piece);
    got += piece;
  }
  return text;
}

void TvekPackage::BeginSend() {
  if (state_ == kRequestOpen) {
    Trace("!ABORT SEND!");
    SendAbort();
  }
  try {
    Trace("sending signature");
    WriteRaw(kSignatureRequest, kSignatureSize, 0);
    Flush(timeouts_.signature_flush);
    Trace("sent signature OK");
    // A write of zero bytes moves no data but lets the stream report a connection that has been
    // lost.
    if (stream_.Write(send_buffer_.data(), 0) == kConnLost) LostConnection();
  } catch (const std::exception&) {
    // Time-outs are turned into the same error as a lost connection: to the caller, a request
    // whose signature did not get through has no connection.
    throw ENoConnectionError(kErrNoConnection);
  }
  // Set only after the signature is out, so a failed start does not mark a request as open.
  state_ = kRequestOpen;
}

void TvekPackage::EndSend() {
  Trace("sending pack_dt_eof");
  WriteInt(pack_dt_eof);
  Flush(timeouts_.eof_flush);
  Trace("sent pack_dt_eof");
  // The state is idle before the acknowledgement is read. If that fails, the next WriteHeader
  // still begins a new request with its own signature.
  state_ = kIdle;
  Trace("recv ACK");
  std::uint8_t ack[kRecvOKSize];
  // A late answer and a wrong one take the same path below. A lost connection does not get there,
  // since ReadRaw throws ENoConnectionError for it.
  if (ReadRaw(ack, kRecvOKSize, timeouts_.read) && std::memcmp(ack, kRecvOK, kRecvOKSize) == 0) {
    Trace("recv ACK OK");
    return;
  }
  Trace("recv ACK !ERROR!");
  ReconnectStream();
  throw EPackageError(kErrNotConfirmed);
}

// Reports by number where the other reads throw: kSigNoConnection for a lost connection, which is
// not reopened here, and kSigNone both for a time-out and for four bytes that match no signature.
std::int32_t TvekPackage::ReadSignature(std::int32_t timeout_ms) {
  Trace("recv signature");
  const std::int32_t timeout = EffectiveTimeout(timeout_ms);
  SetStreamTimeout(timeout);
  // TCP may split the four bytes; they are read whole, all within the one time-out.  Each read
  // after the first waits only for what is left of it, so the pieces cannot stretch the wait.
  const std::uint32_t start = plat::TickCount();
  std::uint8_t sig[kSignatureSize] = {};
  std::int32_t got = 0;
  bool shortened = false;
  while (got < std::int32_t(kSignatureSize)) {
    const std::int32_t n = ReadSome(sig + got, std::int32_t(kSignatureSize) - got);
    if (n == kConnLost) return kSigNoConnection;
    if (n > 0) got += std::min(n, std::int32_t(kSignatureSize) - got);
    if (got == std::int32_t(kSignatureSize)) break;
    const std::uint32_t elapsed = Elapsed(start);
    if (elapsed >= static_cast<std::uint32_t>(timeout)) break;
    // With a limit of 5000 ms and 1200 ms gone, the next read may wait 3800 ms. The test above
    // keeps the difference at 1 or more, which matters because a connection takes 0 as no limit.
    SetStreamTimeout(timeout - static_cast<std::int32_t>(elapsed));
    shortened = true;
  }
  // Puts the full limit back, so that the shortened one does not stay on the connection.
  if (shortened) SetStreamTimeout(timeout);
  if (got < std::int32_t(kSignatureSize)) return kSigNone;
  std::int32_t number = kSigNone;
  for (std::int32_t candidate :
       {kSigRequest, kSigClose, kSigKeepAlive, kSigFileRequest, kSigLocator}) {
    if (std::memcmp(sig, SignatureBytes(candidate), kSignatureSize) == 0) {
      number = candidate;
      break;
    }
  }
  if (number != kSigNone) Trace(("recv signature OK - " + std::to_string(number)).c_str());
  return number;
}

void TvekPackage::SendRecvOK() {
  Trace("sending RECVOK");
  WriteRaw(kRecvOK, kRecvOKSize, 0);
  Flush(0);
  Trace("sent RECVOK");
}

void TvekPackage::AnswerKeepAlive() {
  WriteInt(pack_dt_alive);
  Flush(0);
}

// Sends nothing unless a request is open. A second call is harmless, as the first has moved the
// state on to kAborted.
void TvekPackage::SendAbort() {
  if (state_ != kRequestOpen) return;
  WriteInt(pack_dt_abort);
  Flush(0);
  state_ = kAborted;
}

void TvekPackage::SendSignature(std::int32_t number) {
  const char* bytes = SignatureBytes(number);
  if (bytes == nullptr) throw std::invalid_argument("SendSignature: not a signature number");
  WriteRaw(bytes, kSignatureSize, 0);
  Flush(0);
}

// ---- TSectionLock -------------------------------------------------------------------------

TSectionLock::~TSectionLock() {
  if (depth_ > 0 && owner_ == std::this_thread::get_id()) {
    while (depth_-- > 0) mutex_.unlock();
  }
}

// owner_ and depth_ are written only with the mutex held. depth_ counts one for each lock taken
// here, so every Acquire needs its own Release.
void TSectionLock::Acquire() {
  mutex_.lock();
  owner_ = std::this_thread::get_id();
  ++depth_;
}

void TSectionLock::Release() {
  // Only the holder may look at owner_ and depth_ without the mutex; try_lock makes the check
  // safe for any other thread (it fails, or succeeds with depth_ == 0).
  if (!mutex_.try_lock()) return;
  // try_lock has added a hold of its own. At depth_ 1 the holder gives back both that one and the
  // one from Acquire; at depth_ 0 only the trial hold is undone, so a surplus Release changes
  // nothing.
  if (depth_ > 0) {
    if (--depth_ == 0) owner_ = std::thread::id();
    mutex_.unlock();
  }
  mutex_.unlock();
}

// ---- TvekPackageWriter --------------------------------------------------------------------

TvekPackageWriter::TvekPackageWriter(TvekPackage& package)
    : package_(package), hash_table_(kHashTableSize), out_(kMaxBlockOutput) {}

// Returns with the section lock held, and EndWrite has to release it; after an exception it is
// already released. The copy kept in header_ decides, through its compress flag, how the sections
// that follow are sent.
void TvekPackageWriter::WriteHeader(const TCallHeader& header, const std::string& text) {
  if (package_.State() == TvekPackage::kIdle) package_.BeginSend();
  lock_.Acquire();
  try {
    header_ = header;
    package_.WriteInt(pack_dt_header);
    package_.WriteBlock(header.Encode().data(), std::int32_t(kCallHeaderSize));
    package_.WriteInt(pack_dt_header_text);
    package_.WriteBlock(text.data(), CheckedLength(text.size()));
  } catch (...) {
    lock_.Release();
    throw;
  }
}

void TvekPackageWriter::EndWrite() { lock_.Release(); }

void TvekPackageWriter::WriteText(const std::string& text) {
  package_.WriteInt(pack_dt_text);
  package_.WriteBlock(text.data(), CheckedLength(text.size()));
}

// The signature goes out as four bare bytes with no tag or length, the form ReadSignature expects.
// Clearing the compress flag makes Write pass it and the fixed-size block through unchanged.
void TvekPackageWriter::WriteFileRequest(const TFileRequestBlock& request) {
  header_.SetCompress(false);
  Write(kSignatureFileRequest, kSignatureSize);
  Write(request.data(), std::int32_t(kFileRequestSize));
  package_.Flush(package_.Timeouts().request_flush);
}

void TvekPackageWriter::WriteLocatorQuery(const std::string& text) {
  header_.SetCompress(false);
  Write(kSignatureLocator, kSignatureSize);
  WriteText(text);
  package_.Flush(package_.Timeouts().request_flush);
}

// The tag tells the reader which form follows, so tag and section state come from one reading of
// the flag. The tag itself is sent before the state changes and stays uncompressed.
void TvekPackageWriter::BeginRecordsetSection() {
  const bool compressed = header_.Compress();
  package_.WriteInt(compressed ? pack_dt_zrecordset : pack_dt_recordset);
  compressed_section_ = compressed;
}

void TvekPackageWriter::WriteCommandAsRecordset(TvekRecordset* recordset, bool with_definitions,
                                                bool name_files) {
  // Checked first: a tag without its stream would leave the conversation out of step.
  if (recordset == nullptr) throw EPackageError(kErrWriterNoRecordset);
  const TVEKCustomSymbolDefs* defs = recordset->Defs();
  std::uint8_t flags = 0;
  // Definitions are also sent unasked when the recordset's own are marked local.
  if (with_definitions || (defs != nullptr && defs->IsLocal() != 0))
    flags = kRecordsetHasDefinitions | kRecordsetLocalDefinitions;
  if (name_files) flags |= kRecordsetFileNames;
  TSectionScope<TvekPackageWriter> section(*this);
  BeginRecordsetSection();
  recordset->SaveToStream(*this, flags);
}

// Sends value, size and contents as one compressed section. The 8-byte head goes through Write
// too, so it forms a compressed block of its own ahead of the data.
void TvekPackageWriter::WriteFileAnswer(std::int32_t value, TStream& source, std::int32_t size) {
  if (size < 0) throw std::invalid_argument("WriteFileAnswer: negative size");
  header_.SetCompress(true);
  package_.WriteInt(pack_dt_file);
  compressed_section_ = true;
  try {
    std::uint8_t head[8];
    EncodeInt32(head, value);
    EncodeInt32(head + 4, size);
    Write(head, sizeof head);
    // Reading in units of kCompressChunk makes every Write below produce exactly one block.
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(kCompressChunk));
    for (std::int32_t left = size; left > 0;) {
      const std::int32_t n = std::min(left, kCompressChunk);
      source.ReadBuffer(chunk.data(), n);
      Write(chunk.data(), n);
      left -= n;
    }
  } catch (...) {
    compressed_section_ = false;
    throw;
  }
  compressed_section_ = false;
  package_.Flush(package_.Timeouts().request_flush);
}

void TvekPackageWriter::WriteFileRefusal(const std::string& text) {
  WriteText(text);
  package_.Flush(package_.Timeouts().request_flush);
}

// The flag alone is not enough: bytes written outside a section, such as signatures, must stay
// plain even when the call allows compression.
bool TvekPackageWriter::Compressing() const { return compressed_section_ && header_.Compress(); }

std::int32_t TvekPackageWriter::Read(void*, std::int32_t) { throw EPackageError(kErrWriterRead); }

// In a compressed section each chunk becomes a block with its compressed length in front, so two
// and a half chunks give three blocks. The result counts the caller's bytes, not those sent.
std::int32_t TvekPackageWriter::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  if (!Compressing()) {
    package_.WriteRaw(buffer, count, 0);
    return count;
  }
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  for (std::int32_t left = count; left > 0;) {
    const std::int32_t n = std::min(left, kCompressChunk);
    const std::uint16_t len =
        CompressBlock(p, static_cast<std::size_t>(n), out_.data(), hash_table_.data());
    package_.WriteInt(len);
    package_.WriteRaw(out_.data(), len, 0);
    p += n;
    left -= n;
  }
  return count;
}

std::int64_t TvekPackageWriter::Seek(std::int64_t, TSeekOrigin) { return 0; }

// ---- TvekPackageReader --------------------------------------------------------------------

TvekPackageReader::TvekPackageReader(TvekPackage& package)
    : package_(package), in_(kMaxBlockOutput), out_(kMaxBlockOutput) {}

// The tag is consumed here. After true, ReadHeader must come next, because it starts at the length
// that follows the tag.
bool TvekPackageReader::NextHeader() {
  const std::int32_t tag = ReadTag();
  if (tag == pack_dt_header) return true;
  if (tag == pack_dt_eof || tag == pack_dt_end) return false;
  throw EPackageError(kErrInconsistent);
}

// Returns with the section lock held until EndRead; after an exception it is already released.
void TvekPackageReader::ReadHeader(TCallHeader& header, std::string& text) {
  lock_.Acquire();
  try {
    ReadHeaderBody(header, text);
  } catch (...) {
    lock_.Release();
    throw;
  }
}

void TvekPackageReader::ReadHeaderBody(TCallHeader& header, std::string& text) {
  package_.ExpectInt(std::int32_t(kCallHeaderSize));
  TCallHeader::TBytes bytes;
  package_.ReadOrFail(bytes.data(), std::int32_t(kCallHeaderSize));
  header = TCallHeader::Decode(bytes);
  package_.ExpectInt(pack_dt_header_text);
  text = package_.ReadTextBlock();
  // Assigned last, so a header that fails part-way does not change how the reader treats later
  // sections.
  header_ = header;
}

void TvekPackageReader::EndRead() { lock_.Release(); }

std::string TvekPackageReader::ReadText() {
  package_.ExpectInt(pack_dt_text);
  return package_.ReadTextBlock();
}

void TvekPackageReader::BeginSection(std::int32_t tag) {
  if (tag != pack_dt_recordset && tag != pack_dt_zrecordset && tag != pack_dt_file)
    throw EPackageError(kErrInconsistent);
  // A file section is marked compressed whatever its real form. Decompressing also asks the
  // header's flag, so a plain file is still read as plain.
  compressed_section_ = tag != pack_dt_recordset;
  block_len_ = block_pos_ = 0;
}

void TvekPackageReader::BeginRecordsetSection() {
  const std::int32_t tag = ReadTag();
  if (tag != pack_dt_recordset && tag != pack_dt_zrecordset) throw EPackageError(kErrInconsistent);
  BeginSection(tag);
}

void TvekPackageReader::ReadCommandAsRecordset(TvekRecordset* recordset) {
  TSectionScope<TvekPackageReader> section(*this);
  BeginRecordsetSection();
  if (recordset == nullptr) throw EPackageError(kErrReaderNoRecordset);
  // A name that the caller has already given is kept.
  if (recordset->Name().empty()) recordset->SetName(header_.MethodName());
  recordset->OnProgress = OnProgress;
  recordset->SetFileNameForm(TFileNameForm::kRefuse);
  try {
    recordset->ResetForAppend();
    recordset->LoadFromStream(*this, false);
  } catch (...) {
    try {
      recordset->Reset();
    } catch (...) {
      // The load's error is the one to report.
    }
    throw;
  }
}

void TvekPackageReader::ReadFileRequest(TFileRequestBlock& request) {
  package_.ReadOrFail(request.data(), std::int32_t(kFileRequestSize));
}

void TvekPackageReader::Progress(std::int32_t percent) {
  if (!OnProgress) return;
  bool abort = false;
  OnProgress(this, percent, abort);
}

// The answer is either a text, which is the peer's refusal and is raised as ERemoteFileError, or a
// file section holding value, size and data. The pack_dt_file tag does not say whether the data is
// compressed, so the caller must pass the form the sender used.
void TvekPackageReader::ReceiveFile(TStream& destination, std::int32_t& value, std::int32_t& size,
                                    bool compressed) {
  header_.SetCompress(compressed);
  compressed_section_ = compressed;
  block_len_ = block_pos_ = 0;
  const std::int32_t tag = ReadTag();
  if (tag == pack_dt_text) throw ERemoteFileError(package_.ReadTextBlock());
  if (tag != pack_dt_file) throw EPackageError(kErrInconsistent);

  std::uint8_t head[8];
  if (!ReadExactly(*this, head, 8)) throw EPackageError(kErrInconsistent);
  value = DecodeInt32(head);
  size = DecodeInt32(head + 4);
  if (size < 0) throw EPackageError(kErrInconsistent);

  const std::int64_t present = destination.Size();
  // Bytes already in the destination count as done. With 300 present and 700 to come the total is
  // 1000, and after the first 100 received the progress stands at 40 percent.
  progress_total_ = present + size;
  progress_done_ = present;
  Progress(0);
  if (size > 0) {
    // Switched on only after the head has been read, so that its 8 bytes are not counted as file
    // data.
    progress_on_ = true;
    try {
      CopyStreams(*this, destination, size, nullptr);
    } catch (...) {
      progress_on_ = false;
      throw;
    }
    progress_on_ = false;
  }
  Progress(100);
}

bool TvekPackageReader::Decompressing() const { return compressed_section_ && header_.Compress(); }

void TvekPackageReader::NextBlock() {
  const std::int32_t length = package_.ReadInt();
  // The length comes from the peer and must be checked before it decides how much is read into the
  // fixed-size in_.
  if (length < 0 || length > kMaxCompressedBlock) throw EPackageError(kErrInconsistent);
  package_.ReadOrFail(in_.data(), length);
  try {
    block_len_ =
        DecompressBlock(in_.data(), static_cast<std::size_t>(length), out_.data(), kMaxBlockInput);
  } catch (const EBlockError&) {
    // Keeps a partly expanded block from being handed out by a later Read.
    block_len_ = 0;
    throw EPackageError(kErrInconsistent);
  }
  block_pos_ = 0;
}

// A plain read fills the whole count or throws. A compressed one gives at most the rest of the
// current block: with 100 bytes left and 300 wanted it returns 100, and the next call expands
// another block. Callers have to allow for short results.
std::int32_t TvekPackageReader::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  std::int32_t n;
  if (!Decompressing()) {
    package_.ReadOrFail(buffer, count);
    n = count;
  } else {
    if (block_pos_ >= block_len_) NextBlock();
    n = std::min(count, block_len_ - block_pos_);
    std::memcpy(buffer, out_.data() + block_pos_, static_cast<std::size_t>(n));
    block_pos_ += n;
    if (block_pos_ >= block_len_) block_len_ = block_pos_ = 0;
  }
  // Progress counts expanded bytes, the same unit as the size in the file head.
  if (progress_on_ && OnProgress) {
    progress_done_ += n;
    const auto percent = progress_total_ > 0
                             ? static_cast<std::int32_t>(progress_done_ * 100 / progress_total_)
                             : 100;
    Progress(percent);
  }
  return n;
}

std::int32_t TvekPackageReader::Write(const void*, std::int32_t) {
  throw EPackageError(kErrReaderWrite);
}

std::int64_t TvekPackageReader::Seek(std::int64_t, TSeekOrigin) { return 0; }

}  // namespace till
