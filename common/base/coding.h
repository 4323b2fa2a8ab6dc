#pragma once
// Little-endian integers of every wire and file format of the system, by shifts (no packed
// structs, no byte-order assumptions).  The pointers address at least 2, 4 or 8 bytes.

#include <cstdint>

namespace till {

inline std::uint16_t DecodeFixed16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline void EncodeFixed32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t DecodeFixed32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The signed 32-bit integers of the wire (two's complement).
inline void EncodeInt32(std::uint8_t* p, std::int32_t v) {
  EncodeFixed32(p, static_cast<std::uint32_t>(v));
}

inline std::int32_t DecodeInt32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(DecodeFixed32(p));
}

}  // namespace till
