/*
 * Checks the CRC-32 functions against known values, whole and split in two, and ties them to the
 * loader's checksum, which must stay their complement.
 */
#include "common/loader/aCRC32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/loader/HBCrc.h"

namespace till {
namespace {

struct CrcCase {
  const char* what;
  std::string bytes;
  std::uint32_t expected;
};

const CrcCase kCases[] = {
    {"no bytes", "", 0x00000000u},
    {"check string", "123456789", 0xCBF43926u},
    {"one zero byte", std::string(1, '\0'), 0xD202EF8Du},
    {"pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u},
};

TEST(aCRC32Test, StandardCheckValuesWholeAndInPiecesAndComplementOfTheChecksum) {
  for (const CrcCase& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CalcCRC32(c.bytes.data(), c.bytes.size()), c.expected);
    // The bound is inclusive, so both the first and the second piece are empty once; the empty
    // string gets a single pass with both empty.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      const std::uint32_t first = ExtendCRC32(kEmptyCRC32, c.bytes.data(), cut);
      EXPECT_EQ(ExtendCRC32(first, c.bytes.data() + cut, c.bytes.size() - cut), c.expected);
    }
    EXPECT_EQ(CalcCRC32(c.bytes.data(), c.bytes.size()),
              ~BufferChecksum(c.bytes.data(), c.bytes.size()));
  }
}

}  // namespace
}  // namespace till
