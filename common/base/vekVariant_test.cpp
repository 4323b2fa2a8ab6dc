/*
 * Pins down how a Variant names its kind, converts between kinds, compares and shares objects, and
 * how the calendar helpers encode and decode day counts. Most checks are tables: a row holds a
 * name, an input and the expected result, a single TEST_P body runs the conversion on that row,
 * and the row's name becomes the test's suffix, so names must be unique within a table and hold
 * only letters, digits or underscores. Failing conversions share one table, where a target kind
 * selects the method to call and both the exception type and the exact message are compared. Apart
 * from one date computed while globals are set up, the tests share no state and can run in any
 * order.
 */
#include "common/base/vekVariant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/expect_throw.h"

namespace till {
namespace {

// Converted while the test program sets up its globals, before or after vekVariant.cpp's own
// (the order between files is not defined): the epoch must not depend on it.
const double kLeapDayAtStartUp = EncodeDateTime(2024, 2, 29);

// The encode ran before main and the decode runs now. If the epoch had still been unset during
// start-up, the two would disagree and the date parts or the day count below would be off.
TEST(VariantDateTest, ConversionsWorkDuringStartUp) {
  const TDateTimeParts p = DecodeDateTime(kLeapDayAtStartUp);
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_DOUBLE_EQ(kLeapDayAtStartUp, 45351.0);
}

// Short builders keep the tables below readable; each yields exactly the kind it names, without
// any conversion.
Variant Str(const std::string& s) { return Variant::FromString(s); }
Variant Int(std::int32_t i) { return Variant::FromInteger(i); }
Variant Flt(double d) { return Variant::FromFloat(d); }
// Takes the scaled integer, not the amount: Cur(12346) is 1.2346 and Cur(1) is 0.0001.
Variant Cur(std::int64_t scaled) { return Variant::FromCurrency(TCurrency{scaled}); }
Variant Dt(double d) { return Variant::FromDateTime(d); }
Variant Bool(bool b) { return Variant::FromBoolean(b); }

// Carries no further interface, so asking it for a stream must give nullptr.
class TSomeObject : public IUnknownLike {};
// The smallest concrete stream; the tests only need its identity and its type, never its data.
class TSomeStream : public IStreamLike {
 public:
  // Reporting 0 bytes is the interface's way of saying the end is reached.
  void Read(void*, std::int32_t, std::int32_t& got) override { got = 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
};

// Each call creates a new object, so two calls give values that are unequal by identity.
Variant Obj() { return Variant::FromInterface(std::make_shared<TSomeObject>()); }

// VarType is a cast of the variant's index, so this fails when the order of the enum and the order
// of the storage alternatives drift apart. The header's static_asserts fix only positions 2, 7 and
// 9; the others are covered here.
TEST(VariantTest, EveryKindIsDistinct) {
  EXPECT_EQ(Variant().VarType(), TVarKind::kEmpty);
  EXPECT_EQ(Variant::Null().VarType(), TVarKind::kNull);
  EXPECT_EQ(Int(1).VarType(), TVarKind::kInteger);
  EXPECT_EQ(Flt(1).VarType(), TVarKind::kFloat);
  EXPECT_EQ(Cur(1).VarType(), TVarKind::kCurrency);
  EXPECT_EQ(Dt(1).VarType(), TVarKind::kDateTime);
  EXPECT_EQ(Bool(true).VarType(), TVarKind::kBoolean);
  EXPECT_EQ(Str("x").VarType(), TVarKind::kString);
  EXPECT_EQ(Obj().VarType(), TVarKind::kInterface);
  EXPECT_EQ(Variant::FromRecordset(nullptr).VarType(), TVarKind::kRecordsetRef);
  EXPECT_TRUE(Variant().IsEmpty());
  EXPECT_TRUE(Variant::Null().IsNull());
  EXPECT_FALSE(Variant::Null().IsEmpty());
}

TEST(VariantTest, CurrencyStaysExact) {
  // 0.1 + 0.2 is not 0.3 in doubles; in Currency it is.
  const Variant sum = Cur(Str("0.1").AsCurrency().scaled + Str("0.2").AsCurrency().scaled);
  // 0.1 is stored as 1000 and 0.2 as 2000, so the sum is the integer 3000.
  EXPECT_EQ(sum.AsCurrency().scaled, 3000);
  EXPECT_EQ(sum.AsString(), "0.3");
  // The extremes survive a text round trip.
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The minimum has a magnitude one step larger than the maximum, so a parser that built the
  // positive number first and negated it afterwards would overflow on this text.
  EXPECT_EQ(Str(Cur(kMin).AsString()).AsCurrency().scaled, kMin);
  EXPECT_EQ(Str(Cur(kMax).AsString()).AsCurrency().scaled, kMax);
  // The text must carry all 19 digits; a detour through a double keeps only 15 to 17 of them.
  EXPECT_EQ(Cur(kMin).AsString(), "-922337203685477.5808");
}

// One row: AsInteger on value must give expected. The name comes first because the generator at
// the end of the table turns it into the test's name.
struct IntegerCase {
  const char* name;
  Variant value;
  std::int32_t expected;
};
class AsIntegerTest : public ::testing::TestWithParam<IntegerCase> {};
TEST_P(AsIntegerTest, Converts) { EXPECT_EQ(GetParam().value.AsInteger(), GetParam().expected); }
// Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, and likewise Cur(25000), which is
// 2.5, gives 2 and Cur(-25000) gives -2. Anything past the half goes to the nearer integer, so
// Cur(-26000), which is -2.6, gives -3, and day 45351.75 gives 45352. The minimum is written as
// -2147483647 - 1 because the literal 2147483648 does not fit a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsIntegerTest,
    ::testing::Values(IntegerCase{"Empty", Variant(), 0}, IntegerCase{"Integer", Int(-7), -7},
                      IntegerCase{"FloatHalfToEvenDown", Flt(2.5), 2},
                      IntegerCase{"FloatHalfToEvenUp", Flt(3.5), 4},
                      IntegerCase{"FloatNegative", Flt(-2.6), -3},
                      IntegerCase{"CurrencyHalfToEven", Cur(25000), 2},
                      IntegerCase{"CurrencyHalfToEvenUp", Cur(35000), 4},
                      IntegerCase{"CurrencyNegativeHalf", Cur(-25000), -2},
                      IntegerCase{"CurrencyRoundsUp", Cur(-26000), -3},
                      IntegerCase{"DateTime", Dt(45351.75), 45352},
                      IntegerCase{"BooleanTrueIsMinusOne", Bool(true), -1},
                      IntegerCase{"BooleanFalse", Bool(false), 0},
                      IntegerCase{"StringWithBlanksAndSign", Str("  +42 "), 42},
                      IntegerCase{"StringMinimum", Str("-2147483648"), -2147483647 - 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloatCase {
  const char* name;
  Variant value;
  double expected;
};
class AsFloatTest : public ::testing::TestWithParam<FloatCase> {};
// Compares exactly, without a tolerance, so scaling Cur(12346) down must give the very double that
// the literal 1.2346 denotes.
TEST_P(AsFloatTest, Converts) { EXPECT_EQ(GetParam().value.AsFloat(), GetParam().expected); }
// Both '.' and ',' must work as the separator, also with no digit before it. The DateTime row
// shows that the day count passes through unchanged, sign and fraction included.
INSTANTIATE_TEST_SUITE_P(Cases, AsFloatTest,
                         ::testing::Values(FloatCase{"Empty", Variant(), 0.0},
                                           FloatCase{"Integer", Int(3), 3.0},
                                           FloatCase{"Currency", Cur(12346), 1.2346},
                                           FloatCase{"DateTime", Dt(-1.25), -1.25},
                                           FloatCase{"BooleanTrue", Bool(true), -1.0},
                                           FloatCase{"StringDot", Str("1.25"), 1.25},
                                           FloatCase{"StringComma", Str("-1,25"), -1.25},
                                           FloatCase{"StringLeadingSeparator", Str(".5"), 0.5},
                                           FloatCase{"StringExponent", Str("1.5e3"), 1500.0},
                                           FloatCase{"StringBlanks", Str(" 2 "), 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected amount is the scaled integer, so 19.99 is written as 199900.
struct CurrencyCase {
  const char* name;
  Variant value;
  std::int64_t expected;
};
class AsCurrencyTest : public ::testing::TestWithParam<CurrencyCase> {};
TEST_P(AsCurrencyTest, Converts) {
  EXPECT_EQ(GetParam().value.AsCurrency().scaled, GetParam().expected);
}
// Rounding happens at the fifth decimal: 0.00025 is 2.5 steps and gives 2, 0.00035 is 3.5 steps
// and gives 4, while 0.000251 is 2.51 steps, past the half, and gives 3. A parser looking only at
// the fifth digit would get that last one wrong. The large text needs 19 digits, more than a
// double can hold, so it fails if text is parsed through floating point. True is -1, hence -10000.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsCurrencyTest,
    ::testing::Values(CurrencyCase{"Empty", Variant(), 0}, CurrencyCase{"Integer", Int(-3), -30000},
                      CurrencyCase{"FloatRounds", Flt(1.23456), 12346},
                      CurrencyCase{"FloatHalfToEven", Flt(0.00005), 0},
                      CurrencyCase{"BooleanTrue", Bool(true), -10000},
                      CurrencyCase{"StringExact", Str("19.99"), 199900},
                      CurrencyCase{"StringFifthDecimalHalfToEvenDown", Str("0.00025"), 2},
                      CurrencyCase{"StringFifthDecimalHalfToEvenUp", Str("0.00035"), 4},
                      CurrencyCase{"StringAboveHalf", Str("0.000251"), 3},
                      CurrencyCase{"StringNegativeComma", Str("-1,5"), -15000},
                      CurrencyCase{"StringExponent", Str("2e2"), 2000000},
                      CurrencyCase{"StringLarge", Str("900000000000000.1234"),
                                   9000000000000001234LL}),
    [](const auto& info) { return std::string(info.param.name); });

struct BooleanCase {
  const char* name;
  Variant value;
  bool expected;
};
class AsBooleanTest : public ::testing::TestWithParam<BooleanCase> {};
TEST_P(AsBooleanTest, Converts) { EXPECT_EQ(GetParam().value.AsBoolean(), GetParam().expected); }
// Integer 256 has a zero low byte, so it catches a conversion that narrows to a byte before
// testing for zero. Float 0.1 does the same for one that rounds to an integer first. Text is
// matched as a word in any case, or else read as a number.
INSTANTIATE_TEST_SUITE_P(Cases, AsBooleanTest,
                         ::testing::Values(BooleanCase{"Empty", Variant(), false},
                                           BooleanCase{"IntegerZero", Int(0), false},
                                           BooleanCase{"Integer256", Int(256), true},
                                           BooleanCase{"Float", Flt(0.1), true},
                                           BooleanCase{"CurrencyZero", Cur(0), false},
                                           BooleanCase{"DateTime", Dt(1), true},
                                           BooleanCase{"StringTrueAnyCase", Str("tRuE"), true},
                                           BooleanCase{"StringFalse", Str("False"), false},
                                           BooleanCase{"StringNumber", Str("-1"), true},
                                           BooleanCase{"StringZero", Str("0"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
  const char* name;
  Variant value;
  std::string expected;
};
class AsStringTest : public ::testing::TestWithParam<StringCase> {};
TEST_P(AsStringTest, Converts) { EXPECT_EQ(GetParam().value.AsString(), GetParam().expected); }
// Currency drops trailing zeros, and the separator with them when nothing follows: 12300 gives
// 1.23 and 10000 gives 1. For -5 the whole part is 0, so the sign must be written separately or
// -0.0005 would lose it. Day -1.25 prints as 06:00 on the 29th, since the fraction counts forward
// within its day. The byte string is built with an explicit length of 5; without it, construction
// would stop at the NUL after three bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsStringTest,
    ::testing::Values(StringCase{"Empty", Variant(), ""}, StringCase{"Integer", Int(-12), "-12"},
                      StringCase{"Float", Flt(1.5), "1.5"},
                      StringCase{"FloatFifteenDigits", Flt(0.1), "0.1"},
                      StringCase{"CurrencyTrimsZeros", Cur(12300), "1.23"},
                      StringCase{"CurrencyWhole", Cur(10000), "1"},
                      StringCase{"CurrencySmallNegative", Cur(-5), "-0.0005"},
                      StringCase{"DateOnly", Dt(45351.0), "29/02/2024"},
                      StringCase{"DateAndTime", Dt(45351.5), "29/02/2024 12:00:00"},
                      StringCase{"NegativeDateCountsTimeForward", Dt(-1.25), "29/12/1899 06:00:00"},
                      StringCase{"BooleanTrue", Bool(true), "True"},
                      StringCase{"BooleanFalse", Bool(false), "False"},
                      StringCase{"StringKeepsBytes", Str(std::string("\xE7\xE3o\0x", 5)),
                                 std::string("\xE7\xE3o\0x", 5)}),
    [](const auto& info) { return std::string(info.param.name); });

struct DateTimeCase {
  const char* name;
  std::string text;
  double expected;
};
class AsDateTimeTest : public ::testing::TestWithParam<DateTimeCase> {};
TEST_P(AsDateTimeTest, ParsesText) {
  // Allows the few units of rounding that adding a day number and a fraction of a day may bring,
  // unlike the exact comparison used for AsFloat.
  EXPECT_DOUBLE_EQ(Str(GetParam().text).AsDateTime(), GetParam().expected);
}
// The day number and the time are joined by sign: 29/12/1899 is day -1, and 06:00 moves it a
// further 0.25 away from zero to -1.25, not to -0.75. A time alone belongs to day 0. The digits
// after the seconds are a decimal fraction, so ".5" is half a second and not 5 milliseconds. Day
// -693593 is the first date accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsDateTimeTest,
    ::testing::Values(DateTimeCase{"DayMonthYear", "29/02/2024", 45351.0},
                      DateTimeCase{"Iso", "2024-02-29", 45351.0},
                      DateTimeCase{"IsoWithT", "2024-02-29T18:00", 45351.75},
                      DateTimeCase{"WithSeconds", "30/12/1899 12:00:00", 0.5},
                      DateTimeCase{"WithMilliseconds", "30/12/1899 00:00:00.5", 0.5 / 86400.0},
                      DateTimeCase{"TimeAlone", "06:00", 0.25},
                      DateTimeCase{"BeforeEpochCountsTimeBack", "29/12/1899 06:00", -1.25},
                      DateTimeCase{"FirstDay", "0001-01-01", -693593.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A number is taken as a day count as it stands; Cur(5000) is 0.5, which is noon on day 0.
TEST(VariantTest, NumbersConvertToDateTimeAsDays) {
  EXPECT_EQ(Int(2).AsDateTime(), 2.0);
  EXPECT_EQ(Flt(-1.25).AsDateTime(), -1.25);
  EXPECT_EQ(Cur(5000).AsDateTime(), 0.5);
  EXPECT_EQ(Variant().AsDateTime(), 0.0);
}

// One row: converting value to the kind in to must throw, with exactly this message.
struct FailureCase {
  const char* name;
  Variant value;
  TVarKind to;
  std::string message;
  bool is_convert_error;  // else EVariantError
};

// Maps a target kind to its conversion method so that a table row can choose one. The results are
// dropped, since the callers care only about the exception, which passes straight through.
void Convert(const Variant& v, TVarKind to) {
  switch (to) {
    case TVarKind::kInteger:
      v.AsInteger();
      return;
    case TVarKind::kFloat:
      v.AsFloat();
      return;
    case TVarKind::kCurrency:
      v.AsCurrency();
      return;
    case TVarKind::kDateTime:
      v.AsDateTime();
      return;
    case TVarKind::kBoolean:
      v.AsBoolean();
      return;
    case TVarKind::kString:
      v.AsString();
      return;
    default:
      // Reached for kinds that have no conversion method, such as kNull. FAIL() returns from the
      // function, which is why Convert must return void.
      FAIL() << "not a conversion";
  }
}

class ConversionFailureTest : public ::testing::TestWithParam<FailureCase> {};
// Neither exception type derives from the other, so the order of the two handlers does not matter
// and each one identifies the type thrown. Any other exception leaves the body and is reported by
// the test framework.
TEST_P(ConversionFailureTest, ThrowsWithMessage) {
  const FailureCase& c = GetParam();
  try {
    Convert(c.value, c.to);
    // Reached only when the conversion returned normally.
    FAIL() << "expected a failure";
  } catch (const EConvertError& e) {
    EXPECT_TRUE(c.is_convert_error);
    EXPECT_EQ(std::string(e.what()), c.message);
  } catch (const EVariantError& e) {
    EXPECT_FALSE(c.is_convert_error);
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}
// Text that cannot be read throws EConvertError and quotes the text; a value that does not fit, or
// a kind with no conversion, throws EVariantError and names both kinds. Range errors in text
// differ by target: 2147483648, one above the 32-bit maximum, is an invalid integer, and 1e999 an
// invalid float, but 922337203685477.5808, one step above the largest Currency, is an overflow.
// NaN also counts as an overflow. Day 1e12 can be stored in a DateTime and fails only when it is
// printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConversionFailureTest,
    ::testing::Values(
        FailureCase{"IntegerFromDecimalText", Str("1.5"), TVarKind::kInteger,
                    "'1.5' is not a valid integer value", true},
        FailureCase{"IntegerFromEmptyText", Str(""), TVarKind::kInteger,
                    "'' is not a valid integer value", true},
        FailureCase{"IntegerFromTooLargeText", Str("2147483648"), TVarKind::kInteger,
                    "'2147483648' is not a valid integer value", true},
        FailureCase{"IntegerFromSignOnly", Str("-"), TVarKind::kInteger,
                    "'-' is not a valid integer value", true},
        FailureCase{"IntegerOverflowFromFloat", Flt(3e9), TVarKind::kInteger,
                    "Overflow while converting variant of type (Float) into type (Integer)", false},
        FailureCase{"IntegerFromNaN", Flt(std::numeric_limits<double>::quiet_NaN()),
                    TVarKind::kInteger,
                    "Overflow while converting variant of type (Float) into type (Integer)", false},
        FailureCase{"FloatFromWords", Str("abc"), TVarKind::kFloat,
                    "'abc' is not a valid floating point value", true},
        FailureCase{"FloatFromInf", Str("inf"), TVarKind::kFloat,
                    "'inf' is not a valid floating point value", true},
        FailureCase{"FloatFromTwoSeparators", Str("1.2.3"), TVarKind::kFloat,
                    "'1.2.3' is not a valid floating point value", true},
        FailureCase{"FloatFromBareExponent", Str("1e"), TVarKind::kFloat,
                    "'1e' is not a valid floating point value", true},
        FailureCase{"FloatOverflowText", Str("1e999"), TVarKind::kFloat,
                    "'1e999' is not a valid floating point value", true},
        FailureCase{"CurrencyOverflowText", Str("922337203685477.5808"), TVarKind::kCurrency,
                    "Overflow while converting variant of type (String) into type (Currency)",
                    false},
        FailureCase{"CurrencyOverflowFloat", Flt(1e30), TVarKind::kCurrency,
                    "Overflow while converting variant of type (Float) into type (Currency)",
                    false},
        FailureCase{"BooleanFromWord", Str("sim"), TVarKind::kBoolean,
                    "'sim' is not a valid boolean value", true},
        FailureCase{"DateFromImpossibleDay", Str("30/02/2024"), TVarKind::kDateTime,
                    "'30/02/2024' is not a valid date and time", true},
        FailureCase{"DateFromBadTime", Str("2024-01-01 24:00"), TVarKind::kDateTime,
                    "'2024-01-01 24:00' is not a valid date and time", true},
        FailureCase{"DateFromNumberText", Str("45351"), TVarKind::kDateTime,
                    "'45351' is not a valid date and time", true},
        FailureCase{"DateTextOutOfRange", Dt(1e12), TVarKind::kString,
                    "Invalid argument to date decode", false},
        FailureCase{"NullToInteger", Variant::Null(), TVarKind::kInteger,
                    "Could not convert variant of type (Null) into type (Integer)", false},
        FailureCase{"NullToString", Variant::Null(), TVarKind::kString,
                    "Could not convert variant of type (Null) into type (String)", false},
        FailureCase{"InterfaceToString", Obj(), TVarKind::kString,
                    "Could not convert variant of type (Interface) into type (String)", false},
        FailureCase{"RecordsetToBoolean", Variant::FromRecordset(nullptr), TVarKind::kBoolean,
                    "Could not convert variant of type (RecordsetRef) into type (Boolean)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VariantTest, LongTextIsCutInMessages) {
  // The quoted text is cut after 100 characters and followed by "...", so 5000 bytes of input
  // cannot flood a message.
  EXPECT_THROW_MESSAGE(Str(std::string(5000, 'x')).AsInteger(), EConvertError,
                       "'" + std::string(100, 'x') + "...' is not a valid integer value");
}

TEST(VariantTest, InterfacesAreQueriedAndShared) {
  auto stream = std::make_shared<TSomeStream>();
  const Variant v = Variant::FromInterface(stream);
  const Variant copy = v;
  // The query must reach the same object, not a copy, and through a copied Variant too.
  EXPECT_EQ(copy.Query<IStreamLike>().get(), stream.get());
  EXPECT_EQ(stream.use_count(), 3);  // stream, v, copy
  // Three ways to get nullptr instead of an exception: an object without the interface, a value
  // that is no Interface asked by Query, and the same asked by AsInterface.
  EXPECT_EQ(Obj().Query<IStreamLike>(), nullptr);
  EXPECT_EQ(Str("x").Query<IStreamLike>(), nullptr);
  EXPECT_EQ(Str("x").AsInterface(), nullptr);
}

TEST(VariantTest, RecordsetRefIsNotOwned) {
  // TvekRecordset is only declared here, so no real one can be created. Aligned bytes supply a
  // distinct address, and the pointer is compared but never dereferenced.
  alignas(8) static char storage[8];
  auto* recordset = reinterpret_cast<TvekRecordset*>(storage);
  const Variant v = Variant::FromRecordset(recordset);
  EXPECT_EQ(v.AsRecordset(), recordset);
  EXPECT_EQ(Int(1).AsRecordset(), nullptr);
}

struct EqualityCase {
  const char* name;
  Variant a;
  Variant b;
  bool equal;
};
class EqualityTest : public ::testing::TestWithParam<EqualityCase> {};
// Each pair is compared both ways round, because a comparison across kinds could treat its left
// and right operands differently.
TEST_P(EqualityTest, Compares) {
  const EqualityCase& c = GetParam();
  EXPECT_EQ(c.a == c.b, c.equal);
  EXPECT_EQ(c.b == c.a, c.equal);
}
// The numeric kinds compare by value: Int(2) equals Cur(20000) but not Cur(20001), which is
// 2.0001. Equality does not use the conversions: true converts to -1 and "1" to 1, yet neither
// equals that Integer. The row SameObject holds two separate objects, one from each Obj() call, so
// it expects unequal; a value and its copy are compared in the next test.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualityTest,
    ::testing::Values(EqualityCase{"EmptyEmpty", Variant(), Variant(), true},
                      EqualityCase{"NullNull", Variant::Null(), Variant::Null(), true},
                      EqualityCase{"EmptyNull", Variant(), Variant::Null(), false},
                      EqualityCase{"IntegerCurrency", Int(2), Cur(20000), true},
                      EqualityCase{"IntegerCurrencyFraction", Int(2), Cur(20001), false},
                      EqualityCase{"FloatCurrency", Flt(1.2346), Cur(12346), true},
                      EqualityCase{"IntegerDateTime", Int(3), Dt(3), true},
                      EqualityCase{"IntegerString", Int(1), Str("1"), false},
                      EqualityCase{"BooleanInteger", Bool(true), Int(-1), false},
                      EqualityCase{"StringsByBytes", Str("a"), Str("A"), false},
                      EqualityCase{"SameObject", Obj(), Obj(), false},
                      EqualityCase{"RecordsetIdentity", Variant::FromRecordset(nullptr),
                                   Variant::FromRecordset(nullptr), true}),
    [](const auto& info) { return std::string(info.param.name); });

// The copy shares the pointer, so identity holds even though the two Variants are separate values.
TEST(VariantTest, SameInterfaceObjectIsEqual) {
  const Variant v = Obj();
  const Variant copy = v;
  EXPECT_TRUE(v == copy);
}

TEST(DateTimeHelpersTest, EncodeAndDecodeAgree) {
  // Day 0 is the epoch; 18:00 adds 0.75 after it, while 06:00 on the day before is taken off day
  // -1.
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(2024, 2, 29, 18), 45351.75);
  EXPECT_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);
  // The last millisecond of the range is the hardest to recover: near day 2958465 neighbouring
  // doubles lie about 40 microseconds apart, so the decoder has to round to the nearest
  // millisecond. Cutting the fraction off could give 998.
  const TDateTimeParts p = DecodeDateTime(EncodeDateTime(9999, 12, 31, 23, 59, 59, 999));
  EXPECT_EQ(p.year, 9999);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 31);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 59);
  EXPECT_EQ(p.millisecond, 999);
  // A time that rounds up to midnight moves to the next day.
  const TDateTimeParts carry = DecodeDateTime(1.0 - 1e-10);
  // 1e-10 of a day is about 9 microseconds, so the time rounds to 24:00 of day 0. The result must
  // be 31/12/1899 at hour 0, not the 30th with an hour of 24.
  EXPECT_EQ(carry.day, 31);
  EXPECT_EQ(carry.hour, 0);
  // 2023 is not a leap year, 10000 is one past the last year, and day -693594 lies one before
  // 0001-01-01.
  EXPECT_THROW(EncodeDateTime(2023, 2, 29), EVariantError);
  EXPECT_THROW(EncodeDateTime(10000, 1, 1), EVariantError);
  EXPECT_THROW(DecodeDateTime(-693594.0), EVariantError);
}

}  // namespace
}  // namespace till
