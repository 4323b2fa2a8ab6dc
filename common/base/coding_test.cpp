/*
 * Checks the little-endian integer and double helpers against literal bytes and values, in memory,
 * up to a limit and through a TMemoryStream. Encoded bytes are compared as hex text, so a wrong
 * byte order fails even where encoder and decoder would agree with each other. The stream case
 * writes mixed widths, rewinds and reads them back in the same order.
 */
#include "common/base/coding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Hex;

// The view borrows the bytes, so it has to be used before the buffer is overwritten or goes away.
std::string_view View(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

TEST(Coding, EncodesLeastSignificantByteFirst) {
  std::uint8_t b[8];
  EncodeFixed16(b, 0xA1B2);
  EXPECT_EQ(Hex(View(b, 2)), "B2 A1");
  EncodeFixed32(b, 0xA1B2C3D4u);
  EXPECT_EQ(Hex(View(b, 4)), "D4 C3 B2 A1");
  EncodeFixed64(b, 0x0102030405060708ull);
  EXPECT_EQ(Hex(View(b, 8)), "08 07 06 05 04 03 02 01");
  EncodeInt32(b, -2);
  EXPECT_EQ(Hex(View(b, 4)), "FE FF FF FF");
  EncodeDouble(b, 1.0);
  EXPECT_EQ(Hex(View(b, 8)), "00 00 00 00 00 00 F0 3F");
}

TEST(Coding, DecodesWhatItEncodes) {
  // The 16-, 32- and 64-bit reads all start at the first 0x80: the two narrower ones give -128
  // when signed, while the last 0x80 sets the sign bit of the 64-bit value.
  const std::uint8_t b[8] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_EQ(DecodeFixed16(b), 0xFF80);
  EXPECT_EQ(DecodeInt16(b), -128);
  EXPECT_EQ(DecodeFixed32(b), 0xFFFFFF80u);
  EXPECT_EQ(DecodeInt32(b), -128);
  EXPECT_EQ(DecodeFixed64(b), 0x80FFFFFFFFFFFF80ull);
  EXPECT_EQ(DecodeInt64(b), static_cast<std::int64_t>(0x80FFFFFFFFFFFF80ull));
  std::uint8_t d[8];
  EncodeDouble(d, -0.1);
  EXPECT_EQ(DecodeDouble(d), -0.1);
}

// The bounded forms decode only when the whole value lies before the limit.
TEST(Coding, PointerFormsStopAtTheLimit) {
  const std::uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  std::uint64_t v64 = 0;
  EXPECT_EQ(GetFixed16Ptr(b + 6, b + 8, &v16), b + 8);
  EXPECT_EQ(v16, 0x0807);
  EXPECT_EQ(GetFixed16Ptr(b + 7, b + 8, &v16), nullptr);
  EXPECT_EQ(GetFixed32Ptr(b + 4, b + 8, &v32), b + 8);
  EXPECT_EQ(v32, 0x08070605u);
  EXPECT_EQ(GetFixed32Ptr(b + 5, b + 8, &v32), nullptr);
  EXPECT_EQ(v32, 0x08070605u);  // untouched on failure
  EXPECT_EQ(GetFixed64Ptr(b, b + 8, &v64), b + 8);
  EXPECT_EQ(v64, 0x0807060504030201ull);
  EXPECT_EQ(GetFixed64Ptr(b + 1, b + 8, &v64), nullptr);
  EXPECT_EQ(GetFixed32Ptr(b, b, &v32), nullptr);
}

TEST(Coding, StreamFormsWriteAndReadWholeValues) {
  TMemoryStream s;
  WriteU8(s, 0x7F);
  WriteI16(s, -1);
  WriteU32(s, 0x11223344u);
  WriteI64(s, -3);
  WriteF64(s, 2.5);
  EXPECT_EQ(Hex(View(s.Memory(), 1 + 2 + 4)), "7F FF FF 44 33 22 11");
  s.SetPosition(0);
  EXPECT_EQ(ReadU8(s), 0x7F);
  EXPECT_EQ(ReadI16(s), -1);
  EXPECT_EQ(ReadU32(s), 0x11223344u);
  EXPECT_EQ(ReadI64(s), -3);
  EXPECT_EQ(ReadF64(s), 2.5);
  // A value cut short by the end of the stream is a read error, not a partial value.
  s.SetSize(s.Size() - 1);
  // 23 bytes were written and one was cut, so the position is 22 - 7 = 15 and 7 bytes remain for
  // an 8-byte read.
  s.SetPosition(s.Size() - 7);
  EXPECT_THROW_MESSAGE(ReadU64(s), EReadError, kSReadError);
}

}  // namespace
}  // namespace till
