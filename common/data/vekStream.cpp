/*
 * Moves bytes between streams and converts field values to their stored bytes and back. The
 * TvekStream methods frame strings and blocks as a four-byte signed length followed by the body,
 * and the copy functions carry bodies through a bounded buffer. VarToData picks an encoding from
 * the field's type letter, AppendVarToData puts the same encoding in a string, and DataToVar
 * decodes it, with dates passing through day and millisecond stamps. Values holding recordsets or
 * datasets go to process-wide writer functions, which must be installed first. Temporary file
 * names combine a process tag with a shared counter.
 */
#include "common/data/vekStream.h"
#include "common/base/coding.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"

namespace till {

namespace {

// Prefixes and buffer counts are signed 32-bit, so a size above 2147483647 would turn into a wrong
// count in the cast. The writers here call this before the prefix goes out, so an oversized text
// fails with nothing written.
std::int32_t CheckedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw EvekStreamError(kErrBlockTooLarge);
  }
  return static_cast<std::int32_t>(size);
}

void WriteBytes(TStream& stream, std::string_view bytes) {
  stream.WriteBuffer(bytes.data(), CheckedLength(bytes.size()));
}

// Reads until `count` bytes are in out or the stream delivers nothing more; returns the bytes
// read.  Memory grows with the bytes that actually arrive (at most one chunk ahead), so a
// length taken from a damaged stream cannot make it allocate more than the stream holds.
std::size_t ReadUpTo(TStream& stream, std::string& out, std::int64_t count) {
  constexpr std::int64_t kChunk = 65536;
  out.clear();
  while (static_cast<std::int64_t>(out.size()) < count) {
    const std::size_t old = out.size();
    const auto want = static_cast<std::int32_t>(
        std::min<std::int64_t>(kChunk, count - static_cast<std::int64_t>(old)));
    // Grown before the read and trimmed after it, so a short read leaves no zero bytes in the
    // text. A count of 100000 asks for 65536 and then, if all of that arrived, for 34464.
    out.resize(old + static_cast<std::size_t>(want));
    const std::int32_t got = stream.Read(out.data() + old, want);
    if (got <= 0) {
      out.resize(old);
      break;
    }
    // The min keeps a stream that reports more than it was asked for from stretching the text past
    // the bytes it was given room for.
    out.resize(old + static_cast<std::size_t>(std::min(got, want)));
  }
  return out.size();
}

// Reads up to four bytes of a length prefix; false when fewer arrive.
bool ReadLengthUpTo(TStream& stream, std::int32_t& length) {
  std::uint8_t b[4];
  std::int32_t have = 0;
  // A stream may deliver the prefix in pieces, say one byte and then three, so a short read alone
  // is not yet a failure.
  while (have < 4) {
    const std::int32_t got = stream.Read(b + have, 4 - have);
    if (got <= 0) break;
    have += std::min(got, 4 - have);
  }
  if (have < 4) return false;
  length = DecodeInt32(b);
  return true;
}

// Calls EndTransfer of a remote destination when the copy leaves, by any path.
class TTransferScope {
 public:
  // A null remote turns both ends into no-ops, so the result of a dynamic_cast can be passed
  // unchecked. If BeginTransfer throws, the object was never constructed and EndTransfer is not
  // called.
  explicit TTransferScope(TvekRemoteStream* remote) : remote_(remote) {
    if (remote_ != nullptr) remote_->BeginTransfer();
  }
  ~TTransferScope() {
    if (remote_ != nullptr) remote_->EndTransfer();
  }
  // A copy would call EndTransfer a second time for the same transfer.
  TTransferScope(const TTransferScope&) = delete;
  TTransferScope& operator=(const TTransferScope&) = delete;

 private:
  TvekRemoteStream* remote_;
};

std::int32_t CopyBufferSize(TStream& source, TStream& destination, std::int64_t count) {
  // The block size of a remote stream matters only for copies up to kSmallCopyLimit. When both
  // ends are remote, the source decides.
  if (count > kSmallCopyLimit) return kCopyBufferSize;
  std::int32_t size = kCopyBufferSize;
  if (auto* remote = dynamic_cast<TvekRemoteStream*>(&source)) {
    size = remote->TransferBlockSize();
  } else if (auto* remote_dest = dynamic_cast<TvekRemoteStream*>(&destination)) {
    size = remote_dest->TransferBlockSize();
  }
  // A stream that prefers no buffer at all would make the copy fail for nothing.
  return size > 0 ? size : kCopyBufferSize;
}

}  // namespace

// A count of 0 means the whole source from its beginning; any other count starts at the source's
// current position. The destination is written wherever it stands. A negative count copies nothing
// and returns quietly. On failure, the bytes already written stay in the destination.
void CopyStreams(TStream& source, TStream& destination, std::int64_t count,
                 const TCopyProgressEvent& progress) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const std::int32_t buffer_size = CopyBufferSize(source, destination, count);
  TTransferScope transfer(dynamic_cast<TvekRemoteStream*>(&destination));

  // A larger copy that cannot succeed is refused before the first byte is written: size 100000,
  // position 40000 and count 70000 give 100000 < 110000. A size of 0 or less proves nothing about
  // the content, so there the loop finds out by reading.
  if (count > 65535) {
    const std::int64_t source_size = source.Size();
    if (source_size > 0 && source_size < source.Position() + count) {
      throw EvekStreamError(kErrStreamCopy);
    }
  }

  // One buffer per copy, never larger than the copy needs.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>(buffer_size, count))));
  std::int64_t remaining = count;
  // Starting at 0 means that nothing is reported while the rounded percentage is still 0. After
  // that each new value is reported once, and the last block gives 100.
  std::int32_t last_percent = 0;
  while (remaining > 0) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(buffer_size, remaining));
    const std::int32_t got = source.Read(buffer.data(), want);
    // An impossible count from the source ends the loop like an early end of data; the check on
    // remaining below turns both into the copy error.
    if (got <= 0 || got > want) break;
    destination.WriteBuffer(buffer.data(), got);
    remaining -= got;
    if (progress) {
      // Round half to even, as the rest of the stream module rounds.
      const auto percent = static_cast<std::int32_t>(std::nearbyint(
          static_cast<double>(count - remaining) / static_cast<double>(count) * 100.0));
      if (percent != last_percent) {
        last_percent = percent;
        bool abort = false;
        progress(nullptr, percent, abort);
      }
    }
  }
  if (remaining > 0) throw EvekStreamError(kErrStreamCopy);
}

// ---- TvekStream ------------------------------------------------------------------------------

TvekStream::TvekStream() : TvekStream(nullptr, true) {}

// A null inner stream is replaced by an owned memory stream whatever owns_inner says, so inner_ is
// never null after construction. The default constructor relies on this.
TvekStream::TvekStream(TStream* inner, bool owns_inner) : inner_(inner), owns_inner_(owns_inner) {
  if (inner_ == nullptr) {
    inner_ = new TMemoryStream();
    owns_inner_ = true;
  }
}

TvekStream::~TvekStream() {
  // A borrowed stream stays with its owner, who must keep it alive as long as this object uses it.
  if (owns_inner_) delete inner_;
}

void TvekStream::WriteInteger(std::int32_t value) { WriteI32(*this, value); }

std::int32_t TvekStream::ReadInteger() {
  std::uint8_t b[4];
  ReadBuffer(b, 4);
  return DecodeInt32(b);
}

// "abc" takes seven bytes: the length 3 and three characters. An empty text is just the four-byte
// 0. ReadString and ReadDataString both read this form.
void TvekStream::WriteString(std::string_view text) {
  WriteInteger(CheckedLength(text.size()));
  if (!text.empty()) WriteBytes(*this, text);
}

// Stricter than ReadString: a negative length throws here, while ReadString returns an empty
// string for it. Missing body bytes raise EReadError, but a large length that exceeds the stream
// raises EvekStreamError, so a caller has to expect both types.
std::string TvekStream::ReadDataString() {
  const std::int32_t length = ReadInteger();
  // Only lengths above kMaxUncheckedString are compared with Size before reading. For shorter ones
  // the shortage shows when ReadUpTo returns fewer bytes than announced.
  if (length > kMaxUncheckedString && Position() + length > Size()) {
    throw EvekStreamError(kErrReadDataString);
  }
  if (length < 0) throw EReadError(kSReadError);
  std::string text;
  if (ReadUpTo(*this, text, length) != static_cast<std::size_t>(length)) {
    throw EReadError(kSReadError);
  }
  return text;
}

std::string TvekStream::ReadString() {
  std::int32_t length = 0;
  if (!ReadLengthUpTo(*this, length)) throw EvekStreamError(kErrReadString);
  if (length > kMaxUncheckedString && Position() + length > Size()) {
    throw EvekStreamError(kErrReadString);
  }
  // Zero and negative lengths both count as an empty string, and only the prefix has been
  // consumed.
  if (length <= 0) return std::string();
  std::string text;
  std::size_t got = 0;
  // Whatever the underlying stream throws while the body is read reaches the caller as the one
  // kErrReadString error.
  try {
    got = ReadUpTo(*this, text, length);
  } catch (...) {
    throw EvekStreamError(kErrReadString);
  }
  if (got != static_cast<std::size_t>(length)) throw EvekStreamError(kErrReadString);
  return text;
}

// Here kMaxUncheckedString is a hard limit: a longer string is refused even if all its bytes are
// present, and each accepted length has been checked against Size. The result includes the
// terminator in its size, so a stored "abc" returns four characters and an empty string returns
// one.
std::string TvekStream::ReadStringWithNullTerm() {
  std::int32_t length = 0;
  if (!ReadLengthUpTo(*this, length)) throw EvekStreamError(kErrReadString);
  if (length > kMaxUncheckedString || length < 0 || Position() + length > Size()) {
    throw EvekStreamError(kErrReadStringWithNullTerm);
  }
  std::string text;
  if (ReadUpTo(*this, text, length) != static_cast<std::size_t>(length)) {
    throw EvekStreamError(kErrReadString);
  }
  text.push_back('\0');
  return text;
}

// No length is written, so whoever reads these bytes back must know their count from elsewhere.
void TvekStream::WriteRaw(std::string_view bytes) {
  if (!bytes.empty()) WriteBytes(*this, bytes);
}

// The source must stand at position 0: the prefix announces its full size, while the copy starts
// at its current position.
void TvekStream::WriteStreamBlock(TStream& source) {
  const std::int64_t size = source.Size();
  if (size > std::numeric_limits<std::int32_t>::max()) throw EvekStreamError(kErrBlockTooLarge);
  WriteInteger(static_cast<std::int32_t>(size));
  // CopyStreams reads a count of 0 as "everything": a 0 block has no bytes.
  if (size > 0) CopyStreams(source, *this, size);
}

void TvekStream::CopyBlockTo(TStream& destination) {
  const std::int32_t count = ReadInteger();
  // A count of 0 must not reach CopyStreams, which would rewind this stream and copy all of it. A
  // negative prefix is treated as an empty block.
  if (count > 0) CopyStreams(*this, destination, count);
}

void TvekStream::SkipBlock() {
  const std::int32_t count = ReadInteger();
  // The seek is relative, so a negative length would move backwards into data already read.
  if (count < 0) throw EReadError(kSReadError);
  Seek(count, TSeekOrigin::soCurrent);
}

// ---- CopyFromIStream ---------------------------------------------------------------------

std::int64_t CopyFromIStream(IStreamLike& source, TStream& destination, std::int64_t count,
                             bool write_length) {
  // A count of 0 is replaced by the full length, found by seeking to the end, and the source is
  // then rewound. A nonzero count leaves the source where it is and copies from there.
  if (count == 0) {
    count = source.Seek(0, TSeekOrigin::soEnd);
    source.Seek(0, TSeekOrigin::soBeginning);
  }
  if (count < 0) throw EvekStreamError(kErrReadingIStream);
  // The prefix precedes the body, so the total has to be settled by now. Without a prefix, a count
  // beyond the 32-bit range is allowed.
  if (write_length) {
    if (count > std::numeric_limits<std::int32_t>::max()) {
      throw EvekStreamError(kErrBlockTooLarge);
    }
    WriteI32(destination, static_cast<std::int32_t>(count));
  }
  const auto buffer_size =
      static_cast<std::int32_t>(std::min<std::int64_t>(count, kCopyBufferSize));
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(buffer_size));
  std::int64_t remaining = count;
  while (remaining > 0) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(buffer_size, remaining));
    std::int32_t got = 0;
    source.Read(buffer.data(), want, got);
    // The count is a promise, perhaps already written as the prefix, so a source that ends early
    // is an error. The bytes copied so far remain in the destination.
    if (got <= 0 || got > want) throw EvekStreamError(kErrReadingIStream);
    destination.WriteBuffer(buffer.data(), got);
    remaining -= got;
  }
  return count;
}

// ---- Time stamps -------------------------------------------------------------------------

TTimeStamp DateTimeToTimeStamp(double days) {
  // Beyond this the day number leaves the i32 range (and the product an exact double).
  constexpr double kLimit = 2.0e9;
  // The test must precede the cast below, because converting a NaN or an out-of-range double to an
  // integer is undefined.
  if (!std::isfinite(days) || std::fabs(days) >= kLimit) throw EvekStreamError(kErrTimeStamp);
  // Rounding the whole value to milliseconds before splitting lets a fraction carry into the day:
  // 0.9999999999 becomes 86400000 ms, which is day 1 and time 0, not a time of a full day.
  const auto total = static_cast<std::int64_t>(std::nearbyint(days * kMSecsPerDay));
  // The sign belongs to the day alone and the time of day stays positive. For -1.25 the total is
  // -108000000, which gives day -1 (before kDateDelta is added) and time 21600000, six in the
  // morning.
  const std::int64_t magnitude = total < 0 ? -total : total;
  std::int64_t day = magnitude / kMSecsPerDay;
  if (total < 0) day = -day;
  day += kDateDelta;
  if (day < std::numeric_limits<std::int32_t>::min() ||
      day > std::numeric_limits<std::int32_t>::max()) {
    throw EvekStreamError(kErrTimeStamp);
  }
  TTimeStamp stamp;
  stamp.date = static_cast<std::int32_t>(day);
  stamp.time = static_cast<std::int32_t>(magnitude % kMSecsPerDay);
  return stamp;
}

// On negative days the time is subtracted, matching how DateTimeToTimeStamp splits: day -1 with
// time 21600000 gives -1 - 0.25 = -1.25. Adding it would give -0.75.
double TimeStampToDateTime(const TTimeStamp& stamp) {
  const double date = static_cast<double>(stamp.date) - kDateDelta;
  const double time = static_cast<double>(stamp.time) / kMSecsPerDay;
  return date < 0 ? date - time : date + time;
}

// Counts from day 0 of the stamp's own numbering, so kDateDelta stays included. Date 2 and time
// 1000 give 172801000, which MSecsToTimeStamp splits back into the same pair.
double TimeStampToMSecs(const TTimeStamp& stamp) {
  return static_cast<double>(stamp.date) * kMSecsPerDay + stamp.time;
}

TTimeStamp MSecsToTimeStamp(double msecs) {
  constexpr double kLimit = 9007199254740992.0;  // 2^53: every whole number below is exact
  if (!std::isfinite(msecs) || std::fabs(msecs) > kLimit) throw EvekStreamError(kErrTimeStamp);
  const auto total = static_cast<std::int64_t>(std::nearbyint(msecs));
  TTimeStamp stamp;
  stamp.date = static_cast<std::int32_t>(total / kMSecsPerDay);  // |total| / 86.4e6 fits
  // Division and remainder both truncate toward zero, so a negative total puts its sign on the
  // time as well: -1 gives date 0 and time -1.
  stamp.time = static_cast<std::int32_t>(total % kMSecsPerDay);
  return stamp;
}

// ---- Value encodings -----------------------------------------------------------------------

namespace {

// Null until InstallEmbeddedWriters runs. Being atomic, the pointers can be read by threads that
// are writing values while another thread installs them.
std::atomic<TEmbeddedRecordsetWriter> g_recordset_writer{nullptr};
std::atomic<TEmbeddedDatasetWriter> g_dataset_writer{nullptr};

std::string NoEncoding(char letter, const char* where) {
  return std::string(kErrNoEncoding) + "'" + std::string(1, letter) + "' at " + where;
}

void WriteText(TStream& destination, std::string_view text, bool write_length) {
  if (write_length) WriteI32(destination, CheckedLength(text.size()));
  WriteBytes(destination, text);
}

// Throws instead of returning null, so callers can dereference the result directly; the shared
// pointer keeps the stream alive while they use it.
std::shared_ptr<IStreamLike> RequireIStream(const Variant& value) {
  auto stream = value.Query<IStreamLike>();
  if (!stream) throw EvekStreamError(kErrUnsupportedInterface);
  return stream;
}

bool BooleanOf(const Variant& value) {
  switch (value.VarType()) {
    case TVarKind::kInterface: {
      auto stream = RequireIStream(value);
      // Preset to 'F' so that a stream delivering no byte counts as false.
      char letter = 'F';
      std::int32_t got = 0;
      stream->Read(&letter, 1, got);
      return letter == 'T';
    }
    case TVarKind::kInteger:
      // Only the low byte decides: 256 is false and 257 is true.
      return (value.AsInteger() & 0xFF) != 0;
    case TVarKind::kString:
      // The match is exact, so "t" and "True" are false.
      return value.AsString() == "T";
    default:
      return value.AsBoolean();
  }
}

void WriteRecordset(TvekRecordset& recordset, TStream& destination, const TvekFieldFormat& field,
                    bool write_length) {
  // Loaded once into a local, so the pointer that is tested is the pointer that is called even if
  // the writers are replaced meanwhile.
  TEmbeddedRecordsetWriter writer = g_recordset_writer.load();
  if (writer == nullptr) throw EvekStreamError(kErrNoEmbeddedWriter);
  writer(recordset, destination, field, write_length);
}

void WriteDataset(IDataset& dataset, TStream& destination, const TvekFieldFormat& field,
                  bool write_length) {
  TEmbeddedDatasetWriter writer = g_dataset_writer.load();
  if (writer == nullptr) throw EvekStreamError(kErrNoEmbeddedWriter);
  writer(dataset, destination, field, write_length);
}

// A, I and R values of variable size, and I and R of any size.
void WriteLargeValue(const Variant& value, TStream& destination, const TvekFieldFormat& field,
                     bool write_length) {
  switch (value.VarType()) {
    case TVarKind::kString:
      WriteText(destination, value.AsString(), write_length);
      return;
    case TVarKind::kInterface:
      // The dataset interface is asked for first, so an object offering both interfaces goes to
      // the dataset writer and not out as plain bytes.
      if (auto dataset = value.Query<IDataset>()) {
        WriteDataset(*dataset, destination, field, write_length);
      } else if (auto stream = value.Query<IStreamLike>()) {
        // The count of 0 makes the copy rewind the stream and take all of it.
        CopyFromIStream(*stream, destination, 0, write_length);
      } else {
        throw EvekStreamError(kErrUnsupportedInterface);
      }
      return;
    case TVarKind::kRecordsetRef:
      if (value.AsRecordset() == nullptr) throw EvekStreamError(kErrNullRecordset);
      WriteRecordset(*value.AsRecordset(), destination, field, write_length);
      return;
    default:
      // Other kinds, such as numbers, are not converted to text here, unlike in A fields with a
      // size.
      throw EvekStreamError(kErrVarToStringOrInterface);
  }
}

// Checks a minimum only; surplus bytes are ignored. The pointer refers to the caller's storage and
// is valid only as long as that is.
const std::uint8_t* Need(std::string_view bytes, std::size_t size) {
  if (bytes.size() < size) throw EvekStreamError(kErrValueSize);
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

}  // namespace

// Must run before the first value holding a recordset or dataset is written. Installing null makes
// such writes throw kErrNoEmbeddedWriter again.
void InstallEmbeddedWriters(TEmbeddedRecordsetWriter recordset_writer,
                            TEmbeddedDatasetWriter dataset_writer) {
  g_recordset_writer.store(recordset_writer);
  g_dataset_writer.store(dataset_writer);
}

void VarToData(const Variant& value, TStream& destination, const TvekFieldFormat& field,
               bool write_length) {
  switch (field.type_letter) {
    case 'N':
    case '+':
      // Zero decimals store a four-byte integer, anything else an eight-byte double, and size
      // plays no part. DataToVar makes the same choice, so reading needs the same decimals as
      // writing.
      if (field.decimals == 0) {
        WriteI32(destination, value.AsInteger());
      } else {
        WriteF64(destination, value.AsFloat());
      }
      return;
    case 'M':
      WriteF64(destination, value.AsFloat());
      return;
    case 'B':
      WriteI16(destination, BooleanOf(value) ? -1 : 0);
      return;
    case 'D': {
      // D and T share one eight-byte layout, date first and time second, with the unused half
      // written as zero. Here the time of day is dropped.
      const TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      WriteI32(destination, stamp.date);
      WriteI32(destination, 0);
      return;
    }
    case 'T': {
      const TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      WriteI32(destination, 0);
      WriteI32(destination, stamp.time);
      return;
    }
    case 'H':
      // Going through the stamp rounds the value to whole milliseconds before it is stored as a
      // double.
      WriteF64(destination, TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime())));
      return;
    case 'A':
      // The text goes out at its own length; size neither pads nor cuts it. It only selects this
      // branch, where other kinds are converted with AsString.
      if (field.size > 0) {
        if (value.VarType() == TVarKind::kInterface) {
          CopyFromIStream(*RequireIStream(value), destination, 0, write_length);
        } else {
          WriteText(destination, value.AsString(), write_length);
        }
        return;
      }
      WriteLargeValue(value, destination, field, write_length);
      return;
    case 'I':
    case 'R':
      WriteLargeValue(value, destination, field, write_length);
      return;
    default:
      throw EvekStreamError(NoEncoding(field.type_letter, "vekStream.VarToData"));
  }
}

namespace {

void AppendFixed32(std::string& out, std::uint32_t v) {
  std::uint8_t b[4];
  EncodeFixed32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

void AppendFixed64(std::string& out, std::uint64_t v) {
  std::uint8_t b[8];
  EncodeFixed64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

void AppendDouble(std::string& out, double v) { AppendFixed64(out, std::bit_cast<std::uint64_t>(v)); }

void AppendText(std::string& out, std::string_view text, bool write_length) {
  if (write_length) AppendFixed32(out, static_cast<std::uint32_t>(CheckedLength(text.size())));
  out.append(text);
}

}  // namespace

// Must yield the same bytes as VarToData, so a change to an encoding in one switch belongs in the
// other too. The common kinds are appended directly, without a stream in between.
void AppendVarToData(const Variant& value, std::string& out, const TvekFieldFormat& field,
                     bool write_length) {
  const TVarKind kind = value.VarType();
  // The embedded writers and CopyFromIStream write only to a TStream, so these kinds are collected
  // in memory first. If one of them throws, out is unchanged.
  if (kind == TVarKind::kInterface || kind == TVarKind::kRecordsetRef) {
    TMemoryStream bytes;
    VarToData(value, bytes, field, write_length);
    out.append(reinterpret_cast<const char*>(bytes.Memory()), static_cast<std::size_t>(bytes.Size()));
    return;
  }
  switch (field.type_letter) {
    case 'N':
    case '+':
      if (field.decimals == 0) {
        AppendFixed32(out, static_cast<std::uint32_t>(value.AsInteger()));
      } else {
        AppendDouble(out, value.AsFloat());
      }
      return;
    case 'M':
      AppendDouble(out, value.AsFloat());
      return;
    case 'B': {
      // 0xFFFF is the 16-bit pattern of the -1 that VarToData writes for true.
      const std::uint16_t b = BooleanOf(value) ? 0xFFFF : 0;
      out.push_back(static_cast<char>(b & 0xFF));
      out.push_back(static_cast<char>(b >> 8));
      return;
    }
    case 'D': {
      const TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      AppendFixed32(out, static_cast<std::uint32_t>(stamp.date));
      AppendFixed32(out, 0);
      return;
    }
    case 'T': {
      const TTimeStamp stamp = DateTimeToTimeStamp(value.AsDateTime());
      AppendFixed32(out, 0);
      AppendFixed32(out, static_cast<std::uint32_t>(stamp.time));
      return;
    }
    case 'H':
      AppendDouble(out, TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime())));
      return;
    case 'A':
    case 'I':
    case 'R':
      if (const std::string* text = value.StringPtr()) {
        AppendText(out, *text, write_length);
        return;
      }
      if (field.type_letter == 'A' && field.size > 0) {
        AppendText(out, value.AsString(), write_length);
        return;
      }
      break;
    default:
      break;
  }
  // Everything else (and its errors) as the stream form has it.
  TMemoryStream bytes;
  VarToData(value, bytes, field, write_length);
  out.append(reinterpret_cast<const char*>(bytes.Memory()), static_cast<std::size_t>(bytes.Size()));
}

// Expects the bare value, without a length prefix. Fixed-width letters throw when too few bytes
// are given.
Variant DataToVar(std::string_view bytes, const TvekFieldFormat& field) {
  switch (field.type_letter) {
    case 'N':
    case '+':
      if (field.decimals == 0) return Variant::FromInteger(DecodeInt32(Need(bytes, 4)));
      return Variant::FromFloat(DecodeDouble(Need(bytes, 8)));
    case 'A':
    case 'I':
    case 'R':
      // With a size, the text ends at the first NUL, so padding disappears: "ab" followed by two
      // NULs gives "ab". If there is none, find returns npos and the whole text is kept. Without a
      // size, NULs are content and stay.
      if (field.size > 0)
        return Variant::FromString(std::string(bytes.substr(0, bytes.find('\0'))));
      return Variant::FromString(std::string(bytes));
    case 'B': {
      const std::uint8_t* p = Need(bytes, 2);
      // Any nonzero byte means true, not just the pattern that VarToData writes.
      return Variant::FromBoolean((p[0] | p[1]) != 0);
    }
    case 'D': {
      TTimeStamp stamp;
      // All eight bytes must be present although only the date half is decoded.
      stamp.date = DecodeInt32(Need(bytes, 8));
      return Variant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case 'T': {
      TTimeStamp stamp;
      // TimeStampToDateTime subtracts kDateDelta, so this day becomes 0 and only the fraction is
      // left: a time of 43200000 gives 0.5.
      stamp.date = kDateDelta;
      stamp.time = DecodeInt32(Need(bytes, 8) + 4);
      return Variant::FromDateTime(TimeStampToDateTime(stamp));
    }
    case 'H':
      return Variant::FromDateTime(
          TimeStampToDateTime(MSecsToTimeStamp(DecodeDouble(Need(bytes, 8)))));
    case 'M':
      return Variant::FromCurrency(Variant::FromFloat(DecodeDouble(Need(bytes, 8))).AsCurrency());
    default:
      throw EvekStreamError(NoEncoding(field.type_letter, "vekStream.DataToVar"));
  }
}

bool DatasetFieldFormat(std::int32_t type_code, std::int32_t declared_size, TvekFieldFormat& out) {
  // Reset first, so nothing from an earlier use of out survives, even when the code is unknown and
  // the result is false.
  out = TvekFieldFormat{};
  // Only the low seven bits are compared, so 133 is handled as 5, a boolean. declared_size is used
  // for the string codes alone.
  switch (type_code & 0x7F) {
    case 1:   // string
    case 24:  // wide string
      out.type_letter = 'A';
      out.size = declared_size;
      return true;
    case 2:   // small integer
    case 3:   // integer
    case 14:  // auto-increment
      out.type_letter = 'N';
      out.size = 8;
      return true;
    case 5:  // boolean
      out.type_letter = 'B';
      return true;
    case 6:  // float
    case 8:  // BCD
      out.type_letter = 'N';
      out.size = 15;
      // The nonzero decimals make VarToData store a double; with 0 the fraction would be lost in a
      // four-byte integer.
      out.decimals = 7;
      return true;
    case 7:  // currency
      out.type_letter = 'N';
      out.size = 15;
      out.decimals = 2;
      return true;
    case 9:  // date
      out.type_letter = 'D';
      out.size = 10;
      return true;
    case 11:  // date-time
      out.type_letter = 'H';
      out.size = 10;
      return true;
    case 15:  // blob
    case 30:
      out.type_letter = 'I';
      return true;
    case 16:  // memo
    case 31:  // long text
      out.type_letter = 'A';
      return true;
    case 29:  // nested dataset
      out.type_letter = 'R';
      return true;
    default:
      return false;
  }
}

// ---- Stream module: process tag and temporary names ----------------------------------------

namespace {

// The process-wide state of the stream module, started on first use and stopped at exit.
struct TStreamModule {
  TStreamModule()
      : process_tag(std::to_string(plat::CurrentProcessId()) + "." +
                    std::to_string(plat::ModuleInstanceHandle())) {}
  std::mutex lock;  // guards counter
  const std::string process_tag;
  std::uint64_t counter = 0;
};

TStreamModule& StreamModule() {
  // A function-local static is constructed once even if several threads arrive together, so they
  // all share one tag and one counter.
  static TStreamModule module;
  return module;
}

// What every temporary name has between the folder and the process tag.
constexpr std::string_view kTempNamePrefix = "vekSTR";

// The end of the run of decimal digits that starts at at.
std::size_t SkipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  // Returns at unchanged when no digit stands there, which IsTempFileName reads as a missing
  // number.
  return at;
}

// A backslash or slash that the platform takes for a folder separator (both on Windows, the
// slash alone on POSIX).
bool IsSeparator(char c) { return (c == '\\' || c == '/') && plat::IsPathDelimiter(c); }

// True for a folder character of path that stands for the same character of the temporary
// folder: the same byte, or another separator where the platform takes both alike.
bool SameFolderChar(char in_path, char in_folder) {
  return in_path == in_folder || (IsSeparator(in_path) && IsSeparator(in_folder));
}

}  // namespace

std::string ProcessTag() { return StreamModule().process_tag; }

// Only composes a name and creates no file. The folder is joined without a separator, so
// TempDirectory has to supply it. With tag 1234.5678 the first name ends in vekSTR1234.5678%0.
std::string MakeTempFileName() {
  TStreamModule& module = StreamModule();
  std::uint64_t n;
  {
    // Reading and incrementing under one lock gives each call its own number. The lock is released
    // before the folder is looked up, since only the local n is needed from then on.
    std::lock_guard<std::mutex> hold(module.lock);
    n = module.counter++;
  }
  return plat::TempDirectory() + std::string(kTempNamePrefix) + module.process_tag + "%" +
         std::to_string(n);
}

// Judges the shape of the path alone and does not look at the disk. The numbers are not compared
// with this process's tag, so names made by other processes are accepted too.
bool IsTempFileName(const std::string& path) {
  const std::string folder = plat::TempDirectory();
  // Also keeps the loop below within path; at equal length there would be no name left to check.
  if (path.size() <= folder.size()) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (!SameFolderChar(path[i], folder[i])) return false;
  }
  const std::string_view name = std::string_view(path).substr(folder.size());
  if (name.substr(0, kTempNamePrefix.size()) != kTempNamePrefix) return false;
  // Process id "." module instance handle "%" counter, each one or more digits.
  std::size_t at = kTempNamePrefix.size();
  // In vekSTR12.34%5 the first pass stops at the dot at index 8 and the second at the percent sign
  // at index 11, leaving at on 12. An empty number fails, and the end of the name is tested before
  // name[end] is read.
  for (const char next : {'.', '%'}) {
    const std::size_t end = SkipDigits(name, at);
    if (end == at || end == name.size() || name[end] != next) return false;
    at = end + 1;
  }
  const std::size_t end = SkipDigits(name, at);
  // The counter must reach the end of the name, so vekSTR1.2%3.bak and anything with a further
  // folder level are refused.
  return end > at && end == name.size();
}

}  // namespace till
