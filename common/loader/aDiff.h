#pragma once
// Patch application: rebuilds the new version of a file from the old version and a patch.
//
// Patch file (every integer 32-bit little-endian unless said otherwise):
//
// | offset | size | content                                                                |
// |--------|------|------------------------------------------------------------------------|
// | 0      | 6    | "UPDF" and zero bytes (the text is read up to the first zero byte)     |
// | 6      | 6    | free for the patch builder, not read when applying (aDiffMake.h)       |
// | 12     | 4    | StreamChecksum (HBCrc.h) of the new version                            |
// | 16     | ...  | blocks up to and including the end block                               |
//
// Each block consumes the next stretch of the old file (the first from offset 0) and produces
// the next stretch of the new file.  It starts with:
//
// | field      | size | content                                                      |
// |------------|------|--------------------------------------------------------------|
// | old length | 4    | bytes of the old file this block consumes (its old stretch)  |
// | kind       | 1    | kLiteralBlock or kDeltaBlock; anything else is "CRC Error"    |
//
// Literal block: literal length L (0 marks the end block, nothing follows), the CRC-32 of the L
// literal bytes, the L bytes, output as they are.  The old stretch is consumed and ignored.
//
// Delta block: CRC-32 of the bytes the block produces, CRC-32 of its old stretch, literal pool
// length L, control area length C, the L pool bytes, the C control bytes: C div 10 records of
//
// | offset | size | content                                                          |
// |--------|------|------------------------------------------------------------------|
// | 0      | 2    | copy length, unsigned                                            |
// | 2      | 4    | source position in the old stretch, from 1                       |
// | 6      | 4    | target position in the block's output, from 1, where the copy starts |
//
// A record first moves the literal bytes between the output position and its target position
// out of the pool (the output and pool positions both move by target - output position, also
// backwards), then copies from the old stretch.  The output ends at the output position.
// A block whose output ends in literal bytes ends with a record of copy length 0.
//
// CRC-32 is the standard one (aCRC32.h); a stretch of no bytes has CRC 0.  Old length, pool,
// control area and output of a block are each at most kMaxPatchBlock bytes.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/base/rtlstream.h"

namespace till {

inline constexpr char kPatchSignature[] = "UPDF";
inline constexpr std::int32_t kPatchSignatureField = 6;
inline constexpr std::int32_t kPatchChecksumOffset = 12;
inline constexpr std::int32_t kPatchHeaderSize = 16;
static_assert(kPatchChecksumOffset + 4 == kPatchHeaderSize);

inline constexpr std::uint8_t kLiteralBlock = 0;
inline constexpr std::uint8_t kDeltaBlock = 1;
inline constexpr std::int32_t kControlRecordSize = 10;
inline constexpr std::int32_t kMaxCopyLength = 65535;
// The largest old stretch, literal pool, control area and block output.
inline constexpr std::int32_t kMaxPatchBlock = 2097152;

// Sizes of the fixed parts of the blocks: old length + kind, then the literal block's length
// and CRC, or the delta block's two CRCs and two lengths.
inline constexpr std::int32_t kBlockStartSize = 5;
inline constexpr std::int32_t kLiteralHeadSize = 8;
inline constexpr std::int32_t kDeltaHeadSize = 16;

// A patch that does not fit the old file or is damaged.  Carries only its message.
class EPatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A CRC-32 mismatch, a block kind other than 0 and 1, or an old file shorter than a delta
// block's stretch.
inline constexpr char kErrCRC[] = "CRC Error";
// The damaged patches that a checksum cannot catch; callers treat them as kErrCRC.
inline constexpr char kErrPatchTruncated[] = "Damaged patch: the patch ends inside a block";
inline constexpr char kErrPatchLimit[] =
    "Damaged patch: a block length is above the limit of 2097152 bytes";
inline constexpr char kErrPatchPosition[] =
    "Damaged patch: a control record reaches outside the block's buffers";

// Receives the number of patch bytes consumed since its previous call.
using TPatchProgress = std::function<void(std::int64_t bytes)>;

// The four kMaxPatchBlock buffers ApplyPatch works with (old stretch, literal bytes, control
// area, block output), for callers that apply many patches one after the other.
class TPatchBuffers {
 public:
  TPatchBuffers();
  TPatchBuffers(const TPatchBuffers&) = delete;
  TPatchBuffers& operator=(const TPatchBuffers&) = delete;

  std::uint8_t* Old() { return old_.get(); }
  std::uint8_t* Literal() { return literal_.get(); }
  std::uint8_t* Control() { return control_.get(); }
  std::uint8_t* Output() { return output_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> old_, literal_, control_, output_;
};

// Reads blocks from patch's position (after the 16-byte header) up to the end block, the old
// file sequentially from old_file's position, and appends the new version to output.  Memory
// is four kMaxPatchBlock buffers whatever the sizes.  Reports progress once per literal block
// and once per control record when given.
//
// Throws EPatchError kErrCRC on any CRC mismatch, a bad block kind, or an old file that ends
// inside a delta block's stretch; kErrPatchTruncated, kErrPatchLimit or kErrPatchPosition for a
// damaged patch; and what the streams throw.  Blocks before the fault are already in output:
// give a temporary stream and keep it only when this returns.
void ApplyPatch(TStream& patch, TStream& old_file, TStream& output,
                const TPatchProgress& progress = nullptr);
// The same with the caller's buffers (ApplyPatch above makes its own for the run).
void ApplyPatch(TStream& patch, TStream& old_file, TStream& output, TPatchBuffers& buffers,
                const TPatchProgress& progress = nullptr);

}  // namespace till
