/*
 * Turns the parser's tokens into a tree of nodes and computes values from that tree. Construct
 * drives each node: it runs the node's Parse, collects trailing comments and records the span of
 * source text. Blocks read operand and operator pairs until no operator follows, and calls parse
 * each argument as a block, so parsing recurses. All nodes share the parser's token position, so
 * each must consume just its own tokens. Variables and function calls are resolved at evaluation,
 * not while parsing.
 */
#include "common/expr/vekExprNodes.h"

#include <memory>
#include <string>
#include <vector>

#include "common/expr/vekConstraints.h"
#include "common/expr/vekExprError.h"
#include "common/expr/vekExprFunctions.h"
#include "common/expr/vekExprOps.h"
#include "common/expr/vekExprSet.h"

namespace till {

namespace {

// Changes ASCII letters only, so keyword matching does not depend on the locale and other bytes
// pass through as they are.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

std::string TrimBlanks(const std::string& text) {
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && text[from] == ' ') ++from;
  while (to > from && text[to - 1] == ' ') --to;
  return text.substr(from, to - from);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The conversion error of an integer literal, worded as Variant's own.
[[noreturn]] void ThrowNotAnInteger(const std::string& text) {
  // Limits how much of a very long literal is copied into the error message.
  constexpr std::size_t kMaxEchoed = 100;
  const std::string echoed = text.size() <= kMaxEchoed ? text : text.substr(0, kMaxEchoed) + "...";
  throw EConvertError("'" + echoed + "' is not a valid integer value");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "$1F", "0x1F": up to 32 bits, the high bit giving a negative Integer.
std::int32_t HexLiteral(const std::string& text, std::size_t prefix) {
  const std::size_t digits = text.size() - prefix;
  // Eight digits fill the 32 bits exactly, so the shifts below cannot lose a digit.
  if (digits == 0 || digits > 8) ThrowNotAnInteger(text);
  std::uint32_t value = 0;
  for (std::size_t i = prefix; i < text.size(); ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) ThrowNotAnInteger(text);
    // For "$1F" value goes from 0 to 1, then to 1 * 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return static_cast<std::int32_t>(value);
}

bool IsSymbol(TExprParser& parser, const char* text) {
  TScanToken token;
  // Only looks at the token without taking it. The kind is compared as well as the text, so a
  // quoted "]" inside a set is not mistaken for its end.
  return parser.PeekToken(token) && token.kind == tkSymbol && parser.TokenText(token) == text;
}

}  // namespace

// ---- TExprNode ------------------------------------------------------------------------------

TExprNode::TExprNode(TExprParser& parser, TExprNode* parent) : parser_(&parser), parent_(parent) {}

TExprNode::~TExprNode() = default;

void TExprNode::Construct() {
  // Must be read before Parse moves the parser on, as this is where the node's text begins.
  const std::int32_t from = parser_->NextPosition();
  Parse();
  TScanToken token;
  while (parser_->PeekClass() == tcComment && parser_->Take(token)) {
    comments_.push_back(parser_->TokenText(token));
  }
  // NextPosition counts from 1 and the stored offsets from 0. The end is read after the comments
  // are taken, so they fall inside the node's text.
  text_from_ = from - 1;
  text_to_ = parser_->NextPosition() - 1;
}

std::string TExprNode::GetText() const { return SourceText(text_from_, text_to_); }

std::string TExprNode::SourceText(std::int32_t from, std::int32_t to) const {
  const std::string& source = parser_->Expression();
  const auto size = static_cast<std::int32_t>(source.size());
  // Clamps the range to the expression, so offsets outside it give shorter or empty text instead
  // of an exception from substr.
  if (from < 0) from = 0;
  if (to > size) to = size;
  if (to <= from) return std::string();
  return source.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
}

// ---- TExprBlock -----------------------------------------------------------------------------

const TExprItem& TExprBlock::Item(std::int32_t index) const {
  if (index < 0 || index >= ItemCount()) throw EExprError(kErrItemIndex);
  return items_[static_cast<std::size_t>(index)];
}

void TExprBlock::Parse() {
  TExprParser& p = Parser();
  // Parentheses and arguments bring the parser back here recursively; the guard lasts until this
  // Parse returns and so counts the nesting.
  const TExprParser::TDepthGuard depth(p);
  for (;;) {
    bool negate = false;
    if (p.PeekClass() == tcBoolean && Lower(p.PeekText()) == "not") {
      p.Take();
      negate = true;
    }

    std::unique_ptr<TExprNode> operand;
    const std::uint8_t operand_class = p.PeekClass();
    // A name is a call only when "(" comes next, which takes a second token of lookahead;
    // otherwise it is a variable.
    if (operand_class == tcIdentifier && p.PeekSecondText() == "(") {
      operand = Build<TExprFunc>(p, this);
    } else if (operand_class == tcIdentifier) {
      operand = Build<TExprVar>(p, this);
    } else if (operand_class == tcValue) {
      operand = Build<TExprConst>(p, this);
    } else if (operand_class == tcBlockOpen) {
      p.Take();
      operand = Build<TExprBlock>(p, Parent());
      p.Require(ClassBit(tcBlockClose));
      p.Take();
    }

    std::string op_text;
    std::uint8_t op = opNone;
    const std::uint8_t op_class = p.PeekClass();
    if (op_class == tcExpression) {
      // Adjacent operator tokens are joined before they are matched, so "a + * b" fails as the
      // unknown operator "+*".
      while (p.PeekClass() == tcExpression) {
        op_text += p.PeekText();
        p.Take();
      }
      if (op_text == "+") {
        op = opAdd;
      } else if (op_text == "-") {
        op = opSubtract;
      } else if (op_text == "/") {
        op = opDivide;
      } else if (op_text == "\\") {
        op = opModulo;
      } else if (op_text == "*") {
        op = opMultiply;
      } else {
        throw EExprError(kErrBadExprOperator + op_text);
      }
    } else if (op_class == tcBoolean) {
      op_text = p.PeekText();
      p.Take();
      const std::string word = Lower(op_text);
      if (word == "and") {
        op = opAnd;
      } else if (word == "or") {
        op = opOr;
      } else {
        throw EExprError(kErrBadBooleanOperator + op_text);
      }
    } else if (op_class == tcComparison) {
      while (p.PeekClass() == tcComparison) {
        op_text += p.PeekText();
        p.Take();
      }
      const std::string word = Lower(op_text);
      if (word == "=") {
        op = opEqual;
      } else if (word == "<") {
        op = opLess;
      } else if (word == ">") {
        op = opGreater;
      } else if (word == ">=") {
        op = opGreaterEqual;
      } else if (word == "<=") {
        op = opLessEqual;
      } else if (word == "<>") {
        op = opNotEqual;
      } else if (word == "in") {
        op = opIn;
      } else {
        throw EExprError(kErrBadComparison + op_text);
      }
    }

    if (operand != nullptr) {
      // The operator is stored with the operand on its left: "a + b * c" becomes (a, +), (b, *),
      // (c, none).
      items_.push_back(TExprItem{std::move(operand), op_text, op, PrecedenceOf(op), negate});
    }
    // With no operator the block is over. The token that stopped it, such as ")" or ",", is left
    // for the caller to check.
    if (op_text.empty()) break;
  }
}

Variant TExprBlock::OperandValue(std::size_t index) const {
  const TExprItem& item = items_[index];
  Variant value = item.operand->Evaluate();
  // "not" applies to this one operand before any operator does, so "not a = b" compares the
  // negated a with b.
  return item.negate ? NegateValue(value) : value;
}

// Precedence climbing: operators of equal precedence associate to the left; an operator that
// binds tighter than the current one takes its operands first.  Recurses at most once per
// precedence level.
Variant TExprBlock::EvaluateChain(std::size_t& index, std::uint8_t ceiling) const {
  // index is shared with the recursive calls and on return names the last item used. Take 2 + 3 *
  // 4 - 5, with * tighter than + and - level with +. The outer call sees * after 3 and recurses
  // from there; the inner call computes 12 and stops at -, leaving index on the 4. The outer call
  // then gets 14, and 9 after the subtraction.
  Variant value = OperandValue(index);
  const bool null_safe = Parser().NullSafe();
  while (index + 1 < items_.size()) {
    const TExprItem& current = items_[index];
    // A lower number binds tighter. The operator at index is left unapplied for the caller, whose
    // loop picks it up next.
    if (current.precedence >= ceiling) return value;
    const std::size_t next = index + 1;
    index = next;
    // The right side is evaluated before the operator is looked at, so "and" and "or" do not
    // short-circuit: errors and side effects on the right happen whatever the left value is.
    Variant right = items_[next].precedence < current.precedence
                        ? EvaluateChain(index, current.precedence)
                        : OperandValue(next);
    value = ApplyOperator(value, right, current.op, null_safe);
  }
  return value;
}

Variant TExprBlock::Evaluate() {
  // EvaluateChain reads the first item without a check, so an empty block has to be stopped here.
  if (items_.empty()) throw EExprError(kErrEmptyBlock);
  std::size_t index = 0;
  return EvaluateChain(index, kLastItemPrecedence);
}

// ---- TExprVar -------------------------------------------------------------------------------

void TExprVar::Parse() {
  TScanToken token;
  if (Parser().Take(token)) name_ = TrimBlanks(Parser().TokenText(token));
}

// Looked up by name at each evaluation; nothing is cached in the node.
Variant TExprVar::Evaluate() { return Parser().VariableValue(name_); }

// ---- TExprConst -----------------------------------------------------------------------------

void TExprConst::Parse() {
  TExprParser& p = Parser();
  TScanToken token;
  if (!p.PeekToken(token)) throw EExprError(kErrExpectedValue);
  const std::string text = p.TokenText(token);
  switch (token.kind) {
    case tkInteger:
      p.Take();
      // Going through a text Variant gives literals the same conversion rules as other texts, and
      // a failure surfaces while parsing, not at evaluation.
      value_ = Variant::FromInteger(Variant::FromString(text).AsInteger());
      return;
    case tkHexNumber:
      p.Take();
      // Skips two characters for "0x1F" and one for "$1F".
      value_ = Variant::FromInteger(HexLiteral(text, text[0] == '0' ? 2 : 1));
      return;
    case tkReal:
      p.Take();
      value_ = Variant::FromFloat(Variant::FromString(text).AsFloat());
      return;
    case tkIdentifier:
    case tkKeyword: {
      p.Take();
      const std::string word = Lower(text);
      // Any other word that arrives here becomes False without an error.
      value_ = Variant::FromBoolean(word == "true" || word == "-1");
      return;
    }
    case tkString:
      p.Take();
      value_ = Variant::FromString(text);
      return;
    default:
      if (token.kind == tkSymbol && text == "[") return ParseSet();
      throw EExprError(kErrExpectedValue);
  }
}

void TExprConst::ParseSet() {
  TExprParser& p = Parser();
  p.Take();  // [
  std::vector<std::string> elements;
  for (;;) {
    // Tested before each element, so "[]" gives an empty set and the comma in "[a,]" adds no
    // element.
    if (IsSymbol(p, "]")) break;
    TScanToken token;
    // Elements are kept as token text, not evaluated: "[1, x]" holds "1" and "x", and x is not
    // looked up as a variable. At the end of input an empty text is added, and the missing comma
    // then raises the error.
    elements.push_back(p.Take(token) ? p.TokenText(token) : std::string());
    if (IsSymbol(p, "]")) break;
    if (!IsSymbol(p, ",")) throw EExprError(kErrExpectedComma);
    p.Take();
  }
  if (!IsSymbol(p, "]")) throw EExprError(kErrExpectedSetEnd + p.PeekText());
  p.Take();
  value_ = Variant::FromInterface(std::make_shared<TSetImpl>(std::move(elements)));
}

// ---- TExprFunc ------------------------------------------------------------------------------

TExprBlock& TExprFunc::Argument(std::int32_t index) const {
  // The cast is unchecked and relies on Parse appending nothing but TExprBlock items.
  return static_cast<TExprBlock&>(Operand(index));
}

void TExprFunc::Parse() {
  TExprParser& p = Parser();
  const TExprParser::TDepthGuard depth(p);
  if (p.PeekClass() != tcIdentifier) throw EExprError(kErrExpectedFuncName + Quoted(p.PeekText()));
  TScanToken token;
  p.Take(token);
  name_ = TrimBlanks(p.TokenText(token));
  if (p.PeekClass() != tcBlockOpen) throw EExprError(kErrExpectedParams + Quoted(p.PeekText()));
  p.Take();
  const std::int32_t from = p.NextPosition();
  // "f()" skips the loop and has no arguments. "f(a,)" has two, the second an empty block that
  // throws only when it is evaluated.
  if (p.PeekClass() != tcBlockClose) {
    for (;;) {
      AppendItem(
          TExprItem{Build<TExprBlock>(p, this), std::string(), opNone, kLastItemPrecedence, false});
      const std::uint8_t next = p.PeekClass();
      if (next == tcComma) {
        p.Take();
      } else if (next == tcComment) {
        p.Take(token);
        items_.back().operand->AddComment(p.TokenText(token));
      } else {
        break;
      }
    }
  }
  if (p.PeekClass() != tcBlockClose) {
    throw EExprError(kErrExpectedCommaOrEnd + Quoted(p.PeekText()));
  }
  // Taken while ")" is still the next token, so the text stops just before it. In "f(a, b)" the
  // positions are 3 and 7, giving offsets 2 to 6 and the text "a, b".
  param_text_ = SourceText(from - 1, p.NextPosition() - 1);
  p.Require(ClassBit(tcBlockClose));
  p.Take();
}

Variant TExprFunc::Evaluate() {
  Variant value;
  // Modules come first, so an event handler cannot override a name that a module handles.
  if (TExprFunctionModuleManager::Instance().TryCall(Parser(), *this, value)) return value;
  // A copy: the handler may replace the parser's handler while it runs.
  const TCallFunctionEvent handler = Parser().OnCallFunction();
  if (!handler) throw EExprError(kErrCouldNotInvoke);
  // The handler has no way to refuse: whatever it leaves in value is the result, even if it never
  // sets it.
  handler(Parser(), *this, value);
  return value;
}

}  // namespace till
