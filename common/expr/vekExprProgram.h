#pragma once
// TExprProgram: a parsed expression flattened for evaluation, as TExprParser::Evaluate runs
// it.  It gives exactly what evaluating the tree gives (the same value, the same errors, the
// variables and events asked in the same order), faster:
//
// - the tree is compiled once into postfix steps (operands in the order the tree evaluates
//   them, each operator after its operands, "not" after its operand), so evaluation is a loop
//   without virtual calls;
// - Integer, Float and Null values live on the program's own stack as plain numbers, and
//   + - * / between them are computed there by the operators' rules (vekExprOps.h); any other
//   value is kept as a Variant beside its stack slot and any other operator goes through
//   ApplyOperator;
// - a name is looked up in the parser's Variables once and its value read through the stored
//   pointer for as long as Variables keeps the same names (TExprParser::VariablesVersion); a
//   name Variables does not hold goes to OnGetVariable at every evaluation, as in the tree;
// - an expression of numbers, names and + - * / alone also gets a numeric form: constant parts
//   computed once, every operator one instruction over doubles.  It runs when every name's
//   value is a Float; the first name that gives anything else, or a quotient by 0, hands the
//   evaluation to the general steps, which take the values already read and go on from there
//   (no name is asked twice).
//
// Calls are evaluated by their tree nodes (function modules, then OnCallFunction), whose
// arguments are evaluated by the tree.
//
// A program reads its parser's tree: it must be made again after SetExpression (the parser
// does so).  Not thread-safe.  Run is not re-entrant: an evaluation started from an event of
// a running one must evaluate the tree instead (the parser does so).

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"

namespace till {

class TExprBlock;
class TExprNode;
class TExprParser;

class TExprProgram {
 public:
  // REQUIRES: parser holds a parsed tree; parser outlives the program.
  explicit TExprProgram(TExprParser& parser);
  ~TExprProgram();
  TExprProgram(const TExprProgram&) = delete;
  TExprProgram& operator=(const TExprProgram&) = delete;

  // The expression's value.  Throws what the tree's evaluation throws.
  Variant Run();
  // Run has not returned yet.
  bool Running() const { return running_; }

 private:
  enum class TStep : std::uint8_t { kConst, kVariable, kCall, kEmptyBlock, kNot, kOperator };
  struct TInstruction {
    TStep step;
    std::uint8_t op;     // kOperator: TExprOp
    std::int32_t index;  // kConst: constant, kVariable: variable, kCall: call
  };
  // An instruction of the numeric form: *result = *left op *right.
  struct TNumeric {
    std::uint8_t op;
    double* result;
    const double* left;
    const double* right;
  };
  // A stack slot: a number, Null, or "the Variant beside it".
  enum class TSlotKind : std::uint8_t { kFloat, kInteger, kNull, kBoxed };
  struct TSlot {
    double number;  // an Integer's value is exact in a double
    TSlotKind kind;
  };
  struct TVariable {
    std::string name;
    const Variant* stored;   // the value in Variables, nullptr when it has none
    std::uint64_t version;   // the VariablesVersion stored was looked up for
  };

  void CompileBlock(const TExprBlock& block);
  void CompileChain(const TExprBlock& block, std::size_t& index, std::uint8_t ceiling);
  void CompileOperand(const TExprBlock& block, std::size_t index);
  void Emit(TStep step, std::uint8_t op, std::int32_t index, int stack_change);
  // Makes the numeric form when the steps allow one.
  void CompileNumeric();

  // The numeric form's evaluation into result; false when it hands over to the general steps
  // (loaded_ then tells which names were read).
  bool RunNumeric(double& result);
  Variant RunGeneral();

  // Stores an Integer, Float or Null value in slot; false for any other kind.
  static bool PlainSlot(const Variant& value, TSlot& slot);
  // Places value at stack position at (PutStored copies it only when it must be boxed).
  void Put(std::size_t at, Variant value);
  void PutStored(std::size_t at, const Variant& value);
  void Box(std::size_t at, Variant value);
  // The value at stack position at (moved out when it is boxed).
  Variant Take(std::size_t at);
  // The value Variables holds for variable (looked up again when its names changed), nullptr
  // when it holds none.
  const Variant* Stored(TVariable& variable);
  void LoadVariable(std::size_t at, std::size_t index);
  // Releases the Variants left beside the stack.
  void ClearBoxes();

  TExprParser& parser_;
  std::vector<TInstruction> code_;
  std::vector<Variant> constants_;
  std::vector<TSlot> constant_slots_;
  std::vector<TVariable> variables_;
  std::vector<TExprNode*> calls_;
  std::vector<TSlot> stack_;
  std::vector<Variant> boxes_;
  Variant asked_;  // OnGetVariable's answer

  // The numeric form (empty when there is none): its instructions, the constants and the
  // intermediate results they read and write, the names' values (by variable) and where the
  // result is.
  std::vector<TNumeric> numeric_;
  std::vector<double> numeric_constants_;
  std::vector<double> registers_;
  std::vector<double> numbers_;
  const double* numeric_result_ = nullptr;  // nullptr: no numeric form
  // Handed over by the numeric form: the variables below loaded_ were read, the one at
  // handed_at_ (if any) into handed_ (a value that is not a Float), the others into numbers_.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t loaded_ = 0;
  std::size_t handed_at_ = kNone;
  Variant handed_;
  int depth_ = 0;  // while compiling
  bool running_ = false;
  bool boxed_ = false;  // boxes_ may hold values
};

}  // namespace till
