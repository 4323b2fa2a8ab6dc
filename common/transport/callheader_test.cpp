/*
 * Checks the call header against its wire layout from both sides: setters must produce a known
 * byte image, and getters must read that image back. Further cases start from filled arrays or
 * overlong names to show what a setter leaves alone and how far a getter reads. The helpers turn
 * hex text into a header and a header into a byte string, so expected bytes can be written as hex.
 */
#include "common/transport/callheader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/bytes.h"

namespace till {
namespace {

using test::Bytes;
using test::Hex;

std::string Text(const TCallHeader& h) {
  return std::string(reinterpret_cast<const char*>(h.Encode().data()), h.Encode().size());
}

TCallHeader FromHex(const std::string& hex) {
  const std::string bytes = Bytes(hex);
  TCallHeader::TBytes raw{};
  // A sample of the wrong length fails the test here without stopping it; the copy below stays in
  // bounds and missing bytes remain zero.
  EXPECT_EQ(bytes.size(), raw.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
  return TCallHeader::Decode(raw);
}

// n zero bytes in hex.
std::string Zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "00 ";
  return out;
}

// A request of "a.b" (type 0x1234, mode 3, 50 records per group, compressed), field by field.
const std::string kRequestHex =
    "78 56 34 12"    // CallId 0x12345678
    "03 61 2E 62" +  // MethodName: length 3, "a.b"
    Zeros(97) +      // the rest of the 100 characters
    "00 00 00"       // reserved
    "34 12 00 00"    // TypeId 0x1234
    "00 00 00 00"    // reserved
    "00"             // Status 0
    "03"             // Mode 3
    "00 00"          // reserved
    "32 00 00 00"    // PacketSize 50
    "00 00 00 00"    // Received 0
    "01"             // Compress
    "00 00 00";      // reserved

TEST(CallHeaderTest, EncodesEveryFieldAtItsOffset) {
  TCallHeader h;
  h.SetCallId(0x12345678);
  h.SetMethodName("a.b");
  h.SetTypeId(0x1234);
  h.SetStatus(kCallStatusMore);
  h.SetMode(kCallModePacketSize);
  h.SetPacketSize(50);
  h.SetReceived(0);
  h.SetCompress(true);
  // Both sides pass through Hex, so spacing in the sample text does not matter and a mismatch
  // prints readably.
  EXPECT_EQ(Hex(Text(h)), Hex(Bytes(kRequestHex)));
}

TEST(CallHeaderTest, DecodesEveryField) {
  TCallHeader h = FromHex(kRequestHex);
  EXPECT_EQ(h.CallId(), 0x12345678);
  EXPECT_EQ(h.MethodName(), "a.b");
  EXPECT_EQ(h.TypeId(), 0x1234);
  EXPECT_EQ(h.Status(), kCallStatusMore);
  EXPECT_EQ(h.Mode(), kCallModePacketSize);
  EXPECT_EQ(h.PacketSize(), 50);
  EXPECT_EQ(h.Received(), 0);
  EXPECT_TRUE(h.Compress());

  // The signed integers of an answer, and the status byte at 116.
  h.SetCallId(-1);
  h.SetReceived(-2);
  h.SetStatus(kCallStatusErrorText);
  EXPECT_EQ(h.CallId(), -1);
  EXPECT_EQ(h.Received(), -2);
  const std::string bytes = Text(h);
  EXPECT_EQ(Hex(bytes.substr(0, 4)), "FF FF FF FF");
  EXPECT_EQ(Hex(bytes.substr(116, 1)), "02");
  // -2 is FFFFFFFE in two's complement, stored low byte first.
  EXPECT_EQ(Hex(bytes.substr(124, 4)), "FE FF FF FF");
}

TEST(CallHeaderTest, BytesNoSetterTouchesAreCarriedUnchanged) {
  TCallHeader::TBytes raw;
  // The cast wraps after 0xFF at index 127, so the 132 bytes are all different and a write at a
  // wrong offset shows.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0x80 + i);
  TCallHeader h = TCallHeader::Decode(raw);
  h.SetMethodName("xy");
  h.SetStatus(kCallStatusErrorText);
  h.SetCompress(false);
  // Only the bytes listed below may differ; index 7 onwards in the name field keeps its old
  // values, since a shorter name does not clear the rest.
  TCallHeader::TBytes expected = raw;
  expected[4] = 2;
  expected[5] = 'x';
  expected[6] = 'y';
  expected[116] = 2;
  expected[128] = 0;
  EXPECT_EQ(h.Encode(), expected);
}

TEST(CallHeaderTest, MethodNamesLongerThanTheFieldAreCut) {
  const std::string long_name(150, 'm');
  TCallHeader h;
  h.SetMethodName(long_name);
  EXPECT_EQ(h.Encode()[4], 100);
  EXPECT_EQ(h.MethodName(), std::string(100, 'm'));
  // The characters fill indexes 5 to 104, so 105 is the first byte a longer copy would overwrite.
  EXPECT_EQ(h.Encode()[105], 0) << "the name stays inside its field";
}

TEST(CallHeaderTest, DamagedFieldsReadWithinTheirBounds) {
  TCallHeader::TBytes raw{};
  // The filler is a printable character, so the name read back shows exactly how many bytes were
  // taken.
  raw.fill('z');
  raw[4] = 0xFF;    // a length byte beyond the field
  raw[128] = 0x7F;  // any non-zero Compress byte
  const TCallHeader h = TCallHeader::Decode(raw);
  EXPECT_EQ(h.MethodName(), std::string(100, 'z'));
  EXPECT_TRUE(h.Compress());
  // The header above holds its own copy of the array, so this change needs a fresh Decode. The
  // characters are still there, but a zero length gives an empty name.
  raw[4] = 0;
  EXPECT_EQ(TCallHeader::Decode(raw).MethodName(), "");
}

TEST(CallHeaderTest, ANewHeaderIsAllZeros) {
  EXPECT_EQ(TCallHeader().Encode(), TCallHeader::TBytes{});
  EXPECT_EQ(TCallHeader().MethodName(), "");
  EXPECT_FALSE(TCallHeader().Compress());
}

}  // namespace
}  // namespace till
