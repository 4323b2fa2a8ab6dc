// Block codec used for compressed package sections and file transfers: a single-pass LZ77
// coder with byte literals, short back-references and runs. A block is made from at most
// kMaxBlockInput bytes and stands alone: no history is carried from one block to the next.
//
// Block layout (multi-byte fields big-endian):
//
// | offset | size     | meaning                                                    |
// |--------|----------|------------------------------------------------------------|
// | 0      | 1        | kind: kKindCompressed (0x40) or kKindStored (0x80)         |
// | 1      | n        | kKindStored: the n input bytes unchanged                   |
// | 1      | variable | kKindCompressed: one or more groups                        |
//
// A group is a 16-bit control word followed by up to 16 items. Bit 15 describes the group's
// first item, bit 14 the second, and so on; unused bits of the last group are 0. Only the
// last group may hold fewer than 16 items.
//
// | control bit | first 12 bits | item           | size | meaning                            |
// |-------------|---------------|----------------|------|------------------------------------|
// | 0           | -             | literal        | 1    | the byte itself                    |
// | 1           | not 0         | back-reference | 2    | distance * 16 + (length - 3)       |
// | 1           | 0             | run            | 4    | 0x00, length - 16 (16 bits), byte  |
//
// A back-reference copies 3..18 bytes from 1..4095 bytes back in the output; a distance
// shorter than the length repeats the pattern. A run repeats one byte 16..4095 times. A
// block whose compressed form would be longer than its input is stored instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace till {

constexpr uint8_t kKindCompressed = 0x40;
constexpr uint8_t kKindStored = 0x80;
constexpr std::size_t kKindSize = 1;
constexpr std::size_t kControlWordSize = 2;
constexpr std::size_t kItemsPerGroup = 16;

constexpr std::size_t kLiteralItemSize = 1;
constexpr std::size_t kBackRefItemSize = 2;
constexpr std::size_t kRunItemSize = 4;

constexpr std::size_t kMinMatchLength = 3;
constexpr std::size_t kMaxMatchLength = 18;
constexpr std::size_t kMaxMatchDistance = 4095;
constexpr std::size_t kMinRunLength = 16;
constexpr std::size_t kMaxRunLength = 4095;

// Largest input of one block, the longest block made from it (stored), and the output room
// CompressBlock needs: it writes at most kBlockOutputSlack bytes past the input size before it
// falls back to a stored block.
constexpr std::size_t kMaxBlockInput = 4096;
constexpr std::size_t kMaxBlockLength = kKindSize + kMaxBlockInput;
constexpr std::size_t kBlockOutputSlack = 10;
constexpr std::size_t kMaxBlockOutput = kMaxBlockInput + kBlockOutputSlack;
static_assert(kMaxBlockLength == 4097 && kMaxBlockOutput == 4106);
// The output limit is checked before each item, so at most a control word and the longest
// item go past count bytes.
static_assert(kControlWordSize + kRunItemSize <= kBlockOutputSlack);

// Compressor workspace: kHashTableSize 16-bit entries.
constexpr std::size_t kHashTableSize = 4096;

// A damaged block met by DecompressBlock. Carries only its message.
class EBlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Message texts of EBlockError.
inline constexpr const char kErrBlockItemTruncated[] =
    "Damaged compressed block: block ends inside an item";
inline constexpr const char kErrBlockControlTruncated[] =
    "Damaged compressed block: block ends inside a control word";
inline constexpr const char kErrBlockBeforeStart[] =
    "Damaged compressed block: back-reference before start of output";
inline constexpr const char kErrBlockOutputOverflow[] =
    "Damaged compressed block: output exceeds the output buffer";

// Compresses count input bytes into one block at output and returns the block's length (at
// most count + kKindSize). Equal input gives equal blocks, whatever hash_table held before.
// REQUIRES: count <= kMaxBlockInput (a larger count throws std::invalid_argument); output has
//   room for count + kBlockOutputSlack bytes; hash_table has kHashTableSize entries.
// The caller owns output and hash_table; the table is scratch space, overwritten by every
// call and reusable for the next. Concurrent calls need their own output and table.
uint16_t CompressBlock(const uint8_t* input, std::size_t count, uint8_t* output,
                       uint16_t* hash_table);

// Decompresses the block_len bytes at block into output and returns the number of bytes it
// produced. A block shorter than two bytes yields 0; a first byte other than kKindStored is
// read as kKindCompressed.
// Never reads outside [block, block + block_len) and never writes outside
// [output, output + output_capacity); bytes after the returned length may be overwritten.
// Throws EBlockError when the block ends inside an item or a control word, refers before the
// start of its output, or needs more than min(output_capacity, 65535) bytes of output.
uint16_t DecompressBlock(const uint8_t* block, std::size_t block_len, uint8_t* output,
                         std::size_t output_capacity);

}  // namespace till
