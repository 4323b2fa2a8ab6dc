/*
 * Pins how a recordset stores, reads and changes its rows, from the bytes of a single row up to a
 * million rows held in files. A row is a null map followed by its non-null values, packed in the
 * data stream; the index stream has 8 bytes per row, an offset and a length. The usual path is to
 * set definitions, append rows, move to one and read it back, since the definitions decide how the
 * bytes decode. The expression compiler, the aggregate recognizer and the type factory are shared
 * hooks, so a test that installs one also removes it.
 */
#include "common/data/vekRecordset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/data/vekRecordset_testing.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::AllBytes;
using test::Bytes;
using test::Hex;
using test::Layout;

Variant Int(std::int32_t v) { return Variant::FromInteger(v); }
Variant Str(std::string v) { return Variant::FromString(std::move(v)); }

// Three integers: a, b, c.
std::unique_ptr<TVEKSymbolDefs> ThreeInts() {
  return Layout({{"a", 'N'}, {"b", 'N'}, {"c", 'N'}}, "t.Three");
}

// An id and a variable-size text.
std::unique_ptr<TVEKSymbolDefs> IdAndText() {
  return Layout({{"id", 'N'}, {"text", 'A'}}, "t.Text");
}

// Walks the recordset from the first row and leaves it at the end, so a caller that needs its
// place must go back to it. Field 1 has to be a text, and SetLoadLargeValues must be on or
// variable-size texts come back empty.
std::vector<std::string> Texts(TvekRecordset& rs) {
  std::vector<std::string> out;
  for (rs.First(); !rs.Eof(); rs.Next()) out.push_back(rs.GetValue(1).AsString());
  return out;
}

TEST(RecordsetRowTest, RowBytesWithANullInTheMiddle) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  rs.AppendValues({Int(7), Variant::Null(), Int(-1)});
  // The first byte gives the size of the null map, 4. The map 02 00 00 00 has bit 1 set for field
  // b, which takes no space of its own, so 7 and -1 stand side by side.
  EXPECT_EQ(Hex(AllBytes(rs.DataStream())), "04 02 00 00 00 07 00 00 00 FF FF FF FF");
  // One index entry: offset 0 and length 0x0D, that is 1 + 4 + 4 + 4 = 13.
  EXPECT_EQ(Hex(AllBytes(rs.IndexStream())), "00 00 00 00 0D 00 00 00");
  rs.First();
  EXPECT_FALSE(rs.IsNull(0));
  EXPECT_TRUE(rs.IsNull(1));
  EXPECT_EQ(rs.GetValue(2).AsInteger(), -1);
}

TEST(RecordsetRowTest, NullsEmptiesAndFalse) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"n", 'N'}, {"s", 'A'}, {"f", 'A', 10}, {"b", 'B'}}));
  rs.BeginAppend();
  rs.SetValue(0, Variant::Null());
  rs.SetValue(1, Str(""));
  rs.SetValue(2, Str("fixed"));
  rs.SetValue(3, Variant::FromBoolean(false));
  rs.Post();
  // Steps back to before the first row, so that First has to load row 0 again and the checks do
  // not see the buffer that was just filled.
  rs.Prior();
  rs.First();  // row 0 again, read from the stream

  // A null field reads as Empty, not Null; an empty text is a null.
  EXPECT_TRUE(rs.GetValue(0).IsEmpty());
  EXPECT_TRUE(rs.IsNull(1));
  EXPECT_EQ(rs.GetValue(2).AsString(), "fixed");
  EXPECT_FALSE(rs.IsNull(3));
  // False is a value and not a null: it is stored in two bytes.
  EXPECT_EQ(Hex(rs.GetRaw(3)), "00 00");
  EXPECT_FALSE(rs.GetValue(3).AsBoolean());
  // The fixed-size text is stored with a length and no terminator, read back with one.
  EXPECT_EQ(Hex(AllBytes(rs.DataStream())),
            "04 03 00 00 00 05 00 00 00 66 69 78 65 64 00 00");
  // Bits past the last field are written clear.
  EXPECT_EQ(rs.GetRaw(2), std::string("fixed\0", 6));
}

TEST(RecordsetRowTest, EveryLetterRoundTrips) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"n", 'N'},
                     {"f", 'N', 15, 2},
                     {"p", '+'},
                     {"a", 'A', 20},
                     {"v", 'A'},
                     {"i", 'I'},
                     {"b", 'B'},
                     {"d", 'D'},
                     {"t", 'T'},
                     {"h", 'H'},
                     {"m", 'M'}}));
  const double day = EncodeDateTime(2026, 12, 14);
  const double moment = EncodeDateTime(2026, 12, 14, 23, 59, 58, 125);
  // 30 December 1899 is day zero of this date count, so the value is a bare time of day, a
  // fraction below 1.
  const double clock = EncodeDateTime(1899, 12, 30, 8, 30, 0, 5);
  // The values follow the field order of the layout. The text with a zero byte inside shows that
  // the length decides where a value ends, not a terminator.
  const std::vector<Variant> values = {
      Int(-5),         Variant::FromFloat(2.25),       Int(9),
      Str("abc"),      Str(std::string("x\0y", 3)),    Str("\x01\x02"),
      Variant::FromBoolean(true), Variant::FromDateTime(day), Variant::FromDateTime(clock),
      Variant::FromDateTime(moment), Variant::FromCurrency(TCurrency{-123456})};
  // Through AppendValues and through BeginAppend / SetValue / Post alike.
  rs.AppendValues(values);
  rs.BeginAppend();
  for (std::size_t i = 0; i < values.size(); ++i) rs.SetValue(static_cast<std::int32_t>(i), values[i]);
  rs.Post();
  EXPECT_EQ(rs.RecordCount(), 2);
  for (std::int32_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    rs.GoTo(row);
    // On the first pass the option is turned on after the move to row 0, and field 4 must still
    // read in full.
    rs.SetLoadLargeValues(true);
    EXPECT_EQ(rs.GetValue(0).AsInteger(), -5);
    EXPECT_DOUBLE_EQ(rs.GetValue(1).AsFloat(), 2.25);
    EXPECT_EQ(rs.GetValue(2).AsInteger(), 9);
    EXPECT_EQ(rs.GetValue(3).AsString(), "abc");
    EXPECT_EQ(rs.GetValue(4).AsString(), std::string("x\0y", 3));
    EXPECT_EQ(rs.GetValue(5).AsString(), "\x01\x02");
    EXPECT_TRUE(rs.GetValue(6).AsBoolean());
    EXPECT_DOUBLE_EQ(rs.GetValue(7).AsDateTime(), day);
    // Times are compared with a tolerance. 1e-9 of a day is less than 0.1 milliseconds, so the
    // milliseconds still have to survive.
    EXPECT_NEAR(rs.GetValue(8).AsDateTime(), clock, 1e-9);
    EXPECT_NEAR(rs.GetValue(9).AsDateTime(), moment, 1e-9);
    EXPECT_EQ(rs.GetValue(10).AsCurrency().scaled, -123456);
  }
  // Both paths store the same bytes.
  rs.GoTo(0);
  const std::string data = AllBytes(rs.DataStream());
  // Two equal rows make the two halves of the data stream equal. Any difference in padding or null
  // handling between the two paths would show here.
  EXPECT_EQ(data.substr(0, data.size() / 2), data.substr(data.size() / 2));
}

TEST(RecordsetRowTest, AppendValuesShortArrayAndConversionError) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  // Fields beyond the end of the array are stored as nulls.
  rs.AppendValues({Int(1)});
  rs.First();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 1);
  EXPECT_TRUE(rs.IsNull(1));
  EXPECT_TRUE(rs.IsNull(2));
  // The first value converts and the second does not, so the error comes with the row half built.
  // The message names the field, the type and the type letter.
  EXPECT_THROW_MESSAGE(rs.AppendValues({Int(1), Str("not a number")}), EvekRecordsetError,
                       "Error trying to write field b at t.Three to N");
  // A row that failed to convert is not added.
  EXPECT_EQ(rs.RecordCount(), 1);
}

TEST(RecordsetRowTest, NavigationPostsANewRowAndDropsAnEdit) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  rs.AppendValues({Int(1), Int(2), Int(3)});
  rs.AppendValues({Int(4), Int(5), Int(6)});
  // Only field 0 is set, which is enough to make the new row dirty. The two others are stored as
  // nulls.
  rs.BeginAppend();
  rs.SetValue(0, Int(10));
  rs.First();  // leaving a dirty new row stores it
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_EQ(rs.CurrentRow(), 0);
  rs.SetValue(0, Int(99));  // an edit of row 0 without UpdateRow
  // Moving away saves a dirty new row but discards an edit of an existing one; only UpdateRow
  // writes that back. Row 0 therefore still reads 1 below.
  rs.Last();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 10);
  EXPECT_TRUE(rs.IsNull(1));
  rs.First();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 1);
  // A new row that was never changed is not stored.
  rs.BeginAppend();
  rs.Last();
  EXPECT_EQ(rs.RecordCount(), 3);
}

TEST(RecordsetRowTest, EofAndPrior) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  EXPECT_TRUE(rs.Eof());
  rs.First();
  // With no rows First has nowhere to go, and the current row stays at -1, before the start.
  EXPECT_EQ(rs.CurrentRow(), -1);
  rs.AppendValues({Int(1)});
  rs.AppendValues({Int(2)});
  rs.First();
  EXPECT_FALSE(rs.Eof());
  // Prior may step off the front to -1, just as Next may step past the last row. Both places can
  // be read without an error.
  rs.Prior();
  EXPECT_EQ(rs.CurrentRow(), -1);
  // Out of range reads as all nulls.
  EXPECT_TRUE(rs.IsNull(0));
  rs.Last();
  rs.Next();
  EXPECT_TRUE(rs.Eof());
  EXPECT_TRUE(rs.IsNull(0));
}

TEST(RecordsetRowTest, UpdateRowThatGrowsMovesTheRowsAfterIt) {
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  rs.SetLoadLargeValues(true);
  for (const char* t : {"first", "second", "third"}) rs.AppendValues({Int(0), Str(t)});
  // Three entries of 8 bytes. Bytes 12 to 15 are the length of the second row and bytes 16 to 19
  // the offset of the third.
  const std::string before = AllBytes(rs.IndexStream());
  rs.GoTo(1);
  // Three edits of 11, 15 and 16 bytes follow each other in the row buffer. Only the last is
  // written, so the shift must be 16 - 6 = 10 and not the sum of the steps.
  rs.SetValue(1, Str("second+10.."));  // 6 -> 16 bytes
  rs.SetValue(1, Str("second+10..1234"));
  rs.SetValue(1, Str("second0123456789"));
  rs.UpdateRow();
  // The third row's entry moved by 10 bytes; the first did not.
  const std::string after = AllBytes(rs.IndexStream());
  EXPECT_EQ(after.substr(0, 8), before.substr(0, 8));
  // The rows are 18, 19 and 18 bytes long. Growth takes the second from 19 to 29 and the start of
  // the third from 37 to 47.
  EXPECT_EQ(DecodeFixed32(reinterpret_cast<const std::uint8_t*>(after.data()) + 12),
            DecodeFixed32(reinterpret_cast<const std::uint8_t*>(before.data()) + 12) + 10);
  EXPECT_EQ(DecodeFixed32(reinterpret_cast<const std::uint8_t*>(after.data()) + 16),
            DecodeFixed32(reinterpret_cast<const std::uint8_t*>(before.data()) + 16) + 10);
  // The next new row goes after the new end.
  rs.AppendValues({Int(4), Str("fourth")});
  EXPECT_EQ(Texts(rs), (std::vector<std::string>{"first", "second0123456789", "third", "fourth"}));
  // The size the stream reports must agree with the bytes that can be read from it, also after
  // rows have been moved.
  EXPECT_EQ(static_cast<std::int64_t>(AllBytes(rs.DataStream()).size()),
            rs.DataStream().Size());

  // Shrinking moves them back.
  rs.GoTo(1);
  rs.SetValue(1, Str("2"));
  rs.UpdateRow();
  EXPECT_EQ(Texts(rs), (std::vector<std::string>{"first", "2", "third", "fourth"}));
}

TEST(RecordsetRowTest, AScanSeesChangesMadeWhileItRuns) {
  // A scan reads ahead of the current row; every change in between must show.
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  rs.SetLoadLargeValues(true);
  for (int i = 0; i < 3000; ++i) rs.AppendValues({Int(i), Str("r" + std::to_string(i))});
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) expected.push_back("r" + std::to_string(i));
  rs.First();
  // Counts to 3000 instead of testing Eof, because rows added on the way lie after the original
  // ones and would lengthen the scan.
  for (int i = 0; i < 3000; ++i, rs.Next()) {
    ASSERT_EQ(rs.GetValue(1).AsString(), expected[static_cast<std::size_t>(i)]) << i;
    // The row grows by i % 13 bytes: row 5 becomes "r5+++++", while row 975 gains nothing and is
    // rewritten at its old length.
    if (i % 97 == 5) {
      // The current row grows: every row after it moves.
      expected[static_cast<std::size_t>(i)] += std::string(static_cast<std::size_t>(i % 13), '+');
      rs.SetValue(1, Str(expected[static_cast<std::size_t>(i)]));
      rs.UpdateRow();
    }
    if (i % 500 == 7) {
      // The append may change the current row, so the place is noted and restored. Otherwise Next
      // would go on from the wrong row.
      const std::int32_t here = rs.CurrentRow();
      rs.AppendValues({Int(-1), Str("added")});
      expected.push_back("added");
      rs.GoTo(here);
    }
  }
  // A second, undisturbed pass checks all 3006 rows, the 6 added ones included.
  EXPECT_EQ(Texts(rs), expected);
}

TEST(RecordsetRowTest, UpdateRowKeepsLargeValuesLeftInPlace) {
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  rs.AppendValues({Int(1), Str(std::string(3000, 'x'))});
  rs.AppendValues({Int(2), Str("tail")});
  rs.First();
  EXPECT_EQ(rs.GetValue(1).AsString(), "");  // not loaded
  // The row is written back while its text is still unloaded. UpdateRow has to carry the 3000
  // bytes over from the stream instead of storing the empty text that GetValue returned.
  rs.SetValue(0, Int(100000));
  rs.UpdateRow();
  rs.SetLoadLargeValues(true);
  // Leaves the row and comes back, so that it is read again with large values switched on.
  rs.Next();
  rs.First();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 100000);
  EXPECT_EQ(rs.GetValue(1).AsString(), std::string(3000, 'x'));
  EXPECT_EQ(Texts(rs), (std::vector<std::string>{std::string(3000, 'x'), "tail"}));
}

TEST(RecordsetRowTest, LargeValuesThroughOpenBlob) {
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  rs.AppendValues({Int(1), Str("a large value")});
  rs.First();
  EXPECT_EQ(rs.GetValue(1).AsString(), "");
  // Opens the value although large values are off, and finds the field whatever the case of its
  // name. An unknown field gives a null pointer, not an error.
  std::unique_ptr<TvekBlobStream> blob = rs.OpenBlob("TEXT");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(AllBytes(*blob), "a large value");
  EXPECT_EQ(rs.OpenBlob("nope"), nullptr);
  EXPECT_THROW_MESSAGE(blob->Write("x", 1), EvekBlobStreamError, "Can not write to stream!");
  EXPECT_THROW_MESSAGE(blob->SetSize(0), EvekBlobStreamError,
                       "Can not set size of a read only stream!");
}

TEST(RecordsetRowTest, BlobKeepsItsValueWhenTheRecordsetChanges) {
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  rs.AppendValues({Int(1), Str("original")});
  rs.First();
  // Opened while the text is not loaded, so this blob reads from the data stream.
  std::unique_ptr<TvekBlobStream> from_stream = rs.OpenBlob("text");
  rs.SetLoadLargeValues(true);
  rs.Next();
  rs.First();
  // Now the text is loaded and the blob reads from the row buffer. The edit below replaces both
  // places, so each blob must take its own copy first.
  std::unique_ptr<TvekBlobStream> from_buffer = rs.OpenBlob("text");
  rs.SetValue(1, Str("changed and longer"));
  rs.UpdateRow();
  EXPECT_TRUE(from_stream->Detached());
  EXPECT_TRUE(from_buffer->Detached());
  EXPECT_EQ(AllBytes(*from_stream), "original");
  EXPECT_EQ(AllBytes(*from_buffer), "original");
  rs.ClearRows();
  EXPECT_EQ(AllBytes(*from_stream), "original");
  // A blob that outlives its recordset keeps its copy too.
  auto other = std::make_unique<TvekRecordset>();
  other->SetDefs(IdAndText());
  other->AppendValues({Int(1), Str("gone")});
  other->First();
  std::unique_ptr<TvekBlobStream> orphan = other->OpenBlob("text");
  other.reset();
  EXPECT_EQ(AllBytes(*orphan), "gone");
}

// A filter by overriding: AcceptRow judges the current row and answers through its parameter.
// keep_none rejects every row without another class.
class KeepEven : public TvekRecordset {
 public:
  bool keep_none = false;
  void AcceptRow(Variant& result) override {
    result = Variant::FromBoolean(!keep_none && GetValue(0).AsInteger() % 2 == 0);
  }
};

TEST(RecordsetFilterTest, PredicateRestoreAndChangesWhileFiltered) {
  KeepEven rs;
  rs.SetDefs(IdAndText());
  rs.SetLoadLargeValues(true);
  for (int i = 0; i < 6; ++i) rs.AppendValues({Int(i), Str("row" + std::to_string(i))});
  rs.FilterByPredicate();
  EXPECT_EQ(rs.RecordCount(), 3);
  EXPECT_EQ(Texts(rs), (std::vector<std::string>{"row0", "row2", "row4"}));
  // A row rewritten while filtered moves the rows after it in the full index too.
  rs.GoTo(0);
  rs.SetValue(1, Str("row0 grown by many bytes"));
  rs.UpdateRow();
  // A row added while filtered stays when the filter goes.
  rs.AppendValues({Int(7), Str("row7")});
  rs.RestoreIndex();
  EXPECT_EQ(Texts(rs), (std::vector<std::string>{"row0 grown by many bytes", "row1", "row2",
                                                 "row3", "row4", "row5", "row7"}));
  // A filter that keeps nothing gives an empty recordset that is at its end at once. Restoring
  // brings back the 6 original rows and the added one.
  rs.keep_none = true;
  rs.FilterByPredicate();
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_TRUE(rs.Eof());
  rs.RestoreIndex();
  EXPECT_EQ(rs.RecordCount(), 7);
}

TEST(RecordsetFilterTest, ExpressionsNeedAnEngine) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  rs.AppendValues({Int(1)});
  EXPECT_THROW_MESSAGE(rs.FilterByExpression("a > 0", true), EvekRecordsetError,
                       kErrNoExpressionEngine);
  // A C++ predicate needs no engine, so this filter works where the expression above was refused.
  rs.Filter([](TvekRecordset&) { return false; }, true);
  EXPECT_EQ(rs.RecordCount(), 0);
  rs.FilterByExpression("", true);  // an empty expression restores the rows
  EXPECT_EQ(rs.RecordCount(), 1);
}

TEST(RecordsetFilterTest, CalculatedFieldsThroughAnInstalledEngine) {
  // A stand-alone expression bound to one recordset: each call reads the current row, so the
  // result follows the navigation. It throws when "a" is empty, which tests the error path.
  struct Doubler : IRecordsetExpression {
    explicit Doubler(TvekRecordset& rs) : rs(rs) {}
    Variant Evaluate() override {
      const Variant a = rs.GetValueByName("a");
      if (a.IsEmpty()) throw std::runtime_error("no a");
      return Int(a.AsInteger() * 2);
    }
    TvekRecordset& rs;
  };
  InstallRecordsetExpressionCompiler(
      [](TvekRecordset& rs, const std::string& expression) -> std::unique_ptr<IRecordsetExpression> {
        if (expression != "a*2") throw std::runtime_error("unknown");
        return std::make_unique<Doubler>(rs);
      });
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  TVEKSymbolDef twice(nullptr, 1);
  twice.SetName("twice");
  twice.SetTypeLetter('N');
  twice.SetExpression("a*2");
  rs.AddCalcField(twice);
  ASSERT_EQ(rs.FieldCount(), 2);
  EXPECT_NE(rs.FieldDef(1).Flags() & kFlagCalculated, 0);
  rs.AppendValues({Int(21)});
  // An empty variant is stored as a null, which makes the expression throw for this row.
  rs.AppendValues({Variant()});
  rs.First();
  EXPECT_EQ(rs.GetValue(1).AsInteger(), 42);
  rs.Next();
  EXPECT_TRUE(rs.IsNull(1));  // an evaluation error reads as null
  // The filter reads the calculated field for each row, so evaluation has to follow the row being
  // tested. Only the row with 42 stays.
  rs.Filter([](TvekRecordset& r) { return !r.IsNull(1); }, true);
  EXPECT_EQ(rs.RecordCount(), 1);
  // Takes the compiler away before the second recordset adds the same field. The field is still
  // created there but has nothing to evaluate, so it reads as null.
  InstallRecordsetExpressionCompiler(nullptr);
  TvekRecordset without;
  without.SetDefs(Layout({{"a", 'N'}}));
  without.AddCalcField(twice);
  without.AppendValues({Int(1)});
  without.First();
  EXPECT_TRUE(without.IsNull(1));
}

// A fake engine whose expressions are field names: a calculated field reads the field its
// expression names; "bad" does not compile; "AGG" is an aggregate.
struct TFieldNameEngine : IRecordsetExpression {
  TFieldNameEngine(TvekRecordset& rs, std::string name) : rs(rs), name(std::move(name)) {}
  Variant Evaluate() override {
    ++evaluations;
    return rs.GetValueByName(name);
  }
  TvekRecordset& rs;
  std::string name;
  // Shared by all expressions of this type. A test that looks at the count has to set it to zero
  // first.
  static inline int evaluations = 0;
};
// Empty on purpose: the tests only ask whether the recordset hands back an object of this type.
struct TFakeAggregate : IRecordsetAggregateDef {};

// Installs both hooks before each test and removes them afterwards, so no fake engine leaks into
// tests that expect none.
class RecordsetCalcSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallRecordsetExpressionCompiler(
        [](TvekRecordset& rs, const std::string& e) -> std::unique_ptr<IRecordsetExpression> {
          // Compilation may fail by throwing; the recordset tests below check what is left after
          // that.
          if (e == "bad") throw std::runtime_error("does not compile");
          return std::make_unique<TFieldNameEngine>(rs, e);
        });
    InstallRecordsetAggregateRecognizer(
        [](const std::string& e) -> std::unique_ptr<IRecordsetAggregateDef> {
          if (e == "AGG") return std::make_unique<TFakeAggregate>();
          if (e == "BADAGG") throw std::runtime_error("malformed aggregate");
          // Null means the expression is no aggregate, and the field is then handled as a
          // calculated one.
          return nullptr;
        });
  }
  void TearDown() override {
    InstallRecordsetExpressionCompiler(nullptr);
    InstallRecordsetAggregateRecognizer(nullptr);
  }
  // Builds a definition for one AddCalcField call. The tests pass the result dereferenced, so it
  // is destroyed at the end of that statement.
  static std::unique_ptr<TVEKSymbolDef> Def(const char* name, const char* expression,
                                            char letter = 'N') {
    auto def = std::make_unique<TVEKSymbolDef>(nullptr, 1);
    def->SetName(name);
    def->SetTypeLetter(letter);
    def->SetExpression(expression);
    return def;
  }
};

TEST_F(RecordsetCalcSeamTest, CyclesReadAsNullAndEndTheirEvaluation) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  rs.AddCalcField(*Def("self", "self"));  // refers to itself
  // Field y does not exist yet. This engine only remembers the name when it compiles and looks the
  // field up on evaluation, which is what lets a cycle be built.
  rs.AddCalcField(*Def("x", "y"));        // x -> y -> x
  rs.AddCalcField(*Def("y", "x"));
  rs.AddCalcField(*Def("outer", "x"));  // reads into the cycle from outside it
  rs.AddCalcField(*Def("fine", "a"));
  rs.AppendValues({Int(5)});
  rs.First();
  EXPECT_TRUE(rs.IsNull(1));
  EXPECT_TRUE(rs.IsNull(2));
  EXPECT_TRUE(rs.IsNull(3));
  // "outer" is not part of the cycle but depends on it, so it is null too. "fine" shows that the
  // fields around a cycle are unaffected.
  EXPECT_TRUE(rs.IsNull(4));
  EXPECT_EQ(rs.GetValue(5).AsInteger(), 5);
  // From the other side of the cycle too.
  rs.First();
  // Results are kept for the current row, so the row is left and entered again before the cycle is
  // read starting at y.
  rs.GoTo(-1);
  rs.First();
  EXPECT_TRUE(rs.IsNull(3));
  EXPECT_TRUE(rs.IsNull(2));
}

TEST_F(RecordsetCalcSeamTest, AChainTooLongEndsWithAnError) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  // c0 reads a, c1 reads c0, ...: a chain of kMaxCalcNesting fields still evaluates.
  for (int i = 0; i <= kMaxCalcNesting; ++i) {
    const std::string name = "c" + std::to_string(i);
    const std::string from = i == 0 ? "a" : "c" + std::to_string(i - 1);
    rs.AddCalcField(*Def(name.c_str(), from.c_str()));
  }
  rs.AppendValues({Int(9)});
  rs.First();
  // Index kMaxCalcNesting is the field c of kMaxCalcNesting - 1, so reading it nests exactly as
  // many calculated fields as allowed, down to "a".
  EXPECT_EQ(rs.GetValue(kMaxCalcNesting).AsInteger(), 9);
  // Without leaving the row, the stored results of the shorter chain would serve the longer one,
  // and the limit would never be reached.
  rs.GoTo(-1);
  rs.First();
  // Read from the far end, one more level than allowed: every field of the chain reads null.
  EXPECT_TRUE(rs.IsNull(kMaxCalcNesting + 1));
  EXPECT_TRUE(rs.IsNull(kMaxCalcNesting));
  EXPECT_TRUE(rs.IsNull(2));
  // Coming back to the row clears the nulls, so a chain that ran too deep does no lasting harm to
  // fields within the limit.
  rs.GoTo(-1);
  rs.First();
  EXPECT_EQ(rs.GetValue(kMaxCalcNesting).AsInteger(), 9);
}

TEST_F(RecordsetCalcSeamTest, AStoredResultIsNotEvaluatedAgain) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"s", 'A', 10}}));
  rs.AddCalcField(*Def("copy", "s", 'A'));
  rs.AppendValues({Str("abc")});
  rs.First();
  TFieldNameEngine::evaluations = 0;
  EXPECT_EQ(rs.GetValue(1).AsString(), "abc");
  EXPECT_EQ(rs.GetValue(1).AsString(), "abc");
  EXPECT_EQ(TFieldNameEngine::evaluations, 1);
  // Setting any field drops the stored result, even before the row is written back with UpdateRow.
  rs.SetValue(0, Str("de"));  // a change of the row evaluates again
  EXPECT_EQ(rs.GetValue(1).AsString(), "de");
  EXPECT_EQ(TFieldNameEngine::evaluations, 2);
}

TEST_F(RecordsetCalcSeamTest, AggregatesAreRecognisedAndReadTheirStoredValue) {
  TvekRecordset rs;
  auto defs = Layout({{"a", 'N'}, {"rank", 'N'}, {"calc", 'N'}});
  // The expressions are part of the definitions before SetDefs, which has to sort them into
  // aggregates and calculated fields by itself.
  defs->Item(1).SetExpression("AGG");
  defs->Item(2).SetExpression("a");
  rs.SetDefs(std::move(defs));
  EXPECT_EQ(rs.AggregateFields(), std::vector<std::int32_t>{1});
  EXPECT_EQ(rs.CalcFields(), std::vector<std::int32_t>{2});
  EXPECT_NE(dynamic_cast<const TFakeAggregate*>(rs.AggregateDef(1)), nullptr);
  // Field 0 has no expression, field 2 is calculated and 99 is out of range: each gives a null
  // pointer.
  EXPECT_EQ(rs.AggregateDef(0), nullptr);
  EXPECT_EQ(rs.AggregateDef(2), nullptr);
  EXPECT_EQ(rs.AggregateDef(99), nullptr);
  // The stored values 2 and 0 tell the two kinds apart: the aggregate returns its stored 2, while
  // the calculated field ignores the 0 and evaluates to 4.
  rs.AppendValues({Int(4), Int(2), Int(0)});
  rs.First();
  EXPECT_EQ(rs.GetValue(1).AsInteger(), 2);
  EXPECT_EQ(rs.GetValue(2).AsInteger(), 4);
}

TEST_F(RecordsetCalcSeamTest, ExpressionErrorsLeaveTheRebuildAfterItIsComplete) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  int changes = 0;
  rs.OnStructureChange = [&changes](TvekRecordset&, std::int32_t) { ++changes; };
  // The error reaches the caller only after the new structure is in place: the change event has
  // fired once and both fields can be used.
  EXPECT_THROW_MESSAGE(rs.AddCalcField(*Def("broken", "bad")), std::runtime_error,
                       "does not compile");
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(rs.FieldCount(), 2);
  rs.AppendValues({Int(1)});
  rs.First();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 1);
  EXPECT_TRUE(rs.IsNull(1));  // the field is there and reads as null

  auto defs = Layout({{"a", 'N'}, {"agg", 'N'}});
  defs->Item(1).SetExpression("BADAGG");
  TvekRecordset other;
  // The same holds when the recognizer throws: the definitions are installed, but the field is not
  // listed as an aggregate.
  EXPECT_THROW_MESSAGE(other.SetDefs(std::move(defs)), std::runtime_error, "malformed aggregate");
  EXPECT_EQ(other.FieldCount(), 2);
  EXPECT_TRUE(other.AggregateFields().empty());
}

TEST(RecordsetStructureTest, NamesAndErrors) {
  TvekRecordset rs;
  rs.SetDefs(ThreeInts());
  EXPECT_EQ(rs.FieldIndex("B"), 1);
  EXPECT_EQ(rs.FieldIndex("zz"), -1);
  // The message is in a single-byte encoding, with E3 as one letter. The escape ends before the
  // "o" because that is not a hexadecimal digit.
  EXPECT_THROW_MESSAGE(rs.GetValueByName("zz"), EvekRecordsetError,
                       "N\xe3o existe um campo chamado \"zz\" em t.Three");
  EXPECT_THROW_MESSAGE(rs.SetValueByName("zz", Int(1)), EvekRecordsetError,
                       "N\xe3o existe um campo chamado \"zz\" em t.Three");
  EXPECT_THROW_MESSAGE(rs.NestedRecordset("zz"), EvekRecordsetError, "Field zz not found");
  auto too_many = std::make_unique<TVEKSymbolDefs>();
  // The loop includes its upper bound, so there is one field more than the null map has bits for.
  for (int i = 0; i <= TBits::kMaxBits; ++i) too_many->CreateDef("f" + std::to_string(i));
  EXPECT_THROW_MESSAGE(rs.SetDefs(std::move(too_many)), EvekRecordsetError, kErrTooManyFields);
  // The earlier three fields are gone as well: a refused layout leaves the recordset without
  // definitions.
  EXPECT_EQ(rs.FieldCount(), 0);
}

// The factory is installed as a plain function and cannot capture anything, so it records its
// calls here. Each entry is the type name, a slash and the kind.
std::vector<std::string> g_asked;
std::unique_ptr<TVEKSymbolDefs> CountingFactory(const std::string& name, bool, std::uint8_t kind) {
  g_asked.push_back(name + "/" + std::to_string(kind));
  auto defs = Layout({{"x", 'N'}}, name);
  defs->SetIsLocal(0);
  return defs;
}

TEST(RecordsetStructureTest, SetTypeNameDropsThePrefixAndIgnoresCase) {
  InstallTypeDefsFactory(&CountingFactory);
  g_asked.clear();
  {
    TvekRecordset rs;
    rs.SetTypeName("x:vendas.Pedido");
    EXPECT_EQ(rs.TypeName(), "vendas.Pedido");
    ASSERT_EQ(rs.FieldCount(), 1);
    rs.AppendValues({Int(5)});
    // Only the case differs from the present type, so the row stays and the factory is not asked.
    // That is why the list at the end has two entries and not three.
    rs.SetTypeName("vendas.pedido");  // the same type: nothing happens
    EXPECT_EQ(rs.RecordCount(), 1);
    // The constructor drops everything up to the colon too, and asks the factory with kind 0 where
    // SetTypeName used 1.
    TvekRecordset result("", "srv@ds:vendas.Lista", TvekRecordset::kStorageTemp, true);
    EXPECT_EQ(result.TypeName(), "vendas.Lista");
  }
  InstallTypeDefsFactory(nullptr);
  EXPECT_EQ(g_asked, (std::vector<std::string>{"vendas.Pedido/1", "vendas.Lista/0"}));
}

TEST(RecordsetCopyTest, SharedDataIsCopiedBeforeEitherSideWrites) {
  // Held by pointer so that the test can destroy the source while a dependent still shares its
  // data.
  auto source = std::make_unique<TvekRecordset>();
  source->SetDefs(IdAndText());
  source->SetLoadLargeValues(true);
  source->AppendValues({Int(1), Str("one")});
  source->Tags().SetTag("origin", "test");

  TvekRecordset shared;
  shared.SetLoadLargeValues(true);
  shared.CopyFrom(*source, true, true);
  EXPECT_EQ(Texts(shared), (std::vector<std::string>{"one"}));
  ASSERT_NE(shared.Tags().Find("ORIGIN"), nullptr);

  // The source changes: the dependent keeps what it had.
  source->AppendValues({Int(2), Str("two")});
  source->GoTo(0);
  // The text grows from 3 to 14 bytes, which would move and overwrite rows in a stream the
  // dependent was still reading.
  source->SetValue(1, Str("ONE, rewritten"));
  source->UpdateRow();
  EXPECT_EQ(Texts(shared), (std::vector<std::string>{"one"}));

  // A dependent that writes does not write into its source.
  TvekRecordset writer;
  writer.SetLoadLargeValues(true);
  writer.CopyFrom(*source, true, true);
  writer.AppendValues({Int(3), Str("three")});
  EXPECT_EQ(Texts(*source), (std::vector<std::string>{"ONE, rewritten", "two"}));
  // Both sides have now written a third row. Each must see only its own, so "three" and "four"
  // cannot stand in one stream.
  source->AppendValues({Int(4), Str("four")});
  EXPECT_EQ(Texts(writer), (std::vector<std::string>{"ONE, rewritten", "two", "three"}));
  EXPECT_EQ(Texts(*source), (std::vector<std::string>{"ONE, rewritten", "two", "four"}));

  // The source goes first: its dependents take their copies.
  TvekRecordset last;
  last.SetLoadLargeValues(true);
  last.CopyFrom(*source, true, true);
  source.reset();
  EXPECT_EQ(Texts(last), (std::vector<std::string>{"ONE, rewritten", "two", "four"}));
}

TEST(RecordsetCopyTest, GetTakesTheStorage) {
  TvekRecordset source;
  source.SetDefs(IdAndText());
  source.SetLoadLargeValues(true);
  source.AppendValues({Int(1), Str("kept")});
  TvekRecordset taker;
  taker.SetLoadLargeValues(true);
  // Moves rows and definitions over instead of copying them, leaving the source with neither.
  taker.Get(source);
  EXPECT_EQ(Texts(taker), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(source.RecordCount(), 0);
  EXPECT_EQ(source.FieldCount(), 0);
  // The emptied source can be used again, but not taken from.
  EXPECT_THROW_MESSAGE(taker.Get(source), EvekRecordsetError,
                       "Invalid source in TvekRecordset.Get");
  source.SetDefs(ThreeInts());
  source.AppendValues({Int(1)});
  EXPECT_EQ(source.RecordCount(), 1);
}

TEST(RecordsetRowTest, DamagedRowsGiveTheRowError) {
  struct Case {
    const char* what;
    const char* data;
    const char* index;
  };
  // The index lengths are 0x40 = 64 bytes over 9 bytes of data, then 13, 14, 2 and 1, which match
  // their data. Those rows fail inside: a text length of -1, a text of 9 with 1 byte left, a map
  // of 0xFC = 252 bytes in a row of 2, and a map of no bytes for two fields.
  const Case cases[] = {
      {"entry past the data", "04 00 00 00 00 01 00 00 00", "00 00 00 00 40 00 00 00"},
      {"text length negative", "04 00 00 00 00 01 00 00 00 FF FF FF FF", "00 00 00 00 0D 00 00 00"},
      {"text longer than the row", "04 00 00 00 00 01 00 00 00 09 00 00 00 41",
       "00 00 00 00 0E 00 00 00"},
      {"map larger than the row", "FC 00", "00 00 00 00 02 00 00 00"},
      {"map too short for the fields", "00", "00 00 00 00 01 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TvekRecordset rs;
    rs.SetDefs(IdAndText());
    rs.DataStream().WriteRaw(Bytes(c.data));
    rs.IndexStream().WriteRaw(Bytes(c.index));
    // The bytes went into the streams behind the recordset's back, so the row count must be taken
    // again from the index.
    rs.RecountRows();
    ASSERT_EQ(rs.RecordCount(), 1);
    // Field 0 is intact in the two text cases and reading it fails all the same: a row is checked
    // as a whole before any value is given out.
    EXPECT_THROW_MESSAGE(rs.GetValue(0), EvekRecordsetError,
                         "EOF error trying to read a t.Text recordset");
    EXPECT_THROW_MESSAGE(rs.OpenBlob("text"), EvekRecordsetError,
                         "EOF error trying to read a t.Text recordset");
  }
  // An entry with a negative offset or no length reads as all nulls.
  TvekRecordset rs;
  rs.SetDefs(IdAndText());
  // The first entry is offset -1 with length 16, the second offset 0 with length 0. Neither points
  // at a row, so they count as rows of nulls and not as damage.
  rs.IndexStream().WriteRaw(Bytes("FF FF FF FF 10 00 00 00  00 00 00 00 00 00 00 00"));
  rs.RecountRows();
  for (rs.First(); !rs.Eof(); rs.Next()) EXPECT_TRUE(rs.IsNull(0));
}

TEST(RecordsetRowTest, AMillionRowsLiveInTheTemporaryFiles) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"id", 'N'}, {"name", 'A'}, {"price", 'M'}}));
  const std::int32_t kRows = 1000000;
  // One vector serves all the appends, as AppendValues has stored the row by the time it returns.
  std::vector<Variant> values(3);
  for (std::int32_t i = 0; i < kRows; ++i) {
    values[0] = Int(i);
    values[1] = Str("item " + std::to_string(i));
    values[2] = Variant::FromCurrency(TCurrency{i * 100LL});
    rs.AppendValues(values);
  }
  ASSERT_EQ(rs.RecordCount(), kRows);
  // Both streams went to files; in memory each keeps its one window.
  for (TvekStream* s : {&rs.DataStream(), &rs.IndexStream()}) {
    // The recordset wraps its streams, so the buffered stream is looked for one level down.
    auto* buffered = dynamic_cast<TvekBufferedStream*>(&s->Inner());
    ASSERT_NE(buffered, nullptr);
    EXPECT_TRUE(buffered->HasInner());
    EXPECT_EQ(buffered->Capacity(), kRecordsetWindow);
  }
  EXPECT_EQ(rs.IndexStream().Size(), std::int64_t{kRows} * 8);
  rs.SetLoadLargeValues(true);
  // Jumps to the middle and then to the end, so that rows outside the window in memory have to be
  // fetched from the files.
  rs.GoTo(kRows / 2);
  EXPECT_EQ(rs.GetValue(0).AsInteger(), kRows / 2);
  rs.Last();
  EXPECT_EQ(rs.GetValue(1).AsString(), "item 999999");
  EXPECT_EQ(rs.GetValue(2).AsCurrency().scaled, 99999900LL);
}

TEST(RecordsetSortTest, CompareRowsOrdersNullsFirst) {
  TvekRecordset rs;
  // Compares single bytes; a negative, zero or positive result gives the order before the
  // direction of the key is applied.
  auto by_byte = [](const std::uint8_t* a, const std::uint8_t* b) {
    return static_cast<std::int32_t>(*a) - static_cast<std::int32_t>(*b);
  };
  // Records: [null byte][value] for two keys.
  const std::uint8_t null_a[] = {1, 0, 0, 5};
  const std::uint8_t one[] = {0, 1, 0, 5};
  const std::uint8_t two[] = {0, 2, 0, 4};
  EXPECT_EQ(rs.CompareRows(one, two), 0);  // no keys installed
  // The first key starts at byte 0 and is descending, the second starts at byte 2 and is
  // ascending. Each offset points at the null byte, with the value right after it.
  TScopedSortKeys keys({TSortKey{0, by_byte, -1}, TSortKey{2, by_byte, 1}});
  EXPECT_LT(rs.CompareRows(null_a, one), 0);  // a null first, whatever the direction
  // The first key gives 1 - 2 = -1, and its direction turns that into 1, so the row with the
  // larger value comes first.
  EXPECT_GT(rs.CompareRows(one, two), 0);     // descending on the first key
  EXPECT_EQ(rs.CompareRows(one, one), 0);
}

}  // namespace
}  // namespace till
