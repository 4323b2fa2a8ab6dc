/*
 * Compiles a parsed expression into a flat list of stack steps and runs it repeatedly against the
 * parser's current variables. The constructor walks the tree once, emitting operands before their
 * operators, and then tries to derive a second, purely numeric form for expressions made of
 * variables, Float or Integer constants and + - * /. Run prefers that form and falls back to the
 * general steps when a variable is not a Float or a divisor is 0. Values already read are handed
 * over to the fallback, so a variable callback is not asked twice for the same occurrence.
 */
#include "common/expr/vekExprProgram.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "common/expr/vekConstraints.h"
#include "common/expr/vekExprError.h"
#include "common/expr/vekExprNodes.h"
#include "common/expr/vekExprOps.h"

namespace till {

namespace {

// The remainder is left out on purpose: it converts to Integers and throws on 0, which the
// double-based shortcuts do not reproduce.
bool IsArithmetic(std::uint8_t op) {
  return op == opAdd || op == opSubtract || op == opMultiply || op == opDivide;
}

}  // namespace

// Keeps a reference to the parser, and calls_ will hold plain pointers to its nodes, so the parser
// and its tree must outlive the program.
TExprProgram::TExprProgram(TExprParser& parser) : parser_(parser) {
  if (parser.Root() == nullptr) throw EExprError(kErrNotParsed);
  CompileBlock(*parser.Root());
  // Waits until compiling has found the greatest depth, so each stack slot has a box at the same
  // index.
  boxes_.resize(stack_.size());
  CompileNumeric();
}

TExprProgram::~TExprProgram() = default;

// ---- compiling ------------------------------------------------------------------------------

void TExprProgram::Emit(TStep step, std::uint8_t op, std::int32_t index, int stack_change) {
  code_.push_back(TInstruction{step, op, index});
  // depth_ follows the stack height the step will leave at run time, and stack_ grows to its
  // maximum. RunGeneral relies on this and does no bounds checks, so a wrong stack_change would
  // make it write past the end.
  depth_ += stack_change;
  if (static_cast<std::size_t>(depth_) > stack_.size()) stack_.resize(depth_);
}

void TExprProgram::CompileBlock(const TExprBlock& block) {
  if (block.ItemCount() == 0) {
    // Stands for a value on the stack (it throws before anything reads it).
    Emit(TStep::kEmptyBlock, opNone, 0, 1);
    return;
  }
  std::size_t index = 0;
  CompileChain(block, index, kLastItemPrecedence);
}

// The order of TExprBlock's precedence climbing: the left operand, then for each operator the
// right operand (or the chain of tighter operators that forms it), then the operator.
void TExprProgram::CompileChain(const TExprBlock& block, std::size_t& index,
                                std::uint8_t ceiling) {
  // For a + b * c, the items carry precedences 1, 0 and 255. After a is emitted, b's 0 is below 1,
  // so the recursive call emits b c * and the outer call then adds +, giving a b c * +. Equal
  // precedences do not recurse, so a - b - c becomes a b - c -, grouped from the left.
  CompileOperand(block, index);
  const auto count = static_cast<std::size_t>(block.ItemCount());
  while (index + 1 < count) {
    const TExprItem& current = block.Item(static_cast<std::int32_t>(index));
    // An operator that binds no tighter than the ceiling belongs to the caller, which continues
    // from the shared index.
    if (current.precedence >= ceiling) return;
    const std::size_t next = index + 1;
    index = next;
    if (block.Item(static_cast<std::int32_t>(next)).precedence < current.precedence) {
      CompileChain(block, index, current.precedence);
    } else {
      CompileOperand(block, next);
    }
    Emit(TStep::kOperator, current.op, 0, -1);
  }
}

void TExprProgram::CompileOperand(const TExprBlock& block, std::size_t index) {
  const TExprItem& item = block.Item(static_cast<std::int32_t>(index));
  TExprNode& node = *item.operand;
  if (const auto* constant = dynamic_cast<const TExprConst*>(&node)) {
    const Variant& value = constant->Value();
    // Starts as boxed because PlainSlot leaves the slot alone when the value is not a Float, an
    // Integer or Null.
    TSlot slot{0, TSlotKind::kBoxed};
    PlainSlot(value, slot);
    constants_.push_back(value);
    constant_slots_.push_back(slot);
    Emit(TStep::kConst, opNone, static_cast<std::int32_t>(constants_.size() - 1), 1);
  } else if (dynamic_cast<const TExprVar*>(&node) != nullptr) {
    // Each occurrence gets its own entry, even for a repeated name. Entries thus follow the order
    // in which the steps read them, which LoadVariable and RunNumeric depend on.
    variables_.push_back(TVariable{node.GetName(), nullptr, 0});
    Emit(TStep::kVariable, opNone, static_cast<std::int32_t>(variables_.size() - 1), 1);
  } else if (dynamic_cast<const TExprFunc*>(&node) == nullptr &&
             dynamic_cast<const TExprBlock*>(&node) != nullptr) {
    CompileBlock(static_cast<const TExprBlock&>(node));
  } else {
    calls_.push_back(&node);
    Emit(TStep::kCall, opNone, static_cast<std::int32_t>(calls_.size() - 1), 1);
  }
  if (item.negate) Emit(TStep::kNot, opNone, 0, 0);
}

// Replays the steps on a stack of operand locations instead of values. Each early return happens
// before numeric_result_ is set, and Run takes the numeric path only when that pointer is set, so
// giving up leaves just the general form. For x * (2 + 3), the sum folds to 5 and one
// multiplication is planned.
void TExprProgram::CompileNumeric() {
  if (variables_.empty()) return;  // nothing changes between evaluations
  // The steps run over operands known only by where they will be: a constant (its value kept
  // for folding), a variable or a register.
  enum class TWhere : std::uint8_t { kConstant, kVariable, kRegister };
  struct TOperand {
    TWhere where;
    std::size_t index;
    Variant value;
  };
  struct TPlanned {
    std::uint8_t op;
    std::size_t result;
    TOperand left, right;
  };
  std::vector<TOperand> stack;
  std::vector<TPlanned> planned;
  std::size_t registers = 0;
  for (const TInstruction& instruction : code_) {
    switch (instruction.step) {
      case TStep::kConst: {
        const Variant& value = constants_[static_cast<std::size_t>(instruction.index)];
        if (value.FloatPtr() == nullptr && value.IntegerPtr() == nullptr) return;
        stack.push_back(TOperand{TWhere::kConstant, 0, value});
        break;
      }
      case TStep::kVariable:
        stack.push_back(
            TOperand{TWhere::kVariable, static_cast<std::size_t>(instruction.index), Variant()});
        break;
      case TStep::kOperator: {
        if (!IsArithmetic(instruction.op)) return;
        // The right operand was pushed last, so it comes off first; swapping the two would reverse
        // - and /.
        TOperand right = std::move(stack.back());
        stack.pop_back();
        TOperand left = std::move(stack.back());
        stack.pop_back();
        if (left.where == TWhere::kConstant && right.where == TWhere::kConstant) {
          // Numbers alone: computed now, by the operator's own rules.
          Variant folded = ApplyOperator(left.value, right.value, instruction.op, false);
          if (folded.FloatPtr() == nullptr && folded.IntegerPtr() == nullptr) return;
          stack.push_back(TOperand{TWhere::kConstant, 0, std::move(folded)});
          break;
        }
        // Any side that is not a constant is a Float when this form runs, so the result is.
        planned.push_back(TPlanned{instruction.op, registers, std::move(left), std::move(right)});
        stack.push_back(TOperand{TWhere::kRegister, registers++, Variant()});
        break;
      }
      default:
        return;  // calls, "not", empty blocks
    }
  }
  if (stack.size() != 1 || stack.back().where == TWhere::kConstant) return;

  // Every vector has its final size before pointers into it are taken.
  registers_.assign(registers, 0.0);
  numbers_.assign(variables_.size(), 0.0);
  std::size_t constants = 0;
  for (const TPlanned& p : planned) {
    // Counts the constants exactly, because address takes a pointer after each push_back and a
    // reallocation would leave the earlier pointers dangling.
    constants += (p.left.where == TWhere::kConstant) + (p.right.where == TWhere::kConstant);
  }
  numeric_constants_.reserve(constants);
  const auto address = [this](const TOperand& operand) -> const double* {
    switch (operand.where) {
      case TWhere::kConstant:
        numeric_constants_.push_back(operand.value.AsFloat());
        return &numeric_constants_.back();
      case TWhere::kVariable:
        return &numbers_[operand.index];
      case TWhere::kRegister:
        break;
    }
    return &registers_[operand.index];
  };
  for (const TPlanned& p : planned) {
    numeric_.push_back(TNumeric{p.op, &registers_[p.result], address(p.left), address(p.right)});
  }
  // For an expression that is a single variable no operation is planned, and this points straight
  // at its entry in numbers_.
  numeric_result_ = address(stack.back());
}

// ---- running --------------------------------------------------------------------------------

inline bool TExprProgram::PlainSlot(const Variant& value, TSlot& slot) {
  // An Integer is stored as a double, which holds any 32-bit value exactly, so Take can restore
  // it. On false the slot is untouched and the caller must box the value.
  if (const double* f = value.FloatPtr()) {
    slot = TSlot{*f, TSlotKind::kFloat};
  } else if (const std::int32_t* i = value.IntegerPtr()) {
    slot = TSlot{static_cast<double>(*i), TSlotKind::kInteger};
  } else if (value.IsNull()) {
    slot = TSlot{0, TSlotKind::kNull};
  } else {
    return false;
  }
  return true;
}

void TExprProgram::Box(std::size_t at, Variant value) {
  stack_[at].kind = TSlotKind::kBoxed;
  boxes_[at] = std::move(value);
  // Tells Run that some box may hold a value, so runs that stay with plain slots skip the clearing
  // loop.
  boxed_ = true;
}

void TExprProgram::Put(std::size_t at, Variant value) {
  if (!PlainSlot(value, stack_[at])) Box(at, std::move(value));
}

void TExprProgram::PutStored(std::size_t at, const Variant& value) {
  if (!PlainSlot(value, stack_[at])) Box(at, value);
}

Variant TExprProgram::Take(std::size_t at) {
  const TSlot& slot = stack_[at];
  switch (slot.kind) {
    case TSlotKind::kFloat:
      return Variant::FromFloat(slot.number);
    case TSlotKind::kInteger:
      return Variant::FromInteger(static_cast<std::int32_t>(slot.number));
    case TSlotKind::kNull:
      return Variant::Null();
    case TSlotKind::kBoxed:
      break;
  }
  // Moves the value out, so a boxed slot can be taken only once before it is filled again.
  return std::move(boxes_[at]);
}

inline const Variant* TExprProgram::Stored(TVariable& variable) {
  // Variables changes its names only through SetVariable (a new name), Variable (a new name)
  // and ClearVariables, which all move the version on; a stored value is replaced in place.
  const std::uint64_t version = parser_.VariablesVersion();
  if (variable.version != version) {
    variable.stored = parser_.FindVariable(variable.name);
    variable.version = version;
  }
  return variable.stored;
}

void TExprProgram::LoadVariable(std::size_t at, std::size_t index) {
  // Entries below loaded_ were read by RunNumeric in this run. All of them are Floats in numbers_
  // except possibly the one at handed_at_, whose value waits in handed_.
  if (index < loaded_) {  // read by the numeric form
    if (index == handed_at_) {
      Put(at, std::move(handed_));
    } else {
      stack_[at] = TSlot{numbers_[index], TSlotKind::kFloat};
    }
    return;
  }
  TVariable& variable = variables_[index];
  if (const Variant* stored = Stored(variable)) {
    PutStored(at, *stored);
    return;
  }
  if (!parser_.HasOnGetVariable()) {
    throw EExprError(kErrVariablePrefix + variable.name + kErrVariableSuffix);
  }
  // Cleared first so that the callback never sees the answer to an earlier question.
  asked_ = Variant();
  parser_.AskVariable(variable.name, asked_);
  Put(at, std::move(asked_));
}

void TExprProgram::ClearBoxes() {
  for (Variant& box : boxes_) box = Variant();
  boxed_ = false;
}

// Reads variables in order and stops at the first that is not a Float. With x = 1.5 and y =
// Integer 2 in x + y, numbers_[0] is 1.5, handed_ holds 2 with handed_at_ 1, and loaded_ is 2; the
// general steps then compute 3.5 without reading either again.
bool TExprProgram::RunNumeric(double& result) {
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    TVariable& variable = variables_[i];
    if (const Variant* stored = Stored(variable)) {
      if (const double* f = stored->FloatPtr()) {
        numbers_[i] = *f;
        continue;
      }
      handed_ = *stored;
    } else {
      if (!parser_.HasOnGetVariable()) {
        loaded_ = i;  // the general steps fail on it, in their order
        return false;
      }
      asked_ = Variant();
      parser_.AskVariable(variable.name, asked_);
      if (const double* f = asked_.FloatPtr()) {
        numbers_[i] = *f;
        continue;
      }
      handed_ = std::move(asked_);
    }
    loaded_ = i + 1;
    handed_at_ = i;
    return false;
  }
  // Set before the arithmetic, so that a division by 0 below can fall back with all the variables
  // already in numbers_.
  loaded_ = variables_.size();
  for (const TNumeric& n : numeric_) {
    // Operations were planned in evaluation order, so a register is written before a later
    // operation reads it.
    const double x = *n.left;
    const double y = *n.right;
    switch (n.op) {
      case opAdd:
        *n.result = x + y;
        break;
      case opSubtract:
        *n.result = x - y;
        break;
      case opMultiply:
        *n.result = x * y;
        break;
      default:  // opDivide
        if (y == 0.0) return false;  // Null, and what follows from it
        *n.result = x / y;
        break;
    }
  }
  result = *numeric_result_;
  return true;
}

Variant TExprProgram::Run() {
  running_ = true;
  // A destructor does the cleanup so that it also happens when a step throws. The return value is
  // built before it runs, so clearing the boxes cannot touch the result.
  struct TLeave {
    TExprProgram& program;
    ~TLeave() {
      program.running_ = false;
      program.loaded_ = 0;
      if (program.handed_at_ != kNone) {
        program.handed_at_ = kNone;
        program.handed_ = Variant();
      }
      if (program.boxed_) program.ClearBoxes();
    }
  } leave{*this};
  if (numeric_result_ != nullptr) {
    double result = 0;
    if (RunNumeric(result)) return Variant::FromFloat(result);
  }
  return RunGeneral();
}

Variant TExprProgram::RunGeneral() {
  std::size_t top = 0;  // the number of values on the stack
  for (const TInstruction& instruction : code_) {
    switch (instruction.step) {
      case TStep::kConst: {
        const TSlot& slot = constant_slots_[static_cast<std::size_t>(instruction.index)];
        if (slot.kind == TSlotKind::kBoxed) {
          // Puts a copy on the stack, because Take moves from the box and the constant is needed
          // again on the next run.
          Put(top, constants_[static_cast<std::size_t>(instruction.index)]);
        } else {
          stack_[top] = slot;
        }
        ++top;
        break;
      }
      case TStep::kVariable:
        LoadVariable(top, static_cast<std::size_t>(instruction.index));
        ++top;
        break;
      case TStep::kCall:
        Put(top, calls_[static_cast<std::size_t>(instruction.index)]->Evaluate());
        ++top;
        break;
      case TStep::kEmptyBlock:
        // Thrown only when execution gets here, so an error in an earlier operand comes first.
        throw EExprError(kErrEmptyBlock);
      case TStep::kNot:
        Put(top - 1, NegateValue(Take(top - 1)));
        break;
      case TStep::kOperator: {
        TSlot& left = stack_[top - 2];
        const TSlot& right = stack_[top - 1];
        const std::uint8_t op = instruction.op;
        // From here on top is the index of the right operand, and the left slot at top - 1
        // receives the result.
        --top;
        // NullSafe need not be consulted: Null gives Null in both modes, and Empty, where the
        // modes differ, is always boxed.
        if (left.kind != TSlotKind::kBoxed && right.kind != TSlotKind::kBoxed &&
            IsArithmetic(op)) {
          // Numbers and Null under + - * /: the operators' rules, without Variants.  Null
          // gives Null; a Float on either side gives a Float; two Integers give an Integer
          // (a Float beyond the Integer range) except under /, always a Float; a quotient by
          // 0 is Null.
          if (left.kind == TSlotKind::kNull || right.kind == TSlotKind::kNull) {
            left.kind = TSlotKind::kNull;
            break;
          }
          const double x = left.number;
          const double y = right.number;
          if (op == opDivide) {
            left = y == 0.0 ? TSlot{0, TSlotKind::kNull} : TSlot{x / y, TSlotKind::kFloat};
            break;
          }
          if (left.kind == TSlotKind::kFloat || right.kind == TSlotKind::kFloat) {
            left.number = op == opAdd ? x + y : op == opSubtract ? x - y : x * y;
            left.kind = TSlotKind::kFloat;
            break;
          }
          // Mirrors FromInt64: 64-bit arithmetic cannot overflow on two 32-bit values, and a
          // result such as 2147483648 is kept as a Float.
          const auto a = static_cast<std::int64_t>(x);
          const auto b = static_cast<std::int64_t>(y);
          const std::int64_t r = op == opAdd ? a + b : op == opSubtract ? a - b : a * b;
          const bool fits = r >= std::numeric_limits<std::int32_t>::min() &&
                            r <= std::numeric_limits<std::int32_t>::max();
          left = TSlot{static_cast<double>(r), fits ? TSlotKind::kInteger : TSlotKind::kFloat};
          break;
        }
        // Both operands are moved out before Put overwrites the left slot with the result.
        Variant right_value = Take(top);
        Variant left_value = Take(top - 1);
        Put(top - 1, ApplyOperator(left_value, right_value, op, parser_.NullSafe()));
        break;
      }
    }
  }
  // Each step leaves the height that Emit tracked, so a completed run ends with its single value
  // in slot 0.
  return Take(0);
}

}  // namespace till
