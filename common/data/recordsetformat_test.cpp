/*
 * Exercises the recordset head and SkipRecordsetStream on streams written out as hex. Good streams
 * are followed by the four bytes NEXT, so four bytes left over prove that the skip took the whole
 * recordset and nothing after it. Damaged streams must fail with the exact error text of the fault
 * met first.
 */
#include "common/data/recordsetformat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"
#include "tests/support/piecestream.h"

namespace till {
namespace {

using test::Bytes;

using test::TPieceStream;

// 1048576, or 00001000 as little-endian hex. The damaged cases use 01001000, which is 1048577, the
// first length over it.
constexpr std::int32_t kLimit = 1 << 20;

TEST(RecordsetFormatTest, HeadBytes) {
  const TRecordsetHead head{1, kRecordsetHasDefinitions | kRecordsetLocalDefinitions};
  EXPECT_EQ(head.Encode(), (std::array<std::uint8_t, 2>{0x01, 0x05}));
  const TRecordsetHead back = TRecordsetHead::Decode({0x00, 0x18});
  EXPECT_EQ(back.version, 0);
  EXPECT_EQ(back.flags, 0x18);
  EXPECT_TRUE(back.FileNames());
  EXPECT_FALSE(back.HasDefinitions());
}

TEST(RecordsetFormatTest, SkipsExactlyOneStreamOfEachForm) {
  struct Case {
    const char* what;
    const char* hex;
    std::uint8_t flags;
  };
  // Block lengths take four little-endian bytes, file name lengths two. Flag 0x01 adds a
  // definitions block after the tags, and 0x08 puts two file names where the data and index blocks
  // would be.
  const Case cases[] = {
      {"the 18 bytes of an empty recordset", "01 00  04000000 00000000  00000000  00000000", 0x00},
      {"version 0 reads like 1", "00 00  04000000 00000000  00000000  00000000", 0x00},
      {"tags, definitions, data and index",
       "01 05  0B000000 01000000 03000000 616263"  // tags: count 1, then 7 bytes
       "  02000000 DDDD  03000000 525252  08000000 0102030405060708",
       0x05},
      {"carried flags do not change the layout", "01 F4  00000000  00000000  01000000 FF", 0xF4},
      {"file-name form", "01 08  04000000 00000000  0300 612E64  0000", 0x08},
      {"file-name form with definitions",
       "01 19  04000000 00000000  04000000 64656673  0100 78  0100 79", 0x19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 1 and 3 are shorter than a four-byte length, so even the length fields are split.
    for (std::int32_t piece : {1, 3, 4096}) {
      TPieceStream in(Bytes(c.hex) + "NEXT", piece);
      const TRecordsetHead head = SkipRecordsetStream(in, kLimit);
      EXPECT_EQ(head.flags, c.flags);
      EXPECT_EQ(in.Left(), 4u) << "piece " << piece;
    }
  }
}

TEST(RecordsetFormatTest, ABlockLongerThanTheBufferIsSkippedInPieces) {
  const std::string data(100000, 'r');
  // A0860100 is 100000, under kLimit but many times the piece of 4096. The index block after it is
  // empty.
  TPieceStream in(Bytes("01 00  00000000  A0860100") + data + Bytes("00000000") + "NEXT", 4096);
  SkipRecordsetStream(in, kLimit);
  EXPECT_EQ(in.Left(), 4u);
}

TEST(RecordsetFormatTest, DamagedStreamsFailWithTheirText) {
  struct Case {
    const char* what;
    const char* hex;
    const char* error;
  };
  // Each row stops at its first fault: FF 00 ends right after the head, yet reports the version
  // and not truncation. 64000000 announces 100 bytes where five follow.
  const Case cases[] = {
      {"version 2", "02 00  00000000  00000000  00000000", kErrRecordsetVersion},
      {"version 255", "FF 00", kErrRecordsetVersion},
      {"negative block length", "01 00  FFFFFFFF", kErrRecordsetBlockLength},
      {"block length over the limit", "01 00  01001000", kErrRecordsetBlockLength},
      {"oversized definitions block", "01 01  00000000  01001000", kErrRecordsetBlockLength},
      {"empty", "", kErrRecordsetTruncated},
      {"ends in the head", "01", kErrRecordsetTruncated},
      {"ends in a block length", "01 00  0400", kErrRecordsetTruncated},
      {"ends inside a block", "01 00  64000000 7368 6F72 74", kErrRecordsetTruncated},
      {"ends before the index block", "01 00  00000000  00000000", kErrRecordsetTruncated},
      {"ends in a file name", "01 08  00000000  0500 6162", kErrRecordsetTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPieceStream in(Bytes(c.hex), 7);
    EXPECT_THROW_MESSAGE(SkipRecordsetStream(in, kLimit), ERecordsetFormatError, c.error);
  }
}

}  // namespace
}  // namespace till
