#include "common/transport/fastlzw.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace till {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the word-at-a-time compares below assume a little-endian target");

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of equal leading bytes of two 8-byte words that differ (x = a ^ b != 0).
inline std::size_t EqualBytes(uint64_t x) {
  return static_cast<std::size_t>(std::countr_zero(x)) >> 3;
}

// --- Compressor ----------------------------------------------------------------------------

// Hash table slots hold a position in their low 12 bits. kSlotEmpty marks a slot without one;
// its position bits are 0, so the compressor may read at the position of any slot.
constexpr uint16_t kSlotEmpty = 0xF000;
constexpr uint16_t kSlotPosition = 0x0FFF;
constexpr unsigned kSlotFlagShift = 12;
static_assert(kMaxBlockInput <= kSlotPosition + 1u);

// The fast path runs while more than kFastTail input bytes remain; each of its loads stays
// within [p, p + kFastTail).
constexpr std::size_t kFastTail = 32;
// A whole group can run without limit checks when its 16 items can neither advance the input
// past the fast path nor start beyond the output limit.
constexpr std::size_t kGroupAdvance = kItemsPerGroup * kMaxMatchLength;
constexpr std::size_t kGroupOutput = kControlWordSize + kItemsPerGroup * kRunItemSize;

// The control word under construction carries a marker bit above its item bits: it starts
// at 1 and reaches bit 16 once the group holds 16 items.
constexpr uint32_t kGroupFull = 1u << kItemsPerGroup;

// ((b0 * 16 ^ b1) * 16 ^ b2) * 0x9E5F >> 4, 12 bits. Only bits 4..15 of the product count, so
// 16-bit arithmetic gives the same value.
inline uint16_t Hash3(uint16_t b0, uint16_t b1, uint16_t b2) {
  const uint16_t key = static_cast<uint16_t>((b0 << 8) ^ (b1 << 4) ^ b2);
  return static_cast<uint16_t>(static_cast<uint16_t>(key * 40543u) >> 4);
}

// Vectors of 8 or 16 bytes and of as many 16-bit words (GCC/Clang vector extension).
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Words8 = uint16_t __attribute__((vector_size(16)));
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint16_t __attribute__((vector_size(32)));

// Hash3 of the bytes at positions i, i + 1, ... while a vector and two more bytes remain, a
// vector at a time; returns the first position not done. Unlike the plain loop this
// vectorises at -O2 too.
template <typename Bytes, typename Words>
std::size_t HashPositions(const uint8_t* input, std::size_t n, uint16_t* hashes, std::size_t i) {
  constexpr std::size_t kWidth = sizeof(Bytes);
  for (; i + kWidth + 2 <= n; i += kWidth) {
    Bytes b0, b1, b2;
    std::memcpy(&b0, input + i, kWidth);
    std::memcpy(&b1, input + i + 1, kWidth);
    std::memcpy(&b2, input + i + 2, kWidth);
    const Words key = (__builtin_convertvector(b0, Words) << 8) ^
                      (__builtin_convertvector(b1, Words) << 4) ^
                      __builtin_convertvector(b2, Words);
    const Words h = (key * 40543) >> 4;
    std::memcpy(hashes + i, &h, sizeof h);
  }
  return i;
}

// Hash3 of every position i with i + 10 <= n.
void HashPositions(const uint8_t* input, std::size_t n, uint16_t* hashes) {
  const std::size_t i = HashPositions<Bytes16, Words16>(input, n, hashes, 0);
  HashPositions<Bytes8, Words8>(input, n, hashes, i);
}

inline void PutBackRef(uint8_t*& op, std::size_t distance, std::size_t length) {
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

inline void PutControl(uint8_t* at, uint32_t cw) {
  at[0] = static_cast<uint8_t>(cw >> 8);
  at[1] = static_cast<uint8_t>(cw);
}

// What an item at q would be matched against: the position its hash slot holds (0 when the
// slot is empty) and the xor of the eight bytes there and at q. An empty slot sets low bits
// of x, so that the first three bytes never look equal.
struct Candidate {
  std::size_t pos;
  uint64_t x;
};

inline Candidate FromSlot(const uint8_t* input, uint32_t slot, std::size_t q) {
  const std::size_t pos = slot & kSlotPosition;
  return {pos, (Load64(input + q) ^ Load64(input + pos)) | (slot >> kSlotFlagShift)};
}

inline Candidate LookUp(const uint8_t* input, const uint16_t* hash_table, const uint16_t* hashes,
                        std::size_t q) {
  return FromSlot(input, hash_table[hashes[q]], q);
}

// --- Decompressor --------------------------------------------------------------------------

// A group whose items cannot reach the end of the block or of the output runs without those
// checks: 16 four-byte items plus a 16-byte literal copy to read, 16 items of at most 18
// bytes plus the longest copy overshoot to write.
constexpr std::size_t kFastGroupInput = kItemsPerGroup * kRunItemSize + 16;
constexpr std::size_t kFastGroupOutput = kItemsPerGroup * kMaxMatchLength + 32;

// The control word of a group as decoded: item bits in reverse order, the group's first item
// in bit 0, and a marker bit above them; consumed items are shifted out to the right, so that
// after the 16th item the marker alone is left. Reversed, the literals before the next 1 bit
// are counted by trailing zeros, a fast instruction on any x86-64 (counting leading zeros is
// slow there without extra target flags).
constexpr uint32_t kDecodeMarker = 1u << kItemsPerGroup;
constexpr uint32_t kDecodeGroupDone = 1;

constexpr std::array<uint8_t, 256> kReversedBits = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b) r |= ((i >> b) & 1u) << (7 - b);
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Copies length bytes from distance bytes back, byte by byte in effect, so that a distance
// shorter than the length repeats the pattern. Writes 24 bytes when room allows.
inline void CopyBack(uint8_t* op, std::size_t distance, std::size_t length, std::size_t room) {
  const uint8_t* src = op - distance;
  if (distance >= 8 && room >= 24) {
    // Each step reads only bytes written before it.
    std::memcpy(op, src, 8);
    std::memcpy(op + 8, src + 8, 8);
    std::memcpy(op + 16, src + 16, 8);
  } else if (distance == 1) {
    std::memset(op, src[0], length);
  } else {
    for (std::size_t k = 0; k < length; ++k) op[k] = src[k];
  }
}

}  // namespace

uint16_t CompressBlock(const uint8_t* input, std::size_t count, uint8_t* output,
                       uint16_t* hash_table) {
  if (count > kMaxBlockInput) {
    throw std::invalid_argument("CompressBlock: more than 4096 input bytes");
  }
  const std::size_t n = count;
  std::fill_n(hash_table, kHashTableSize, kSlotEmpty);
  output[0] = kKindCompressed;
  uint8_t* ctl = output + kKindSize;
  uint8_t* op = ctl + kControlWordSize;
  // Compressing stops as soon as the output outgrows the input.
  const uint8_t* const op_limit = output + n;
  uint32_t cw = 1;
  std::size_t p = 0;

  if (n > kFastTail) {
    // Word-at-a-time path: each item is the one the byte-at-a-time loop below would emit.
    const std::size_t fast_end = n - kFastTail;
    uint16_t hashes[kMaxBlockInput];
    HashPositions(input, n, hashes);

    // The candidate of the next item is looked up one item ahead: while the current item is
    // decided, the table already holds what the next position sees if the current one stays
    // a literal, and what the position after a match shorter than 8 bytes sees.
    Candidate cand = LookUp(input, hash_table, hashes, 0);

    // One item at p < fast_end; true when it was a run. Forced inline: both loops below use
    // it, and a call per item would cost more than the item itself.
    const auto item = [&]() __attribute__((always_inline))->bool {
      const uint8_t* ip = input + p;
      const uint64_t w0 = Load64(ip);
      if (w0 == Load64(ip + 1)) [[unlikely]] {
        // Nine equal bytes. A run counts from 16 on; a shorter one is searched for a match
        // like any other position.
        if (Load64(ip + 8) == w0) {
          const std::size_t limit = std::min(n - p, kMaxRunLength);
          std::size_t r = kMinRunLength;
          for (;;) {
            if (r + 8 > limit) {
              while (r < limit && ip[r] == ip[0]) ++r;
              break;
            }
            const uint64_t x = Load64(ip + r) ^ w0;
            if (x != 0) {
              r += EqualBytes(x);
              break;
            }
            r += 8;
          }
          PutRun(op, r, ip[0]);
          p += r;
          cw = (cw << 1) | 1;
          if (p < fast_end) cand = LookUp(input, hash_table, hashes, p);
          return true;
        }
      }
      hash_table[hashes[p]] = static_cast<uint16_t>(p);
      const Candidate next = LookUp(input, hash_table, hashes, p + 1);
      const std::size_t short_len = EqualBytes(cand.x | (uint64_t{1} << 63));
      const uint32_t after_short = hash_table[hashes[p + short_len]];
      if ((cand.x & 0xFFFFFF) == 0) {
        // At least three bytes agree.
        if (cand.x != 0) {
          // short_len again: recomputing it keeps fewer values live across the branch above,
          // which keeps the literal path free of register spills.
          const std::size_t len = EqualBytes(cand.x);
          PutBackRef(op, p - cand.pos, len);
          p += len;
          cw = (cw << 1) | 1;
          const std::size_t pos = after_short & kSlotPosition;
          cand = {pos, (Load64(input + p) ^ Load64(input + pos)) | (after_short >> kSlotFlagShift)};
          return false;
        }
        // Eight bytes or more agree: the length without branching on it.
        const uint8_t* ref = input + cand.pos;
        const uint64_t x1 = Load64(ip + 8) ^ Load64(ref + 8);
        uint16_t a16, b16;
        std::memcpy(&a16, ip + 16, 2);
        std::memcpy(&b16, ref + 16, 2);
        const std::size_t up_to_15 = 8 + EqualBytes(x1 | (uint64_t{1} << 63));
        const std::size_t from_16 = 16 + EqualBytes(static_cast<uint64_t>(a16 ^ b16) | 0x10000);
        const std::size_t len = x1 != 0 ? up_to_15 : from_16;
        PutBackRef(op, p - cand.pos, len);
        p += len;
        cw = (cw << 1) | 1;
        cand = LookUp(input, hash_table, hashes, p);
        return false;
      }
      *op++ = input[p];
      ++p;
      cw <<= 1;
      cand = next;
      return false;
    };

    // Whole groups while none of their items can reach fast_end or the output limit.
    const std::size_t group_end = fast_end > kGroupAdvance ? fast_end - kGroupAdvance : 0;
    while (p < group_end && op + kGroupOutput <= op_limit) {
      if (cw >= kGroupFull) {
        PutControl(ctl, cw);
        ctl = op;
        op += kControlWordSize;
        cw = 1;
      }
      do {
        if (item() && p >= group_end) break;
      } while (cw < kGroupFull);
    }
    // Item by item up to fast_end.
    while (p < fast_end && op <= op_limit) {
      if (cw >= kGroupFull) {
        PutControl(ctl, cw);
        ctl = op;
        op += kControlWordSize;
        cw = 1;
      }
      item();
    }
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
    if (n - p >= kMinMatchLength) {
      const uint16_t h = Hash3(input[p], input[p + 1], input[p + 2]);
      const uint16_t e = hash_table[h];
      hash_table[h] = static_cast<uint16_t>(p);
      if (e != kSlotEmpty) {
        std::size_t len = 0;
        while (len < kMaxMatchLength && p + len < n && input[p + len] == input[e + len]) {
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

uint16_t DecompressBlock(const uint8_t* block, std::size_t block_len, uint8_t* output,
                         std::size_t output_capacity) {
  // The produced length travels as 16 bits.
  const std::size_t capacity = std::min<std::size_t>(output_capacity, 0xFFFF);
  if (block_len < 2) return 0;
  if (block[0] == kKindStored) {
    const std::size_t len = block_len - kKindSize;
    if (len > capacity) throw EBlockError(kErrBlockOutputOverflow);
    if (len != 0) std::memcpy(output, block + kKindSize, len);
    return static_cast<uint16_t>(len);
  }
  // A block that ends inside or right after its first control word holds no item, whatever
  // that word says.
  if (block_len <= kKindSize + kControlWordSize) return 0;

  const uint8_t* ip = block + kKindSize;
  const uint8_t* const iend = block + block_len;
  uint8_t* op = output;
  uint8_t* const oend = output + capacity;

  for (;;) {
    // ip < iend: a control word starts here.
    if (iend - ip < 2) throw EBlockError(kErrBlockControlTruncated);
    uint32_t cw = kReversedBits[ip[0]] | (uint32_t{kReversedBits[ip[1]]} << 8) | kDecodeMarker;
    ip += kControlWordSize;
    // Past the first group a control word is written only with an item.
    if (ip == iend) throw EBlockError(kErrBlockItemTruncated);

    if (static_cast<std::size_t>(iend - ip) >= kFastGroupInput &&
        static_cast<std::size_t>(oend - op) >= kFastGroupOutput) {
      // All 16 items are in the block and, up to the first run, none can reach the end of
      // the output. The items after a run go through the checked loop below.
      for (;;) {
        // Literals up to the next 1 bit (the marker stops the count at the group's end).
        const unsigned lits = static_cast<unsigned>(std::countr_zero(cw));
        std::memcpy(op, ip, 16);
        op += lits;
        ip += lits;
        cw >>= lits;
        if (cw == kDecodeGroupDone) break;
        const uint32_t b1 = ip[1];
        const std::size_t d = (std::size_t{ip[0]} << 4) | (b1 >> 4);
        if (d != 0) [[likely]] {
          if (d > static_cast<std::size_t>(op - output)) {
            throw EBlockError(kErrBlockBeforeStart);
          }
          const std::size_t len = (b1 & 0x0F) + kMinMatchLength;
          CopyBack(op, d, len, static_cast<std::size_t>(oend - op));
          op += len;
          ip += kBackRefItemSize;
        } else {
          const std::size_t len = ((b1 << 8) | ip[2]) + kMinRunLength;
          if (len > static_cast<std::size_t>(oend - op)) {
            throw EBlockError(kErrBlockOutputOverflow);
          }
          std::memset(op, ip[3], len);
          op += len;
          ip += kRunItemSize;
          cw >>= 1;
          break;
        }
        cw >>= 1;
      }
    }

    // Near the end of the block or of the output: every item checked on its own.
    while (cw != kDecodeGroupDone) {
      if (ip == iend) return static_cast<uint16_t>(op - output);
      const std::size_t avail = static_cast<std::size_t>(iend - ip);
      const std::size_t room = static_cast<std::size_t>(oend - op);
      const unsigned lits = static_cast<unsigned>(std::countr_zero(cw));
      if (lits != 0) {
        const std::size_t k = std::min<std::size_t>(lits, avail);
        if (k > room) throw EBlockError(kErrBlockOutputOverflow);
        std::memcpy(op, ip, k);
        op += k;
        ip += k;
        cw >>= lits;
        continue;
      }
      if (avail < kBackRefItemSize) throw EBlockError(kErrBlockItemTruncated);
      const uint32_t b1 = ip[1];
      const std::size_t d = (std::size_t{ip[0]} << 4) | (b1 >> 4);
      if (d != 0) {
        if (d > static_cast<std::size_t>(op - output)) throw EBlockError(kErrBlockBeforeStart);
        const std::size_t len = (b1 & 0x0F) + kMinMatchLength;
        if (len > room) throw EBlockError(kErrBlockOutputOverflow);
        CopyBack(op, d, len, room);
        op += len;
        ip += kBackRefItemSize;
      } else {
        if (avail < kRunItemSize) throw EBlockError(kErrBlockItemTruncated);
        const std::size_t len = ((b1 << 8) | ip[2]) + kMinRunLength;
        if (len > room) throw EBlockError(kErrBlockOutputOverflow);
        std::memset(op, ip[3], len);
        op += len;
        ip += kRunItemSize;
      }
      cw >>= 1;
    }
    if (ip == iend) break;
  }
  return static_cast<uint16_t>(op - output);
}

}  // namespace till
