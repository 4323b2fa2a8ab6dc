/*
 * Rebuilds a file block by block from an old file and a patch, both read strictly forward. A
 * reader object takes the patch fields, turns short reads and oversized lengths into exceptions
 * and keeps the byte count for progress reports. A literal block passes its bytes through; a delta
 * block is assembled in memory from pool bytes and pieces of the old stretch. Either kind reaches
 * the output only after its CRC matches, and the same four buffers are reused for each block.
 */
#include "common/loader/aDiff.h"
#include "common/base/coding.h"

#include <cstring>
#include <memory>

#include "common/loader/aCRC32.h"

namespace till {
namespace {

class TPatchReader {
 public:
  TPatchReader(TStream& patch, const TPatchProgress& progress)
      : patch_(patch), progress_(progress) {}

  void Read(std::uint8_t* buffer, std::int32_t count) {
    // A short read means the patch ended early; consumed_ then stays as it was.
    if (ReadFully(patch_, buffer, count) != count) throw EPatchError(kErrPatchTruncated);
    consumed_ += count;
  }
  std::uint32_t ReadU32() {
    std::uint8_t bytes[4];
    Read(bytes, 4);
    return DecodeFixed32(bytes);
  }
  std::uint8_t ReadU8() {
    std::uint8_t byte;
    Read(&byte, 1);
    return byte;
  }
  // A length field: at most kMaxPatchBlock.
  std::int32_t ReadLength() {
    const std::uint32_t value = ReadU32();
    // Compared while still unsigned: 0xFFFFFFFF would turn into -1 after the cast and pass the
    // limit.
    if (value > static_cast<std::uint32_t>(kMaxPatchBlock)) throw EPatchError(kErrPatchLimit);
    return static_cast<std::int32_t>(value);
  }
  // Reports the bytes consumed since the previous report, less `pending` bytes that are read
  // but not yet used.
  void Report(std::int64_t pending = 0) {
    if (!progress_) return;
    // Pending bytes stay out of this report and fall into a later one: with 130 consumed, 20
    // pending and 100 reported, it passes 10 and reported_ becomes 110.
    const std::int64_t upto = consumed_ - pending;
    progress_(upto - reported_);
    reported_ = upto;
  }

 private:
  TStream& patch_;
  // Held by reference, so the callback must outlive the reader.
  const TPatchProgress& progress_;
  std::int64_t consumed_ = 0;
  std::int64_t reported_ = 0;
};

// Builds a delta block's output from its pool and control area; returns the output length.
// Every position is checked against the bytes present before it is used: the pool against
// pool_len, the source against the old stretch, the output against kMaxPatchBlock.
std::int32_t RebuildDelta(const std::uint8_t* old_stretch, std::int32_t old_len,
                          const std::uint8_t* pool, std::int32_t pool_len,
                          const std::uint8_t* control, std::int32_t control_len, std::uint8_t* out,
                          TPatchReader& reader) {
  // Positions counted from 0 here; the records count from 1.
  std::int64_t lit_pos = 0;
  std::int64_t out_pos = 0;
  // The division drops an incomplete record at the end: 25 control bytes give 2 records.
  const std::int32_t records = control_len / kControlRecordSize;
  for (std::int32_t i = 0; i < records; ++i) {
    const std::uint8_t* rec = control + static_cast<std::ptrdiff_t>(i) * kControlRecordSize;
    // The whole control area was read beforehand, so the records after this one count as pending;
    // with 30 control bytes the first record leaves 20.
    reader.Report(static_cast<std::int64_t>(control_len) - (i + 1) * kControlRecordSize);
    const std::int64_t copy_len = DecodeFixed16(rec);
    const std::int64_t source = std::int64_t{DecodeFixed32(rec + 2)} - 1;
    const std::int64_t target = std::int64_t{DecodeFixed32(rec + 6)} - 1;
    // With old bytes "abcdef", pool "XY" and a first record of copy 3, source 2, target 3, the gap
    // is 2: "XY" goes out, then "bcd", and out_pos ends at 5. A negative gap copies no pool bytes
    // and rewinds both positions, so later bytes overwrite earlier output.
    const std::int64_t gap = target - out_pos;
    if (gap > 0) {
      if (lit_pos + gap > pool_len || target > kMaxPatchBlock) {
        throw EPatchError(kErrPatchPosition);
      }
      std::memcpy(out + out_pos, pool + lit_pos, static_cast<std::size_t>(gap));
    }
    lit_pos += gap;
    out_pos = target;
    // A target field of 0 gives out_pos -1, and a rewind can exceed the pool bytes used so far;
    // both must stop here, before the positions serve as offsets.
    if (lit_pos < 0 || out_pos < 0) throw EPatchError(kErrPatchPosition);
    if (copy_len > 0) {
      if (source < 0 || source + copy_len > old_len || out_pos + copy_len > kMaxPatchBlock) {
        throw EPatchError(kErrPatchPosition);
      }
      std::memcpy(out + out_pos, old_stretch + source, static_cast<std::size_t>(copy_len));
      out_pos += copy_len;
    }
  }
  return static_cast<std::int32_t>(out_pos);
}

}  // namespace

// The buffers start uninitialized, 8 MiB in all; a block must read only the bytes it has itself
// put there.
TPatchBuffers::TPatchBuffers()
    : old_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPatchBlock)),
      literal_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPatchBlock)),
      control_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPatchBlock)),
      output_(std::make_unique_for_overwrite<std::uint8_t[]>(kMaxPatchBlock)) {}

void ApplyPatch(TStream& patch, TStream& old_file, TStream& output,
                const TPatchProgress& progress) {
  TPatchBuffers buffers;
  ApplyPatch(patch, old_file, output, buffers, progress);
}

void ApplyPatch(TStream& patch, TStream& old_file, TStream& output, TPatchBuffers& buffers,
                const TPatchProgress& progress) {
  std::uint8_t* const old_buf = buffers.Old();
  std::uint8_t* const literal_buf = buffers.Literal();
  std::uint8_t* const control_buf = buffers.Control();
  std::uint8_t* const out_buf = buffers.Output();
  TPatchReader reader(patch, progress);
  for (;;) {
    const std::int32_t old_len = reader.ReadLength();
    // Read before the kind is known, because literal blocks also move the old file forward; a
    // short read matters only to a delta block.
    const std::int32_t old_got = ReadFully(old_file, old_buf, old_len);
    const std::uint8_t kind = reader.ReadU8();
    if (kind == kLiteralBlock) {
      const std::int32_t len = reader.ReadLength();
      // The end block has no CRC field, so the return must come before the next read.
      if (len == 0) return;
      const std::uint32_t crc = reader.ReadU32();
      reader.Read(literal_buf, len);
      reader.Report();
      if (CalcCRC32(literal_buf, static_cast<std::size_t>(len)) != crc) {
        throw EPatchError(kErrCRC);
      }
      output.WriteBuffer(literal_buf, len);
    } else if (kind == kDeltaBlock) {
      const std::uint32_t new_crc = reader.ReadU32();
      const std::uint32_t old_crc = reader.ReadU32();
      // An old file that ends inside the stretch cannot give the stretch's CRC.
      if (old_got != old_len || CalcCRC32(old_buf, static_cast<std::size_t>(old_len)) != old_crc) {
        throw EPatchError(kErrCRC);
      }
      const std::int32_t pool_len = reader.ReadLength();
      const std::int32_t control_len = reader.ReadLength();
      reader.Read(literal_buf, pool_len);
      reader.Read(control_buf, control_len);
      const std::int32_t out_len = RebuildDelta(old_buf, old_len, literal_buf, pool_len,
                                                control_buf, control_len, out_buf, reader);
      // Checked before writing, so a wrongly rebuilt block never reaches the output.
      if (CalcCRC32(out_buf, static_cast<std::size_t>(out_len)) != new_crc) {
        throw EPatchError(kErrCRC);
      }
      output.WriteBuffer(out_buf, out_len);
    } else {
      throw EPatchError(kErrCRC);
    }
  }
}

}  // namespace till
