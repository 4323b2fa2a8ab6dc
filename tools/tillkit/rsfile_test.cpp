#include "tools/tillkit/rsfile.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/base/coding.h"
#include "common/data/vekSymbolDefs.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"
#include "tools/tillkit/rstext.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

constexpr char kSource[] =
    "tag origem teste\n"
    "fields\n"
    "CODIGO N 10\n"
    "NOME A\n"
    "rows\n"
    "1\tMaria\n"
    "2\t\n";

// The stream of source written with flags (the default flags of the text form when 0).
std::string Stream(const std::string& source, std::uint8_t flags = 0) {
  TvekRecordset rs;
  const std::uint8_t given = ParseRsText(source, rs);
  TMemoryStream out;
  rs.SaveToStream(out, flags != 0 ? flags : given);
  return test::MemoryText(out);
}

std::string I32(std::int32_t v) {
  std::uint8_t b[4];
  EncodeInt32(b, v);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

void PutI32(std::string& bytes, std::size_t at, std::int32_t v) { bytes.replace(at, 4, I32(v)); }

TRsFileLayout Locate(const std::string& bytes, std::int64_t* position = nullptr) {
  TMemoryStream file;
  test::Fill(file, bytes);
  const TRsFileLayout layout = LocateRecordsetStream(file);
  if (position != nullptr) *position = file.Position();
  return layout;
}

// What dump --format tsv prints of bytes.
std::string Tsv(const std::string& bytes) {
  TMemoryStream file;
  test::Fill(file, bytes);
  TvekRecordset rs;
  LoadRecordsetFile(file, rs);
  std::ostringstream out;
  WriteTsv(rs, out);
  return out.str();
}

// ---- where the stream starts ------------------------------------------------------------------

TEST(RsFileTest, WithTotalLength) {
  const std::string bytes = Stream(kSource);
  std::int64_t position = -1;
  const TRsFileLayout layout = Locate(bytes, &position);
  EXPECT_TRUE(layout.total_length);
  EXPECT_EQ(layout.total, static_cast<std::int32_t>(bytes.size() - 4));
  EXPECT_EQ(layout.head.version, 1);
  EXPECT_EQ(layout.head.flags, 0x13);
  EXPECT_EQ(position, 4);
}

TEST(RsFileTest, WithoutTotalLength) {
  std::int64_t position = -1;
  const TRsFileLayout layout = Locate(Stream(kSource, 0x11), &position);
  EXPECT_FALSE(layout.total_length);
  EXPECT_EQ(layout.head.flags, 0x11);
  EXPECT_EQ(position, 0);
}

TEST(RsFileTest, TheFlagDoesNotDecide) {
  // The total-length flag on a stream that the caller took out of its length...
  const std::string flagged = Stream(kSource).substr(4);
  EXPECT_FALSE(Locate(flagged).total_length);
  EXPECT_EQ(Locate(flagged).head.flags, 0x13);
  // ... and a length before a stream whose flags lack it.
  const std::string plain = Stream(kSource, 0x11);
  const TRsFileLayout layout = Locate(I32(static_cast<std::int32_t>(plain.size())) + plain);
  EXPECT_TRUE(layout.total_length);
  EXPECT_EQ(layout.head.flags, 0x11);
}

TEST(RsFileTest, VersionZeroReadsLikeOne) {
  std::string bytes = Stream(kSource);
  bytes[4] = 0;
  EXPECT_EQ(Locate(bytes).head.version, 0);
  EXPECT_EQ(Tsv(bytes), "CODIGO\tNOME\n1\tMaria\n2\t\n");
}

// A stream without total length whose first four bytes (01 09 00 00) read as the file size - 4,
// but after which no stream frames: it starts at its version byte.
TEST(RsFileTest, ALengthThatFramesNothingIsNoTotalLength) {
  std::string bytes = "\x01\x09" + I32(0);
  const std::int32_t defs = 0x0901 + 4 - 18;  // makes the file 0x0901 + 4 bytes long
  bytes += I32(defs) + std::string(static_cast<std::size_t>(defs), 'd');
  bytes += std::string(
      "\x02\x00"
      "ab"
      "\x02\x00"
      "cd",
      8);
  ASSERT_EQ(DecodeInt32(reinterpret_cast<const std::uint8_t*>(bytes.data())),
            static_cast<std::int32_t>(bytes.size() - 4));
  const TRsFileLayout layout = Locate(bytes);
  EXPECT_FALSE(layout.total_length);
  EXPECT_EQ(layout.head.flags, 0x09);
}

// When both readings frame a whole stream, the total length wins: 01 01 00 00 is 257, the size
// after it, and the definitions block reads as a tags block of version 0.
TEST(RsFileTest, WhenBothReadingsFrameTheLengthWins) {
  std::string bytes = "\x01\x01" + I32(0);
  const std::int32_t defs = 257 + 4 - 18;
  bytes += I32(defs) + std::string(static_cast<std::size_t>(defs), 'd') + I32(0) + I32(0);
  ASSERT_EQ(bytes.size(), 261u);
  const TRsFileLayout layout = Locate(bytes);
  EXPECT_TRUE(layout.total_length);
  EXPECT_EQ(layout.head.version, 0);
  EXPECT_EQ(layout.head.flags, 0);
}

// ---- loading ----------------------------------------------------------------------------------

TEST(RsFileTest, LoadsTagsFieldsAndRows) {
  TMemoryStream file;
  test::Fill(file, Stream(kSource, 0x11));
  TvekRecordset rs;
  LoadRecordsetFile(file, rs);
  ASSERT_EQ(rs.Tags().Count(), 1);
  EXPECT_EQ(*rs.Tags().Find("origem"), "teste");
  ASSERT_EQ(rs.FieldCount(), 2);
  EXPECT_EQ(rs.FieldDef(1).Name(), "NOME");
  EXPECT_EQ(Tsv(Stream(kSource, 0x11)), "CODIGO\tNOME\n1\tMaria\n2\t\n");
  // Compact definitions give the same rows.
  EXPECT_EQ(Tsv(Stream(kSource, 0x03)), "CODIGO\tNOME\n1\tMaria\n2\t\n");
}

TEST(RsFileTest, LargeValuesArePrintedInFull) {
  const std::string large(3 << 20, 'x');
  EXPECT_EQ(Tsv(Stream("fields\nN N\nT A\nrows\n1\t" + large + "\n2\tb\n")),
            "N\tT\n1\t" + large + "\n2\tb\n");
}

TEST(RsFileTest, TheFileNameFormIsNotOpened) {
  std::string bytes = "\x01\x08" + I32(4) + I32(0);
  bytes += std::string(
      "\x02\x00"
      "ab"
      "\x02\x00"
      "cd",
      8);
  TMemoryStream file;
  test::Fill(file, bytes);
  TvekRecordset rs;
  EXPECT_THROW_MESSAGE(LoadRecordsetFile(file, rs), EvekRsFileError, kErrRsFileNames);
}

// ---- damaged files ----------------------------------------------------------------------------

TEST(RsFileTest, EmptyFile) {
  EXPECT_THROW_MESSAGE(Locate(""), EvekRsFileError, "the file is empty");
}

TEST(RsFileTest, CutAnywhereWithTotalLength) {
  const std::string bytes = Stream(kSource);
  const std::size_t size = bytes.size();
  for (std::size_t cut = 1; cut < size; ++cut) {
    SCOPED_TRACE(cut);
    if (cut < 6) {
      // Too short to show its version and flags after the length.
      EXPECT_THROW(Locate(bytes.substr(0, cut)), EvekRsFileError);
      continue;
    }
    EXPECT_THROW_MESSAGE(Locate(bytes.substr(0, cut)), EvekRsFileError,
                         "Recordset stream ends early (the total length says " +
                             std::to_string(size - 4) + " bytes follow it, the file holds " +
                             std::to_string(cut - 4) + ")");
  }
}

TEST(RsFileTest, CutAnywhereWithoutTotalLength) {
  const std::string bytes = Stream(kSource, 0x11);
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_THROW_MESSAGE(Locate(bytes.substr(0, cut)), EvekRsFileError,
                         "Recordset stream ends early");
  }
}

// Offsets in Stream(kSource) (total length, full definitions) and Stream(kSource, 0x11).
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kTagsLengthAt = 6;

// The offset of the definitions block's length (after the tags block).
std::size_t DefsLengthAt(const std::string& bytes, std::size_t tags_length_at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return tags_length_at + 4 + static_cast<std::size_t>(DecodeInt32(p + tags_length_at));
}

// The offset of the data block's length.
std::size_t DataLengthAt(const std::string& bytes, std::size_t tags_length_at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t defs = DefsLengthAt(bytes, tags_length_at);
  return defs + 4 + static_cast<std::size_t>(DecodeInt32(p + defs));
}

TEST(RsFileTest, DamagedFraming) {
  const std::string with = Stream(kSource);
  const std::string without = Stream(kSource, 0x11);
  const std::string total = std::to_string(with.size() - 4);

  std::string version2 = with;
  version2[kVersionAt] = 2;
  EXPECT_THROW_MESSAGE(Locate(version2), EvekRsFileError, "Unsupported recordset version");
  version2 = without;
  version2[0] = 2;
  EXPECT_THROW_MESSAGE(Locate(version2), EvekRsFileError, "Unsupported recordset version");

  std::string negative = without;
  PutI32(negative, kTagsLengthAt - 4, -1);
  EXPECT_THROW_MESSAGE(Locate(negative), EvekRsFileError,
                       "Recordset stream block length out of range");
  negative = with;
  PutI32(negative, DataLengthAt(with, kTagsLengthAt), -5);
  EXPECT_THROW_MESSAGE(Locate(negative), EvekRsFileError,
                       "Recordset stream block length out of range");
  negative = with;
  PutI32(negative, DefsLengthAt(with, kTagsLengthAt), std::numeric_limits<std::int32_t>::min());
  EXPECT_THROW_MESSAGE(Locate(negative), EvekRsFileError,
                       "Recordset stream block length out of range");

  std::string longer = with;
  PutI32(longer, DataLengthAt(with, kTagsLengthAt), 1 << 30);
  EXPECT_THROW_MESSAGE(Locate(longer), EvekRsFileError, "Recordset stream ends early");

  EXPECT_THROW_MESSAGE(Locate(without + "xyz"), EvekRsFileError,
                       "3 bytes follow the end of the recordset stream");
  EXPECT_THROW_MESSAGE(Locate(with + "xyz"), EvekRsFileError,
                       "3 bytes follow the end of the recordset stream (the total length says " +
                           total + " bytes follow it, the file holds " +
                           std::to_string(with.size() - 1) + ")");
  std::string wrong_total = with;
  PutI32(wrong_total, 0, static_cast<std::int32_t>(with.size()));
  EXPECT_THROW_MESSAGE(Locate(wrong_total), EvekRsFileError,
                       "the total length says " + std::to_string(with.size()) +
                           " bytes follow it, the file holds " + total);
}

TEST(RsFileTest, DamagedContent) {
  const std::string with = Stream(kSource);
  TvekRecordset rs;
  TMemoryStream file;

  // Definitions that are not definitions, framed correctly.
  std::string garbage = with;
  const std::size_t defs_at = DefsLengthAt(with, kTagsLengthAt);
  const std::size_t data_at = DataLengthAt(with, kTagsLengthAt);
  garbage.replace(defs_at + 4, data_at - defs_at - 4, std::string(data_at - defs_at - 4, '\xff'));
  test::Fill(file, garbage);
  EXPECT_THROW_MESSAGE(LoadRecordsetFile(file, rs), TVEKInterfaceError, kErrInvalidSymbolDefStream);

  // Definitions cut short, the framing made to fit.
  std::string cut = with;
  cut.erase(data_at - 3, 3);
  PutI32(cut, defs_at, static_cast<std::int32_t>(data_at - defs_at - 4 - 3));
  PutI32(cut, 0, static_cast<std::int32_t>(cut.size() - 4));
  test::Fill(file, cut);
  EXPECT_THROW_MESSAGE(LoadRecordsetFile(file, rs), EReadError, kSReadError);

  // A tag count larger than the tags block holds.
  std::string tags = with;
  PutI32(tags, kTagsLengthAt + 4, 1000);
  test::Fill(file, tags);
  EXPECT_THROW_MESSAGE(LoadRecordsetFile(file, rs), EvekStreamError, kErrTagCount);
}

TEST(RsFileTest, RowsThatCannotBeRead) {
  // The last index entry points past the data.
  std::string bytes = Stream(kSource);
  PutI32(bytes, bytes.size() - 8, 0x7FFF0000);
  EXPECT_THROW_MESSAGE(Tsv(bytes), EvekTsvError, "row 2: EOF error trying to read a  recordset");

  // A field's letter changed to one without a value encoding (whose width, its size, still
  // fits the row).
  bytes = Stream("fields\nX N 4\nrows\n1\n");
  const std::size_t name = bytes.find(
      "\x01"
      "X");
  ASSERT_NE(name, std::string::npos);
  ASSERT_EQ(bytes[name + 2], 'N');
  bytes[name + 2] = 'Z';
  EXPECT_THROW_MESSAGE(
      Tsv(bytes), EvekTsvError,
      std::string("row 1, field X: ") + kErrNoEncoding + "'Z' at vekStream.DataToVar");
}

}  // namespace
}  // namespace till::tillkit
