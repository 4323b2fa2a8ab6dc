/*
 * Evaluates expressions over the current row of a recordset and recognizes those that define
 * aggregate fields. StartRecordsetCalculations installs two entry points for the recordset: one
 * parses and compiles an engine, the other only reads the parsed tree and fills a TOLAPDef. An
 * engine evaluates through its compiled program when it has one, else through the parser, which
 * asks the handlers set in the constructor for names and functions. SetExpression must come before
 * Compile, since it drops the program.
 */
#include "common/expr/vekCalcEngine.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/expr/vekCalcProgram.h"
#include "common/expr/vekExprNodes.h"
#include "common/expr/vekExprOps.h"
#include "common/expr/vekExprSet.h"
#include "platform/text.h"

namespace till {

namespace {

bool IsNullName(std::string_view name) { return plat::SameTextAscii(name, "null"); }

std::string LowerAnsi(std::string text) {
  for (char& c : text) c = plat::AnsiLower(c);
  return text;
}

// The 1-based place of needle in haystack, 0 when absent or empty.
std::int32_t Pos(const std::string& needle, const std::string& haystack) {
  // find would report an empty needle at offset 0, which would become place 1. Otherwise the
  // offset is shifted by one: "b" in "abc" is found at 1 and gives 2.
  if (needle.empty()) return 0;
  const std::size_t at = haystack.find(needle);
  return at == std::string::npos ? 0 : static_cast<std::int32_t>(at) + 1;
}

// Evaluates afresh at each call and keeps nothing, so a handler decides by its calls which
// arguments are evaluated, how often and in what order.
Variant Arg(TExprFunc& call, std::int32_t i) { return call.Argument(i).Evaluate(); }

// The set of a key-list argument: a single set literal, else EInvalidCast.
std::shared_ptr<ISet> SetArgument(TExprFunc& call, std::int32_t i) {
  const TExprBlock& arg = call.Argument(i);
  // The argument must be one constant that holds an ISet. A longer expression, an operand that is
  // no constant and a constant of another type end in the same error.
  if (arg.ItemCount() != 1) throw EInvalidCast(kErrInvalidCast);
  const auto* constant = dynamic_cast<const TExprConst*>(&arg.Operand(0));
  if (constant == nullptr) throw EInvalidCast(kErrInvalidCast);
  std::shared_ptr<ISet> set = constant->Value().Query<ISet>();
  if (set == nullptr) throw EInvalidCast(kErrInvalidCast);
  return set;
}

std::vector<std::string> SetTexts(ISet& set) {
  std::vector<std::string> texts;
  const std::int32_t count = set.Count();
  for (std::int32_t i = 0; i < count; ++i) texts.push_back(set.GetItem(i).AsString());
  return texts;
}

std::string TrimBlanks(std::string text) {
  const std::size_t from = text.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::string();
  const std::size_t to = text.find_last_not_of(" \t\r\n");
  return text.substr(from, to - from + 1);
}

std::unique_ptr<IRecordsetExpression> CompileForRecordset(TvekRecordset& rs,
                                                          const std::string& expression) {
  auto engine = std::make_unique<TCalcEngine>(&rs);
  engine->SetExpression(expression);
  // The recordset makes its engines again whenever its structure changes.
  engine->Compile();
  return engine;
}

std::unique_ptr<IRecordsetAggregateDef> RecognizeForRecordset(const std::string& expression) {
  return RecognizeAggregate(expression);
}

std::unique_ptr<TCustomAggregateFunction> CreateRank() {
  return std::make_unique<TRankAggregateFunction>();
}
std::unique_ptr<TCustomAggregateFunction> CreateRSum() {
  return std::make_unique<TRSumAggregateFunction>();
}

}  // namespace

// ---- Handlers -------------------------------------------------------------------------------

void RecordsetGetVariable(TvekRecordset& rs, const std::string& name, Variant& value) {
  if (IsNullName(name)) {
    value = Variant::Null();
    return;
  }
  const std::int32_t field = rs.FieldIndex(name);
  value = field < 0 ? rs.GetValueByName(name) : RecordsetFieldValue(rs, field);
}

void RecordsetCallFunction(TvekRecordset&, TExprFunc& call, Variant& value) {
  const std::string name = call.GetName();
  if (plat::SameTextAscii(name, "null_to_z")) {
    // The argument is evaluated up to three times, as the tests of the value need it.
    if (Arg(call, 0).IsNull() || Arg(call, 0).IsEmpty()) {
      value = Variant::FromInteger(0);
    } else {
      value = Arg(call, 0);
    }
  } else if (plat::SameTextAscii(name, "if")) {
    value = Arg(call, 0).AsBoolean() ? Arg(call, 1) : Arg(call, 2);
  } else if (plat::SameTextAscii(name, "min") || plat::SameTextAscii(name, "max")) {
    // Separate statements fix the order, a before b. The operands are compared as doubles, so
    // min(3, 5) gives the Float 3.
    const double a = Arg(call, 0).AsFloat();
    const double b = Arg(call, 1).AsFloat();
    const bool min = plat::SameTextAscii(name, "min");
    value = Variant::FromFloat(min ? std::min(a, b) : std::max(a, b));
  } else if (plat::SameTextAscii(name, "pos") || plat::SameTextAscii(name, "poslowercase")) {
    // The order matters when both arguments throw: the error of b is the one reported. As for
    // case, pos("B", "abc") gives 0 and poslowercase gives 2.
    const std::string b = TextForm(Arg(call, 1));
    const std::string a = TextForm(Arg(call, 0));
    value = plat::SameTextAscii(name, "pos")
                ? Variant::FromInteger(Pos(a, b))
                : Variant::FromInteger(Pos(LowerAnsi(a), LowerAnsi(b)));
  }
}

// ---- TCalcEngine ----------------------------------------------------------------------------

TCalcEngine::TCalcEngine(TvekRecordset* rs) : rs_(rs) {
  SetNullSafe(true);
  if (rs_ == nullptr) return;
  // The handlers hold this, so the engine must stay at its address. A negative field here stands
  // for the name null; for a name that is not a field, FieldOf raises the recordset's error.
  SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
    const std::int32_t field = FieldOf(name);
    value = field < 0 ? Variant::Null() : RecordsetFieldValue(*rs_, field);
  });
  SetOnCallFunction([this](TExprParser&, TExprFunc& call, Variant& value) {
    RecordsetCallFunction(*rs_, call, value);
  });
}

TCalcEngine::~TCalcEngine() = default;

Variant TCalcEngine::Evaluate() {
  return program_ != nullptr ? program_->Evaluate() : TExprParser::Evaluate();
}

bool TCalcEngine::Holds() {
  return program_ != nullptr ? program_->Holds() : IRecordsetExpression::Holds();
}

void TCalcEngine::SetExpression(std::string text) {
  // Both belong to the old tree: the program was made from it, and the slots are keyed by the
  // addresses of its name strings. With the program gone, Evaluate works through the parser until
  // Compile is called again.
  program_.reset();
  slots_.clear();
  TExprParser::SetExpression(std::move(text));
}

void TCalcEngine::Compile() {
  if (rs_ == nullptr) return;
  program_ = std::make_unique<TCalcProgram>(*this, *rs_);
}

// The names of a tree are the same strings at every evaluation: each is looked up once, and the
// slot checked against the field's name, so that a changed structure is looked up again.
std::int32_t TCalcEngine::FieldOf(const std::string& name) {
  for (const TNameSlot& slot : slots_) {
    if (slot.name != &name) continue;
    if (slot.field == -1) {
      if (IsNullName(name)) return -1;
      break;
    }
    // The count is tested first because the recordset may now have fewer fields. If price was
    // field 3 and a field was put before it, the name at 3 no longer matches, and the search below
    // stores 4 in the same slot.
    if (slot.field < rs_->FieldCount() &&
        plat::SameTextAscii(rs_->FieldDef(slot.field).Name(), name)) {
      return slot.field;
    }
    break;
  }
  std::int32_t field = -1;
  if (!IsNullName(name)) {
    field = rs_->FieldIndex(name);
    // Not a field: the recordset's own error.
    if (field < 0) rs_->GetValueByName(name);
  }
  auto found = std::find_if(slots_.begin(), slots_.end(),
                            [&name](const TNameSlot& s) { return s.name == &name; });
  if (found != slots_.end()) {
    found->field = field;
  } else {
    slots_.push_back(TNameSlot{&name, field});
  }
  return field;
}

// ---- Aggregate functions ----------------------------------------------------------------------

void TCustomAggregateFunction::Accumulate(const Variant&) {}
void TCustomAggregateFunction::ResetAggregate() {}
void TCustomAggregateFunction::GetResult(Variant& result) { result = Variant::Null(); }

void TRankAggregateFunction::ResetAggregate() {
  count_ = 0;
  last_was_null_ = false;
  previous_ = Variant();
}

void TRankAggregateFunction::Accumulate(const Variant& value) {
  // Only the previous value is compared, so equal values must arrive next to each other, as they
  // do in sort order. The values 5, 5, 7 give the counts 1, 1, 2.
  last_was_null_ = value.IsEmpty() || value.IsNull();
  if (!last_was_null_ && TextForm(value) != TextForm(previous_)) ++count_;
  previous_ = value;
}

void TRankAggregateFunction::GetResult(Variant& result) {
  // The count survives a Null: 5, Null, 7 gives 1, Null, 2.
  result = last_was_null_ ? Variant::Null() : Variant::FromInteger(count_);
}

void TRSumAggregateFunction::ResetAggregate() { sum_ = 0; }

void TRSumAggregateFunction::Accumulate(const Variant& value) {
  if (value.IsEmpty() || value.IsNull()) return;
  sum_ += value.AsFloat();
}

// Before any number has been added the result is 0, not Null. The values 2, Null, 3 give 2, 2, 5.
void TRSumAggregateFunction::GetResult(Variant& result) { result = Variant::FromFloat(sum_); }

const TAggregateFunctionClass kRankAggregateFunction{"TRankAggregateFunction", CreateRank};
const TAggregateFunctionClass kRSumAggregateFunction{"TRSumAggregateFunction", CreateRSum};

// ---- Aggregate fields -----------------------------------------------------------------------

std::unique_ptr<TOLAPDef> RecognizeAggregate(const std::string& expression) {
  TCalcEngine parser(nullptr);
  parser.SetExpression(expression);
  const TRootBlock& root = *parser.Root();
  // RANK(a, [b]) + 1 has more than one item, so it is an ordinary expression and no aggregate.
  if (root.ItemCount() != 1) return nullptr;
  auto* call = dynamic_cast<TExprFunc*>(&root.Operand(0));
  if (call == nullptr) return nullptr;
  const std::string name = call->GetName();
  const bool rank = plat::SameTextAscii(name, "RANK");
  const bool drank = plat::SameTextAscii(name, "DRANK");
  const bool rsum = plat::SameTextAscii(name, "RSUM");
  if (!rank && !drank && !rsum) return nullptr;
  auto def = std::make_unique<TOLAPDef>();
  def->field_name = TrimBlanks(call->Argument(0).GetText());
  if (rsum) {
    def->function_class = &kRSumAggregateFunction;
    def->sort_keys = SetTexts(*SetArgument(*call, 1));
    def->partition_keys = SetTexts(*SetArgument(*call, 2));
    return def;
  }
  def->function_class = &kRankAggregateFunction;
  def->dense = drank;
  def->sort_keys = SetTexts(*SetArgument(*call, 1));
  // Copied before the ranked field is appended, so the field orders the rows within a partition
  // and does not split it. RANK(amount, [region]) gives the partition key region and the sort keys
  // region and "amount desc"; DRANK ends with plain amount instead.
  def->partition_keys = def->sort_keys;
  def->sort_keys.push_back(drank ? def->field_name : def->field_name + " desc");
  return def;
}

const TOLAPDef* OLAPDefOf(const TvekRecordset& rs, std::int32_t i) {
  return dynamic_cast<const TOLAPDef*>(rs.AggregateDef(i));
}

// ---- Start-up -------------------------------------------------------------------------------

void StartRecordsetCalculations() {
  // Both are plain functions without state of their own, so a second call installs the same pair
  // again.
  InstallRecordsetExpressionCompiler(CompileForRecordset);
  InstallRecordsetAggregateRecognizer(RecognizeForRecordset);
}

void StopRecordsetCalculations() {
  InstallRecordsetExpressionCompiler(nullptr);
  InstallRecordsetAggregateRecognizer(nullptr);
}

}  // namespace till
