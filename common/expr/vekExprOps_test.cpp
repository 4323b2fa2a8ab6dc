/*
 * Pins down the operator rules with a table of operand pairs, each evaluated with null safety off
 * and on, and with separate tests for precedences, failures, negation and the set type. Short
 * factories build the operands and Describe turns each result into "Kind:text", so a single string
 * comparison checks both the kind and the value. The set tests belong here because "in" depends on
 * how a set looks up text and on when it reports duplicates.
 */
#include "common/expr/vekExprOps.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/expr/vekExprError.h"
#include "common/expr/vekExprSet.h"
#include "common/util/GHash.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// "Kind:text", or the kind alone for Empty, Null and objects.
std::string Describe(const Variant& v) {
  // Including the kind is what tells Integer 3 from Float 3, whose texts are the same. Object
  // kinds return early because AsString would throw on them.
  switch (v.VarType()) {
    case TVarKind::kEmpty:
    case TVarKind::kNull:
    case TVarKind::kInterface:
    case TVarKind::kRecordsetRef:
      return VarKindName(v.VarType());
    default:
      return std::string(VarKindName(v.VarType())) + ":" + v.AsString();
  }
}

// A default-constructed Variant is Empty, which the table keeps apart from Null: Empty + 1 is
// Integer 1, Null + 1 is Null. Both constants stand above kOpCases because objects in one source
// file are initialised in order of definition and the table copies them.
const Variant kE;
const Variant kN = Variant::Null();
Variant I(std::int32_t v) { return Variant::FromInteger(v); }
Variant F(double v) { return Variant::FromFloat(v); }
Variant S(const char* v) { return Variant::FromString(v); }
Variant B(bool v) { return Variant::FromBoolean(v); }
// Takes the raw scaled number, not the amount: 15000 is 1.5. This lets a case reach the exact
// limits of the 64-bit range.
Variant C(std::int64_t scaled) { return Variant::FromCurrency(TCurrency{scaled}); }
// Counts days from 30 December 1899, so day 1 is 31/12/1899 and day 2 is 01/01/1900.
Variant D(double days) { return Variant::FromDateTime(days); }
// Duplicates among the elements are accepted here; they come to light at the first lookup.
Variant Set(std::vector<std::string> elements) {
  return Variant::FromInterface(std::make_shared<TSetImpl>(std::move(elements)));
}

// One row of the table: the expression, then its expected Describe text in both modes. Rows are
// filled by position, so the order of the fields matters.
struct TOpCase {
  const char* name;
  Variant left;
  std::uint8_t op;
  Variant right;
  std::string plain;      // NullSafe off
  std::string null_safe;  // NullSafe on
};

class Operators : public ::testing::TestWithParam<TOpCase> {};

// Evaluates the same operands twice, changing only the null_safe argument. The streamed label says
// which of the two modes failed.
TEST_P(Operators, PlainAndNullSafe) {
  const TOpCase& c = GetParam();
  EXPECT_EQ(Describe(ApplyOperator(c.left, c.right, c.op, false)), c.plain) << "NullSafe off";
  EXPECT_EQ(Describe(ApplyOperator(c.left, c.right, c.op, true)), c.null_safe) << "NullSafe on";
}

// The two expected columns differ only where an operand is Empty or Null and the operator is
// neither = nor <>: Null < 1 is true in plain mode because Null sorts first, but false under
// NullSafe. The widening rows sit on the range limits: 65536 * 65536 is 4294967296, past the
// Integer range, so a Float. The rows with Float operands guard the shortcut in ApplyOperator,
// which has to agree with the general rules, including Null for a divisor of 0.
const TOpCase kOpCases[] = {
    // = and <> compare text forms and are computed under NullSafe too.
    {"eq_null_and_empty_text", kN, opEqual, S(""), "Boolean:True", "Boolean:True"},
    {"eq_empty_and_empty_text", kE, opEqual, S(""), "Boolean:True", "Boolean:True"},
    {"eq_number_and_text", I(1), opEqual, S("1"), "Boolean:True", "Boolean:True"},
    {"eq_float_and_integer_by_text", F(2.0), opEqual, I(2), "Boolean:True", "Boolean:True"},
    {"eq_case_sensitive", S("a"), opEqual, S("A"), "Boolean:False", "Boolean:False"},
    {"ne_null_and_text", kN, opNotEqual, S("x"), "Boolean:True", "Boolean:True"},
    {"ne_equal_texts", S("x"), opNotEqual, S("x"), "Boolean:False", "Boolean:False"},
    // order
    {"lt_integers", I(1), opLess, I(2), "Boolean:True", "Boolean:True"},
    {"lt_texts_bytewise", S("B"), opLess, S("a"), "Boolean:True", "Boolean:True"},
    {"lt_text_against_number", S("10"), opLess, I(9), "Boolean:False", "Boolean:False"},
    {"lt_null_sorts_first", kN, opLess, I(1), "Boolean:True", "Boolean:False"},
    {"lt_empty_is_zero", kE, opLess, I(1), "Boolean:True", "Boolean:False"},
    {"lt_booleans", B(false), opLess, B(true), "Boolean:True", "Boolean:True"},
    {"lt_currency_exact", C(10001), opLess, C(10002), "Boolean:True", "Boolean:True"},
    {"gt_null", kN, opGreater, I(1), "Boolean:False", "Boolean:False"},
    {"gt_over_null", I(1), opGreater, kN, "Boolean:True", "Boolean:False"},
    {"gt_datetime_and_text", D(2), opGreater, S("31/12/1899"), "Boolean:True", "Boolean:True"},
    {"ge_null_null", kN, opGreaterEqual, kN, "Boolean:True", "Boolean:False"},
    {"ge_float_integer", F(2.5), opGreaterEqual, I(2), "Boolean:True", "Boolean:True"},
    {"le_empty_empty_text", kE, opLessEqual, S(""), "Boolean:True", "Boolean:False"},
    {"le_integers", I(3), opLessEqual, I(2), "Boolean:False", "Boolean:False"},
    // in
    {"in_text", S("A"), opIn, Set({"A", "B"}), "Boolean:True", "Boolean:True"},
    {"in_case_sensitive", S("a"), opIn, Set({"A", "B"}), "Boolean:False", "Boolean:False"},
    {"in_number_by_text", I(2), opIn, Set({"1", "2"}), "Boolean:True", "Boolean:True"},
    {"in_empty_as_empty_text", kE, opIn, Set({""}), "Boolean:True", "Boolean:False"},
    {"in_null_as_empty_text", kN, opIn, Set({"x"}), "Boolean:False", "Boolean:False"},
    // +
    {"add_integers", I(1), opAdd, I(2), "Integer:3", "Integer:3"},
    {"add_text_concatenates", S("a"), opAdd, I(1), "String:a1", "String:a1"},
    {"add_number_then_text", F(1.5), opAdd, S("x"), "String:1.5x", "String:1.5x"},
    {"add_null", kN, opAdd, I(1), "Null", "Null"},
    {"add_empty", kE, opAdd, I(1), "Integer:1", "Null"},
    {"add_empty_text", kE, opAdd, S("a"), "String:a", "Null"},
    {"add_integer_overflow_widens", I(2147483647), opAdd, I(1), "Float:2147483648",
     "Float:2147483648"},
    {"add_currency", C(15000), opAdd, I(1), "Currency:2.5", "Currency:2.5"},
    {"add_currency_overflow_widens", C(INT64_MAX), opAdd, C(INT64_MAX),
     "Float:1.84467440737096e+15", "Float:1.84467440737096e+15"},
    {"add_days_to_date", D(1), opAdd, I(1), "DateTime:01/01/1900", "DateTime:01/01/1900"},
    {"add_booleans_as_integers", B(true), opAdd, I(3), "Integer:2", "Integer:2"},
    // -
    {"sub_integers", I(5), opSubtract, I(7), "Integer:-2", "Integer:-2"},
    {"sub_text_as_number", S("5"), opSubtract, I(2), "Float:3", "Float:3"},
    {"sub_empty", kE, opSubtract, I(1), "Integer:-1", "Null"},
    {"sub_null", I(1), opSubtract, kN, "Null", "Null"},
    {"sub_dates", D(10.5), opSubtract, D(3), "Float:7.5", "Float:7.5"},
    {"sub_integer_underflow_widens", I(-2147483647 - 1), opSubtract, I(1), "Float:-2147483649",
     "Float:-2147483649"},
    // /
    {"div_real", I(7), opDivide, I(2), "Float:3.5", "Float:3.5"},
    {"div_by_zero_is_null", I(7), opDivide, I(0), "Null", "Null"},
    {"div_by_empty_is_null", I(7), opDivide, kE, "Null", "Null"},
    {"div_empty_dividend", kE, opDivide, I(2), "Float:0", "Null"},
    {"div_null", kN, opDivide, I(2), "Null", "Null"},
    // \ (remainder)
    {"mod_integers", I(7), opModulo, I(3), "Integer:1", "Integer:1"},
    {"mod_negative", I(-7), opModulo, I(3), "Integer:-1", "Integer:-1"},
    {"mod_min_by_minus_one", I(-2147483647 - 1), opModulo, I(-1), "Integer:0", "Integer:0"},
    {"mod_empty", kE, opModulo, I(2), "Integer:0", "Null"},
    {"mod_null", I(2), opModulo, kN, "Null", "Null"},
    // *
    {"mul_integers", I(6), opMultiply, I(7), "Integer:42", "Integer:42"},
    {"mul_overflow_widens", I(65536), opMultiply, I(65536), "Float:4294967296", "Float:4294967296"},
    {"mul_float", F(2.5), opMultiply, I(2), "Float:5", "Float:5"},
    {"mul_currency_exact", C(15000), opMultiply, C(25000), "Currency:3.75", "Currency:3.75"},
    {"mul_empty", kE, opMultiply, I(3), "Integer:0", "Null"},
    {"mul_null", kN, opMultiply, I(3), "Null", "Null"},
    // A Float with a Float or an Integer: every operator as the general rules give it.
    {"two_floats_add", F(0.5), opAdd, F(0.25), "Float:0.75", "Float:0.75"},
    {"two_floats_subtract", F(0.5), opSubtract, F(2), "Float:-1.5", "Float:-1.5"},
    {"two_floats_multiply", F(1.5), opMultiply, F(-2), "Float:-3", "Float:-3"},
    {"two_floats_divide", F(7), opDivide, F(2), "Float:3.5", "Float:3.5"},
    {"two_floats_divide_by_zero", F(7), opDivide, F(0), "Null", "Null"},
    {"two_floats_remainder", F(7.2), opModulo, F(3), "Integer:1", "Integer:1"},
    {"two_floats_less", F(0.5), opLess, F(0.25), "Boolean:False", "Boolean:False"},
    {"two_floats_equal_text", F(0.1), opEqual, F(0.1), "Boolean:True", "Boolean:True"},
    {"two_floats_and_bitwise", F(6), opAnd, F(3), "Integer:2", "Integer:2"},
    {"float_minus_integer", F(0.5), opSubtract, I(2), "Float:-1.5", "Float:-1.5"},
    {"integer_divided_by_float", I(3), opDivide, F(0.5), "Float:6", "Float:6"},
    {"float_divided_by_integer_zero", F(3), opDivide, I(0), "Null", "Null"},
    {"integer_plus_float", I(2147483647), opAdd, F(1), "Float:2147483648", "Float:2147483648"},
    // and / or
    {"and_booleans", B(true), opAnd, B(false), "Boolean:False", "Boolean:False"},
    {"and_bitwise", I(12), opAnd, I(10), "Integer:8", "Integer:8"},
    {"and_boolean_text", B(true), opAnd, S("true"), "Boolean:True", "Boolean:True"},
    {"and_null", kN, opAnd, B(true), "Null", "Null"},
    {"and_empty", kE, opAnd, B(true), "Boolean:False", "Null"},
    {"or_booleans", B(false), opOr, B(true), "Boolean:True", "Boolean:True"},
    {"or_bitwise", I(12), opOr, I(3), "Integer:15", "Integer:15"},
    {"or_empty_integer", kE, opOr, I(5), "Integer:5", "Null"},
    {"or_null", B(true), opOr, kN, "Null", "Null"},
};

// The row name becomes part of the test name, so it must be unique in the table and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Operators, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Operators, PrecedencesBindMultiplicationAndAndTightest) {
  // "and" binds like multiplication and "or" like addition, both tighter than comparisons, so a =
  // b and c groups as a = (b and c).
  for (std::uint8_t op : {opDivide, opModulo, opMultiply, opAnd}) EXPECT_EQ(PrecedenceOf(op), 0);
  for (std::uint8_t op : {opAdd, opSubtract, opOr}) EXPECT_EQ(PrecedenceOf(op), 1);
  for (std::uint8_t op :
       {opEqual, opLess, opGreater, opGreaterEqual, opLessEqual, opNotEqual, opIn}) {
    EXPECT_EQ(PrecedenceOf(op), 2);
  }
  // Code 0 ends a block and code 1 is unassigned; both get the value that ApplyOperator treats as
  // not an operator.
  EXPECT_EQ(PrecedenceOf(opNone), 255);
  EXPECT_EQ(PrecedenceOf(1), 255);
}

// Checks the message as well as the exception type, since conversion errors name the kinds or the
// text involved.
TEST(Operators, Failures) {
  // An Integer offers no set interface, so the query comes back empty and InSet throws.
  EXPECT_THROW_MESSAGE(ApplyOperator(S("a"), I(2), opIn, false), EVariantError,
                       "Interface not supported");
  // NullSafe answers before the set is looked at.
  EXPECT_EQ(Describe(ApplyOperator(kN, I(2), opIn, true)), "Boolean:False");
  // Unlike /, which gives Null for a divisor of 0, the remainder raises an error.
  EXPECT_THROW_MESSAGE(ApplyOperator(I(7), I(0), opModulo, false), EExprError, "Division by zero");
  // Subtraction treats a String as a Float, so the failure comes from the text conversion. With +
  // the same operands would concatenate to "x1".
  EXPECT_THROW_MESSAGE(ApplyOperator(S("x"), I(1), opSubtract, false), EConvertError,
                       "'x' is not a valid floating point value");
  // No ordering rule accepts an object, so CompareValues falls through to AsFloat on the left side
  // and its error names Float.
  EXPECT_THROW_MESSAGE(ApplyOperator(Set({"a"}), I(1), opLess, false), EVariantError,
                       "Could not convert variant of type (Interface) into type (Float)");
  // Equality works on text forms, so the same object fails toward String instead.
  EXPECT_THROW_MESSAGE(ApplyOperator(Set({"a"}), S("a"), opEqual, false), EVariantError,
                       "Could not convert variant of type (Interface) into type (String)");
  EXPECT_THROW_MESSAGE(ApplyOperator(I(1), I(1), opNone, false), EExprError, "Invalid operator");
  // The wanted "a" is present, yet the duplicate is reported, because the lookup needs unique
  // elements.
  EXPECT_THROW_MESSAGE(ApplyOperator(S("a"), Set({"a", "b", "a"}), opIn, false), EHashListError,
                       "Duplicated item: a");
}

TEST(Operators, NegateIsLogicalAndKeepsNull) {
  EXPECT_EQ(Describe(NegateValue(B(true))), "Boolean:False");
  // A bitwise "not" of 0 would be Integer -1; the expected Boolean shows that integers are negated
  // by truth value.
  EXPECT_EQ(Describe(NegateValue(I(0))), "Boolean:True");
  EXPECT_EQ(Describe(NegateValue(S("false"))), "Boolean:True");
  // Empty reads as false and so turns into true, whereas Null stays Null on the next line.
  EXPECT_EQ(Describe(NegateValue(kE)), "Boolean:True");
  EXPECT_EQ(Describe(NegateValue(kN)), "Null");
}

TEST(SetImpl, ElementsCountAndLookup) {
  TSetImpl set({"A", "", "b"});
  EXPECT_EQ(set.Count(), 3);
  // Indexes start at 0, so 2 is the last of three elements and 3 is already out of range.
  EXPECT_EQ(Describe(set.GetItem(2)), "String:b");
  EXPECT_THROW_MESSAGE(set.GetItem(3), EExprError, "Set index out of range");
  EXPECT_THROW_MESSAGE(set.GetItem(-1), EExprError, "Set index out of range");
  // "" is a real element, which is what lets an Empty or Null operand match it through its text
  // form.
  EXPECT_TRUE(set.Contains(""));
  EXPECT_TRUE(set.Contains("b"));
  // Lookup is case-sensitive: "b" is in the set, "B" is not.
  EXPECT_FALSE(set.Contains("B"));
}

TEST(SetImpl, DuplicateFailsEveryMembershipTest) {
  TSetImpl set({"x", "y", "x"});
  // Counting still works and includes the repeated element; only lookups fail.
  EXPECT_EQ(set.Count(), 3);
  // The error names "x" although "y" was asked for, and the second identical call shows that the
  // first failure does not leave behind a set that then answers.
  EXPECT_THROW_MESSAGE(set.Contains("y"), EHashListError, "Duplicated item: x");
  EXPECT_THROW_MESSAGE(set.Contains("y"), EHashListError, "Duplicated item: x");
}

}  // namespace
}  // namespace till
