/*
 * Checks the argument and result-line functions of the expr command directly, without running the
 * parser. Tables pair an argument with the name and value it must give, or with the exact message
 * it must fail with, and a further table pairs values with their printed lines. Non-ASCII texts
 * are written as byte escapes, since input is UTF-8 and the stored names and strings are
 * Windows-1252. A new type word or result kind needs a row in the matching table.
 */
#include "tools/tillkit/exprargs.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/expr/vekExprSet.h"
#include "tests/support/expect_throw.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

// ---- variables --------------------------------------------------------------------------------

struct TVariableCase {
  // Names the row in the trace of a failed check.
  const char* what;
  const char* arg;
  std::string name;  // Windows-1252
  Variant value;
};

// Made on first use: EncodeDateTime is not ready while the program's globals are made.
const std::vector<TVariableCase>& VariableCases() {
  // Amounts are stored in ten-thousandths: 12.5 is 125000 and -0.0001 is -1. The UTF-8 pair C3 A3
  // must arrive as the single byte E3, and the escaped tab as a real one. Rows with several colons
  // or equals signs fix where an argument splits.
  static const std::vector<TVariableCase> cases = {
      {"Text", "cliente=Jo\xc3\xa3o\\tSilva", "cliente", Variant::FromString("Jo\xe3o\tSilva")},
      {"EmptyTextIsAString", "x=", "x", Variant::FromString("")},
      {"TextKeepsLaterEquals", "f=a=b", "f", Variant::FromString("a=b")},
      {"ColonInNameIsKept", "t:f=x", "t:f", Variant::FromString("x")},
      {"LowerCaseTypeWordIsPartOfName", "t:n=5", "t:n", Variant::FromString("5")},
      {"TypeTakenFromTheLastColon", "t:f:N=5", "t:f", Variant::FromInteger(5)},
      {"Integer", "qtd:N=-12", "qtd", Variant::FromInteger(-12)},
      {"IntegerHighest", "n:N=2147483647", "n", Variant::FromInteger(2147483647)},
      {"FloatByPoint", "preco:N=2.50", "preco", Variant::FromFloat(2.5)},
      {"FloatByExponent", "big:N=1e3", "big", Variant::FromFloat(1000.0)},
      {"Amount", "total:M=12.5", "total", Variant::FromCurrency({125000})},
      {"AmountNegativeFourDecimals", "m:M=-0.0001", "m", Variant::FromCurrency({-1})},
      {"True", "ok:B=1", "ok", Variant::FromBoolean(true)},
      {"False", "ok:B=0", "ok", Variant::FromBoolean(false)},
      {"Date", "d:D=2024-02-29", "d",
       Variant::FromDateTime(EncodeDateTime(2024, 2, 29, 0, 0, 0, 0))},
      {"DateAndTime", "d:D=2024-02-29 13:45:07", "d",
       Variant::FromDateTime(EncodeDateTime(2024, 2, 29, 13, 45, 7, 0))},
      {"DateTimeMilliseconds", "d:D=1999-12-31 23:59:59.250", "d",
       Variant::FromDateTime(EncodeDateTime(1999, 12, 31, 23, 59, 59, 250))},
      {"Empty", "e:E", "e", Variant()},
      {"Null", "n:NULL", "n", Variant::Null()},
      {"NameInUtf8", "pre\xc3\xa7o:N=1", "pre\xe7o", Variant::FromInteger(1)},
  };
  return cases;
}

TEST(ExprArgsTest, VariablesGiveTheirNameAndValue) {
  for (const TVariableCase& c : VariableCases()) {
    SCOPED_TRACE(c.what);
    const TExprVariable v = ParseExprVariable(c.arg);
    EXPECT_EQ(v.name, c.name);
    // Kind is compared by itself, so 1e3 read as anything but a Float is caught whatever equality
    // between kinds gives.
    EXPECT_EQ(v.value.VarType(), c.value.VarType());
    // Two Empty or two Null values count as equal here whatever == answers for them.
    EXPECT_TRUE(v.value == c.value || (v.value.IsEmpty() && c.value.IsEmpty()) ||
                (v.value.IsNull() && c.value.IsNull()));
  }
}

// Whole messages are compared, so the prefix with the argument as typed is covered along with the
// cause.
TEST(ExprArgsTest, BadVariablesNameTheirCause) {
  // Several rows sit just past a limit: 2147483648 is one above the highest Integer, 2023 has no
  // 29 February, and 24:00:00 is one hour too far. In the row with the euro sign and the arrow
  // only the arrow is named, because Windows-1252 has the euro. An arrow in the name gives another
  // wording, since names go through CommandLineText and values through UnescapeText.
  const struct {
    const char* arg;
    const char* message;
  } cases[] = {
      {"x", "variable 'x': expected NAME=TEXT, NAME:N|M|B|D=VALUE, NAME:E or NAME:NULL"},
      {"=1", "variable '=1': the name is empty"},
      {":N=1", "variable ':N=1': the name is empty"},
      {"e:E=1", "variable 'e:E=1': :E takes no value"},
      {"n:NULL=", "variable 'n:NULL=': :NULL takes no value"},
      {"n:N", "variable 'n:N': :N needs =VALUE"},
      {"n:N=", "variable 'n:N=': the value is empty (NAME:NULL gives Null)"},
      {"n:N=12abc",
       "variable 'n:N=12abc': '12abc' is not an integer from -2147483648 to 2147483647"},
      {"n:N=2147483648",
       "variable 'n:N=2147483648': '2147483648' is not an integer from -2147483648 to 2147483647"},
      {"n:N=1.5x", "variable 'n:N=1.5x': '1.5x' is not a number a double holds"},
      {"m:M=1.23456",
       "variable 'm:M=1.23456': '1.23456' is not an amount with up to four decimals"},
      {"b:B=true", "variable 'b:B=true': 'true' is not 1 or 0"},
      {"d:D=2023-02-29", "variable 'd:D=2023-02-29': '2023-02-29' is not a date YYYY-MM-DD"},
      {"d:D=2024-02-29 24:00:00",
       "variable 'd:D=2024-02-29 24:00:00': '2024-02-29 24:00:00' is not a date and time "
       "YYYY-MM-DD HH:MM:SS[.mmm]"},
      {"s=a\\qb", "variable 's=a\\qb': unknown escape \\q"},
      {"s=\xe2\x82\xac\xe2\x86\x92",
       "variable 's=\xe2\x82\xac\xe2\x86\x92': '\xe2\x86\x92' is not a "
       "Windows-1252 character (write other bytes as \\xNN)"},
      {"\xe2\x86\x92=1",
       "variable '\xe2\x86\x92=1': the name is not UTF-8 or holds a character "
       "Windows-1252 lacks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_THROW_MESSAGE(ParseExprVariable(c.arg), EExprArgError, c.message);
  }
}

TEST(ExprArgsTest, CommandLineTextsBecomeWindows1252OrAreRefused) {
  // The euro sign becomes the byte 80, and the backslash stays as it is: this function handles no
  // escapes, unlike the text of a String variable.
  EXPECT_EQ(CommandLineText("pre\xc3\xa7o \xe2\x82\xac 7 \\ 3", "the expression"),
            "pre\xe7o \x80 7 \\ 3");
  EXPECT_THROW_MESSAGE(CommandLineText("a \xe2\x86\x92 b", "the expression"), EExprArgError,
                       "the expression is not UTF-8 or holds a character Windows-1252 lacks");
  // A lone E7 opens a three-byte UTF-8 sequence that the following space breaks off, so this text
  // fails as bad UTF-8, where the arrow above is valid UTF-8 without a Windows-1252 code.
  EXPECT_THROW_MESSAGE(CommandLineText("a \xe7 b", "the expression"), EExprArgError,
                       "the expression is not UTF-8 or holds a character Windows-1252 lacks");
}

// ---- the result line --------------------------------------------------------------------------

TEST(ExprArgsTest, ResultLinesShowKindAndTsvCell) {
  // Empty and Null keep the tab with nothing after it. The Float 0.1 + 0.2 prints with all the
  // digits that set it apart from 0.3, the Currency -5000 prints as -0.5000, and milliseconds
  // appear only when they are not zero, padded to three digits. Strings and set elements come out
  // escaped and in UTF-8.
  const struct {
    Variant value;
    const char* line;
  } cases[] = {
      {Variant(), "Empty\t"},
      {Variant::Null(), "Null\t"},
      {Variant::FromInteger(std::numeric_limits<std::int32_t>::min()), "Integer\t-2147483648"},
      {Variant::FromFloat(2.0), "Float\t2"},
      {Variant::FromFloat(0.1 + 0.2), "Float\t0.30000000000000004"},
      {Variant::FromCurrency({-5000}), "Currency\t-0.5000"},
      {Variant::FromDateTime(EncodeDateTime(2024, 3, 1, 0, 0, 0, 0)),
       "DateTime\t2024-03-01 00:00:00"},
      {Variant::FromDateTime(EncodeDateTime(2024, 3, 1, 8, 5, 9, 7)),
       "DateTime\t2024-03-01 08:05:09.007"},
      {Variant::FromBoolean(true), "Boolean\t1"},
      {Variant::FromBoolean(false), "Boolean\t0"},
      {Variant::FromString("a\tb\\c \xe7"), "String\ta\\tb\\\\c \xc3\xa7"},
      {Variant::FromInterface(std::make_shared<TSetImpl>(std::vector<std::string>{"A", "b\n"})),
       "Interface\t[A, b\\n]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExprResultLine(c.value), c.line);
  }
}

TEST(ExprArgsTest, DateTimeOutsideTheCellRangeIsAnError) {
  // The cell error passes through unchanged rather than as EExprArgError, so RunExpr reports it as
  // a failed evaluation and not as a wrong command line.
  EXPECT_THROW_MESSAGE(ExprResultLine(Variant::FromDateTime(-700000.0)), EvekTsvError,
                       "the date is outside the years 1 to 9999");
}

}  // namespace
}  // namespace till::tillkit
