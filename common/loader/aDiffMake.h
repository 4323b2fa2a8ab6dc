#pragma once
// Our patch builder: writes a patch (format in aDiff.h) that turns one version of a file into
// another, for ApplyPatch.
//
// Header bytes 6 to 11, which ApplyPatch does not read:
//
// | offset | size | content                                                  |
// |--------|------|----------------------------------------------------------|
// | 6      | 2    | kPatchFormatVersion, 16-bit little-endian                |
// | 8      | 4    | length of the new version modulo 2^32, little-endian     |
//
// How it works: the old file is held in a sliding window (TPatchMakerOptions::old_window
// bytes) with a hash index of every 8-byte string in it; the new file is read one block at a
// time.  Each new position tries the alignment of the previous copy and the indexed candidates;
// the longest exact match wins (ties: the one nearest the alignment), is extended both ways,
// and is taken when it is at least kMinCopy bytes.  A match that would jump ahead in the old
// file is taken only when the new bytes after it keep following its alignment, so chance
// matches (repeated code, runs of zeros) do not pull the old side away.  A block keeps taking
// copies while they fit its old stretch and its output; a copy beyond the stretch's reach
// ends the block, and when the block has no copy yet the old bytes before it are skipped with
// a one-byte literal block.  Old and new thus progress together, and memory stays bounded by
// the window (about 60 MB with the default options) whatever the file sizes.
//
// The format copies exact runs only, at 10 bytes per control record: where a change moves
// code, every changed address costs a record, and such patches are several times larger than
// those of tools that store differences of bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "common/loader/aDiff.h"
#include "common/base/rtlstream.h"

namespace till {

inline constexpr std::uint16_t kPatchFormatVersion = 1;

// Shortest copy worth a 10-byte control record.
inline constexpr std::int32_t kMinCopy = 12;

struct TPatchMakerOptions {
  // Largest old stretch, pool, control area and output of one block; at most kMaxPatchBlock.
  // Smaller values only serve tests.
  std::int32_t max_block = kMaxPatchBlock;
  // Old bytes held and indexed at a time; at least 4 x max_block.
  std::int32_t old_window = 4 * kMaxPatchBlock;
};

// What MakePatch wrote, for tools and benchmarks.
struct TPatchStats {
  std::int64_t literal_blocks = 0;
  std::int64_t delta_blocks = 0;
  std::int64_t records = 0;
  std::int64_t copied_bytes = 0;
  std::int64_t literal_bytes = 0;
};

// Writes to patch (at its position) the patch from the bytes of old_file to those of new_file,
// each read from its position to its end.  old_file is read once, front to back; new_file twice
// (first for the checksum in the header), so it must be able to seek back.  Throws what the
// streams throw; std::invalid_argument for options outside their limits.
TPatchStats MakePatch(TStream& old_file, TStream& new_file, TStream& patch,
                      const TPatchMakerOptions& options = {});

// The same over bytes in memory; returns the patch.
std::vector<std::uint8_t> MakePatch(std::span<const std::uint8_t> old_bytes,
                                    std::span<const std::uint8_t> new_bytes,
                                    const TPatchMakerOptions& options = {});

}  // namespace till
