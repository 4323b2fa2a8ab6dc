#pragma once
// Little-endian integers of every wire and file format of the system, by shifts (no packed
// structs, no byte-order assumptions); doubles through std::bit_cast of their 64 bits.
//
// Three forms:
// - EncodeFixedN / DecodeFixedN on a pointer that addresses at least N/8 bytes;
// - GetFixedNPtr(p, limit, &value): decodes at p unless fewer than N/8 bytes lie before limit;
//   returns the pointer after the value, or nullptr (value untouched) without reading past
//   limit;
// - ReadU16 / WriteI32 ... on a TStream: the whole value or EReadError / EWriteError
//   (kSReadError / kSWriteError of common/base/rtlstream.h).

#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/base/rtlstream.h"

namespace till {

// ---- on memory ------------------------------------------------------------------------------

inline void EncodeFixed16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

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

inline void EncodeFixed64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint64_t DecodeFixed64(const std::uint8_t* p) {
  return std::uint64_t{DecodeFixed32(p)} | std::uint64_t{DecodeFixed32(p + 4)} << 32;
}

// The signed integers of the wire (two's complement).
inline void EncodeInt16(std::uint8_t* p, std::int16_t v) {
  EncodeFixed16(p, static_cast<std::uint16_t>(v));
}

inline std::int16_t DecodeInt16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(DecodeFixed16(p));
}

inline void EncodeInt32(std::uint8_t* p, std::int32_t v) {
  EncodeFixed32(p, static_cast<std::uint32_t>(v));
}

inline std::int32_t DecodeInt32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(DecodeFixed32(p));
}

inline void EncodeInt64(std::uint8_t* p, std::int64_t v) {
  EncodeFixed64(p, static_cast<std::uint64_t>(v));
}

inline std::int64_t DecodeInt64(const std::uint8_t* p) {
  return static_cast<std::int64_t>(DecodeFixed64(p));
}

// IEEE 754 doubles, the 64 bits in little-endian order.
inline void EncodeDouble(std::uint8_t* p, double v) {
  EncodeFixed64(p, std::bit_cast<std::uint64_t>(v));
}

inline double DecodeDouble(const std::uint8_t* p) {
  return std::bit_cast<double>(DecodeFixed64(p));
}

// ---- on memory, bounded by a limit ----------------------------------------------------------

inline const std::uint8_t* GetFixed16Ptr(const std::uint8_t* p, const std::uint8_t* limit,
                                         std::uint16_t* value) {
  if (limit - p < 2) return nullptr;
  *value = DecodeFixed16(p);
  return p + 2;
}

inline const std::uint8_t* GetFixed32Ptr(const std::uint8_t* p, const std::uint8_t* limit,
                                         std::uint32_t* value) {
  if (limit - p < 4) return nullptr;
  *value = DecodeFixed32(p);
  return p + 4;
}

inline const std::uint8_t* GetFixed64Ptr(const std::uint8_t* p, const std::uint8_t* limit,
                                         std::uint64_t* value) {
  if (limit - p < 8) return nullptr;
  *value = DecodeFixed64(p);
  return p + 8;
}

// ---- on streams -----------------------------------------------------------------------------

inline std::uint8_t ReadU8(TStream& stream) {
  std::uint8_t b = 0;
  stream.ReadBuffer(&b, 1);
  return b;
}

inline std::uint16_t ReadU16(TStream& stream) {
  std::uint8_t b[2];
  stream.ReadBuffer(b, 2);
  return DecodeFixed16(b);
}

inline std::int16_t ReadI16(TStream& stream) { return static_cast<std::int16_t>(ReadU16(stream)); }

inline std::uint32_t ReadU32(TStream& stream) {
  std::uint8_t b[4];
  stream.ReadBuffer(b, 4);
  return DecodeFixed32(b);
}

inline std::int32_t ReadI32(TStream& stream) { return static_cast<std::int32_t>(ReadU32(stream)); }

inline std::uint64_t ReadU64(TStream& stream) {
  std::uint8_t b[8];
  stream.ReadBuffer(b, 8);
  return DecodeFixed64(b);
}

inline std::int64_t ReadI64(TStream& stream) { return static_cast<std::int64_t>(ReadU64(stream)); }

inline double ReadF64(TStream& stream) { return std::bit_cast<double>(ReadU64(stream)); }

inline void WriteU8(TStream& stream, std::uint8_t value) { stream.WriteBuffer(&value, 1); }

inline void WriteU16(TStream& stream, std::uint16_t value) {
  std::uint8_t b[2];
  EncodeFixed16(b, value);
  stream.WriteBuffer(b, 2);
}

inline void WriteI16(TStream& stream, std::int16_t value) {
  WriteU16(stream, static_cast<std::uint16_t>(value));
}

inline void WriteU32(TStream& stream, std::uint32_t value) {
  std::uint8_t b[4];
  EncodeFixed32(b, value);
  stream.WriteBuffer(b, 4);
}

inline void WriteI32(TStream& stream, std::int32_t value) {
  WriteU32(stream, static_cast<std::uint32_t>(value));
}

inline void WriteU64(TStream& stream, std::uint64_t value) {
  std::uint8_t b[8];
  EncodeFixed64(b, value);
  stream.WriteBuffer(b, 8);
}

inline void WriteI64(TStream& stream, std::int64_t value) {
  WriteU64(stream, static_cast<std::uint64_t>(value));
}

inline void WriteF64(TStream& stream, double value) {
  WriteU64(stream, std::bit_cast<std::uint64_t>(value));
}

}  // namespace till
