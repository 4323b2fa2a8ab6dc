// libFuzzer target for the expression parser and evaluator: parse, read the tree, evaluate
// (twice), and check that the parser's compiled evaluation gives what the tree gives: the same
// kind and text form, or the same error.
//
// Input: byte 0 sets NullSafe (bit 0) and picks the values names get (the other bits are
// mixed into the name's hash: Null, Empty, Integer, Float, Currency, DateTime, Boolean, text,
// a set); the rest is the expression.  Calls evaluate each of their arguments and return one
// of them.  Every failure must be an exception derived from std::exception (syntax errors,
// conversions, unknown names, duplicated set elements, nesting beyond the limit); a crash, a
// hang, a stack overflow or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "common/expr/vekConstraints.h"
#include "common/expr/vekExprSet.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

till::Variant ValueFor(const std::string& name, std::uint8_t salt) {
  std::uint32_t h = salt;
  for (char c : name) h = h * 31 + static_cast<unsigned char>(c | 0x20);
  switch (h % 10) {
    case 0:
      return till::Variant::Null();
    case 1:
      return till::Variant();
    case 2:
      return till::Variant::FromInteger(static_cast<std::int32_t>(h) - 5);
    case 3:
      return till::Variant::FromFloat(static_cast<double>(h % 1000) / 8.0);
    case 4:
      return till::Variant::FromCurrency(till::TCurrency{static_cast<std::int64_t>(h) * 7});
    case 5:
      return till::Variant::FromDateTime(static_cast<double>(h % 50000));
    case 6:
      return till::Variant::FromBoolean((h & 16) != 0);
    case 7:
      return till::Variant::FromString(name);
    case 8:
      return till::Variant::FromInterface(
          std::make_shared<till::TSetImpl>(std::vector<std::string>{name, "1", ""}));
    default:
      return till::Variant::FromString(std::to_string(h % 100));
  }
}

// Every node's texts lie in the expression; every operand is reachable.
void Walk(const till::TExprNode& node, const std::string& expression, int depth) {
  Check(depth <= till::kMaxExprDepth * 2);
  Check(node.GetText().size() <= expression.size());
  Check(node.GetName().size() <= expression.size());
  if (const auto* block = dynamic_cast<const till::TExprBlock*>(&node)) {
    for (std::int32_t i = 0; i < block->ItemCount(); ++i) {
      const till::TExprItem& item = block->Item(i);
      Check(item.precedence == till::PrecedenceOf(item.op));
      Walk(block->Operand(i), expression, depth + 1);
    }
  }
}

// The kind and text form of an evaluation, or its error.
template <class F>
std::string Outcome(F&& evaluate) {
  try {
    const till::Variant value = evaluate();
    const std::string kind = till::VarKindName(value.VarType());
    if (value.VarType() == till::TVarKind::kInterface) return kind;
    return kind + ":" + till::TextForm(value);
  } catch (const std::exception& e) {
    return std::string("error:") + e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t config = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  till::TExprParser parser;
  parser.SetNullSafe((config & 1) != 0);
  parser.SetOnGetVariable([config](till::TExprParser&, const std::string& name,
                                   till::Variant& value) { value = ValueFor(name, config); });
  parser.SetOnCallFunction([](till::TExprParser&, till::TExprFunc& call, till::Variant& value) {
    for (std::int32_t i = 0; i < call.ArgumentCount(); ++i) value = call.Argument(i).Evaluate();
  });
  try {
    parser.SetExpression(text);
  } catch (const std::exception&) {
    Check(parser.Root() == nullptr);
    return 0;
  }
  Check(parser.Root() != nullptr);
  Walk(*parser.Root(), parser.Expression(), 0);
  const std::string tree = Outcome([&] { return parser.Root()->Evaluate(); });
  for (int pass = 0; pass < 2; ++pass) Check(Outcome([&] { return parser.Evaluate(); }) == tree);
  return 0;
}
