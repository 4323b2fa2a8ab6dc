/*
 * Computes the binary operators and "not" of the expression language over Variants. ApplyOperator
 * is the dispatcher: it tries a shortcut for Float operands, rejects codes without a precedence,
 * answers void operands under null safety, then settles comparisons through TextForm,
 * CompareValues or InSet and passes the rest on to Arithmetic, Logical or its own division code.
 * The order of these checks decides results: comparisons are answered before the general Null
 * test, so Null can be ordered, while Null in arithmetic gives Null. The functions keep no state
 * between calls.
 */
#include "common/expr/vekExprOps.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/expr/vekExprError.h"
#include "common/expr/vekExprSet.h"

namespace till {

namespace {

bool IsNumberKind(TVarKind k) {
  return k == TVarKind::kInteger || k == TVarKind::kFloat || k == TVarKind::kCurrency ||
         k == TVarKind::kDateTime;
}

// Empty and Null share the text form "" and are the two kinds that null safety answers without
// computing.
bool IsVoid(const Variant& v) { return v.IsEmpty() || v.IsNull(); }

template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int CompareDoubles(double a, double b) {
  // Callers look at the sign alone, so 0 for a NaN makes <= and >= true and < and > false.
  if (std::isnan(a) || std::isnan(b)) return 0;
  return Sign(a, b);
}

// The kind an operand takes in arithmetic.
enum class TArith { kInteger, kCurrency, kFloat, kDateTime };

// Looks at the kind alone and converts nothing, so a bad text fails later, at the As call. A
// String is a Float even when it holds a whole number: "5" - 2 gives Float 3.
TArith ArithKind(const Variant& v) {
  switch (v.VarType()) {
    case TVarKind::kEmpty:
    case TVarKind::kBoolean:
    case TVarKind::kInteger:
      return TArith::kInteger;
    case TVarKind::kCurrency:
      return TArith::kCurrency;
    case TVarKind::kDateTime:
      return TArith::kDateTime;
    default:
      return TArith::kFloat;  // Float, String; object kinds fail in AsFloat
  }
}

// Takes a result computed in 64 bits and widens it only when it leaves the 32-bit range:
// 2147483647 + 1 arrives as 2147483648 and becomes a Float instead of wrapping.
Variant FromInt64(std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    return Variant::FromInteger(static_cast<std::int32_t>(value));
  }
  return Variant::FromFloat(static_cast<double>(value));
}

// + - * over numbers (no text concatenation here).
Variant Arithmetic(const Variant& left, const Variant& right, std::uint8_t op) {
  const TArith a = ArithKind(left);
  const TArith b = ArithKind(right);
  // Tested first so that a DateTime decides the result kind even next to a Float or a Currency.
  if (a == TArith::kDateTime || b == TArith::kDateTime) {
    const double x = left.AsFloat();
    const double y = right.AsFloat();
    if (op == opMultiply) return Variant::FromFloat(x * y);
    const double r = op == opAdd ? x + y : x - y;
    // Day 10.5 minus day 3 is a span of 7.5 days, not a date.
    if (op == opSubtract && a == TArith::kDateTime && b == TArith::kDateTime) {
      return Variant::FromFloat(r);
    }
    return Variant::FromDateTime(r);
  }
  if (a == TArith::kFloat || b == TArith::kFloat) {
    const double x = left.AsFloat();
    const double y = right.AsFloat();
    return Variant::FromFloat(op == opAdd ? x + y : op == opSubtract ? x - y : x * y);
  }
  // Float and DateTime have returned by now, so both sides convert to scaled integers: Currency
  // 1.5 (15000) plus Integer 1 (10000) is 25000, or 2.5.
  if (a == TArith::kCurrency || b == TArith::kCurrency) {
    const std::int64_t x = left.AsCurrency().scaled;
    const std::int64_t y = right.AsCurrency().scaled;
    std::int64_t r = 0;
    if (op == opMultiply) {
      // Scaled × scaled carries the scale twice: exact while it fits, else through doubles.
      if (!__builtin_mul_overflow(x, y, &r)) {
        // Removing the extra scale rounds half to even. Division truncates toward zero and rest
        // has the sign of r, hence one test for each direction. With the scale of 10000, a raw
        // product of 15000 gives whole 1 and rest 5000, a tie on an odd quotient, so 2; a raw
        // 25000 is a tie on an even one and stays 2.
        const std::int64_t whole = r / TCurrency::kScale;
        const std::int64_t rest = r % TCurrency::kScale;
        std::int64_t q = whole;
        if (rest * 2 > TCurrency::kScale || (rest * 2 == TCurrency::kScale && (q & 1) != 0)) ++q;
        if (rest * 2 < -TCurrency::kScale || (rest * 2 == -TCurrency::kScale && (q & 1) != 0)) --q;
        return Variant::FromCurrency(TCurrency{q});
      }
      return Variant::FromFloat(left.AsFloat() * right.AsFloat());
    }
    // The builtins report overflow and leave a wrapped value in r, so r is used only when they
    // return false.
    const bool overflow =
        op == opAdd ? __builtin_add_overflow(x, y, &r) : __builtin_sub_overflow(x, y, &r);
    if (overflow) {
      const double fx = left.AsFloat();
      const double fy = right.AsFloat();
      return Variant::FromFloat(op == opAdd ? fx + fy : fx - fy);
    }
    return Variant::FromCurrency(TCurrency{r});
  }
  // Operands are 32-bit, so even the largest product, 2 to the power 62, fits in 64 bits before
  // FromInt64 picks the kind.
  const std::int64_t x = left.AsInteger();
  const std::int64_t y = right.AsInteger();
  return FromInt64(op == opAdd ? x + y : op == opSubtract ? x - y : x * y);
}

Variant Logical(const Variant& left, const Variant& right, std::uint8_t op) {
  const TVarKind a = left.VarType();
  const TVarKind b = right.VarType();
  // One Boolean is enough to make the operation logical: Empty and true gives false, while Empty
  // or 5 is bitwise and gives 5.
  if (a == TVarKind::kBoolean || b == TVarKind::kBoolean ||
      (a == TVarKind::kString && b == TVarKind::kString)) {
    // Both sides are converted before the operator is applied, so a failing conversion on the
    // right surfaces even when the left already settles the answer.
    const bool x = left.AsBoolean();
    const bool y = right.AsBoolean();
    return Variant::FromBoolean(op == opAnd ? (x && y) : (x || y));
  }
  const std::int32_t x = left.AsInteger();
  const std::int32_t y = right.AsInteger();
  return Variant::FromInteger(op == opAnd ? (x & y) : (x | y));
}

bool InSet(const Variant& left, const Variant& right) {
  const std::shared_ptr<ISet> set = right.Query<ISet>();
  if (set == nullptr) throw EVariantError(kErrNotASet);
  // Membership goes by text, so Integer 2 is found in a set holding "2".
  return set->Contains(TextForm(left));
}

}  // namespace

std::uint8_t PrecedenceOf(std::uint8_t op) {
  switch (op) {
    case opEqual:
    case opLess:
    case opGreater:
    case opGreaterEqual:
    case opLessEqual:
    case opNotEqual:
    case opIn:
      return 2;
    case opAdd:
    case opSubtract:
    case opOr:
      return 1;
    case opDivide:
    case opModulo:
    case opMultiply:
    case opAnd:
      return 0;
    default:
      // The same value marks "no operator" for ApplyOperator and serves as the outermost bound
      // when the expression program climbs precedences.
      return kLastItemPrecedence;
  }
}

std::string TextForm(const Variant& value) {
  return IsVoid(value) ? std::string() : value.AsString();
}

int CompareValues(const Variant& left, const Variant& right) {
  const TVarKind a = left.VarType();
  const TVarKind b = right.VarType();
  if (a == TVarKind::kNull || b == TVarKind::kNull) {
    // Null counts as 0 and anything else as 1: Null against 5 is 0 - 1 = -1, and two Nulls give 0.
    return (a == TVarKind::kNull ? 0 : 1) - (b == TVarKind::kNull ? 0 : 1);
  }
  if (a == TVarKind::kString && (b == TVarKind::kString || b == TVarKind::kEmpty)) {
    // string::compare promises only a sign, so Sign reduces it to -1, 0 or 1.
    return Sign(left.AsString().compare(TextForm(right)), 0);
  }
  if (b == TVarKind::kString && a == TVarKind::kEmpty) {
    return Sign(std::string().compare(right.AsString()), 0);
  }
  if (a == TVarKind::kBoolean || b == TVarKind::kBoolean) {
    // Against a Boolean, a text or Empty, the comparison is by truth value, so false comes before
    // true. Against a number, true counts as -1 and so sorts below 0.
    if ((a == TVarKind::kBoolean || a == TVarKind::kString || a == TVarKind::kEmpty) &&
        (b == TVarKind::kBoolean || b == TVarKind::kString || b == TVarKind::kEmpty)) {
      return Sign(static_cast<int>(left.AsBoolean()), static_cast<int>(right.AsBoolean()));
    }
    return CompareDoubles(left.AsFloat(), right.AsFloat());
  }
  if (a == TVarKind::kDateTime || b == TVarKind::kDateTime) {
    return CompareDoubles(left.AsDateTime(), right.AsDateTime());
  }
  const auto exact = [](TVarKind k) {
    return k == TVarKind::kInteger || k == TVarKind::kCurrency || k == TVarKind::kEmpty;
  };
  // Scaled integers keep neighbours such as 10001 and 10002 apart without rounding, and a 32-bit
  // Integer times the scale fits easily in 64 bits.
  if (exact(a) && exact(b)) return Sign(left.AsCurrency().scaled, right.AsCurrency().scaled);
  if ((IsNumberKind(a) || a == TVarKind::kEmpty || a == TVarKind::kString) &&
      (IsNumberKind(b) || b == TVarKind::kEmpty || b == TVarKind::kString)) {
    return CompareDoubles(left.AsFloat(), right.AsFloat());
  }
  // Object kinds: the conversion error of the offending side.
  left.AsFloat();
  right.AsFloat();
  return 0;
}

Variant ApplyOperator(const Variant& left, const Variant& right, std::uint8_t op, bool null_safe) {
  // A Float with a Float or an Integer under + - * /, the common case of calculated fields: the
  // result the rules below give (neither is Empty or Null, an Integer is exact as a double),
  // without walking them.
  const TVarKind a = left.VarType();
  const TVarKind b = right.VarType();
  if ((a == TVarKind::kFloat && (b == TVarKind::kFloat || b == TVarKind::kInteger)) ||
      (a == TVarKind::kInteger && b == TVarKind::kFloat)) {
    const double x = left.AsFloat();
    const double y = right.AsFloat();
    switch (op) {
      case opAdd:
        return Variant::FromFloat(x + y);
      case opSubtract:
        return Variant::FromFloat(x - y);
      case opMultiply:
        return Variant::FromFloat(x * y);
      case opDivide:
        return y == 0.0 ? Variant::Null() : Variant::FromFloat(x / y);
      // The other operators have rules of their own, such as = on text forms, and go on to the
      // general path.
      default:
        break;
    }
  }
  // Comes before null safety, so an unknown code throws even when an operand is Null.
  if (PrecedenceOf(op) == kLastItemPrecedence) throw EExprError(kErrInvalidOperator);
  if (null_safe && op != opEqual && op != opNotEqual && (IsVoid(left) || IsVoid(right))) {
    switch (op) {
      case opLess:
      case opGreater:
      case opGreaterEqual:
      case opLessEqual:
      case opIn:
        return Variant::FromBoolean(false);
      default:
        return Variant::Null();
    }
  }
  switch (op) {
    case opEqual:
      return Variant::FromBoolean(TextForm(left) == TextForm(right));
    case opNotEqual:
      return Variant::FromBoolean(TextForm(left) != TextForm(right));
    case opLess:
      return Variant::FromBoolean(CompareValues(left, right) < 0);
    case opGreater:
      return Variant::FromBoolean(CompareValues(left, right) > 0);
    case opGreaterEqual:
      return Variant::FromBoolean(CompareValues(left, right) >= 0);
    case opLessEqual:
      return Variant::FromBoolean(CompareValues(left, right) <= 0);
    case opIn:
      return Variant::FromBoolean(InSet(left, right));
    default:
      break;
  }
  // Must precede the concatenation below: Null + "a" is Null, although the text form of Null is
  // "". Empty passes through, so Empty + "a" is "a".
  if (left.IsNull() || right.IsNull()) return Variant::Null();
  switch (op) {
    case opAdd:
      if (left.VarType() == TVarKind::kString || right.VarType() == TVarKind::kString) {
        return Variant::FromString(TextForm(left) + TextForm(right));
      }
      return Arithmetic(left, right, op);
    case opSubtract:
    case opMultiply:
      return Arithmetic(left, right, op);
    case opDivide: {
      // The divisor is converted and tested first, so with a divisor of 0 the left side is never
      // converted.
      const double divisor = right.AsFloat();
      if (divisor == 0.0) return Variant::Null();
      return Variant::FromFloat(left.AsFloat() / divisor);
    }
    case opModulo: {
      // In 64 bits -2147483648 by -1 is a plain 0, where the 32-bit operation would overflow. The
      // remainder takes the sign of the dividend: -7 by 3 gives -1.
      const std::int64_t x = left.AsInteger();
      const std::int64_t y = right.AsInteger();
      if (y == 0) throw EExprError(kErrDivisionByZero);
      return Variant::FromInteger(static_cast<std::int32_t>(x % y));
    }
    default:  // opAnd, opOr
      return Logical(left, right, op);
  }
}

Variant NegateValue(const Variant& value) {
  // Null has to be caught before AsBoolean. Empty is not caught: it reads as false, so its
  // negation is true.
  if (value.IsNull()) return Variant::Null();
  return Variant::FromBoolean(!value.AsBoolean());
}

}  // namespace till
