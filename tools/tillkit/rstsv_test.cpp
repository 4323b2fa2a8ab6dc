/*
 * Checks the cell syntax in both directions and then whole recordsets written as text. Two tables
 * drive most of it: Cells() pairs values with the cells they print as and read back from, and
 * kBadCells pairs faulty cells with the message each must raise. Single tests cover what does not
 * fit the tables, such as NaN, forms that are read but not written, and values without a cell. The
 * last group builds recordsets in memory with MakeRecordset, appends rows and compares the
 * complete output, including what was written before a failing row.
 */
#include "tools/tillkit/rstsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/expect_throw.h"

namespace till::tillkit {
namespace {

// The defaults matter to the cases: size 0 makes a text variable-length, so no size limit applies,
// and decimals 0 makes N and + integers instead of doubles.
TvekFieldFormat Format(char letter, std::int32_t size = 0, std::int32_t decimals = 0) {
  TvekFieldFormat f;
  f.type_letter = letter;
  f.size = size;
  f.decimals = decimals;
  return f;
}

// The time defaults to midnight, so three arguments give a whole day number; Days(1899, 12, 30) is
// 0.
double Days(int y, int m, int d, int h = 0, int n = 0, int s = 0, int ms = 0) {
  return EncodeDateTime(y, m, d, h, n, s, ms);
}

// ---- cells ------------------------------------------------------------------------------------

struct TCellCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char* what;
  TvekFieldFormat field;
  Variant value;
  const char* cell;
};

// Made on first use: EncodeDateTime is not ready while the program's globals are made.
const std::vector<TCellCase>& Cells() {
  // Each row must hold both ways: value prints as cell, and cell reads as something equal to
  // value. AmountFromFloat starts as a Float and reads back as a Currency, so it also relies on ==
  // working across kinds. Texts with a NUL byte are built with an explicit length, as the literal
  // alone would end at the NUL.
  static const std::vector<TCellCase> cells = {
      {"IntegerZero", Format('N', 10), Variant::FromInteger(0), "0"},
      {"IntegerLowest", Format('N', 10),
       Variant::FromInteger(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
      {"IntegerHighest", Format('N', 10), Variant::FromInteger(2147483647), "2147483647"},
      {"AutoIncrement", Format('+', 4), Variant::FromInteger(-7), "-7"},
      {"FloatHalf", Format('N', 8, 2), Variant::FromFloat(2.5), "2.5"},
      {"FloatShortest", Format('N', 8, 2), Variant::FromFloat(0.1 + 0.2), "0.30000000000000004"},
      {"FloatNegative", Format('N', 8, 3), Variant::FromFloat(-0.1), "-0.1"},
      {"FloatNegativeZero", Format('N', 8, 3), Variant::FromFloat(-0.0), "-0"},
      {"FloatWhole", Format('N', 8, 1), Variant::FromFloat(100.0), "100"},
      {"FloatLarge", Format('N', 8, 1), Variant::FromFloat(1e20), "1e+20"},
      {"FloatSmall", Format('+', 8, 1), Variant::FromFloat(1.5e-7), "1.5e-07"},
      {"AmountFourDecimals", Format('M', 15, 2), Variant::FromCurrency({123456789}), "12345.6789"},
      {"AmountNegativeHalf", Format('M'), Variant::FromCurrency({-5000}), "-0.5000"},
      {"AmountZero", Format('M'), Variant::FromCurrency({0}), "0.0000"},
      {"AmountOneTenThousandth", Format('M'), Variant::FromCurrency({-1}), "-0.0001"},
      {"AmountLowest", Format('M'),
       Variant::FromCurrency({std::numeric_limits<std::int64_t>::min()}), "-922337203685477.5808"},
      {"AmountFromFloat", Format('M'), Variant::FromFloat(-12.25), "-12.2500"},
      {"True", Format('B'), Variant::FromBoolean(true), "1"},
      {"False", Format('B'), Variant::FromBoolean(false), "0"},
      {"Date", Format('D'), Variant::FromDateTime(Days(2024, 2, 29)), "2024-02-29"},
      {"DateDayZero", Format('D'), Variant::FromDateTime(0), "1899-12-30"},
      {"DateBeforeDayZero", Format('D'), Variant::FromDateTime(-1), "1899-12-29"},
      {"DateLongBefore", Format('D'), Variant::FromDateTime(Days(1800, 3, 1)), "1800-03-01"},
      {"DateFirst", Format('D'), Variant::FromDateTime(Days(1, 1, 1)), "0001-01-01"},
      {"DateLast", Format('D'), Variant::FromDateTime(Days(9999, 12, 31)), "9999-12-31"},
      {"TimeMidnight", Format('T'), Variant::FromDateTime(0), "00:00:00"},
      {"TimeSeconds", Format('T'), Variant::FromDateTime(Days(1899, 12, 30, 13, 45, 7)),
       "13:45:07"},
      {"TimeMilliseconds", Format('T'), Variant::FromDateTime(Days(1899, 12, 30, 13, 45, 7, 250)),
       "13:45:07.250"},
      {"TimeLastMillisecond", Format('T'),
       Variant::FromDateTime(Days(1899, 12, 30, 23, 59, 59, 999)), "23:59:59.999"},
      {"Stamp", Format('H'), Variant::FromDateTime(Days(2024, 2, 29, 13, 45, 7, 250)),
       "2024-02-29 13:45:07.250"},
      {"StampWholeSecond", Format('H'), Variant::FromDateTime(Days(2024, 2, 29, 8)),
       "2024-02-29 08:00:00"},
      {"StampDayZero", Format('H'), Variant::FromDateTime(0), "1899-12-30 00:00:00"},
      {"StampBeforeDayZero", Format('H'), Variant::FromDateTime(-1.25), "1899-12-29 06:00:00"},
      {"StampLastBeforeDayZero", Format('H'),
       Variant::FromDateTime(Days(1899, 12, 29, 23, 59, 59, 999)), "1899-12-29 23:59:59.999"},
      {"StampFirst", Format('H'), Variant::FromDateTime(Days(1, 1, 1, 0, 0, 0, 1)),
       "0001-01-01 00:00:00.001"},
      {"StampLast", Format('H'), Variant::FromDateTime(Days(9999, 12, 31, 23, 59, 59, 999)),
       "9999-12-31 23:59:59.999"},
      {"Text", Format('A'), Variant::FromString("Maria"), "Maria"},
      {"TextEscapes", Format('A'), Variant::FromString("a\tb\\c\r\nd"), "a\\tb\\\\c\\r\\nd"},
      {"TextWindows1252", Format('A', 40), Variant::FromString("Jo\xe3o \x80 \x8a \x9f \xa0"),
       "Jo\xc3\xa3o \xe2\x82\xac \xc5\xa0 \xc5\xb8 \xc2\xa0"},
      {"TextUndefinedBytes", Format('A'), Variant::FromString("\x81\x8d\x8f\x90\x9d"),
       "\\x81\\x8D\\x8F\\x90\\x9D"},
      {"TextControlBytes", Format('A'), Variant::FromString(std::string("\x00\x01\x1f\x7f", 4)),
       "\\x00\\x01\\x1F\\x7F"},
      {"TextBackslashBeforeX", Format('A'), Variant::FromString("\\x41"), "\\\\x41"},
      {"Binary", Format('I'), Variant::FromString(std::string("\xff\x00\x80", 3)),
       "\xc3\xbf\\x00\xe2\x82\xac"},
      {"Nested", Format('R'), Variant::FromString(std::string("\x01\x00\x04", 3)),
       "\\x01\\x00\\x04"},
  };
  return cells;
}

// The plain TESTs below reuse this suite name without a clash, because the parametrised cases are
// registered under Letters/CellTest.
class CellTest : public ::testing::TestWithParam<TCellCase> {};

TEST_P(CellTest, PrintsAndReadsBack) {
  const TCellCase& c = GetParam();
  EXPECT_EQ(FormatCell(c.value, c.field), c.cell);
  const Variant read = ParseCell(c.cell, c.field);
  // On a mismatch the value is shown as text, since the comparison itself prints just true or
  // false.
  EXPECT_TRUE(read == c.value) << "read back as " << read.AsString();
  // Printing again shows what equality can hide: 0.0 equals -0.0, but only the latter prints as
  // "-0".
  EXPECT_EQ(FormatCell(read, c.field), c.cell);
}

// GoogleTest evaluates the generator when it is initialised from main, not while globals are made,
// so this call of Cells() keeps the order that function needs.
INSTANTIATE_TEST_SUITE_P(Letters, CellTest, ::testing::ValuesIn(Cells()),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(CellTest, NullIsAnEmptyCellOfEveryLetter) {
  // The letters are written out because kCellLetters is private to rstsv.cpp; a new letter has to
  // be added here as well.
  for (const char letter : std::string("N+AIRBDTHM")) {
    SCOPED_TRACE(letter);
    EXPECT_TRUE(HasCellForm(letter));
    // A default Variant is Empty, which is a different state from Null; both must give an empty
    // cell. The two decimals on the next line put N and + on their floating-point side as well.
    EXPECT_EQ(FormatCell(Variant(), Format(letter)), "");
    EXPECT_EQ(FormatCell(Variant::Null(), Format(letter, 0, 2)), "");
    EXPECT_TRUE(ParseCell("", Format(letter)).IsNull());
  }
  EXPECT_FALSE(HasCellForm('X'));
  EXPECT_FALSE(HasCellForm('\0'));
}

TEST(CellTest, FloatsThatAreNotNumbers) {
  const TvekFieldFormat f = Format('N', 8, 2);
  EXPECT_EQ(FormatCell(Variant::FromFloat(std::numeric_limits<double>::infinity()), f), "inf");
  EXPECT_EQ(FormatCell(Variant::FromFloat(-std::numeric_limits<double>::infinity()), f), "-inf");
  EXPECT_EQ(FormatCell(Variant::FromFloat(std::numeric_limits<double>::quiet_NaN()), f), "nan");
  // NaN is not equal to itself, so it cannot be a row of Cells(), whose test compares with ==.
  EXPECT_TRUE(std::isnan(ParseCell("nan", f).AsFloat()));
  EXPECT_EQ(ParseCell("-inf", f).AsFloat(), -std::numeric_limits<double>::infinity());
}

// These cells are accepted but do not print back the same: "7" comes out as "7.0000" and ".000" is
// dropped. The round trip of CellTest would fail on them, so they are checked here.
TEST(CellTest, ReadingTakesShorterAmountsAndZeroMilliseconds) {
  EXPECT_EQ(ParseCell("7", Format('M')).AsCurrency().scaled, 70000);
  EXPECT_EQ(ParseCell("-0.5", Format('M')).AsCurrency().scaled, -5000);
  // A minus before zero is allowed and leaves no trace, as the scaled integer has no negative
  // zero.
  EXPECT_EQ(ParseCell("-0", Format('M')).AsCurrency().scaled, 0);
  EXPECT_EQ(FormatCell(ParseCell("12:00:00.000", Format('T')), Format('T')), "12:00:00");
  EXPECT_EQ(FormatCell(ParseCell("2000-01-01 00:00:00.000", Format('H')), Format('H')),
            "2000-01-01 00:00:00");
  // Hexadecimal digits are taken in either case, while EscapeText writes upper case.
  EXPECT_EQ(ParseCell("\\xe9\\xAb", Format('A')).AsString(), "\xe9\xab");
}

TEST(CellTest, ValuesWithoutACell) {
  // 1.0 is midnight of 1899-12-31, one day past the date a time of day must have.
  EXPECT_THROW_MESSAGE(FormatCell(Variant::FromDateTime(1.0), Format('T')), EvekTsvError,
                       "the time of day is outside 00:00:00 to 23:59:59.999");
  // -0.5 has the date part of day zero, so this case depends on the separate sign test in
  // FormatCell.
  EXPECT_THROW_MESSAGE(FormatCell(Variant::FromDateTime(-0.5), Format('T')), EvekTsvError,
                       "the time of day is outside 00:00:00 to 23:59:59.999");
  // Day -693593 is 0001-01-01, so -700000 lies before the first year.
  EXPECT_THROW_MESSAGE(FormatCell(Variant::FromDateTime(-700000), Format('D')), EvekTsvError,
                       "the date is outside the years 1 to 9999");
  // Day 2958465 is 9999-12-31, so three million lies past the last year.
  EXPECT_THROW_MESSAGE(FormatCell(Variant::FromDateTime(3e6), Format('H')), EvekTsvError,
                       "the date is outside the years 1 to 9999");
  EXPECT_THROW_MESSAGE(FormatCell(Variant::FromInteger(1), Format('X')), EvekTsvError,
                       "type letter 'X' has no cell form");
  // The letter is a control byte, so the message must show it escaped.
  EXPECT_THROW_MESSAGE(ParseCell("1", Format('\x01')), EvekTsvError,
                       "type letter '\\x01' has no cell form");
}

// Unlike TCellCase it holds no value: the cell must fail to read, and what is checked is the error
// and its text.
struct TBadCell {
  const char* what;
  TvekFieldFormat field;
  const char* cell;
  const char* message;
};

// Can be a plain global, unlike Cells(), because no row calls EncodeDateTime. The two large
// amounts fail at different points: 922337203685477.5808 fits 64 unsigned bits but is one step
// above the limit, while 99999999999999999999 already overflows as its digits are added up.
// FixedTextTooLongInBytes is a euro sign and four escapes, five bytes once unescaped, which shows
// that neither characters of the cell nor UTF-8 bytes are counted.
const TBadCell kBadCells[] = {
    {"IntegerWithLetters", Format('N'), "12a",
     "'12a' is not an integer from -2147483648 to 2147483647"},
    {"IntegerTooLarge", Format('N'), "2147483648",
     "'2147483648' is not an integer from -2147483648 to 2147483647"},
    {"IntegerWithPlus", Format('+'), "+5", "'+5' is not an integer from -2147483648 to 2147483647"},
    {"IntegerWithBlank", Format('N'), " 5",
     "' 5' is not an integer from -2147483648 to 2147483647"},
    {"IntegerWithDecimals", Format('N'), "1.0",
     "'1.0' is not an integer from -2147483648 to 2147483647"},
    {"FloatWithComma", Format('N', 8, 2), "1,5", "'1,5' is not a number a double holds"},
    {"FloatOutOfRange", Format('N', 8, 2), "1e999", "'1e999' is not a number a double holds"},
    {"AmountFiveDecimals", Format('M'), "1.23456",
     "'1.23456' is not an amount with up to four decimals"},
    {"AmountEndsInDot", Format('M'), "1.", "'1.' is not an amount with up to four decimals"},
    {"AmountStartsWithDot", Format('M'), ".5", "'.5' is not an amount with up to four decimals"},
    {"AmountTwoSigns", Format('M'), "--1", "'--1' is not an amount with up to four decimals"},
    {"AmountExponent", Format('M'), "1e3", "'1e3' is not an amount with up to four decimals"},
    {"AmountOutOfRange", Format('M'), "922337203685477.5808",
     "'922337203685477.5808' is outside the range of an amount"},
    {"AmountOverflow", Format('M'), "99999999999999999999",
     "'99999999999999999999' is outside the range of an amount"},
    {"AmountNotADouble", Format('M'), "900719925474.0993",
     "'900719925474.0993' does not come back unchanged from the double an M value travels as"},
    {"BooleanWord", Format('B'), "true", "'true' is not 1 or 0"},
    {"BooleanTwo", Format('B'), "2", "'2' is not 1 or 0"},
    {"DateNotALeapYear", Format('D'), "2023-02-29", "'2023-02-29' is not a date YYYY-MM-DD"},
    {"DateYearZero", Format('D'), "0000-01-01", "'0000-01-01' is not a date YYYY-MM-DD"},
    {"DateShortYear", Format('D'), "24-01-01", "'24-01-01' is not a date YYYY-MM-DD"},
    {"DateWithTime", Format('D'), "2024-01-01 00:00:00",
     "'2024-01-01 00:00:00' is not a date YYYY-MM-DD"},
    {"TimeHour24", Format('T'), "24:00:00", "'24:00:00' is not a time HH:MM:SS[.mmm]"},
    {"TimeOneDigitMilliseconds", Format('T'), "12:00:00.5",
     "'12:00:00.5' is not a time HH:MM:SS[.mmm]"},
    {"TimeWithoutSeconds", Format('T'), "12:00", "'12:00' is not a time HH:MM:SS[.mmm]"},
    {"StampWithT", Format('H'), "2024-01-01T00:00:00",
     "'2024-01-01T00:00:00' is not a date and time YYYY-MM-DD HH:MM:SS[.mmm]"},
    {"StampWithoutTime", Format('H'), "2024-01-01",
     "'2024-01-01' is not a date and time YYYY-MM-DD HH:MM:SS[.mmm]"},
    {"TextUnknownEscape", Format('A'), "a\\q", "unknown escape \\q"},
    {"TextLoneBackslash", Format('A'), "a\\", "a text ends in a lone backslash"},
    {"TextShortHexEscape", Format('I'), "\\x4", "\\x needs two hexadecimal digits"},
    {"TextNotInWindows1252", Format('A'), "\xe6\x97\xa5",
     "'\xe6\x97\xa5' is not a Windows-1252 character (write other bytes as \\xNN)"},
    {"TextNotUtf8", Format('A'), "caf\xe9", "the text is not UTF-8 (write other bytes as \\xNN)"},
    {"TextCutUtf8", Format('R'), "\xc3", "the text is not UTF-8 (write other bytes as \\xNN)"},
    {"TextRawControl", Format('A'), "a\x01", "control character in a text (write it as \\xNN)"},
    {"FixedTextTooLong", Format('A', 4), "abcde",
     "the text has 5 bytes, more than the field's size 4"},
    {"FixedTextTooLongInBytes", Format('A', 4), "\xe2\x82\xac\\x01\\t\\n\\r",
     "the text has 5 bytes, more than the field's size 4"},
    {"FixedTextWithNul", Format('A', 4), "a\\x00",
     "a text of a fixed-size field holds no NUL byte"},
};

// A fixture of its own, since the parameter type differs from CellTest's.
class BadCellTest : public ::testing::TestWithParam<TBadCell> {};

TEST_P(BadCellTest, IsRefusedWithItsReason) {
  EXPECT_THROW_MESSAGE(ParseCell(GetParam().cell, GetParam().field), EvekTsvError,
                       GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Syntax, BadCellTest, ::testing::ValuesIn(kBadCells),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(CellTest, FixedTextFillsItsSize) {
  // The euro sign, \x01, tab and LF make exactly four bytes, the longest text a field of size 4
  // takes. With \r added it is the FixedTextTooLongInBytes case.
  EXPECT_EQ(ParseCell("\xe2\x82\xac\\x01\\t\\n", Format('A', 4)).AsString(), "\x80\x01\t\n");
}

// ---- recordsets -------------------------------------------------------------------------------

struct TField {
  // In Windows-1252 bytes, as in the recordset; the header line shows it as escaped UTF-8.
  const char* name;
  char letter;
  std::uint16_t size;
  std::uint8_t decimals;
};

// Builds an empty recordset from a list of fields; the caller adds rows with AppendValues. An
// empty list is allowed and gives rows without cells.
std::unique_ptr<TvekRecordset> MakeRecordset(const std::vector<TField>& fields) {
  auto defs = std::make_unique<TVEKSymbolDefs>();
  for (const TField& f : fields) {
    TVEKSymbolDef& def = defs->CreateDef(f.name);
    def.SetTypeLetter(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  // Comes after the loop, when the letters and sizes of the fields are set, and before the
  // definitions are handed over.
  defs->ComputeOffsets();
  defs->RebuildIndex();
  auto rs = std::make_unique<TvekRecordset>();
  // Ownership of the definitions passes to the recordset, so defs is empty from here on.
  rs->SetDefs(std::move(defs));
  return rs;
}

TEST(TsvTest, HeaderAndRows) {
  // The second name holds two bytes above 0x7F and a tab. The tab must come out as \t, or the
  // header would seem to have five columns.
  auto rs = MakeRecordset({{"CODIGO", 'N', 10, 0},
                           {"Descri\xe7\xe3o\t2", 'A', 0, 0},
                           {"VALOR", 'M', 15, 2},
                           {"DIA", 'D', 0, 0}});
  rs->AppendValues({Variant::FromInteger(1), Variant::FromString("caf\xe9"),
                    Variant::FromCurrency({-5000}), Variant::FromDateTime(-1)});
  // A row given no values has four null fields and prints as three bare tabs.
  rs->AppendValues({});
  // Null, an empty text and Empty stand side by side to show that their cells look the same.
  rs->AppendValues({Variant::Null(), Variant::FromString(""), Variant(),
                    Variant::FromDateTime(Days(2024, 1, 2))});
  std::ostringstream out;
  WriteTsv(*rs, out);
  EXPECT_EQ(out.str(),
            "CODIGO\tDescri\xc3\xa7\xc3\xa3o\\t2\tVALOR\tDIA\n"
            "1\tcaf\xc3\xa9\t-0.5000\t1899-12-29\n"
            "\t\t\t\n"
            "\t\t\t2024-01-02\n");
  // The writer leaves the recordset past its last row, so a caller must call First before reading
  // it again.
  EXPECT_TRUE(rs->Eof());
}

TEST(TsvTest, NoFieldsAndNoRows) {
  // Without fields the header and the one row are still lines, each just "\n". This also takes
  // RowCells past its early IsNull(0), which needs a field 0.
  auto rs = MakeRecordset({});
  rs->AppendValues({});
  std::ostringstream out;
  WriteTsv(*rs, out);
  EXPECT_EQ(out.str(), "\n\n");
  // The opposite case: a field but no rows, so the header stands alone.
  auto empty = MakeRecordset({{"A", 'A', 0, 0}});
  std::ostringstream header_only;
  WriteTsv(*empty, header_only);
  EXPECT_EQ(header_only.str(), "A\n");
}

TEST(TsvTest, ARowThatCannotBeReadStopsAfterTheRowsBefore) {
  auto rs = MakeRecordset({{"N", 'N', 0, 0}, {"T", 'A', 0, 0}});
  rs->AppendValues({Variant::FromInteger(1), Variant::FromString("one")});
  rs->AppendValues({Variant::FromInteger(2), Variant::FromString("two")});
  // Cuts two bytes off the end of the data, so the second row is incomplete while the first stays
  // whole.
  rs->DataStream().SetSize(rs->DataStream().Size() - 2);
  std::ostringstream out;
  // The message names the row but no field, because the failure comes from the first access, which
  // decodes the whole row. The double blank belongs to the recordset's own message.
  EXPECT_THROW_MESSAGE(WriteTsv(*rs, out), EvekTsvError,
                       "row 2: EOF error trying to read a  recordset");
  // The header and the first row went out before the error and stay in the output.
  EXPECT_EQ(out.str(), "N\tT\n1\tone\n");
}

TEST(TsvTest, AValueWithoutACellNamesRowAndField) {
  auto rs = MakeRecordset({{"N", 'N', 0, 0}, {"QUANDO", 'D', 0, 0}});
  rs->AppendValues({Variant::FromInteger(1), Variant::FromDateTime(0)});
  // The recordset stores this date without complaint; it fails only when its cell is made, so the
  // message names the field too.
  rs->AppendValues({Variant::FromInteger(2), Variant::FromDateTime(-700000)});
  std::ostringstream out;
  // Calls WriteTsvRows directly, so the expected output has no header line.
  EXPECT_THROW_MESSAGE(WriteTsvRows(*rs, out), EvekTsvError,
                       "row 2, field QUANDO: the date is outside the years 1 to 9999");
  // N of row 2 had a valid cell, yet no "2" appears: a line is written only once its whole row has
  // been formatted.
  EXPECT_EQ(out.str(), "1\t1899-12-30\n");
}

}  // namespace
}  // namespace till::tillkit
