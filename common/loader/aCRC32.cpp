/*
 * Computes the standard CRC-32 with zlib, whose crc32 takes and returns the finished value, so
 * each result can seed the next call.
 */
#include "common/loader/aCRC32.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace till {

std::uint32_t ExtendCRC32(std::uint32_t crc, const void* bytes, std::size_t count) {
  uLong value = crc;
  const auto* p = static_cast<const Bytef*>(bytes);
  // zlib takes at most uInt bytes per call.
  constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();
  // With count 0 the loop is skipped and crc comes back unchanged.
  while (count > 0) {
    const std::size_t piece = std::min(count, kMaxPiece);
    value = crc32(value, p, static_cast<uInt>(piece));
    p += piece;
    count -= piece;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t CalcCRC32(const void* bytes, std::size_t count) {
  return ExtendCRC32(kEmptyCRC32, bytes, count);
}

}  // namespace till
