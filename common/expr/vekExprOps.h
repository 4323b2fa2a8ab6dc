#pragma once
// The operators of the expression language over Variant values: codes, precedences and the
// rules of each operator, with and without null safety.
//
// | code | written | precedence | result                                                       |
// |------|---------|------------|--------------------------------------------------------------|
// | 0    | (none)  | 255        | marks the last item of a block                               |
// | 2    | =       | 2          | the text forms are equal (byte-exact)                        |
// | 3-6  | < > >= <= | 2        | order (CompareValues)                                        |
// | 7    | <>      | 2          | the text forms differ                                        |
// | 8    | in      | 2          | the right operand is a set holding the left's text form      |
// | 9    | +       | 1          | concatenation of text forms when either is a String, else sum |
// | 10   | -       | 1          | difference                                                   |
// | 11   | /       | 0          | real quotient; Null when the divisor equals 0                |
// | 12   | \       | 0          | integer remainder                                            |
// | 13   | *       | 0          | product                                                      |
// | 14   | and     | 0          | logical, or bitwise on integers                              |
// | 15   | or      | 1          | logical, or bitwise on integers                              |
//
// A lower precedence number binds tighter.  Text form: Empty and Null are "", any other value
// its AsString.
//
// Arithmetic (+ - *): Null gives Null.  Empty and Boolean count as Integers (0, true -1),
// Strings as Floats (AsFloat).  Any DateTime: + and - give a DateTime (DateTime - DateTime a
// Float), * a Float.  Else any Float: Float.  Else any Currency: Currency (Float when the exact
// result leaves the Currency range).  Else Integer (Float when the result leaves the Integer
// range).  / is always a Float.  \ takes both operands AsInteger.
//
// and / or: Null gives Null; logical (AsBoolean) when either operand is a Boolean or both are
// Strings; otherwise bitwise on AsInteger.

#include <cstdint>
#include <string>

#include "common/base/vekVariant.h"

namespace till {

enum TExprOp : std::uint8_t {
  opNone = 0,
  opEqual = 2,
  opLess = 3,
  opGreater = 4,
  opGreaterEqual = 5,
  opLessEqual = 6,
  opNotEqual = 7,
  opIn = 8,
  opAdd = 9,
  opSubtract = 10,
  opDivide = 11,
  opModulo = 12,
  opMultiply = 13,
  opAnd = 14,
  opOr = 15,
};

inline constexpr std::uint8_t kLastItemPrecedence = 255;

// The precedence of an operator code (255 for 0 and for codes that are not operators).
std::uint8_t PrecedenceOf(std::uint8_t op);

// "" for Empty and Null, else value.AsString() (which throws for object kinds).
std::string TextForm(const Variant& value);

// The order of two values: negative, 0 or positive.
//   Null equals Null and sorts before every other value; Empty takes the other side's zero
//   ("" against a String); two Strings compare byte by byte; two Booleans false < true; a
//   String against a Boolean, DateTime or number is converted to that kind (AsBoolean,
//   AsDateTime, AsFloat); Integers and Currencies compare exactly, other numbers as doubles
//   (true is -1).  Unordered doubles (NaN) compare as equal.
// Throws the conversion errors of Variant (object kinds, texts that are not numbers).
int CompareValues(const Variant& left, const Variant& right);

// left op right.  With null_safe, an Empty or Null operand gives false for < > >= <= in and
// Null for the arithmetic and logical operators; = and <> are always computed.
// Throws EVariantError ("Interface not supported") when the right operand of in is not a set,
// EExprError (kErrDivisionByZero) for a remainder by 0 and (kErrInvalidOperator) for a code
// that is not an operator, and the conversion errors of Variant.
Variant ApplyOperator(const Variant& left, const Variant& right, std::uint8_t op, bool null_safe);

// The operand of "not": Null stays Null, anything else is !AsBoolean().
Variant NegateValue(const Variant& value);

inline constexpr char kErrNotASet[] = "Interface not supported";
inline constexpr char kErrDivisionByZero[] = "Division by zero";
inline constexpr char kErrInvalidOperator[] = "Invalid operator";

}  // namespace till
