#include "common/loader/filerequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "tests/support/bytes.h"

namespace till {
namespace {

using test::Bytes;
using test::Hex;

std::string Text(const TFileRequestBlock& block) { return std::string(block.begin(), block.end()); }

TFileRequestBlock BlockOf(const std::string& bytes) {
  TFileRequestBlock block{};
  EXPECT_EQ(bytes.size(), block.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), block.size()), block.begin());
  return block;
}

// n zero bytes in hex.
std::string Zeros(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "00 ";
  return out;
}

// apps\x.exe from offset 0x01020304, field by field.
const std::string kRequestHex =
    "02"                               // command: send
    "0A"                               // name length 10
    "61 70 70 73 5C 78 2E 65 78 65" +  // apps\x.exe
    Zeros(245) +                       // rest of the name field
    "00 00 00"                         // zero
    "04 03 02 01"                      // start offset
    "00 00 00 00";                     // zero

TEST(FileRequestTest, HexBytesBothWays) {
  const TFileRequest request{kFileCommandSend, "apps\\x.exe", 0x01020304};
  EXPECT_EQ(Hex(Text(request.Encode())), Hex(Bytes(kRequestHex)));
  const TFileRequest decoded = TFileRequest::Decode(BlockOf(Bytes(kRequestHex)));
  EXPECT_EQ(decoded.command, kFileCommandSend);
  EXPECT_EQ(decoded.name, "apps\\x.exe");
  EXPECT_EQ(decoded.offset, 0x01020304);
}

TEST(FileRequestTest, BlockIsByteExactBothWays) {
  const TFileRequestBlock block =
      TFileRequest{kFileCommandSend, "apps\\tillprep.exe", 40000}.Encode();
  std::array<std::uint8_t, kFileRequestSize> expected{};
  expected[0] = 2;
  expected[1] = 17;
  const std::string name = "apps\\tillprep.exe";
  std::copy(name.begin(), name.end(), expected.begin() + 2);
  expected[260] = 0x40;  // 40000 = 0x9C40
  expected[261] = 0x9C;
  EXPECT_EQ(block, expected);

  const TFileRequest r = TFileRequest::Decode(block);
  EXPECT_EQ(r.command, 2);
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(r.offset, 40000);
}

TEST(FileRequestTest, ParsingTakesTheLengthByteAndIgnoresPadding) {
  TFileRequestBlock block = TFileRequest{kFileCommandSend, std::string(300, 'n'), -5}.Encode();
  EXPECT_EQ(block[1], 255);
  block[2 + 255] = 'z';  // padding is not part of the name
  const TFileRequest r = TFileRequest::Decode(block);
  EXPECT_EQ(r.name, std::string(255, 'n'));
  EXPECT_EQ(r.offset, -5);
  block[1] = 3;
  EXPECT_EQ(TFileRequest::Decode(block).name, "nnn");
}

TEST(FileRequestTest, DamagedBlocksDecodeToWhatTheServerJudges) {
  // A flipped command byte, a negative offset and bytes in every zero field: the fields come
  // out as they stand (the server refuses the command and the offset with its own texts), and
  // the zero fields are never read.
  std::string bytes = Bytes(kRequestHex);
  bytes[0] = '\x03';
  bytes[263] = '\x80';
  for (std::size_t i : {12u, 256u, 257u, 259u, 264u, 267u}) bytes[i] = '\xEE';
  const TFileRequest r = TFileRequest::Decode(BlockOf(bytes));
  EXPECT_EQ(r.command, 3);
  EXPECT_EQ(r.name, "apps\\x.exe");
  EXPECT_EQ(r.offset, static_cast<std::int32_t>(0x80020304u));
  // An empty name.
  bytes[1] = '\0';
  EXPECT_EQ(TFileRequest::Decode(BlockOf(bytes)).name, "");
}

}  // namespace
}  // namespace till
