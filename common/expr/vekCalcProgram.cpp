/*
 * Flattens a parsed expression into a vector of nodes that refer to their operands by index, then
 * evaluates that vector against the recordset's current row. The constructor compiles once;
 * Evaluate and Holds afterwards just read the nodes, so the vector must not change after
 * construction. Simple field tests are decided by Test on the row's bytes, other blocks go through
 * Run and Chain, and calls go back to the parser's tree, to which nodes hold plain pointers.
 */
#include "common/expr/vekCalcProgram.h"

#include <bit>
#include <utility>

#include "common/base/coding.h"
#include "common/expr/vekExprError.h"
#include "common/expr/vekExprNodes.h"
#include "common/expr/vekExprOps.h"
#include "common/expr/vekExprSet.h"
#include "platform/text.h"

namespace till {

namespace {

bool IsBlobLetter(char letter) { return letter == 'A' || letter == 'I' || letter == 'R'; }

// Relies on the comparison operators being numbered without gaps from opEqual to opNotEqual. An
// operator added between them would be accepted here and end up in the default case of Test as <=.
bool IsComparison(std::uint8_t op) { return op >= opEqual && op <= opNotEqual; }

// Sets of up to this many elements are tested element by element.
constexpr std::int32_t kLinearSet = 8;

}  // namespace

// An empty text may be truly empty or just not loaded, and the value alone cannot tell. The cheap
// checks come first, and the blob is opened only for an empty text in a field of size 0 with large
// values off.
Variant RecordsetFieldValue(TvekRecordset& rs, std::int32_t field) {
  Variant value = rs.GetValue(field);
  const std::string* text = value.StringPtr();
  if (text == nullptr || !text->empty() || rs.LoadLargeValues()) return value;
  const TVEKSymbolDef& def = rs.FieldDef(field);
  if (!IsBlobLetter(def.TypeLetter()) || def.Size() != 0) return value;
  const std::unique_ptr<TvekBlobStream> blob = rs.OpenBlob(def.Name());
  // No blob, or one without bytes, means that the empty text was the real value.
  if (blob == nullptr || blob->Size() <= 0) return value;
  std::string whole(static_cast<std::size_t>(blob->Size()), '\0');
  blob->SetPosition(0);
  blob->ReadBuffer(whole.data(), static_cast<std::int32_t>(whole.size()));
  return Variant::FromString(std::move(whole));
}

// Null safety is read from the parser once, here, and fixes which nodes are built; changing it on
// the parser later has no effect on this program.
TCalcProgram::TCalcProgram(TExprParser& parser, TvekRecordset& rs)
    : parser_(parser), rs_(rs), null_safe_(parser.NullSafe()) {
  if (parser.Root() == nullptr) throw EExprError(kErrNotParsed);
  root_ = Compile(*parser.Root());
}

TCalcProgram::~TCalcProgram() = default;

Variant TCalcProgram::Evaluate() { return Run(root_); }

// Must agree with Run, which wraps the same Test and AllHold in a Boolean. Other roots are
// evaluated in full and then converted, so a Null result becomes false and a text that is no
// Boolean throws.
bool TCalcProgram::Holds() {
  const TNode& node = nodes_[static_cast<std::size_t>(root_)];
  switch (node.kind) {
    case TKind::kTextCompare:
    case TKind::kNumberCompare:
    case TKind::kTextIn:
      return Test(node);
    case TKind::kAllAnd:
      return AllHold(node);
    default:
      break;
  }
  return ConditionHolds(Run(root_));
}

bool TCalcProgram::AllHold(const TNode& node) {
  for (const TItem& item : node.items) {
    // An item holds when its outcome differs from its negate flag, so a true test under a negation
    // ends the chain with false.
    if (Test(nodes_[static_cast<std::size_t>(item.operand)]) == item.negate) return false;
  }
  return true;
}

std::int32_t TCalcProgram::FixedTextField(const TExprNode& node) const {
  const auto* var = dynamic_cast<const TExprVar*>(&node);
  if (var == nullptr) return -1;
  const std::string name = var->GetName();
  // The name null and the parser's variables take precedence over a field of the same name, so
  // such names must not be bound to row bytes.
  if (plat::SameTextAscii(name, "null") || parser_.FindVariable(name) != nullptr) return -1;
  const std::int32_t field = rs_.FieldIndex(name);
  if (field < 0) return -1;
  const TVEKSymbolDef& def = rs_.FieldDef(field);
  // A field with an expression is left to the general path: reading it evaluates it, which may
  // fail into the evaluation around it (a cycle of calculated fields).
  if (!def.Expression().empty()) return -1;
  // A field of size 0 is refused because its text may lie in a blob and not in the row.
  return def.TypeLetter() == 'A' && def.Size() > 0 ? field : -1;
}

// Returns the index of the new node. Indexes are used instead of pointers because nodes_
// reallocates as it grows.
std::int32_t TCalcProgram::Compile(TExprNode& node) {
  TNode out;
  if (dynamic_cast<TExprFunc*>(&node) != nullptr) {
    out.kind = TKind::kTree;
    out.tree = &node;
  } else if (auto* block = dynamic_cast<TExprBlock*>(&node)) {
    return CompileBlock(*block);
  } else if (auto* constant = dynamic_cast<TExprConst*>(&node)) {
    out.kind = TKind::kConst;
    out.value = constant->Value();
  } else if (auto* var = dynamic_cast<TExprVar*>(&node)) {
    const std::string name = var->GetName();
    const std::int32_t field = rs_.FieldIndex(name);
    // A variable wins first, even one called null; then the word null; then a field. An unknown
    // name is no error at this point, so an expression such as if(Qtd > 2, 'big', zz) can be
    // compiled.
    if (parser_.FindVariable(name) != nullptr ||
        (field < 0 && !plat::SameTextAscii(name, "null"))) {
      // The parser resolves it (and raises the recordset's error for a name that is no field).
      out.kind = TKind::kName;
      out.tree = &node;
    } else if (plat::SameTextAscii(name, "null")) {
      out.kind = TKind::kNull;
    } else {
      out.kind = TKind::kField;
      out.field = field;
    }
  } else {
    out.kind = TKind::kTree;
    out.tree = &node;
  }
  nodes_.push_back(std::move(out));
  return static_cast<std::int32_t>(nodes_.size() - 1);
}

std::int32_t TCalcProgram::CompileBlock(TExprBlock& block) {
  TNode out;
  // field op 'text' and field in [set], on a fixed-size text field, with null safety.
  if (null_safe_ && block.ItemCount() == 2) {
    // The operator sits on the item before it: in UF = 'SP' the left item holds UF and =, the
    // right one holds 'SP' and opNone. The field must be on the left, so 'SP' = UF takes the
    // general path.
    const TExprItem& left = block.Item(0);
    const TExprItem& right = block.Item(1);
    // A negated operand gives -1, which sends the block to the general path, where negation is
    // applied.
    const std::int32_t field = left.negate || right.negate ? -1 : FixedTextField(*left.operand);
    const auto* constant = dynamic_cast<const TExprConst*>(right.operand.get());
    if (field >= 0 && constant != nullptr && right.op == opNone) {
      const std::string* text = constant->Value().StringPtr();
      std::shared_ptr<ISet> set = constant->Value().Query<ISet>();
      if (IsComparison(left.op) && text != nullptr) {
        out.kind = TKind::kTextCompare;
        out.op = left.op;
        out.field = field;
        out.text = *text;
        nodes_.push_back(std::move(out));
        return static_cast<std::int32_t>(nodes_.size() - 1);
      }
      // A set that fails its first test (an element written twice) is left to the tree.
      if (left.op == opIn && set != nullptr && SetTestsWell(*set)) {
        out.kind = TKind::kTextIn;
        out.field = field;
        const std::int32_t count = set->Count();
        // For a set of 9 or more the loop ends at once and elements stays empty, which tells Test
        // to ask the set itself.
        for (std::int32_t i = 0; i < count && count <= kLinearSet; ++i) {
          out.elements.push_back(set->GetItem(i).AsString());
        }
        out.set = std::move(set);
        nodes_.push_back(std::move(out));
        return static_cast<std::int32_t>(nodes_.size() - 1);
      }
    }
  }
  // number field op number constant (< > >= <=), with null safety.
  if (null_safe_ && block.ItemCount() == 2) {
    const TExprItem& left = block.Item(0);
    const TExprItem& right = block.Item(1);
    const std::int32_t field = left.negate || right.negate ? -1 : NumberField(*left.operand);
    const auto* constant = dynamic_cast<const TExprConst*>(right.operand.get());
    // Equality is left out on purpose of correctness: Test answers false for a null number
    // whatever the operator, which fits the four orders but is not assumed for = and <>. The range
    // test needs opLess to opLessEqual to be numbered together.
    if (field >= 0 && constant != nullptr && right.op == opNone && left.op >= opLess &&
        left.op <= opLessEqual) {
      const TVarKind kind = constant->Value().VarType();
      if (kind == TVarKind::kInteger || kind == TVarKind::kFloat) {
        out.kind = TKind::kNumberCompare;
        out.op = left.op;
        out.field = field;
        out.value = constant->Value();
        // Qtd > 2 compares integers and Preco > 2 compares doubles. Qtd > 2.5 sets neither flag,
        // because the field has no decimals but the constant is a Float, and goes through
        // CompareValues.
        out.exact = kind == TVarKind::kInteger && rs_.FieldDef(field).Decimals() == 0;
        out.is_double = rs_.FieldDef(field).Decimals() > 0;
        out.number = constant->Value().AsFloat();
        if (out.exact) out.integer = constant->Value().AsInteger();
        nodes_.push_back(std::move(out));
        return static_cast<std::int32_t>(nodes_.size() - 1);
      }
    }
  }
  out.kind = TKind::kBlock;
  for (std::int32_t i = 0; i < block.ItemCount(); ++i) {
    const TExprItem& item = block.Item(i);
    // Compile may grow nodes_ here, so this block stays in a local and is added after its
    // operands.
    out.items.push_back(TItem{Compile(*item.operand), item.op, item.precedence, item.negate});
  }
  // Field tests joined by "and" alone: each gives a Boolean and fails only when the row cannot
  // be read, which the first test already did; so the first false one decides.
  bool all_and = out.items.size() > 1;
  for (std::size_t i = 0; i < out.items.size() && all_and; ++i) {
    const TKind kind = nodes_[static_cast<std::size_t>(out.items[i].operand)].kind;
    // Every item but the last must carry "and", and the last opNone; one "or" keeps the block
    // general.
    all_and =
        (kind == TKind::kTextCompare || kind == TKind::kTextIn || kind == TKind::kNumberCompare) &&
        (i + 1 == out.items.size() ? out.items[i].op == opNone : out.items[i].op == opAnd);
  }
  if (all_and) out.kind = TKind::kAllAnd;
  nodes_.push_back(std::move(out));
  return static_cast<std::int32_t>(nodes_.size() - 1);
}

std::int32_t TCalcProgram::NumberField(const TExprNode& node) const {
  const auto* var = dynamic_cast<const TExprVar*>(&node);
  if (var == nullptr) return -1;
  const std::string name = var->GetName();
  if (plat::SameTextAscii(name, "null") || parser_.FindVariable(name) != nullptr) return -1;
  const std::int32_t field = rs_.FieldIndex(name);
  if (field < 0 || !rs_.FieldDef(field).Expression().empty()) return -1;
  // Size is not checked here; Test looks at the number of raw bytes before decoding them.
  return rs_.FieldDef(field).TypeLetter() == 'N' ? field : -1;
}

bool TCalcProgram::SetTestsWell(ISet& set) {
  try {
    // Testing an empty text makes the set do its first test now, so a set that throws is found
    // while compiling and its error is left for evaluation to raise.
    set.Contains(std::string_view());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The view points into the recordset's row and is not a copy, so it must be used before the cursor
// moves. The bytes S, P, NUL, NUL give "SP". On null, text is left unchanged.
bool TCalcProgram::FieldText(std::int32_t field, std::string_view& text) {
  if (rs_.IsNull(field)) return false;
  text = rs_.RawView(field);
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  return true;
}

bool TCalcProgram::Test(const TNode& node) {
  if (node.kind == TKind::kTextIn) {
    std::string_view text;
    if (!FieldText(node.field, text)) return false;
    // No elements but a count above zero means a set too large to copy. A truly empty set falls to
    // the loop and gives false.
    if (node.elements.empty() && node.set->Count() > 0) return node.set->Contains(text);
    for (const std::string& element : node.elements) {
      if (text == element) return true;
    }
    return false;
  }
  int c;
  if (node.kind == TKind::kTextCompare) {
    std::string_view text;
    if (!FieldText(node.field, text)) {
      // Null: = and <> compare the empty text form; the orders are false.
      if (node.op == opEqual) return node.text.empty();
      if (node.op == opNotEqual) return !node.text.empty();
      return false;
    }
    c = text.compare(node.text);
  } else {
    if (rs_.IsNull(node.field)) return false;
    const std::string_view raw = rs_.RawView(node.field);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw.data());
    // Values with fewer bytes than the decoder reads fall through to CompareValues.
    if (node.exact && raw.size() >= 4) {
      const auto v = static_cast<std::int32_t>(DecodeFixed32(bytes));
      c = v < node.integer ? -1 : (v > node.integer ? 1 : 0);
    } else if (node.is_double && raw.size() >= 8) {
      const double v = std::bit_cast<double>(DecodeFixed64(bytes));
      // Unordered values (NaN) compare as equal, as CompareValues has it.
      c = v < node.number ? -1 : (v > node.number ? 1 : 0);
    } else {
      c = CompareValues(rs_.GetValue(node.field), node.value);
    }
  }
  // Only the sign of c matters, since a text comparison may return any number. As NaN leaves c at
  // 0, NaN >= 3 gives true and NaN > 3 gives false.
  switch (node.op) {
    case opEqual:
      return c == 0;
    case opNotEqual:
      return c != 0;
    case opLess:
      return c < 0;
    case opGreater:
      return c > 0;
    case opGreaterEqual:
      return c >= 0;
    default:
      return c <= 0;
  }
}

Variant TCalcProgram::Run(std::int32_t index) {
  const TNode& node = nodes_[static_cast<std::size_t>(index)];
  switch (node.kind) {
    case TKind::kConst:
      return node.value;
    case TKind::kNull:
      return Variant::Null();
    case TKind::kField:
      return RecordsetFieldValue(rs_, node.field);
    case TKind::kName:
    case TKind::kTree:
      return node.tree->Evaluate();
    case TKind::kTextCompare:
    case TKind::kNumberCompare:
    case TKind::kTextIn:
      return Variant::FromBoolean(Test(node));
    case TKind::kAllAnd:
      return Variant::FromBoolean(AllHold(node));
    case TKind::kBlock:
      break;
  }
  // An empty block compiles without complaint and throws when it is evaluated.
  if (node.items.empty()) throw EExprError(kErrEmptyBlock);
  std::size_t at = 0;
  return Chain(node, at, kLastItemPrecedence);
}

Variant TCalcProgram::OperandValue(const TNode& block, std::size_t index) {
  const TItem& item = block.items[index];
  Variant value = Run(item.operand);
  return item.negate ? NegateValue(value) : value;
}

// The tree's precedence climbing (TExprBlock::EvaluateChain) over the compiled items.
Variant TCalcProgram::Chain(const TNode& block, std::size_t& index, std::uint8_t ceiling) {
  // A lower precedence number binds tighter. For 2 + 3 * 4 + 5, the outer call holds 2, sees that
  // * binds tighter than +, and recurses from the 3; the inner call makes 12 and returns at the
  // second +, so the outer one gets 14 and then 19.
  Variant value = OperandValue(block, index);
  while (index + 1 < block.items.size()) {
    const TItem& current = block.items[index];
    // Returns with index still on this item, so the caller goes on with its operator. Equal
    // precedence also returns, which keeps 10 - 3 - 2 grouped from the left as 5.
    if (current.precedence >= ceiling) return value;
    const std::size_t next = index + 1;
    // Moved before the recursion, which starts at index and advances it past what it consumes.
    index = next;
    Variant right = block.items[next].precedence < current.precedence
                        ? Chain(block, index, current.precedence)
                        : OperandValue(block, next);
    // Both sides are already evaluated here, so "and" and "or" do not skip the right side in a
    // general block, and an error there is raised even when the left side decides.
    value = ApplyOperator(value, right, current.op, null_safe_);
  }
  return value;
}

}  // namespace till
