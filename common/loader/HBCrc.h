#pragma once
// The module loader's file checksum.
//
// StreamChecksum is the CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register preset
// to 0xFFFFFFFF) without the final inversion: the bitwise complement of the usual CRC-32 of the
// same bytes.  "123456789" gives 0x340BC6D9 (873187033); no bytes give 0xFFFFFFFF.  Update
// descriptors carry it as a decimal number; 0 means "no checksum known".

#include <cstddef>
#include <cstdint>

#include "common/base/rtlstream.h"

namespace till {

// The value of StreamChecksum over no bytes.
inline constexpr std::uint32_t kEmptyChecksum = 0xFFFFFFFFu;
// StreamChecksum reads its stream in pieces of this size.
inline constexpr std::int32_t kChecksumBlockSize = 65536;

// The checksum of the bytes from the stream's current position to its end, read in pieces of
// kChecksumBlockSize bytes; the stream is left at its end.  Throws what the stream's Read throws.
std::uint32_t StreamChecksum(TStream& stream);

// The checksum of count bytes in memory.
std::uint32_t BufferChecksum(const void* bytes, std::size_t count);

// Checksums of data that arrives in pieces: start from kEmptyChecksum and feed every piece in
// order; ExtendChecksum(ExtendChecksum(kEmptyChecksum, a), b) == BufferChecksum(a + b).
std::uint32_t ExtendChecksum(std::uint32_t checksum, const void* bytes, std::size_t count);

}  // namespace till
