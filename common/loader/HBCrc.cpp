#include "common/loader/HBCrc.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace till {

std::uint32_t ExtendChecksum(std::uint32_t checksum, const void* bytes, std::size_t count) {
  // zlib keeps the register inverted between calls, so our uninverted register is its
  // complement on the way in and on the way out.
  uLong crc = static_cast<uLong>(~checksum & 0xFFFFFFFFu);
  const auto* p = static_cast<const Bytef*>(bytes);
  constexpr std::size_t kMaxPiece = std::numeric_limits<uInt>::max();
  while (count > 0) {
    const std::size_t piece = std::min(count, kMaxPiece);
    crc = crc32(crc, p, static_cast<uInt>(piece));
    p += piece;
    count -= piece;
  }
  return ~static_cast<std::uint32_t>(crc);
}

std::uint32_t BufferChecksum(const void* bytes, std::size_t count) {
  return ExtendChecksum(kEmptyChecksum, bytes, count);
}

std::uint32_t StreamChecksum(TStream& stream) {
  std::vector<std::uint8_t> buffer(kChecksumBlockSize);
  std::uint32_t checksum = kEmptyChecksum;
  for (;;) {
    const std::int32_t n = stream.Read(buffer.data(), kChecksumBlockSize);
    if (n <= 0) break;
    checksum = ExtendChecksum(checksum, buffer.data(), static_cast<std::size_t>(n));
  }
  return checksum;
}

}  // namespace till
