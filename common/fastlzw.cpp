#include "common/fastlzw.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace till {
namespace {

static_assert(std::endian::native == std::endian::little,
              "word-at-a-time compares below assume a little-endian target");

// Past this many bytes from the end of the input the compressor leaves its
// word-at-a-time path: every load of that path stays within
// [p, p + kFastTail).
constexpr std::size_t kFastTail = 32;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of equal leading bytes of two words that differ (x = a ^ b != 0).
inline std::size_t EqualBytes(uint64_t x) {
  return static_cast<std::size_t>(std::countr_zero(x)) >> 3;
}

// Hash of the three bytes at p, from the low three bytes of v = Load32(p):
// ((b0 * 16 ^ b1) * 16 ^ b2) * 0x9E5F >> 4, 12 bits.
inline uint32_t Hash3(uint32_t v) {
  const uint32_t key =
      ((v & 0xFF) << 8) ^ ((v >> 4) & 0xFF0) ^ ((v >> 16) & 0xFF);
  return ((key * 40543u) >> 4) & 0x0FFF;
}

inline void PutBackRef(uint8_t*& op, std::size_t distance,
                       std::size_t length) {
  const std::size_t v = distance * 16 + (length - kMinMatchLength);
  op[0] = static_cast<uint8_t>(v >> 8);
  op[1] = static_cast<uint8_t>(v);
  op += kBackRefItemSize;
}

inline void PutRun(uint8_t*& op, std::size_t length, uint8_t value) {
  const std::size_t v = length - kMinRunLength;
  op[0] = 0;
  op[1] = static_cast<uint8_t>(v >> 8);
  op[2] = static_cast<uint8_t>(v);
  op[3] = value;
  op += kRunItemSize;
}

// The control word under construction carries a marker bit above its item
// bits: it starts at 1 and reaches bit 16 once the group holds 16 items.
constexpr uint32_t kGroupFull = 1u << kItemsPerGroup;

inline void PutControl(uint8_t* at, uint32_t cw) {
  at[0] = static_cast<uint8_t>(cw >> 8);
  at[1] = static_cast<uint8_t>(cw);
}

}  // namespace

uint16_t CompressBlock(const uint8_t* input, std::size_t count,
                       uint8_t* output, uint16_t* hash_table) {
  if (count > kMaxBlockInput) {
    throw std::invalid_argument("CompressBlock: more than 4096 input bytes");
  }
  const std::size_t n = count;
  std::memset(hash_table, 0xFF, kHashTableSize * sizeof(uint16_t));
  output[0] = kKindCompressed;
  uint8_t* ctl = output + kKindSize;
  uint8_t* op = ctl + kControlWordSize;
  // Compressing stops as soon as the output outgrows the input.
  const uint8_t* const op_limit = output + n;
  uint32_t cw = 1;
  std::size_t p = 0;

  // Word-at-a-time path while at least kFastTail input bytes remain. Each
  // iteration emits exactly the item the byte-at-a-time loop below would.
  const std::size_t fast_end = n > kFastTail ? n - kFastTail : 0;
  while (p < fast_end && op <= op_limit) {
    if (cw >= kGroupFull) {
      PutControl(ctl, cw);
      ctl = op;
      op += kControlWordSize;
      cw = 1;
    }
    const uint8_t* ip = input + p;
    const uint8_t c = ip[0];
    if (ip[1] == c) {
      // A run counts only from 16 equal bytes on; shorter ones fall through
      // to the match search like any other position.
      const uint64_t pattern = c * 0x0101010101010101ull;
      if (Load64(ip) == pattern && Load64(ip + 8) == pattern) {
        const std::size_t limit = std::min(n - p, kMaxRunLength);
        std::size_t r = kMinRunLength;
        for (;;) {
          if (r + 8 > limit) {
            while (r < limit && ip[r] == c) ++r;
            break;
          }
          const uint64_t x = Load64(ip + r) ^ pattern;
          if (x != 0) {
            r += EqualBytes(x);
            break;
          }
          r += 8;
        }
        PutRun(op, r, c);
        p += r;
        cw = (cw << 1) | 1;
        continue;
      }
    }
    const uint32_t v = Load32(ip);
    const uint32_t h = Hash3(v);
    const uint16_t e = hash_table[h];
    hash_table[h] = static_cast<uint16_t>(p);
    // p < 4096 and e < p, so a remembered position is always near enough.
    if (e != kHashEmpty && ((Load32(input + e) ^ v) & 0xFFFFFF) == 0) {
      const uint8_t* ref = input + e;
      std::size_t len;
      uint64_t x = Load64(ip) ^ Load64(ref);
      if (x != 0) {
        len = EqualBytes(x);
      } else if ((x = Load64(ip + 8) ^ Load64(ref + 8)) != 0) {
        len = 8 + EqualBytes(x);
      } else {
        len = 16 + (ip[16] == ref[16]);
        if (len == 17 && ip[17] == ref[17]) len = 18;
      }
      PutBackRef(op, p - e, len);
      p += len;
      cw = (cw << 1) | 1;
      continue;
    }
    *op++ = c;
    ++p;
    cw <<= 1;
  }

  // The last bytes, one at a time with every bound checked.
  while (p < n && op <= op_limit) {
    if (cw >= kGroupFull) {
      PutControl(ctl, cw);
      ctl = op;
      op += kControlWordSize;
      cw = 1;
    }
    const uint8_t c = input[p];
    std::size_t r = 1;
    while (p + r < n && input[p + r] == c && r < kMaxRunLength) ++r;
    if (r >= kMinRunLength) {
      PutRun(op, r, c);
      p += r;
      cw = (cw << 1) | 1;
      continue;
    }
    if (n - p >= 3) {
      const uint32_t h = Hash3(uint32_t{input[p]} | uint32_t{input[p + 1]} << 8 |
                               uint32_t{input[p + 2]} << 16);
      const uint16_t e = hash_table[h];
      hash_table[h] = static_cast<uint16_t>(p);
      if (e != kHashEmpty) {
        std::size_t len = 0;
        while (len < kMaxMatchLength && p + len < n &&
               input[p + len] == input[e + len]) {
          ++len;
        }
        if (len >= kMinMatchLength) {
          PutBackRef(op, p - e, len);
          p += len;
          cw = (cw << 1) | 1;
          continue;
        }
      }
    }
    *op++ = c;
    ++p;
    cw <<= 1;
  }

  // Move the marker to bit 16: unused item bits of the last group are 0.
  cw <<= 17 - std::bit_width(cw);
  PutControl(ctl, cw);

  if (op > op_limit) {
    output[0] = kKindStored;
    if (n != 0) std::memcpy(output + kKindSize, input, n);
    return static_cast<uint16_t>(n + kKindSize);
  }
  return static_cast<uint16_t>(op - output);
}

uint16_t DecompressBlock(const uint8_t* block, std::size_t block_len,
                         uint8_t* output, std::size_t output_capacity) {
  // The produced length travels as 16 bits.
  const std::size_t capacity = std::min<std::size_t>(output_capacity, 0xFFFF);
  if (block_len < 2) return 0;
  if (block[0] == kKindStored) {
    const std::size_t len = block_len - kKindSize;
    if (len > capacity) throw EBlockError(kErrBlockOutputOverflow);
    std::memcpy(output, block + kKindSize, len);
    return static_cast<uint16_t>(len);
  }
  // A block that ends inside or right after its first control word holds no
  // item, whatever that word says.
  if (block_len <= kKindSize + kControlWordSize) return 0;

  const uint8_t* ip = block + kKindSize;
  const uint8_t* const iend = block + block_len;
  uint8_t* op = output;
  uint8_t* const oend = output + capacity;

  while (ip < iend) {
    if (iend - ip < 2) throw EBlockError(kErrBlockControlTruncated);
    // Item bits at the top of a 32-bit word; zeros shift in from below.
    uint32_t cw = (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16);
    ip += kControlWordSize;
    // Past the first group a control word is written only with an item.
    if (ip == iend) throw EBlockError(kErrBlockItemTruncated);
    unsigned bits = kItemsPerGroup;
    while (bits != 0) {
      // Literals up to the next 1 bit go in one copy.
      const unsigned lits =
          cw == 0 ? bits : static_cast<unsigned>(std::countl_zero(cw));
      if (lits != 0) {
        const std::size_t avail = static_cast<std::size_t>(iend - ip);
        const std::size_t room = static_cast<std::size_t>(oend - op);
        const std::size_t k = std::min<std::size_t>(lits, avail);
        if (k > room) throw EBlockError(kErrBlockOutputOverflow);
        if (avail >= 16 && room >= 16) {
          std::memcpy(op, ip, 16);
        } else {
          std::memcpy(op, ip, k);
        }
        op += k;
        ip += k;
        if (k == avail) return static_cast<uint16_t>(op - output);
        bits -= lits;
        if (bits == 0) break;
        cw <<= lits;
      }
      // A back-reference or a run.
      if (iend - ip < 2) throw EBlockError(kErrBlockItemTruncated);
      const uint32_t b1 = ip[1];
      const std::size_t d = (std::size_t{ip[0]} << 4) | (b1 >> 4);
      const std::size_t room = static_cast<std::size_t>(oend - op);
      if (d != 0) {
        const std::size_t len = (b1 & 0x0F) + kMinMatchLength;
        if (d > static_cast<std::size_t>(op - output)) {
          throw EBlockError(kErrBlockBeforeStart);
        }
        if (len > room) throw EBlockError(kErrBlockOutputOverflow);
        const uint8_t* src = op - d;
        if (d >= 8 && room >= 24) {
          // Each 8-byte step reads only bytes written before it.
          std::memcpy(op, src, 8);
          std::memcpy(op + 8, src + 8, 8);
          std::memcpy(op + 16, src + 16, 8);
        } else if (d == 1) {
          std::memset(op, src[0], len);
        } else {
          for (std::size_t k = 0; k < len; ++k) op[k] = src[k];
        }
        op += len;
        ip += kBackRefItemSize;
      } else {
        if (iend - ip < 4) throw EBlockError(kErrBlockItemTruncated);
        const std::size_t len = ((b1 << 8) | ip[2]) + kMinRunLength;
        if (len > room) throw EBlockError(kErrBlockOutputOverflow);
        std::memset(op, ip[3], len);
        op += len;
        ip += kRunItemSize;
      }
      cw <<= 1;
      --bits;
      if (ip == iend) break;
    }
  }
  return static_cast<uint16_t>(op - output);
}

}  // namespace till
