#pragma once
// The CRC-32 that checks patch blocks: the standard CRC-32 of IEEE 802.3 (the one ZIP uses),
// reflected polynomial 0xEDB88320, register preset to 0xFFFFFFFF and inverted at the end.
// "123456789" gives 0xCBF43926; no bytes give 0.
//
// This is the bitwise complement of the module loader's file checksum (HBCrc.h).

#include <cstddef>
#include <cstdint>

namespace till {

// The CRC-32 of no bytes.
inline constexpr std::uint32_t kEmptyCRC32 = 0;

// The CRC-32 of count bytes.
std::uint32_t CalcCRC32(const void* bytes, std::size_t count);

// CRC-32 of data that arrives in pieces: start from kEmptyCRC32 and feed every piece in order;
// ExtendCRC32(ExtendCRC32(kEmptyCRC32, a), b) == CalcCRC32(a + b).
std::uint32_t ExtendCRC32(std::uint32_t crc, const void* bytes, std::size_t count);

}  // namespace till
