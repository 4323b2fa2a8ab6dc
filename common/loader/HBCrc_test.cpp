/*
 * Checks the stream, in-memory and piecewise checksums against fixed values and against one
 * another. BufferChecksum is pinned by a table of known results, which lets the block-crossing
 * test use it as the reference for StreamChecksum.
 */
#include "common/loader/HBCrc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace till {
namespace {

struct ChecksumCase {
  const char* what;
  std::string bytes;
  std::uint32_t expected;
};

// The complement of the standard CRC-32 check values.
const ChecksumCase kCases[] = {
    {"no bytes", "", 0xFFFFFFFFu},
    {"check string", "123456789", 0x340BC6D9u},
    {"one zero byte", std::string(1, '\0'), 0x2DFD1072u},
    {"pangram", "The quick brown fox jumps over the lazy dog", 0xBEB05CC6u},
};

TEST(HBCrcTest, KnownValuesInMemoryAndFromAStream) {
  for (const ChecksumCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BufferChecksum(c.bytes.data(), c.bytes.size()), c.expected);
    TMemoryStream stream;
    stream.WriteBuffer(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()));
    // Writing leaves the position at the end; without the rewind the checksum would cover no bytes
    // and give 0xFFFFFFFF.
    stream.SetPosition(0);
    EXPECT_EQ(StreamChecksum(stream), c.expected);
  }
  EXPECT_EQ(BufferChecksum("123456789", 9), 873187033u);
}

TEST(HBCrcTest, StreamChecksumCoversFromThePositionToTheEndAcrossBlocks) {
  // Longer than two read blocks, with a prefix that must not count.
  std::vector<std::uint8_t> data(2 * kChecksumBlockSize + 1234);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::size_t skip = 100;
  TMemoryStream stream;
  stream.WriteBuffer(data.data(), static_cast<std::int32_t>(data.size()));
  stream.SetPosition(static_cast<std::int64_t>(skip));
  // 132306 bytes less the 100 skipped leave 132206: two full blocks of 65536 and a last piece of
  // 1134.
  EXPECT_EQ(StreamChecksum(stream), BufferChecksum(data.data() + skip, data.size() - skip));
  EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(data.size()));
  // A changed byte anywhere changes it.
  const std::uint32_t before = BufferChecksum(data.data(), data.size());
  // Offset 65541 lies in the second block; a CRC detects every single-bit change.
  data[kChecksumBlockSize + 5] ^= 0x01;
  EXPECT_NE(BufferChecksum(data.data(), data.size()), before);
}

TEST(HBCrcTest, ExtendingPieceByPieceEqualsTheWhole) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  // The text has 43 bytes, so the cuts run 0, 7, ... 42: an empty first piece up to a last piece
  // of one byte.
  for (std::size_t cut = 0; cut <= text.size(); cut += 7) {
    const std::uint32_t first = ExtendChecksum(kEmptyChecksum, text.data(), cut);
    EXPECT_EQ(ExtendChecksum(first, text.data() + cut, text.size() - cut), 0xBEB05CC6u) << cut;
  }
}

}  // namespace
}  // namespace till
