#pragma once
// The broker bridge's binary interface: the plain C structures through which a remote call made
// inside a server runs in-process, and this side's ends of them.
//
// The bridge is a library built outside this system: vekbrokerbridge.dll on Windows,
// libvekbrokerbridge.so on POSIX, found in the program's folder (vekServerEnv).  Conventions:
// - Plain C: fixed-width integers and pointers in their natural alignment (no packing), the
//   platform's default C calling convention (cdecl on i686), undecorated export names.  The
//   same declarations hold on Windows i686 / x86-64 and Linux; offsets below are given for
//   4-byte and 8-byte pointers.
// - No exception crosses the boundary.  Operations return a result code: kBridgeOk (0) or any
//   other value for a failure.
// - Every structure opens with size (its sizeof as its maker compiled it) and version
//   (kBrokerBridgeVersion).  A reader refuses another version and a size below the one it
//   knows; later additions go at the end and keep the version.
// - Texts are 8-bit, in the station's code page (the bytes the wire carries).
//
// The export, looked up by name (kBridgeGetContext):
//   void GetContext(void** context);
//   Stores the server context of the calling thread (a TvekBridgeContext*), or nullptr when
//   there is none: calls then go over the network.  Asked again, on the calling thread,
//   several times for every call: it must be cheap.  The context belongs to the bridge and
//   stays valid while the library is loaded (it is never unloaded).  GetContext and Execute
//   may run on several threads at once.
//
// TvekBridgeContext, version 1:
// | off (4/8) | size  | field   | meaning                                                     |
// |-----------|-------|---------|-------------------------------------------------------------|
// | 0 / 0     | 4     | size    | sizeof(TvekBridgeContext) of the bridge: at least 16 / 24   |
// | 4 / 4     | 4     | version | kBrokerBridgeVersion (1)                                    |
// | 8 / 8     | 4 / 8 | state   | the bridge's; never touched here                            |
// | 12 / 16   | 4 / 8 | Execute | runs one method, below; never nullptr                       |
//
// int32_t Execute(TvekBridgeContext* context, const char* method,
//                 const char* context_text, uint32_t context_length,
//                 TvekBridgeStream* request, TvekBridgeStream** result,
//                 char* error, uint32_t error_capacity);
//   method: zero-terminated, at most 100 characters.  context_text: context_length bytes (may
//   hold zero bytes; not terminated).  request: a recordset stream (framing of
//   vekRecordsetStream.cpp), positioned at 0, lent until Execute returns: the bridge neither
//   keeps nor releases it (its Release is nullptr).
//   Success: kBridgeOk, and *result holds a stream with one recordset stream from position 0;
//   the caller owns it and calls its Release exactly once.
//   Failure: another code; *result is not used, and error receives a zero-terminated text of
//   at most error_capacity bytes, the terminator included (the caller passes
//   kBridgeErrorCapacity and reads at most that).  The failure reaches the caller of the call
//   as "Erro chamando " + method + ":" + that text, like a failure on the network.
//
// TvekBridgeStream, version 1 (a byte stream like a COM IStream; the maker fills it):
// | off (4/8) | size  | field   | meaning                                                     |
// |-----------|-------|---------|-------------------------------------------------------------|
// | 0 / 0     | 4     | size    | sizeof(TvekBridgeStream) of the maker: at least 28 / 48     |
// | 4 / 4     | 4     | version | kBrokerBridgeVersion (1)                                    |
// | 8 / 8     | 4 / 8 | state   | the maker's                                                 |
// | 12 / 16   | 4 / 8 | Read    | int32_t (stream, void* buffer, uint32_t count,              |
// |           |       |         |          uint32_t* done): up to count bytes from the        |
// |           |       |         |          position; *done = how many (< count only at the    |
// |           |       |         |          end, 0 there)                                      |
// | 16 / 24   | 4 / 8 | Write   | int32_t (stream, const void* buffer, uint32_t count,        |
// |           |       |         |          uint32_t* done); nullptr: the stream is read-only  |
// | 20 / 32   | 4 / 8 | Seek    | int32_t (stream, int64_t offset, uint32_t origin,           |
// |           |       |         |          uint64_t* position): origin kBridgeSeekSet/Cur/End;|
// |           |       |         |          the new position into *position unless nullptr     |
// | 24 / 40   | 4 / 8 | Release | void (stream): frees the stream and this structure; called |
// |           |       |         |          once by the owner; nullptr on a lent stream        |
// Every operation receives the structure itself as its first argument.
//
// Errors on this side: a missing context, a malformed structure (size, version, a nullptr
// operation), a failed Execute, a failed or inconsistent read of the result: each throws
// EBrokerBridgeError with one of the texts below; the call path reports it as the call's
// failure.  Nothing here reads a field that the size field does not cover.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/base/rtlstream.h"

extern "C" {

struct TvekBridgeStream;
struct TvekBridgeContext;

typedef int32_t (*TvekBridgeReadFunc)(TvekBridgeStream* stream, void* buffer, uint32_t count,
                                      uint32_t* done);
typedef int32_t (*TvekBridgeWriteFunc)(TvekBridgeStream* stream, const void* buffer, uint32_t count,
                                       uint32_t* done);
typedef int32_t (*TvekBridgeSeekFunc)(TvekBridgeStream* stream, int64_t offset, uint32_t origin,
                                      uint64_t* position);
typedef void (*TvekBridgeReleaseFunc)(TvekBridgeStream* stream);

struct TvekBridgeStream {
  uint32_t size;
  uint32_t version;
  void* state;
  TvekBridgeReadFunc Read;
  TvekBridgeWriteFunc Write;
  TvekBridgeSeekFunc Seek;
  TvekBridgeReleaseFunc Release;
};

typedef int32_t (*TvekBridgeExecuteFunc)(TvekBridgeContext* context, const char* method,
                                         const char* context_text, uint32_t context_length,
                                         TvekBridgeStream* request, TvekBridgeStream** result,
                                         char* error, uint32_t error_capacity);

struct TvekBridgeContext {
  uint32_t size;
  uint32_t version;
  void* state;
  TvekBridgeExecuteFunc Execute;
};

// The export kBridgeGetContext.
typedef void (*TvekGetContextFunc)(void** context);

}  // extern "C"

static_assert(offsetof(TvekBridgeStream, state) == 8);
static_assert(offsetof(TvekBridgeStream, Read) == 8 + sizeof(void*));
static_assert(offsetof(TvekBridgeStream, Release) == 8 + 4 * sizeof(void*));
static_assert(sizeof(TvekBridgeStream) == 8 + 5 * sizeof(void*));
static_assert(offsetof(TvekBridgeContext, Execute) == 8 + sizeof(void*));
static_assert(sizeof(TvekBridgeContext) == 8 + 2 * sizeof(void*));

namespace till {

inline constexpr std::uint32_t kBrokerBridgeVersion = 1;
inline constexpr std::int32_t kBridgeOk = 0;
// The failure code this side's operations return (any non-zero code is a failure).
inline constexpr std::int32_t kBridgeFailed = 1;
inline constexpr std::uint32_t kBridgeSeekSet = 0;
inline constexpr std::uint32_t kBridgeSeekCur = 1;
inline constexpr std::uint32_t kBridgeSeekEnd = 2;
// The room for Execute's error text, its terminator included.
inline constexpr std::uint32_t kBridgeErrorCapacity = 4096;

// Texts of EBrokerBridgeError (the formats take what is named in their comments).
inline constexpr char kErrBridgeNoContext[] = "Broker bridge: no server context";
// what (kBridgeContextName / kBridgeResultName), the size found, the size needed.
inline constexpr char kErrBridgeSizeFormat[] =
    "Broker bridge: the %s has size %u; at least %u expected";
// what, the version found, kBrokerBridgeVersion.
inline constexpr char kErrBridgeVersionFormat[] =
    "Broker bridge: the %s has version %u; version %u expected";
inline constexpr char kBridgeContextName[] = "context";
inline constexpr char kBridgeResultName[] = "result stream";
inline constexpr char kErrBridgeNoExecute[] = "Broker bridge: the context has no Execute";
inline constexpr char kErrBridgeResultOps[] =
    "Broker bridge: the result stream lacks Read, Seek or Release";
inline constexpr char kErrBridgeNoResult[] =
    "Broker bridge: Execute reported success without a result stream";
// The code: a failed Execute that left the error text empty.
inline constexpr char kErrBridgeFailedFormat[] =
    "Broker bridge: Execute failed with code %d and no error text";
// "reading" / "writing" / "seeking", the code.
inline constexpr char kErrBridgeStreamFormat[] =
    "Broker bridge: %s the result stream failed with code %d";
inline constexpr char kErrBridgeReadOnly[] = "Broker bridge: the result stream is read-only";
inline constexpr char kErrBridgeOverread[] =
    "Broker bridge: the result stream read more bytes than asked";
inline constexpr char kErrBridgeBadPosition[] =
    "Broker bridge: the result stream reported a position beyond 2^63";

class EBrokerBridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A TvekBridgeStream over one of our streams, lent to the bridge for one Execute: Read, Write
// and Seek reach stream; Release is nullptr.  An exception of stream becomes kBridgeFailed (its
// text is kept in Failure()).  The adapter and stream must outlive the bridge's use.
class TBridgeStreamAdapter {
 public:
  explicit TBridgeStreamAdapter(TStream& stream);
  TBridgeStreamAdapter(const TBridgeStreamAdapter&) = delete;
  TBridgeStreamAdapter& operator=(const TBridgeStreamAdapter&) = delete;

  TvekBridgeStream* Get() { return &c_; }
  // The text of the first exception an operation turned into a failure code; empty if none.
  const std::string& Failure() const { return failure_; }

 private:
  static int32_t Read(TvekBridgeStream* s, void* buffer, uint32_t count, uint32_t* done);
  static int32_t Write(TvekBridgeStream* s, const void* buffer, uint32_t count, uint32_t* done);
  static int32_t Seek(TvekBridgeStream* s, int64_t offset, uint32_t origin, uint64_t* position);
  static TBridgeStreamAdapter& Of(TvekBridgeStream* s);
  void Fail() noexcept;

  TvekBridgeStream c_;
  TStream& stream_;
  std::string failure_;
};

// A stream that reads, writes and seeks through a TvekBridgeStream handed over by the bridge,
// and releases it when destroyed.  Operations throw EBrokerBridgeError when the bridge's fail or
// answer beyond what was asked.
class TBridgeResultStream : public TStream {
 public:
  // Takes over stream.  Throws EBrokerBridgeError for a malformed one (after releasing it when
  // its Release can be read).  REQUIRES: stream not nullptr.
  explicit TBridgeResultStream(TvekBridgeStream* stream);
  ~TBridgeResultStream() override;

  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  TvekBridgeStream* stream_;
};

// The calling thread's server context from the bridge's export; nullptr when get_context is
// nullptr or stores nothing.  Never throws (what the bridge does is its own).
TvekBridgeContext* BridgeContext(TvekGetContextFunc get_context);

// Runs method through context: checks the context, lends request (from its position 0) through
// a TBridgeStreamAdapter and returns the result stream, positioned at 0.  Throws
// EBrokerBridgeError: a malformed context or result, a failed Execute (the bridge's text), a
// failed seek of the result; std::bad_alloc.
std::unique_ptr<TStream> ExecuteInBridge(TvekBridgeContext* context, const std::string& method,
                                         const std::string& context_text, TStream& request);

}  // namespace till
