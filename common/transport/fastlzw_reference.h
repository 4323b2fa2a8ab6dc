// Test-only: the block codec written the plain way, one byte and one item at
// a time, with the same bounds checks and error texts as the real decoder.
// The optimised codec in fastlzw.cpp must produce exactly the same bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/transport/fastlzw.h"

namespace till::reference {

// Cannot clash with a stored position: a block holds at most 4096 bytes, so positions end at 4095.
constexpr uint16_t kHashEmpty = 0xFFFF;

// Looks at a single candidate, the position last stored in the slot of the next three bytes. A
// false return leaves length and distance untouched.
inline bool FindMatch(const uint8_t* input, std::size_t p, std::size_t n, uint16_t* table,
                      std::size_t* length, std::size_t* distance) {
  if (n - p < 3) return false;
  uint32_t h = ((((uint32_t{input[p]} * 16) ^ input[p + 1]) * 16) ^ input[p + 2]);
  // Three bytes mix into 16 bits, so the product fits in 32; the mask then leaves a 12-bit index
  // below kHashTableSize.
  h = ((h * 40543u) >> 4) & 0x0FFF;
  const uint16_t e = table[h];
  // The slot is replaced before the candidate is judged, so it holds the newest position even when
  // no match results.
  table[h] = static_cast<uint16_t>(p);
  if (e == kHashEmpty || p - e >= 4096) return false;
  // The comparison may run past p into the bytes being matched: fifteen equal bytes give one
  // literal, then length 14 at distance 1.
  std::size_t l = 0;
  while (l < kMaxMatchLength && p + l < n && input[p + l] == input[e + l]) ++l;
  if (l < kMinMatchLength) return false;
  *length = l;
  *distance = p - e;
  return true;
}

inline uint16_t CompressBlock(const uint8_t* input, std::size_t n, uint8_t* output,
                              uint16_t* table) {
  if (n > kMaxBlockInput) throw std::invalid_argument("block input too large");
  std::fill(table, table + kHashTableSize, kHashEmpty);
  output[0] = kKindCompressed;
  std::size_t ctl = 1, o = 3, p = 0;
  unsigned cw = 0, items = 0;
  while (p < n && o <= n) {
    // The next control word is reserved only once a 17th item is due, so a full last group leaves
    // no empty word behind it. cw needs no reset: later shifts and masks push its old bits out.
    if (items == 16) {
      output[ctl] = static_cast<uint8_t>(cw >> 8);
      output[ctl + 1] = static_cast<uint8_t>(cw);
      ctl = o;
      o += 2;
      items = 0;
    }
    std::size_t r = 1;
    while (p + r < n && input[p + r] == input[p] && r < kMaxRunLength) ++r;
    std::size_t len = 0, dist = 0;
    if (r >= kMinRunLength) {
      output[o++] = 0;
      output[o++] = static_cast<uint8_t>((r - 16) >> 8);
      output[o++] = static_cast<uint8_t>(r - 16);
      output[o++] = input[p];
      p += r;
      cw = ((cw << 1) | 1) & 0xFFFF;
    } else if (FindMatch(input, p, n, table, &len, &dist)) {
      const std::size_t v = dist * 16 + (len - 3);
      output[o++] = static_cast<uint8_t>(v >> 8);
      output[o++] = static_cast<uint8_t>(v);
      p += len;
      cw = ((cw << 1) | 1) & 0xFFFF;
    } else {
      output[o++] = input[p++];
      cw = (cw << 1) & 0xFFFF;
    }
    ++items;
  }
  // Moves the first item's bit up to bit 15: three literals and a match give binary 0001, shifted
  // by 12 to 0x1000.
  cw = (cw << (16 - items)) & 0xFFFF;
  output[ctl] = static_cast<uint8_t>(cw >> 8);
  output[ctl + 1] = static_cast<uint8_t>(cw);
  if (o > n) {
    output[0] = kKindStored;
    std::copy(input, input + n, output + 1);
    return static_cast<uint16_t>(n + 1);
  }
  return static_cast<uint16_t>(o);
}

inline uint16_t DecompressBlock(const uint8_t* block, std::size_t m, uint8_t* output,
                                std::size_t capacity) {
  // Without this cap a longer output would wrap in the 16-bit return value.
  capacity = std::min<std::size_t>(capacity, 0xFFFF);
  if (m < 2) return 0;
  if (block[0] == kKindStored) {
    if (m - 1 > capacity) throw EBlockError(kErrBlockOutputOverflow);
    std::copy(block + 1, block + m, output);
    return static_cast<uint16_t>(m - 1);
  }
  if (m < 3) return 0;
  unsigned cw = (unsigned{block[1]} << 8) | block[2];
  unsigned bits = 16;
  std::size_t i = 3, o = 0;
  while (i < m) {
    if (bits == 0) {
      if (m - i < 2) throw EBlockError(kErrBlockControlTruncated);
      cw = (unsigned{block[i]} << 8) | block[i + 1];
      bits = 16;
      i += 2;
    }
    if ((cw & 0x8000) == 0) {
      if (i >= m) throw EBlockError(kErrBlockItemTruncated);
      if (o >= capacity) throw EBlockError(kErrBlockOutputOverflow);
      output[o++] = block[i++];
    } else {
      if (m - i < 2) throw EBlockError(kErrBlockItemTruncated);
      const std::size_t d = (std::size_t{block[i]} << 4) | (block[i + 1] >> 4);
      if (d == 0) {
        if (m - i < 4) throw EBlockError(kErrBlockItemTruncated);
        // With d equal to 0 the second byte's high nibble is 0, so the length is at most 4095 + 16
        // = 4111.
        const std::size_t len = ((std::size_t{block[i + 1]} << 8) | block[i + 2]) + 16;
        if (len > capacity - o) throw EBlockError(kErrBlockOutputOverflow);
        for (std::size_t k = 0; k < len; ++k) output[o + k] = block[i + 3];
        o += len;
        i += 4;
      } else {
        const std::size_t len = (block[i + 1] & 0x0F) + 3u;
        if (d > o) throw EBlockError(kErrBlockBeforeStart);
        if (len > capacity - o) throw EBlockError(kErrBlockOutputOverflow);
        // Going byte by byte matters when d is below len: later steps read bytes this loop has
        // just written.
        for (std::size_t k = 0; k < len; ++k) output[o + k] = output[o - d + k];
        o += len;
        i += 2;
      }
    }
    cw <<= 1;
    --bits;
  }
  return static_cast<uint16_t>(o);
}

}  // namespace till::reference
