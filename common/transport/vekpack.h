#pragma once
// The package protocol: one request/answer conversation over a connection stream.
//
// Wire layout.  Every integer is 32-bit signed little-endian.  A block is a length L followed by
// L bytes (L = 0: the length alone).  A text is a block of 8-bit characters, no terminator.  A
// signature is four ASCII bytes.
//
// | signature | number | sent by            | meaning                                        |
// |-----------|--------|--------------------|------------------------------------------------|
// | "VEK1"    | 1      | client, then server| start of a request; start of the answer        |
// | "VEKC"    | 2      | the closing side   | connection closing (a waiting client: lost)    |
// | "VEKF"    | 3      | server             | keep-alive; the client answers pack_dt_alive   |
// | "VEFT"    | 4      | client             | file request                                   |
// | "VELS"    | 6      | client             | locator query                                  |
// | other     | 0      |                    | no signature (also: nothing within time-out)   |
// | (lost)    | 7      |                    | the stream reported a lost connection          |
//
// | tag  | name                | followed by                                               |
// |------|---------------------|-----------------------------------------------------------|
// | 1000 | pack_dt_text        | a text block                                              |
// | 1001 | pack_dt_recordset   | a recordset stream, plain                                 |
// | 1002 | pack_dt_header      | block of exactly 132 header bytes, then pack_dt_header_text|
// | 1003 | pack_dt_header_text | the header's text block                                   |
// | 1004 | pack_dt_eof         | nothing: end of a request or of an answer                 |
// | 1005 | pack_dt_end         | nothing: end of an answer                                 |
// | 1006 | pack_dt_zrecordset  | a recordset stream as compressed blocks                   |
// | 1007 | pack_dt_alive       | nothing: the client's reply to "VEKF"                     |
// | 1008 | pack_dt_file        | compressed blocks: value (i32), size (i32), size bytes    |
// |   -1 | pack_dt_abort       | nothing: the request begun by the last "VEK1" is dropped  |
//
// Compressed blocks: each is a length L (1..kMaxCompressedBlock) and L bytes of one block of
// the block codec (common/transport/fastlzw.h), made from at most kCompressChunk input bytes.
//
// A request:    "VEK1" | 1002 132 header[132] 1003 L text | [1001 stream | 1006 blocks |
//               1000 L text] ... | 1004                      ->  peer answers "RECVOK"
// An answer:    "VEKF"* "VEK1" | (1002 132 header 1003 L text [section]) ... | 1004 or 1005
//                                                            ->  client answers "RECVOK"
//               (each "VEKF" is answered by the client with 1007)
// A file answer (to "VEFT" request[268]): 1008 blocks(value, size, size bytes) | 1000 L text
//               (a refusal); no "VEK1", no 1004, no "RECVOK".
// A locator query: "VELS" 1000 L text  ->  1000 L text.
//
// The 132-byte header is a TCallHeader (common/transport/callheader.h, which holds its layout);
// the package reads two of its fields: Compress (non-zero allows compressed sections) and
// MethodName (a recordset that arrives without a name takes this one).  The 268-byte block of a
// file request belongs to the module loader (common/loader/filerequest.h); the package carries
// it as it is.
//
// Time-outs are milliseconds on plat::TickCount; a time-out argument of 0 means
// TPackageTimeouts::read.  Failures are exceptions; "no signature" and a read time-out of
// ReadRaw are results.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/transport/callheader.h"
#include "common/transport/fastlzw.h"
#include "common/transport/vekClientConn.h"
#include "common/data/vekStream.h"

namespace till {

class TvekRecordset;

// ---- wire constants -----------------------------------------------------------------------

inline constexpr std::int32_t pack_dt_text = 1000;
inline constexpr std::int32_t pack_dt_recordset = 1001;
inline constexpr std::int32_t pack_dt_header = 1002;
inline constexpr std::int32_t pack_dt_header_text = 1003;
inline constexpr std::int32_t pack_dt_eof = 1004;
inline constexpr std::int32_t pack_dt_end = 1005;
inline constexpr std::int32_t pack_dt_zrecordset = 1006;
inline constexpr std::int32_t pack_dt_alive = 1007;
inline constexpr std::int32_t pack_dt_file = 1008;
inline constexpr std::int32_t pack_dt_abort = -1;

// The numbers ReadSignature returns.
inline constexpr std::int32_t kSigNone = 0;
inline constexpr std::int32_t kSigRequest = 1;      // "VEK1"
inline constexpr std::int32_t kSigClose = 2;        // "VEKC"
inline constexpr std::int32_t kSigKeepAlive = 3;    // "VEKF"
inline constexpr std::int32_t kSigFileRequest = 4;  // "VEFT"
inline constexpr std::int32_t kSigLocator = 6;      // "VELS"
inline constexpr std::int32_t kSigNoConnection = 7;

inline constexpr std::size_t kSignatureSize = 4;
inline constexpr char kSignatureRequest[] = "VEK1";
inline constexpr char kSignatureClose[] = "VEKC";
inline constexpr char kSignatureKeepAlive[] = "VEKF";
inline constexpr char kSignatureFileRequest[] = "VEFT";
inline constexpr char kSignatureLocator[] = "VELS";
inline constexpr std::size_t kRecvOKSize = 6;
inline constexpr char kRecvOK[] = "RECVOK";

// The file request block that follows "VEFT".
inline constexpr std::size_t kFileRequestSize = 268;

// Output leaves the send buffer once it holds kSendThreshold bytes, or at a flush.  Once the
// buffer is empty, kSendDirectSize or more bytes still to go of one write leave in one send,
// without the buffer (the same bytes, in fewer sends).
inline constexpr std::size_t kSendBufferSize = 4096;
inline constexpr std::size_t kSendThreshold = 4095;
inline constexpr std::int32_t kSendDirectSize = 16384;

// A package that reads ahead (TvekPackage::SetReadAhead) takes up to this many bytes of what has
// arrived at each read of its stream; a read of at least this many bytes goes to the stream
// directly.
inline constexpr std::int32_t kReadAheadSize = 16384;

// Compressed sections: input chunks of kCompressChunk bytes; a block of such a chunk is at most
// one byte longer (a stored block).  Longer blocks, and blocks that decompress to more than
// kCompressChunk bytes, are not produced by any sender and are rejected.
inline constexpr std::int32_t kCompressChunk = 4096;
inline constexpr std::int32_t kMaxCompressedBlock = kCompressChunk + 1;
static_assert(kCompressChunk == static_cast<std::int32_t>(kMaxBlockInput));

// Upper bound for a text block (header text, text section, refusal, locator answer).  Texts
// are read in pieces, so memory grows only with the bytes that actually arrive.
inline constexpr std::int32_t kMaxTextLength = 16 * 1024 * 1024;

using TFileRequestBlock = std::array<std::uint8_t, kFileRequestSize>;

// ---- errors -------------------------------------------------------------------------------

class EPackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ENoDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ENoConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server refused a file; the message is the server's text.
class ERemoteFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ENoConnectionError: the stream reported a lost connection, or a request could not be begun.
inline constexpr char kErrNoConnection[] =
    "Sem conex\xE3o com o servidor.O sistema pode estar desconfigurado ou o servidor "
    "inacess\xEDvel.Aguarde e tente novamente.Se o problema persisir contate o Administrador "
    "do Sistema";
// EPackageError: a send or a read did not complete within its time-out.
inline constexpr char kErrTimedOut[] =
    "Erro recebendo dados do servidor.A rede pode estar temporariamente lenta ou danificada."
    "Se o problema persisir contate o Administrador de Rede";
// EPackageError: the peer did not answer a request with "RECVOK".
inline constexpr char kErrNotConfirmed[] =
    "Could not send data package (other peer did not confirm)";
// EPackageError: an unexpected tag, length or block.
inline constexpr char kErrInconsistent[] = "Inconsistent package communication";
inline constexpr char kErrWriterRead[] = "Cant read from this stream (TvekPackageWriter.Read)";
inline constexpr char kErrReaderWrite[] = "Can't write to this stream (TvekPackageWriter.Read)";
// EPackageError: WriteCommandAsRecordset / ReadCommandAsRecordset were given no recordset.
inline constexpr char kErrWriterNoRecordset[] =
    "Recordset needed at TvekPackageWriter.WriteCommandAsRecordset";
inline constexpr char kErrReaderNoRecordset[] =
    "Recordset needed at TvekPackageReader.ReadCommandAsRecordset";
// ENoDataError: the remote-call layer's report that no answer arrived in its overall time-out.
inline constexpr char kErrNoData[] =
    "Tempo limite alcan\xE7"
    "ado ao aguardando sua requisi\xE7\xE3o.O servidor pode estar muito carregado.Aguarde e "
    "tente novamente.Se o problema persisir contate o Administrador do Sistema";

// ---- TvekPackage --------------------------------------------------------------------------

// Every time-out the package applies, in milliseconds.  The defaults are the product's.
struct TPackageTimeouts {
  std::int32_t read = 30000;             // a time-out argument of 0; the "RECVOK" wait
  std::int32_t signature_flush = 20000;  // sending "VEK1" in BeginSend
  std::int32_t eof_flush = 60000;        // sending pack_dt_eof in EndSend
  std::int32_t stream_default = 15000;   // set on a TCustomConn by the constructor
  std::int32_t request_flush = 15000;    // file request, locator query, file answer
  std::int32_t retry_sleep = 30;         // pause between attempts of a stalled send
};

// One package conversation over a stream.  Works over any TStream whose Read and Write return
// a byte count, 0, kConnTimedOut or kConnLost (include/linkpool.h); over a TCustomConn it
// also sets time-outs, reports steps to Trace and reconnects after failures.  Both sides of a
// conversation use it: a client with BeginSend ... EndSend, ReadSignature and SendRecvOK; a
// server with ReadSignature, SendRecvOK, SendKeepAlive and, for its answer, the same
// BeginSend ... EndSend as a client (an answer also begins with "VEK1" and ends with
// pack_dt_eof and a "RECVOK" from the other side).
//
// Used by one thread.  Does not own the stream.  After a failure it is not reused.
class TvekPackage {
 public:
  // State: kIdle, kRequestOpen (after BeginSend), kAborted (after SendAbort).
  static constexpr std::uint8_t kIdle = 0;
  static constexpr std::uint8_t kRequestOpen = 1;
  static constexpr std::uint8_t kAborted = 2;

  explicit TvekPackage(TStream& stream, const TPackageTimeouts& timeouts = {});
  TvekPackage(const TvekPackage&) = delete;
  TvekPackage& operator=(const TvekPackage&) = delete;
  // Unsent buffered bytes are dropped; the stream stays open.
  ~TvekPackage() = default;

  std::uint8_t State() const { return state_; }
  TStream& Stream() { return stream_; }

  // Read-ahead, off by default: each read of the stream takes what has arrived, up to
  // kReadAheadSize bytes, and the reads after it are served from those bytes first, so that
  // the many small items of an answer cost one read of the stream instead of one each.  Bytes
  // read ahead belong to this package: ReconnectStream drops them, and they are lost with the
  // package.  So turn it on only where the peer sends nothing past this package's last read
  // until this side speaks again: a client's call (a server is silent after its answer's end
  // tag until the next request).  Never on a server's package that ends with the client's
  // "RECVOK": the client's next request may follow it at once.
  void SetReadAhead(bool on);
  bool ReadAhead() const { return read_ahead_; }
  const TPackageTimeouts& Timeouts() const { return timeouts_; }

  // Buffered write; sends whenever kSendThreshold bytes are buffered, and kSendDirectSize or
  // more bytes left of the write, once the buffer is empty, in one send.  Throws as SendAll.
  void WriteRaw(const void* bytes, std::int32_t count, std::int32_t timeout_ms);
  // Sends the buffered bytes (they stay buffered when this throws).
  void Flush(std::int32_t timeout_ms);
  // Sends count bytes, retrying a stalled stream every retry_sleep ms.  Throws
  // ENoConnectionError (lost connection) or EPackageError kErrTimedOut, reconnecting first.
  void SendAll(const void* bytes, std::int32_t count, std::int32_t timeout_ms);
  void WriteInt(std::int32_t value);
  // The length, then the bytes when length > 0.
  void WriteBlock(const void* bytes, std::int32_t length);
  // Flushes, then reads exactly count bytes.  Returns false when they did not arrive within
  // the time-out.  Throws ENoConnectionError (lost connection, after reconnecting).
  bool ReadRaw(void* buffer, std::int32_t count, std::int32_t timeout_ms);
  // ReadRaw with the default time-out; a time-out reconnects and throws kErrTimedOut.
  void ReadOrFail(void* buffer, std::int32_t count);
  std::int32_t ReadInt();
  // Throws EPackageError kErrInconsistent when the next integer is not value.
  void ExpectInt(std::int32_t value);
  // Reads a text block of at most kMaxTextLength bytes (a length of 0 or less: empty).
  std::string ReadTextBlock();

  // Announces a request ("VEK1"), abandoning an open one first.  Throws ENoConnectionError.
  void BeginSend();
  // Sends pack_dt_eof and waits for "RECVOK"; throws EPackageError kErrNotConfirmed
  // (after reconnecting) without it.
  void EndSend();
  // Reads one signature and returns its number (kSigNone ... kSigNoConnection).  The four
  // bytes may arrive in pieces; all of them within timeout_ms (0: the default), or the result
  // is kSigNone.  A lost connection, also between pieces, gives kSigNoConnection.
  std::int32_t ReadSignature(std::int32_t timeout_ms);
  void SendRecvOK();
  void AnswerKeepAlive();
  // Abandons the open request (pack_dt_abort); nothing unless State() is kRequestOpen.
  void SendAbort();
  void ReconnectStream();

  // Server side: sends the signature of number (kSigRequest ... kSigLocator) and flushes.
  // REQUIRES: number names a signature.
  void SendSignature(std::int32_t number);
  // Server side: a "VEKF" keep-alive; the client's pack_dt_alive reply is read with ExpectInt.
  void SendKeepAlive() { SendSignature(kSigKeepAlive); }

 private:
  void Trace(const char* text);
  std::int32_t EffectiveTimeout(std::int32_t timeout_ms) const;
  void SetStreamTimeout(std::int32_t timeout_ms);
  void LostConnection();
  // One read: bytes read ahead first, else one Read of the stream (through the read-ahead
  // buffer when it is on and count is below kReadAheadSize).  Returns what the stream's Read
  // returns.
  std::int32_t ReadSome(void* buffer, std::int32_t count);

  TStream& stream_;
  TCustomConn* conn_;
  TPackageTimeouts timeouts_;
  std::uint8_t state_ = kIdle;
  std::vector<std::uint8_t> send_buffer_;
  std::int32_t fill_ = 0;
  bool read_ahead_ = false;
  std::vector<std::uint8_t> read_buffer_;
  std::int32_t read_pos_ = 0;
  std::int32_t read_end_ = 0;
};

// ---- writer and reader --------------------------------------------------------------------

// The lock a writer or reader holds from its header to its end.  Re-entrant for the holding
// thread, like a critical section; a lock still held by the destroying thread is released.
class TSectionLock {
 public:
  TSectionLock() = default;
  TSectionLock(const TSectionLock&) = delete;
  TSectionLock& operator=(const TSectionLock&) = delete;
  ~TSectionLock();
  void Acquire();
  // Releases one acquisition; nothing when this thread holds none.
  void Release();

 private:
  std::recursive_mutex mutex_;
  std::thread::id owner_;
  int depth_ = 0;
};

// Writes the sections of a request (or of an answer) through a package.  Does not own the
// package.  Inside a compressed section, and only when the kept header's Compress flag is set,
// each Write call is cut into kCompressChunk-byte chunks sent as compressed blocks.
class TvekPackageWriter : public TvekRemoteStream {
 public:
  explicit TvekPackageWriter(TvekPackage& package);

  // Begins a request when none is open, locks the writer (until EndWrite; released at once
  // when this throws), keeps a copy of header and writes the header section.
  void WriteHeader(const TCallHeader& header, const std::string& text);
  void EndWrite();
  void WriteText(const std::string& text);
  // "VEFT" and the request block, uncompressed, flushed within request_flush.
  void WriteFileRequest(const TFileRequestBlock& request);
  // "VELS" and a text section, flushed within request_flush.
  void WriteLocatorQuery(const std::string& text);

  // A recordset section: pack_dt_zrecordset when the kept header's Compress flag is set (and the
  // section compressed), else pack_dt_recordset.  The caller writes the recordset stream, then
  // calls EndSection, also when writing fails.
  void BeginRecordsetSection();
  void EndSection() { compressed_section_ = false; }

  // A whole recordset section: the tag as BeginRecordsetSection writes it, then the recordset
  // stream (common/data/recordsetformat.h); the section is left also when saving throws.  The
  // stream carries the definitions (flags kRecordsetHasDefinitions | kRecordsetLocalDefinitions)
  // when with_definitions is set or the recordset's definitions are local; otherwise the
  // recordset's own stored flags decide.  name_files adds kRecordsetFileNames: the two streams
  // travel as the names of temporary files, for a reader on this station only (a reader of a
  // connection refuses them).  Throws EPackageError kErrWriterNoRecordset, before anything is
  // written, when recordset is null; otherwise what sending and SaveToStream throw.
  void WriteCommandAsRecordset(TvekRecordset* recordset, bool with_definitions, bool name_files);

  // Server side: a file answer.  Sends pack_dt_file and, as compressed blocks, value, size and
  // size bytes from source's position, then flushes within request_flush.  Throws
  // EReadError when source ends early.
  void WriteFileAnswer(std::int32_t value, TStream& source, std::int32_t size);
  // Server side: refuses a file request with text (pack_dt_text), flushed.
  void WriteFileRefusal(const std::string& text);

  const TCallHeader& Header() const { return header_; }

  std::int32_t Read(void* buffer, std::int32_t count) override;  // throws kErrWriterRead
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  bool Compressing() const;

  TvekPackage& package_;
  TSectionLock lock_;
  TCallHeader header_{};
  bool compressed_section_ = false;
  std::vector<std::uint16_t> hash_table_;
  std::vector<std::uint8_t> out_;
};

// Reads the sections of an answer (or of a request).  Does not own the package.  Inside a
// compressed section, and only when the kept header's Compress flag is set, Read returns bytes
// of the current decompressed block and never crosses a block boundary.
class TvekPackageReader : public TvekRemoteStream {
 public:
  explicit TvekPackageReader(TvekPackage& package);

  // True when a header section follows, false at pack_dt_eof / pack_dt_end; any other tag
  // throws EPackageError kErrInconsistent.
  bool NextHeader();
  // Locks the reader (until EndRead; released at once when this throws) and reads a header
  // section after its pack_dt_header tag.
  void ReadHeader(TCallHeader& header, std::string& text);
  void EndRead();
  // A text section (pack_dt_text and a text block).
  std::string ReadText();
  // Reads a file answer and appends the file to destination (positioned at its end by the
  // caller).  Throws ERemoteFileError with the server's text when it refuses the file.
  // Reports 0 and 100, and every read in between, to OnProgress.
  void ReceiveFile(TStream& destination, std::int32_t& value, std::int32_t& size, bool compressed);

  // Server side and recordset sections: the next tag, read raw.
  std::int32_t ReadTag() { return package_.ReadInt(); }
  // Reads a header section whose pack_dt_header tag has been read already (no locking).
  void ReadHeaderBody(TCallHeader& header, std::string& text);
  // Enters the section that tag introduces: pack_dt_zrecordset and pack_dt_file are
  // compressed, pack_dt_recordset plain; any other tag throws kErrInconsistent.  The caller
  // reads the data, then calls EndSection, also when reading fails.
  void BeginSection(std::int32_t tag);
  // Reads a recordset tag and enters its section.
  void BeginRecordsetSection();
  void EndSection() { compressed_section_ = false; }
  // Reads a whole recordset section into recordset: the tag (pack_dt_recordset or
  // pack_dt_zrecordset, else EPackageError kErrInconsistent), then the recordset stream, which
  // replaces the recordset's rows and tags (its definitions only when it has none).  A recordset
  // without a name takes the kept header's MethodName.  The recordset reports the load to this
  // reader's OnProgress (with itself as sender) and from now on refuses the file-name form
  // (TFileNameForm::kRefuse): a peer never names files for this station to open.  When loading
  // throws, the recordset is left empty and the load's error goes on.  Throws EPackageError
  // kErrReaderNoRecordset, after the tag, when recordset is null.
  void ReadCommandAsRecordset(TvekRecordset* recordset);
  // Server side: the block of a file request, after its "VEFT" signature.
  void ReadFileRequest(TFileRequestBlock& request);

  const TCallHeader& Header() const { return header_; }

  // Progress of ReceiveFile: the sender is this reader; the abort flag is set to false before
  // each call and not examined.  ReadCommandAsRecordset hands a copy to the recordset, which
  // reports with itself as sender.
  TCopyProgressEvent OnProgress;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;  // throws kErrReaderWrite
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  bool Decompressing() const;
  void NextBlock();
  void Progress(std::int32_t percent);

  TvekPackage& package_;
  TSectionLock lock_;
  TCallHeader header_{};
  bool compressed_section_ = false;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::int32_t block_len_ = 0;
  std::int32_t block_pos_ = 0;
  std::int64_t progress_total_ = 0;
  std::int64_t progress_done_ = 0;
  bool progress_on_ = false;
};

}  // namespace till
