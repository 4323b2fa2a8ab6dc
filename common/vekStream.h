#pragma once
// The typed value stream: the stream adapter with length-prefixed strings (TvekStream), the
// stream base with transfer hooks (TvekRemoteStream), the bulk copy (CopyStreams) and the
// encoding of one field value by its type letter (VarToData / DataToVar).
//
// Every integer and double is little-endian.  i32 is a 4-byte signed integer, i16 a 2-byte
// signed integer, f64 an IEEE 754 double.  Strings are Windows-1252 byte strings, counted,
// without terminator unless an operation says otherwise.
//
// Failures throw EvekStreamError with one of the kErr* texts below, or the base stream's
// EReadError / EWriteError where a plain short read or write is the fault.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/rtlstream.h"

namespace till {

// The general error of the stream module; carries only its message.
class EvekStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrStreamCopy[] = "Stream copy error at vekStreams.CopyStreams";

// Buffer of CopyStreams for copies above kSmallCopyLimit bytes, and when neither side has a
// preferred block size.
inline constexpr std::int32_t kCopyBufferSize = 61440;
inline constexpr std::int64_t kSmallCopyLimit = 4096;
inline constexpr std::int32_t kDefaultTransferBlockSize = 4096;

// A stream that wants to see bulk copies into it (the package reader and writer).
class TvekRemoteStream : public TStream {
 public:
  // Called by CopyStreams before it writes the first byte into this stream.
  virtual void BeginTransfer() {}
  // Called by CopyStreams after the copy, whether it succeeded or failed.  Must not throw.
  virtual void EndTransfer() {}
  // The buffer size CopyStreams uses for copies of at most kSmallCopyLimit bytes that involve
  // this stream.
  virtual std::int32_t TransferBlockSize() { return kDefaultTransferBlockSize; }
};

// Progress of a bulk copy: (sender, percent 0..100, abort flag).  The sender is whatever object
// reports (CopyStreams passes nullptr).  CopyStreams sets the flag to false before each call
// and ignores it afterwards: a copy cannot be aborted from here.
using TCopyProgressEvent = std::function<void(void* sender, std::int32_t percent, bool& abort)>;

// Copies count bytes from source's current position to destination's; count 0 copies the
// whole source from position 0.  Reports each change of the percentage done to progress (when
// set).  Calls BeginTransfer / EndTransfer of a TvekRemoteStream destination, EndTransfer also
// when the copy fails.  Throws EvekStreamError kErrStreamCopy when the source ends early (bytes
// already written stay written), EWriteError on a short write.
void CopyStreams(TStream& source, TStream& destination, std::int64_t count,
                 const TCopyProgressEvent& progress = nullptr);

}  // namespace till
