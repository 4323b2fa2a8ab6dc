// The recordset stream format: byte-exact writes, the readers, and damaged streams.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "common/base/coding.h"
#include "common/data/vekRecordset_testing.h"
#include "platform/file.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"
#include "tests/support/piecestream.h"

namespace till {
namespace {

using test::AllBytes;
using test::Bytes;
using test::Hex;
using test::Layout;
using test::Saved;
using test::StreamOf;

Variant Int(std::int32_t v) { return Variant::FromInteger(v); }
Variant Str(std::string v) { return Variant::FromString(std::move(v)); }

// One integer field.
std::unique_ptr<TVEKSymbolDefs> OneInt(const std::string& name = "lib.t.One") {
  return Layout({{"n", 'N'}}, name);
}

// Takes the definitions block from SaveDefs itself, so the stream tests pin where the block stands
// and which length precedes it, not its inner bytes. The recordset must already have definitions,
// since Defs() is dereferenced.
std::string DefsBlock(TvekRecordset& rs, std::uint8_t mode) {
  TMemoryStream out;
  rs.Defs()->SaveDefs(out, mode, rs.StreamVersion());
  return AllBytes(out);
}

// Builds the length prefixes whose value is known only at run time, because a definitions block
// has no fixed size here. 300 becomes 2C 01 00 00.
std::string Le32(std::int32_t v) {
  std::string out(4, '\0');
  EncodeFixed32(reinterpret_cast<std::uint8_t*>(out.data()), static_cast<std::uint32_t>(v));
  return out;
}

TEST(RecordsetStreamTest, EmptyRecordsetBytes) {
  TvekRecordset rs;
  // Version 1, the flags, a tags block of 4 bytes that holds only a count of zero, then a data
  // length and an index length of zero: 2 + 4 + 4 + 4 + 4 = 18 bytes.
  EXPECT_EQ(Hex(Saved(rs, 0x00)),
            "01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Flag 0x02 puts a total length in front. It leaves out its own 4 bytes, so 0x12 is the same 18.
  EXPECT_EQ(Hex(Saved(rs, 0x02)),
            "12 00 00 00 01 02 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(RecordsetStreamTest, EachFlagCombinationByteExact) {
  TvekRecordset rs;
  rs.SetDefs(OneInt());
  rs.Tags().SetTag("k", "v");
  rs.AppendValues({Int(258)});
  // The block length 0x0E covers what follows it: the count (4), a name length and "k" (5), a
  // value length and "v" (5).
  const std::string tags = "0E000000 01000000 01000000 6B 01000000 76";
  // One row of 9 data bytes: the null map's size (4), an empty map, then 258 as 02 01 00 00. The
  // index block after it is a single 8-byte entry, offset 0 and length 9.
  const std::string rows = "09000000 04 00000000 02010000  08000000 00000000 09000000";
  const std::string compact = DefsBlock(rs, kModeCompact);
  const std::string full = DefsBlock(rs, kModeFull);
  // If both modes wrote the same bytes, the cases 0x01 and 0x11 could not tell which form was
  // chosen.
  ASSERT_NE(compact, full);
  struct Case {
    std::uint8_t flags;
    std::string expected;
  };
  // Flag 0x01 adds a length-prefixed definitions block between the tags and the rows, and 0x10
  // beside it selects the full form. 0x04 and the bits of 0xE0 change nothing but the flags byte.
  // Without definitions the stream takes 2 + 18 + 25 = 45 bytes (0x2D); with them, 4 more for the
  // prefix plus the block.
  const Case cases[] = {
      {0x00, Bytes("01 00" + tags + rows)},
      {0x02, Bytes("2D000000 01 02" + tags + rows)},
      {0x01, Bytes("01 01" + tags) + Le32(static_cast<std::int32_t>(compact.size())) + compact +
                 Bytes(rows)},
      {0x11, Bytes("01 11" + tags) + Le32(static_cast<std::int32_t>(full.size())) + full +
                 Bytes(rows)},
      {0x13, Le32(static_cast<std::int32_t>(45 + 4 + full.size())) + Bytes("01 13" + tags) +
                 Le32(static_cast<std::int32_t>(full.size())) + full + Bytes(rows)},
      {0x05, Bytes("01 05" + tags) + Le32(static_cast<std::int32_t>(compact.size())) + compact +
                 Bytes(rows)},
      {0xE0, Bytes("01 E0" + tags + rows)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    const std::string bytes = Saved(rs, c.flags);
    EXPECT_EQ(Hex(bytes), Hex(c.expected));
    // Whatever the flags, a reader gets the rows back (the total length is the caller's).
    const std::size_t skip = (c.flags & kRecordsetTotalLength) ? 4 : 0;
    if (skip) {
      EXPECT_EQ(DecodeFixed32(reinterpret_cast<const std::uint8_t*>(bytes.data())),
                bytes.size() - 4);
    }
    TvekRecordset back;
    // A stream without definitions cannot describe its rows, so the reader must hold a matching
    // layout before the load.
    if (!(c.flags & kRecordsetHasDefinitions)) back.SetDefs(OneInt());
    back.LoadFromStream(*StreamOf(bytes.substr(skip)), true);
    EXPECT_EQ(back.StreamFlags(), c.flags);
    ASSERT_EQ(back.RecordCount(), 1);
    back.First();
    EXPECT_EQ(back.GetValue(0).AsInteger(), 258);
    ASSERT_NE(back.Tags().Find("K"), nullptr);
    EXPECT_EQ(*back.Tags().Find("K"), "v");
  }
}

TEST(RecordsetStreamTest, FlagsZeroUsesTheStoredFlags) {
  TvekRecordset rs;
  rs.SetDefs(OneInt());
  // The mask leaves 0xF5. The stream is complete before the load starts, so rs can safely be both
  // its writer and its reader.
  rs.LoadFromStream(*StreamOf(Saved(rs, 0xFF & ~kRecordsetFileNames & ~kRecordsetTotalLength)),
                    true);
  EXPECT_EQ(rs.StreamFlags(), 0xF5);
  // Saving with the stored flags drops bit 0x04: 0xF5 goes out as 0xF1.
  EXPECT_EQ(static_cast<std::uint8_t>(Saved(rs, 0)[1]), 0xF1);
  std::string text;
  // The string form drops the definitions bit as well, giving 0xF0. Both are changes to the output
  // alone; the stored flags stay 0xF5.
  rs.SaveToString(text);
  EXPECT_EQ(static_cast<std::uint8_t>(text[1]), 0xF0);
  EXPECT_EQ(rs.StreamFlags(), 0xF5);
}

TEST(RecordsetStreamTest, VersionsAndForcedDefinitions) {
  TvekRecordset rs;
  rs.SetDefs(OneInt());
  rs.AppendValues({Int(3)});
  std::string bytes = Saved(rs, 0x11);
  // Without a total length the version is the first byte, so it can be patched in place.
  bytes[0] = 2;
  TvekRecordset refused;
  refused.SetDefs(OneInt("lib.t.Other"));
  refused.AppendValues({Int(1)});
  EXPECT_THROW_MESSAGE(refused.LoadFromStream(*StreamOf(bytes), true), ERecordsetFormatError,
                       "Unsupported recordset version");
  // The old row is gone although the load failed on the version byte: a failed load leaves no rows
  // behind.
  EXPECT_EQ(refused.RecordCount(), 0);
  // Version 0 is accepted and read the same way as version 1.
  bytes[0] = 0;
  TvekRecordset zero;
  zero.LoadFromStream(*StreamOf(bytes), true);
  EXPECT_EQ(zero.RecordCount(), 1);
  EXPECT_EQ(zero.TypeName(), "lib.t.One");

  // Without force, a recordset that has definitions keeps them.
  TvekRecordset keeps;
  // The layout has another field name but the same letter, so the stored integer still decodes
  // under it. Rows are read by position, not by name.
  keeps.SetDefs(Layout({{"other", 'N'}}, "lib.t.Mine"));
  bytes[0] = 1;
  keeps.LoadFromStream(*StreamOf(bytes), false);
  EXPECT_EQ(keeps.TypeName(), "lib.t.Mine");
  EXPECT_EQ(keeps.FieldDef(0).Name(), "other");
  keeps.First();
  EXPECT_EQ(keeps.GetValue(0).AsInteger(), 3);
}

TEST(RecordsetStreamTest, StringFormDropsDefinitions) {
  TvekRecordset rs;
  rs.SetDefs(OneInt());
  rs.AppendValues({Int(11)});
  rs.AppendValues({Int(12)});
  TvekRecordset loaded;
  loaded.LoadFromStream(*StreamOf(Saved(rs, 0x11)), true);
  std::string text;
  loaded.SaveToString(text);
  // Only the definitions bit 0x01 is cleared. 0x10 stays set although there is no block left for
  // it to describe.
  EXPECT_EQ(static_cast<std::uint8_t>(text[1]), 0x10);
  // Header, tags block, data length, two rows of 9 bytes, index length, two entries of 8 bytes.
  EXPECT_EQ(text.size(), 2u + 8u + 4u + 18u + 4u + 16u);  // no definitions block
  TvekRecordset same_type;
  same_type.SetDefs(OneInt());
  same_type.LoadFromString(text);
  ASSERT_EQ(same_type.RecordCount(), 2);
  same_type.Last();
  EXPECT_EQ(same_type.GetValue(0).AsInteger(), 12);
  same_type.LoadFromString("");
  EXPECT_EQ(same_type.RecordCount(), 0);
}

TEST(RecordsetStreamTest, MapStreamReadsInPlace) {
  TvekRecordset rs;
  rs.SetDefs(OneInt());
  rs.AppendValues({Int(1)});
  rs.AppendValues({Int(2)});
  // The trailing text shows that mapping ends at the recordset's own last byte and does not claim
  // the rest of the source.
  const std::string bytes = Saved(rs, 0x11) + "AFTER";
  auto source = StreamOf(bytes);
  {
    TvekRecordset mapped(source.get(), true);
    EXPECT_EQ(source->Position(), static_cast<std::int64_t>(bytes.size() - 5));
    EXPECT_TRUE(mapped.ReadOnly());
    ASSERT_EQ(mapped.RecordCount(), 2);
    mapped.Last();
    EXPECT_EQ(mapped.GetValue(0).AsInteger(), 2);
    // Starting and filling a new row touches only the row buffer, so a read-only recordset allows
    // it. The refusal comes when Post would write to the stream.
    mapped.BeginAppend();
    mapped.SetValue(0, Int(3));
    EXPECT_THROW_MESSAGE(mapped.Post(), EvekRecordsetError, "Can not write to a ReadOnly recordset");
    EXPECT_THROW_MESSAGE(mapped.ClearRows(), EvekRecordsetError,
                         "Can not write to a ReadOnly recordset");
  }
  // Compared after the inner scope has ended, so that destroying a mapped recordset with an
  // unposted row is covered too.
  EXPECT_EQ(AllBytes(*source), bytes);

  // A block that runs past the source is refused before anything is mapped.
  std::string cut = Saved(rs, 0x00);
  // Taking 3 bytes off the end cuts into the index block, whose length prefix then promises more
  // than the source holds.
  cut.resize(cut.size() - 3);
  TvekRecordset refused;
  EXPECT_THROW_MESSAGE(refused.MapStream(*StreamOf(cut)), EvekStreamError, kErrStreamCopy);
  EXPECT_FALSE(refused.ReadOnly());
  EXPECT_EQ(refused.RecordCount(), 0);
}

TEST(RecordsetStreamTest, DamagedStreamsFailCleanly) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"id", 'N'}, {"text", 'A'}}));
  rs.Tags().SetTag("name", "value");
  rs.AppendValues({Int(1), Str("hello")});
  const std::string good = Saved(rs, 0x11);
  // Every truncation fails with an error and leaves the recordset empty.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    TvekRecordset back;
    back.AppendValues({});
    EXPECT_ANY_THROW(back.LoadFromStream(*StreamOf(good.substr(0, n)), true));
    EXPECT_EQ(back.RecordCount(), 0);
  }
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // The streams differ in which check must stop them. 0xFFFF and 0x10000 are plausible lengths
  // that run past the source, while FFFFFFFF is -1 and gets the block length error. The tag count
  // 0x7FFFFFFF stands in a block that has no room after the count. The last definitions block has
  // all its 3 bytes, so the error comes from parsing them.
  const Case cases[] = {
      {"tags block past the end", Bytes("01 00 FF FF 00 00"), kErrStreamCopy},
      {"data block past the end", Bytes("01 00 04000000 00000000 00000100 00"), kErrStreamCopy},
      {"negative data length", Bytes("01 00 04000000 00000000 FFFFFFFF FEFFFFFF"),
       kErrRecordsetBlockLength},
      {"tag count past the block", Bytes("01 00 04000000 FFFFFF7F 00000000 00000000"),
       kErrTagCount},
      {"definitions cut short", Bytes("01 01 04000000 00000000 03000000 07 0000"), kSReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TvekRecordset back;
    try {
      back.LoadFromStream(*StreamOf(c.bytes), true);
      ADD_FAILURE() << "nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(back.RecordCount(), 0);
  }
}

TEST(RecordsetStreamTest, ReadsAStreamThatArrivesInPieces) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"id", 'N'}, {"text", 'A'}}));
  rs.Tags().SetTag("t", "v");
  for (int i = 0; i < 50; ++i) rs.AppendValues({Int(i), Str("row " + std::to_string(i))});
  // With 0x11 the stream brings its own definitions. The load is not forced, so they must be read
  // past without replacing those of the reader.
  for (const std::uint8_t flags : {0x00, 0x11}) {
    // Pieces of 1 and 3 bytes split every 4-byte length over several reads, and 7 makes the splits
    // fall at shifting places.
    for (const std::int32_t piece : {1, 3, 7}) {
      SCOPED_TRACE(piece);
      // A connection cannot tell its size: nothing is checked against it, and every field
      // is read over as many reads as it takes.
      test::TPieceStream in(Saved(rs, flags), piece);
      TvekRecordset back;
      back.SetDefs(Layout({{"id", 'N'}, {"text", 'A'}}));
      // The text has variable size and would read as empty without this.
      back.SetLoadLargeValues(true);
      back.LoadFromStream(in, false);
      ASSERT_EQ(back.RecordCount(), 50);
      back.Last();
      EXPECT_EQ(back.GetValue(1).AsString(), "row 49");
      // Nothing may be left over: on a connection the next message would start with those bytes.
      EXPECT_EQ(in.Left(), 0u);
    }
  }
}

TEST(RecordsetStreamTest, ProgressCoversTheLoadInBands) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"id", 'N'}, {"text", 'A'}}));
  // A tag of 100000 bytes gives the part before the rows a real share of the load.
  rs.Tags().SetTag("a", std::string(100000, 't'));
  for (int i = 0; i < 5000; ++i) rs.AppendValues({Int(i), Str(std::string(40, 'x'))});
  TvekRecordset back;
  std::vector<std::int32_t> seen;
  back.OnProgress = [&](void* sender, std::int32_t percent, bool&) {
    EXPECT_EQ(sender, &back);
    seen.push_back(percent);
  };
  back.LoadFromStream(*StreamOf(Saved(rs, 0x11)), true);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 100);
  // The first report has to come at 20 percent or less, so the long tags block is not passed over
  // in silence.
  EXPECT_LE(seen.front(), 20);
  for (std::int32_t p : seen) EXPECT_TRUE(p >= 0 && p <= 100);
}

TEST(RecordsetStreamTest, FileNameFormHandsOverTemporaryFiles) {
  std::string data_name;
  {
    TvekRecordset rs;
    rs.SetDefs(OneInt());
    for (int i = 0; i < 5000; ++i) rs.AppendValues({Int(i)});
    // 0x09 combines the definitions (0x01) with the file name form (0x08), where names stand in
    // place of the data and index blocks.
    const std::string bytes = Saved(rs, 0x09);
    // The names follow the definitions block.
    const std::size_t names_at = 2 + 8 + 4 + DefsBlock(rs, kModeCompact).size();
    const auto n = DecodeFixed16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + names_at);
    data_name = bytes.substr(names_at + 2, n);
    EXPECT_TRUE(IsTempFileName(data_name)) << data_name;
    {
      TvekRecordset back;
      back.LoadFromStream(*StreamOf(bytes), true);
      ASSERT_EQ(back.RecordCount(), 5000);
      back.Last();
      EXPECT_EQ(back.GetValue(0).AsInteger(), 4999);
    }
    // The writer keeps its rows while the reader has come and gone.
    rs.Last();
    EXPECT_EQ(rs.GetValue(0).AsInteger(), 4999);
  }
  // The file belongs to the writer: it outlives the reader and goes when the writer's scope ends.
  // The name is kept outside that scope for this check.
  EXPECT_FALSE(plat::FileExists(data_name));
}

TEST(RecordsetStreamTest, FileNameFormIsRefusedOutsideTheTemporaryScheme) {
  const std::string name = plat::TempDirectory() + "rs-not-ours.dat";
  {
    // The file really exists, so the refusal below rests on its name and not on a failed open. The
    // temporary File object is gone at the end of the statement.
    plat::FileOpenOptions options;
    options.disposition = plat::FileDisposition::kCreateAlways;
    plat::File::Open(name, options);
  }
  auto stream_naming = [](const std::string& file) {
    // Version 1, flags 0x08 and an empty tags block, followed by the same name twice, once for the
    // data and once for the index.
    std::string bytes = Bytes("01 08 04000000 00000000");
    for (int i = 0; i < 2; ++i) {
      std::uint8_t n[2];
      EncodeFixed16(n, static_cast<std::uint16_t>(file.size()));
      bytes.append(reinterpret_cast<const char*>(n), 2).append(file);
    }
    return bytes;
  };
  TvekRecordset rs;
  EXPECT_THROW_MESSAGE(rs.LoadFromStream(*StreamOf(stream_naming(name)), true),
                       EvekRecordsetError, std::string(kErrNotTempFile) + name);
  const std::string ours = MakeTempFileName();
  // With this setting even a name from the temporary scheme is turned down.
  rs.SetFileNameForm(TFileNameForm::kRefuse);
  EXPECT_THROW_MESSAGE(rs.LoadFromStream(*StreamOf(stream_naming(ours)), true),
                       EvekRecordsetError, kErrFileNamesRefused);
  // Refusing a name must leave the file it points to alone.
  EXPECT_TRUE(plat::FileExists(name));
  plat::RemoveFile(name);
}

TEST(TagBagTest, SortedCaseInsensitiveFirstValueWins) {
  TvekTagBag bag;
  bag.SetTag("beta", "2");
  bag.SetTag("Alpha", "1");
  // SetTag finds the tag whatever the case and replaces its value, but the spelling of the first
  // call stays.
  bag.SetTag("ALPHA", "one");
  ASSERT_EQ(bag.Count(), 2);
  EXPECT_EQ(bag.Item(0).name, "Alpha");
  EXPECT_EQ(bag.Item(0).tag.value, "one");
  TMemoryStream out;
  bag.SaveToStream(out);
  EXPECT_EQ(Hex(AllBytes(out)),
            Hex(Bytes("02000000 05000000 416C706861 03000000 6F6E65 04000000 62657461 01000000 32")));
  TvekTagBag back;
  // Loading treats duplicates the other way round from SetTag: "x" = 1 is kept and the later "X" =
  // 2 is skipped.
  back.LoadFromStream(*StreamOf(Bytes("02000000 01000000 78 01000000 31 01000000 58 01000000 32")));
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(*back.Find("x"), "1");
}

// A dataset of two rows with a text and an integer column.
class FakeDataset : public IDataset {
 public:
  std::int32_t FieldCount() override { return 2; }
  std::int32_t FieldType(std::int32_t i) override { return i == 0 ? 1 : 3; }
  Variant FieldValue(std::int32_t i) override {
    return i == 0 ? Str("row" + std::to_string(row_)) : Int(row_ * 10);
  }
  void First() override { row_ = 0; }
  std::string FieldName(std::int32_t i) override { return i == 0 ? "name" : "qty"; }
  std::int32_t FieldIndex(const std::string& name) override {
    return name == "name" ? 0 : name == "qty" ? 1 : -1;
  }
  bool Eof() override { return row_ >= 2; }
  void Next() override { ++row_; }
  std::int32_t FieldSize(std::int32_t) override { return 30; }

 private:
  int row_ = 0;
};

TEST(RecordsetStreamTest, NestedRecordsetValues) {
  TvekRecordset inner;
  inner.SetDefs(Layout({{"qty", 'N'}}, "lib.t.Item"));
  inner.AppendValues({Int(5)});
  inner.AppendValues({Int(6)});

  TvekRecordset outer;
  outer.SetDefs(Layout({{"id", 'N'}, {"items", 'R'}, {"fromset", 'R'}}, "lib.t.Order"));
  auto dataset = std::make_shared<FakeDataset>();
  outer.AppendValues({Int(1), Variant::FromRecordset(&inner), Variant::FromInterface(dataset)});
  // The value's length prefix is the nested stream's own total length.
  const std::string data = AllBytes(outer.DataStream());
  // The nested value follows the map size byte, the 4 map bytes and the 4-byte id. Byte 5 from
  // there is the flags byte, after the length (4) and the version (1).
  const std::size_t at = 1 + 4 + 4;
  const auto length = DecodeFixed32(reinterpret_cast<const std::uint8_t*>(data.data()) + at);
  EXPECT_EQ(static_cast<std::uint8_t>(data[at + 5]), 0x13);
  // The prefix leaves itself out, hence 4 bytes more. The whole value equals a normal save with
  // 0x13: total length plus full definitions.
  EXPECT_EQ(Hex(data.substr(at, length + 4)), Hex(Saved(inner, 0x13)));

  outer.First();
  std::unique_ptr<TvekRecordset> items = outer.NestedRecordset("items");
  ASSERT_EQ(items->RecordCount(), 2);
  items->Last();
  EXPECT_EQ(items->GetValue(0).AsInteger(), 6);
  std::unique_ptr<TvekRecordset> rows = outer.NestedRecordset("fromset");
  ASSERT_EQ(rows->RecordCount(), 2);
  // The dataset became a recordset of its own, with two fields built from the dataset's columns.
  ASSERT_EQ(rows->FieldCount(), 2);
  rows->Last();
  EXPECT_EQ(rows->GetValueByName("name").AsString(), "row1");
  EXPECT_EQ(rows->GetValueByName("qty").AsInteger(), 10);

  // An empty recordset of a library type is written as a zero length: the field reads empty.
  TvekRecordset empty;
  auto library_defs = Layout({{"qty", 'N'}}, "lib.t.Item");
  // Marks the type as not local, which the zero-length form depends on.
  library_defs->SetIsLocal(0);
  empty.SetDefs(std::move(library_defs));
  // Only two values are given for three fields, so "fromset" is null in this row.
  outer.AppendValues({Int(2), Variant::FromRecordset(&empty)});
  outer.Last();
  EXPECT_EQ(outer.NestedRecordset("items")->RecordCount(), 0);
}

}  // namespace
}  // namespace till
