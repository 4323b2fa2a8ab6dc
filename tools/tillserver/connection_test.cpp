/*
 * Checks the parts of the connection code that need no socket: skipping a recordset stream, and
 * building the error reply's header and text. Streams are assembled byte by byte from small
 * helpers and fed through TPieceStream, which limits how much one read returns.
 */
#include "tools/tillserver/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/support/expect_throw.h"
#include "tests/support/piecestream.h"

namespace till::tillserver {
namespace {

using test::TPieceStream;

// Lowest byte first: 1001 becomes E9 03 00 00. The unsigned cast gives negative values their two's
// complement bytes, so -1 becomes four FF bytes.
std::string I32(std::int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
  return s;
}

// A length followed by that many bytes; an empty block is thus four zero bytes, not nothing.
std::string Block(const std::string& bytes) { return I32(std::int32_t(bytes.size())) + bytes; }

// The 18 bytes of an empty recordset saved with flags 0.
const std::string kEmptyRecordset =
    std::string("\x01\x00", 2) + Block(I32(0)) + Block("") + Block("");

TEST(SkipRecordsetTest, ConsumesExactlyOneStreamOfEachForm) {
  struct Case {
    const char* what;
    std::string stream;
  };
  const std::string tags = I32(1) + "tagname";
  // Heads are built with an explicit length because they contain zero bytes, where a plain literal
  // would end.
  const Case cases[] = {
      {"empty, flags 0", kEmptyRecordset},
      {"version 0 reads like 1",
       std::string("\x00\x00", 2) + Block(I32(0)) + Block("") + Block("")},
      {"definitions, local flags 0x05", std::string("\x01\x05", 2) + Block(tags) +
                                            Block(std::string(300, 'd')) +
                                            Block(std::string(5000, 'r')) + Block("12345678")},
      {"file-name form 0x08", std::string("\x01\x08", 2) + Block(I32(0)) +
                                  std::string("\x03\x00", 2) + "a.d" + std::string("\x00\x00", 2)},
      {"file-name form with definitions 0x09", std::string("\x01\x09", 2) + Block(I32(0)) +
                                                   Block("defs") + std::string("\x01\x00x", 3) +
                                                   std::string("\x01\x00y", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 1 and 3 split the 4-byte lengths across reads, which fails if a short read is
    // taken for a complete one.
    for (std::int32_t piece : {1, 3, 4096}) {
      TPieceStream in(c.stream + "NEXT", piece);
      SkipRecordsetStream(in);
      // The four bytes left are the NEXT marker: fewer would mean reading into the following
      // section, more would mean stopping early.
      EXPECT_EQ(in.Left(), 4u) << "piece " << piece;
    }
  }
}

// Bad values and early ends must give the same error, whether the stream breaks off in the head,
// inside a block or between blocks.
TEST(SkipRecordsetTest, DamagedStreamsAreInconsistent) {
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"version 2", std::string("\x02\x00", 2) + Block(I32(0)) + Block("") + Block("")},
      {"negative block length", std::string("\x01\x00", 2) + I32(-1)},
      {"block length over the limit", std::string("\x01\x00", 2) + I32(kMaxRecordsetBlock + 1)},
      {"ends inside a block", std::string("\x01\x00", 2) + I32(100) + "short"},
      {"ends before the index block", std::string("\x01\x00", 2) + Block(I32(0)) + Block("")},
      {"ends in the head", std::string("\x01", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPieceStream in(c.stream, 7);
    EXPECT_THROW_MESSAGE(SkipRecordsetStream(in), EPackageError, kErrInconsistent);
  }
}

TEST(CallErrorTest, ReplyCopiesTheHeaderAndSetsOnlyTheStatus) {
  TCallHeader::TBytes request{};
  // Multiples of 3 modulo 256 do not repeat within 256 bytes, so a byte copied to the wrong place
  // shows up.
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 3);
  // Cleared so that the 2 expected in the reply can come only from CallErrorHeader.
  request[kCallStatusOffset] = 0;
  const TCallHeader::TBytes reply = CallErrorHeader(TCallHeader::Decode(request)).Encode();
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if (i == kCallStatusOffset) {
      EXPECT_EQ(reply[i], 2);
    } else {
      EXPECT_EQ(reply[i], request[i]) << "byte " << i;
    }
  }
  // The accented letters are single bytes, so this also fails if the text is ever re-encoded as
  // UTF-8.
  EXPECT_EQ(CallErrorText("varanthus.eventos.lista_vendas"),
            "Erro chamando varanthus.eventos.lista_vendas:m\xE9todo n\xE3o dispon\xEDvel neste "
            "servidor");
}

}  // namespace
}  // namespace till::tillserver
