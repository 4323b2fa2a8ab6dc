/*
 * Tests ParseRsText on small literal texts: what it puts in the recordset, which flags it returns
 * and the message it throws on bad input. The good cases read the recordset back or compare the
 * bytes SaveToStream writes; the bad ones are tables of TBadText run through one parameterized
 * test and grouped by the part of the text at fault. Sources are UTF-8 while values read back are
 * Windows-1252, so \xc3\xa9 in a source is \xe9 in the result.
 */
#include "tools/tillkit/rstext.h"

#include <gtest/gtest.h>

#include <string>

#include "common/expr/vekCalcEngine.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"

namespace till::tillkit {
namespace {

// kFieldSyntax is local to rstext.cpp, so its wording is repeated here; a change to one needs the
// same change to the other.
constexpr char kLine2Syntax[] =
    "line 2: a field is: NAME LETTER [SIZE [DECIMALS]] [calculated|aggregate EXPRESSION]";

using test::Hex;

std::string Saved(TvekRecordset& rs, std::uint8_t flags) {
  TMemoryStream out;
  rs.SaveToStream(out, flags);
  return test::MemoryText(out);
}

TEST(RsTextTest, WritesTheStreamByteForByte) {
  TvekRecordset rs;
  // The blank line after "5" is a row with a null X, not a skipped line. Flags 0x02 leave out the
  // definitions, so the field X does not show in the bytes below.
  const std::uint8_t flags = ParseRsText("flags 0x02\ntag k v\nfields\nX N\nrows\n5\n\n", rs);
  EXPECT_EQ(flags, 0x02);
  // Each length leaves out its own four bytes. The total 58 is 2 for version and flags, 18 for
  // tags, 18 for data and 20 for the index; the data length 14 is the two rows, 9 + 5.
  EXPECT_EQ(Hex(Saved(rs, flags)),
            // total length 58, version 1, flags 0x02
            "3A 00 00 00 01 02 "
            // tags: one tag, "k" = "v"
            "0E 00 00 00 01 00 00 00 01 00 00 00 6B 01 00 00 00 76 "
            // data: a row with X = 5, a row with X null
            "0E 00 00 00 04 00 00 00 00 05 00 00 00 04 01 00 00 00 "
            // index: (0, 9), (9, 5)
            "10 00 00 00 00 00 00 00 09 00 00 00 09 00 00 00 05 00 00 00");
}

TEST(RsTextTest, FieldsTagsAndRows) {
  TvekRecordset rs;
  // Line ends are mixed on purpose: CR LF, plain LF, and none after the last row, which must still
  // be read. Blanks before a statement and a tab between a field's words are accepted too.
  const std::uint8_t flags = ParseRsText(
      "\xEF\xBB\xBF# a comment\r\n"
      "\r\n"
      "  tag origem  dois espa\xc3\xa7os\\t\r\n"
      "tag Vazio\n"
      "tag B\\x41R x\n"
      "fields\n"
      "  # the key\n"
      "CODIGO N 10\n"
      "\n"
      "VALOR\tN 12 3\n"
      "Descri\xc3\xa7\xc3\xa3o A 40\n"
      "rows\n"
      "7\t-1.5\tCaf\xc3\xa9\r\n"
      "\t\t\n"
      "-1\t2\t# not a comment",
      rs);
  EXPECT_EQ(flags, kRsTextDefaultFlags);
  EXPECT_EQ(flags, 0x13);
  ASSERT_EQ(rs.Tags().Count(), 3);
  // The tags come back in another order than they were given: BAR is last in the source. \x41 in
  // its name is the letter A.
  EXPECT_EQ(rs.Tags().Item(0).name, "BAR");
  EXPECT_EQ(rs.Tags().Item(0).tag.value, "x");
  EXPECT_EQ(rs.Tags().Item(1).name, "origem");
  // Two blanks follow the name: the first ends it, the second belongs to the value. The CR is
  // dropped from the line before the escape \t is decoded, so the value ends in a tab.
  EXPECT_EQ(rs.Tags().Item(1).tag.value, " dois espa\xe7os\t");
  EXPECT_EQ(rs.Tags().Item(2).name, "Vazio");
  EXPECT_EQ(rs.Tags().Item(2).tag.value, "");

  ASSERT_EQ(rs.FieldCount(), 3);
  EXPECT_EQ(rs.FieldDef(1).Name(), "VALOR");
  EXPECT_EQ(rs.FieldDef(1).TypeLetter(), 'N');
  EXPECT_EQ(rs.FieldDef(1).Size(), 12);
  EXPECT_EQ(rs.FieldDef(1).Decimals(), 3);
  EXPECT_EQ(rs.FieldDef(2).Name(), "Descri\xe7\xe3o");
  EXPECT_EQ(rs.FieldDef(2).Size(), 40);
  EXPECT_EQ(rs.FieldDef(0).Decimals(), 0);

  ASSERT_EQ(rs.RecordCount(), 3);
  rs.First();
  EXPECT_EQ(rs.GetValue(0).AsInteger(), 7);
  EXPECT_EQ(rs.GetValue(1).AsFloat(), -1.5);
  EXPECT_EQ(rs.GetValue(2).AsString(), "Caf\xe9");
  rs.Next();
  // Two tabs separate three empty cells, one null for each field.
  for (std::int32_t i = 0; i < 3; ++i) EXPECT_TRUE(rs.IsNull(i)) << i;
  rs.Next();
  EXPECT_EQ(rs.GetValue(2).AsString(), "# not a comment");
}

// A field may carry the expression of a calculated or aggregate field, as the listing shows it.
TEST(RsTextTest, CalculatedAndAggregateFields) {
  // Started before parsing, since the aggregate field is checked while its definitions are
  // installed.
  StartRecordsetCalculations();
  TvekRecordset rs;
  ParseRsText(
      "fields\n"
      "QTD N\n"
      "PRECO N 0 2\n"
      "UF A 2\n"
      "TOTAL N 0 2 calculated QTD *  PRECO \n"
      "POS N 0 0 aggregate RANK(QTD, [UF])\n"
      "NOTA A calculated if(UF = 'SP', 'S\xc3\xa3o Paulo', 'outro')\n"
      "rows\n"
      "2\t7.5\tSP\t\t\t\n"
      "3\t4\tRJ\t\t1\t\n",
      rs);
  ASSERT_EQ(rs.FieldCount(), 6);
  // The double blank and the one at the end survive because the expression is the rest of the
  // line, not its words joined again.
  EXPECT_EQ(rs.FieldDef(3).Expression(), "QTD *  PRECO ");
  EXPECT_EQ(rs.FieldDef(3).Decimals(), 2);
  EXPECT_EQ(rs.FieldDef(4).Expression(), "RANK(QTD, [UF])");
  EXPECT_NE(rs.AggregateDef(4), nullptr);
  // Expressions go through the same unescaping as names and cells, so the two bytes of the letter
  // become one.
  EXPECT_EQ(rs.FieldDef(5).Expression(), "if(UF = 'SP', 'S\xe3o Paulo', 'outro')");
  // "calculated" directly follows the type letter here, so size and decimals keep their default 0.
  EXPECT_EQ(rs.FieldDef(5).Size(), 0);
  rs.First();
  // The source leaves this cell empty; the value is computed as 2 * 7.5.
  EXPECT_EQ(rs.GetValue(3).AsFloat(), 15.0);
  EXPECT_EQ(rs.GetValue(5).AsString(), "S\xe3o Paulo");
  rs.Next();
  EXPECT_EQ(rs.GetValue(3).AsFloat(), 12.0);
  EXPECT_EQ(rs.GetValue(4).AsInteger(), 1);
  EXPECT_EQ(rs.GetValue(5).AsString(), "outro");
}

TEST(RsTextTest, PartsAreOptional) {
  TvekRecordset tags_only;
  // 17 has no "0x" and is read as decimal, which is 0x11.
  EXPECT_EQ(ParseRsText("flags 17\ntag a b\n", tags_only), 0x11);
  EXPECT_EQ(tags_only.Defs(), nullptr);
  EXPECT_EQ(tags_only.Tags().Count(), 1);

  TvekRecordset no_rows;
  // With no "rows" line the fields are installed when the input ends.
  EXPECT_EQ(ParseRsText("fields\nA A\n", no_rows), 0x13);
  EXPECT_EQ(no_rows.FieldCount(), 1);
  EXPECT_EQ(no_rows.RecordCount(), 0);

  // Without fields every row is an empty line.
  TvekRecordset no_fields;
  // Two empty lines follow "rows", hence two rows. The last newline ends the second and does not
  // begin a third.
  ParseRsText("fields\nrows\n\n\n", no_fields);
  ASSERT_NE(no_fields.Defs(), nullptr);
  EXPECT_EQ(no_fields.FieldCount(), 0);
  EXPECT_EQ(no_fields.RecordCount(), 2);

  TvekRecordset empty;
  EXPECT_EQ(ParseRsText("", empty), 0x13);
  EXPECT_EQ(empty.Defs(), nullptr);
}

TEST(RsTextTest, AtMost2016Fields) {
  std::string source = "fields\n";
  for (int i = 0; i < 2016; ++i) source += "F" + std::to_string(i) + " B\n";
  TvekRecordset most;
  ParseRsText(source + "rows\n", most);
  EXPECT_EQ(most.FieldCount(), 2016);
  TvekRecordset too_many;
  EXPECT_THROW_MESSAGE(ParseRsText(source + "ONE_MORE B\n", too_many), EvekRsTextError,
                       "line 2018: A recordset holds at most 2016 fields");
}

TEST(RsTextTest, FieldNamesHoldAtMost255Bytes) {
  TvekRecordset longest;
  // The name is 256 bytes in the source, but its last character takes one byte once converted,
  // which makes exactly 255.
  ParseRsText("fields\n" + std::string(254, 'n') + "\xc3\xa9 A\n", longest);
  EXPECT_EQ(longest.FieldDef(0).Name().size(), 255u);
  TvekRecordset too_long;
  EXPECT_THROW_MESSAGE(ParseRsText("fields\n" + std::string(256, 'n') + " A\n", too_long),
                       EvekRsTextError, "line 2: a field name holds at most 255 bytes");
}

// One refused text. The first member becomes part of the test's name, so it must be made of
// letters, digits or underscores and be unique within its group; the last is the complete message,
// line number included.
struct TBadText {
  const char* what;
  const char* source;
  const char* message;
};

class RsTextErrorTest : public ::testing::TestWithParam<TBadText> {
 protected:
  // Aggregate fields are checked by the calculations, as "tillkit rs build" starts them.
  void SetUp() override { StartRecordsetCalculations(); }
};

TEST_P(RsTextErrorTest, IsRefusedWithItsLine) {
  TvekRecordset rs;
  EXPECT_THROW_MESSAGE(ParseRsText(GetParam().source, rs), EvekRsTextError, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Head, RsTextErrorTest,
    ::testing::Values(
        TBadText{"UnknownStatement", "# x\nflag 0x13\n",
                 "line 2: unknown statement 'flag' (flags, tag, fields or rows)"},
        TBadText{"FlagsTwice", "flags 0x13\nflags 0x11\n", "line 2: 'flags' given twice"},
        TBadText{"FlagsTooLarge", "flags 0x100\n", "line 1: flags take one number from 0 to 0xFF"},
        TBadText{"FlagsNotANumber", "flags 0x1g\n", "line 1: flags take one number from 0 to 0xFF"},
        TBadText{"FlagsMissing", "flags\n", "line 1: flags take one number from 0 to 0xFF"},
        TBadText{"FileNames", "flags 0x1B\n",
                 "line 1: flag 0x08 (file names) is not written: the rows go into the file"},
        TBadText{"TagWithoutName", "tag\n", "line 1: a tag is: tag NAME VALUE"},
        TBadText{"TagTwice", "tag Origem a\ntag ORIGEM b\n", "line 2: tag 'ORIGEM' given twice"},
        TBadText{"TagBadEscape", "tag a \\q\n", "line 1: unknown escape \\q"},
        TBadText{"TagNotWindows1252", "tag a \xe6\x97\xa5\n",
                 "line 1: '\xe6\x97\xa5' is not a Windows-1252 character (write other bytes as "
                 "\\xNN)"},
        TBadText{"RowsWithoutFields", "tag a b\nrows\n",
                 "line 2: 'rows' needs a 'fields' part before it"},
        TBadText{"FieldsWithWord", "fields A\n", "line 1: 'fields' stands alone on its line"}),
    [](const auto& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Fields, RsTextErrorTest,
    ::testing::Values(
        TBadText{"OneWord", "fields\nNOME\n", kLine2Syntax},
        TBadText{"FiveWords", "fields\nA N 1 2 3\n",
                 kLine2Syntax},
        TBadText{"CalculatedWithoutExpression", "fields\nA N 0 0 calculated  \n",
                 "line 2: 'calculated' needs an expression after it"},
        TBadText{"ExpressionThatDoesNotParse", "fields\nA N\nB N calculated (A + 1\n",
                 "line 3: Esperado Fim de Bloco de Express\xe3o mas encontrado "
                 "\"(fim da express\xe3o)\""},
        TBadText{"MalformedAggregate", "fields\nA N\nB N aggregate RANK(A, 1)\nrows\n",
                 "line 3: the fields: Invalid class typecast"},
        TBadText{"ExpressionAfterFiveWords", "fields\nA N 1 2 3 calculated A\n", kLine2Syntax},
        TBadText{"UnknownLetter", "fields\nA X\n",
                 "line 2: unknown type letter 'X' (one of N + A I R B D T H M)"},
        TBadText{"LowerCaseLetter", "fields\nA n\n",
                 "line 2: unknown type letter 'n' (one of N + A I R B D T H M)"},
        TBadText{"LongLetter", "fields\nA NN\n",
                 "line 2: unknown type letter 'NN' (one of N + A I R B D T H M)"},
        TBadText{"SizeTooLarge", "fields\nA A 65536\n",
                 "line 2: '65536' is not a size from 0 to 65535"},
        TBadText{"NegativeSize", "fields\nA A -1\n", "line 2: '-1' is not a size from 0 to 65535"},
        TBadText{"DecimalsTooLarge", "fields\nA N 10 256\n",
                 "line 2: '256' is not a number of decimals from 0 to 255"},
        TBadText{"SameNameInAnotherCase", "fields\nCodigo N\n\nCODIGO A\n",
                 "line 4: field 'CODIGO' given twice"}),
    [](const auto& info) { return std::string(info.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Rows, RsTextErrorTest,
    ::testing::Values(
        TBadText{"TooFewCells", "fields\nA N\nB N\nrows\n1\t2\n3\n",
                 "line 6: 1 cells, but the recordset has 2 fields"},
        TBadText{"TooManyCells", "fields\nA N\nrows\n1\t\n",
                 "line 4: 2 cells, but the recordset has 1 fields"},
        TBadText{"CellsWithoutFields", "fields\nrows\n\nx\n",
                 "line 4: 1 cells, but the recordset has 0 fields"},
        TBadText{"EmptyLineOfTwoFields", "fields\nA N\nB N\nrows\n\n",
                 "line 5: 1 cells, but the recordset has 2 fields"},
        TBadText{"CellForItsLetter", "fields\nA N\nData\\tBoa D\nrows\n1\t2024-13-01\n",
                 "line 5: field Data\\tBoa: '2024-13-01' is not a date YYYY-MM-DD"},
        TBadText{"CommentInRows", "fields\nA N\nrows\n# one\n",
                 "line 4: field A: '# one' is not an integer from -2147483648 to 2147483647"},
        TBadText{"FixedTextTooLong", "fields\nUF A 2\nrows\nSPX\n",
                 "line 4: field UF: the text has 3 bytes, more than the field's size 2"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace till::tillkit
