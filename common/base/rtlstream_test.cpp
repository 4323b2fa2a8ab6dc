#include "common/base/rtlstream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/expect_throw.h"

namespace till {
namespace {

TEST(MemoryStream, WriteSeekReadAndSize) {
  TMemoryStream s;
  s.WriteBuffer("abcdef", 6);
  EXPECT_EQ(s.Position(), 6);
  EXPECT_EQ(s.Size(), 6);
  EXPECT_EQ(s.Seek(-2, TSeekOrigin::soEnd), 4);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(s.Read(buf, 8), 0);
  s.SetPosition(8);  // writing past the end fills the gap with zeros
  s.WriteBuffer("x", 1);
  ASSERT_EQ(s.Size(), 9);
  EXPECT_EQ(s.Memory()[6], 0);
  s.SetSize(3);
  EXPECT_EQ(s.Position(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 3), "abc");
}

TEST(MemoryStream, ReadBufferPastTheEndThrows) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  s.SetPosition(0);
  char buf[4];
  EXPECT_THROW_MESSAGE(s.ReadBuffer(buf, 3), EReadError, "Stream read error");
}

TEST(MemoryStream, CopyFromWholeSourceOrCount) {
  TMemoryStream src, dst;
  std::string big(200000, 'q');
  big[199999] = 'z';
  src.WriteBuffer(big.data(), static_cast<std::int32_t>(big.size()));
  EXPECT_EQ(dst.CopyFrom(src, 0), 200000);  // 0: the whole source from its start
  ASSERT_EQ(dst.Size(), 200000);
  EXPECT_EQ(dst.Memory()[199999], 'z');
  src.SetPosition(10);
  TMemoryStream part;
  EXPECT_EQ(part.CopyFrom(src, 5), 5);
  EXPECT_EQ(part.Size(), 5);
  src.SetPosition(199998);
  TMemoryStream tail;
  EXPECT_THROW(tail.CopyFrom(src, 5), EReadError);
}

// Sizes and positions are 64-bit, memory sizes as wide as the platform's: on i686 a size of
// 2^32 + 5 would have become 5.  MemorySize checks against the 32-bit limits as it does there.
TEST(MemorySize, RefusesWhatTheSizeTypeCannotHold) {
  const struct {
    std::int64_t n;
    bool fits_32;
  } cases[] = {
      {0, true},           {0x7FFFFFFF, true},   {0x80000000, false},
      {0xFFFFFFFF, false}, {0x100000005, false}, {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    if (c.fits_32) {
      EXPECT_EQ(MemorySize<std::uint32_t>(c.n), static_cast<std::uint32_t>(c.n));
    } else {
      EXPECT_THROW_MESSAGE(MemorySize<std::uint32_t>(c.n), EStreamError, kSMemoryTooLarge);
    }
    // Every one of them is a size_t on 64-bit hosts.
    if (sizeof(std::size_t) == 8) {
      EXPECT_EQ(MemorySize(c.n), static_cast<std::size_t>(c.n));
    }
  }
}

TEST(MemoryStream, SeekingPastThe64BitRangeIsRefusedAndKeepsThePosition) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(s.Seek(kMax - 1, TSeekOrigin::soBeginning), kMax - 1);
  EXPECT_THROW_MESSAGE(s.Seek(2, TSeekOrigin::soCurrent), EStreamError, kSMemoryTooLarge);
  EXPECT_THROW_MESSAGE(s.Seek(kMax - 1, TSeekOrigin::soEnd), EStreamError, kSMemoryTooLarge);
  EXPECT_EQ(s.Position(), kMax - 1);
  EXPECT_EQ(s.Seek(-kMax, TSeekOrigin::soCurrent), 0);  // before the start: the start
}

TEST(MemoryStream, WritingWherePositionPlusCountOverflowsIsRefused) {
  TMemoryStream s;
  s.WriteBuffer("ab", 2);
  s.Seek(std::numeric_limits<std::int64_t>::max() - 1, TSeekOrigin::soBeginning);
  EXPECT_THROW_MESSAGE(s.Write("xyz", 3), EStreamError, kSMemoryTooLarge);
  EXPECT_EQ(s.Size(), 2);
}

// Hands out at most two bytes per Read, like a connection that delivers data in pieces.
class TTrickleStream : public TMemoryStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override {
    return TMemoryStream::Read(buffer, count < 2 ? count : 2);
  }
};

TEST(ReadExactly, GathersPiecesAndReportsAShortStream) {
  TTrickleStream s;
  s.WriteBuffer("abcdefg", 7);
  s.SetPosition(0);
  char buf[8] = {};
  ASSERT_TRUE(ReadExactly(s, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_FALSE(ReadExactly(s, buf, 3));  // two bytes left
  EXPECT_EQ(std::string(buf, 2), "fg");
  EXPECT_TRUE(ReadExactly(s, buf, 0));
}

TEST(Skip, DiscardsAcrossScratchBuffersAndReportsAShortStream) {
  TTrickleStream s;
  std::string bytes(10000, 'a');
  bytes.back() = 'z';
  s.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s.SetPosition(0);
  ASSERT_TRUE(Skip(s, 9999));
  char last = 0;
  ASSERT_TRUE(ReadExactly(s, &last, 1));
  EXPECT_EQ(last, 'z');
  s.SetPosition(9000);
  EXPECT_FALSE(Skip(s, 1001));
  EXPECT_EQ(s.Position(), 10000);
}

}  // namespace
}  // namespace till
