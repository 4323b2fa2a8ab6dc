#pragma once
// Recordset calculations: the engine of calculated fields and expression filters, the
// functions recordsets offer to expressions, and the aggregate fields (RANK, DRANK, RSUM)
// with their aggregate function classes.
//
// The recordset model (common/data/vekRecordset.h) sits below this folder and reaches the
// engine through its installed compiler and aggregate recognizer; StartRecordsetCalculations
// installs both.  A program that reads recordsets with calculated fields or filters them by
// expression calls it once at start-up (tillkit does); until then expression filters fail with
// kErrNoExpressionEngine, calculated fields read as null and no field is an aggregate.
//
// Names in an expression over a recordset: "null" (any case) is Null; any other name is the
// value of that field in the current row (GetValueByName: a name that is not a field is an
// error; a variable-size text is read whole even when the recordset leaves large values in
// their place).  Functions, names compared without regard to case, arguments evaluated when used:
//
// | function            | result                                                              |
// |---------------------|---------------------------------------------------------------------|
// | null_to_z(x)        | Integer 0 when x is Null or Empty, else x                           |
// | if(c, a, b)         | a when c (as a boolean) is true, else b; only that branch evaluated |
// | min(a, b), max(a, b)| Float: the smaller / larger of the two as doubles (a first)         |
// | pos(a, b)           | Integer: 1-based place of a's text in b's text, 0 when absent (b    |
// |                     | first); an empty a gives 0                                          |
// | poslowercase(a, b)  | pos on both texts in lower case (Windows-1252 letters)              |
//
// Any other function name gives Empty.  Engines are NullSafe: an Empty or Null operand makes
// < > >= <= in false and arithmetic Null.
//
// Aggregate fields: a field whose whole expression is one of
//   RANK(field, [k1, k2, ...])   sort keys k1, k2, ..., "field desc"; partition keys k1, k2, ...
//   DRANK(field, [k1, k2, ...])  sort keys k1, k2, ..., field; partition keys the same; dense
//   RSUM(field, [s1, ...], [p1, ...])  sort keys s1, ...; partition keys p1, ...
// (names in any case) is an aggregate field: it gets a TOLAPDef and no engine, and reads the
// value stored in its row.  A key list that is not a set literal throws EInvalidCast.
//
// Not thread-safe beyond what the recordset allows: an engine belongs to its recordset.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/data/vekRecordset.h"
#include "common/expr/vekConstraints.h"

namespace till {

class TCalcProgram;

// A value that is not of the class or interface it is used as (an aggregate's key list that
// is not a set literal).
class EInvalidCast : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr char kErrInvalidCast[] = "Invalid class typecast";

// The value of name in the current row of rs: Null for "null" (any case), else
// rs.GetValueByName(name), except that a variable-size A, I or R value left in its place
// (LoadLargeValues off) is read whole.
void RecordsetGetVariable(TvekRecordset& rs, const std::string& name, Variant& value);
// The recordset functions above; leaves value untouched for any other name.  Throws what
// evaluating the arguments and converting them throws.
void RecordsetCallFunction(TvekRecordset& rs, TExprFunc& call, Variant& value);

// A parser over a recordset's current row: NullSafe, names and functions served by the
// recordset handlers above.  The recordset keeps, per calculated field, whether the engine's
// value is stored in the current row.
class TCalcEngine : public TExprParser, public IRecordsetExpression {
 public:
  // rs may be nullptr (a parser that only reads the tree, as the aggregate recognizer does);
  // otherwise it must outlive the engine.
  explicit TCalcEngine(TvekRecordset* rs);
  ~TCalcEngine() override;
  // Throws what the tree's evaluation throws.
  Variant Evaluate() override;
  // Evaluate as a filter's condition (the compiled form decides field tests without a Variant).
  bool Holds() override;
  // Parses text (dropping what Compile made).
  void SetExpression(std::string text) override;
  // Makes the parsed tree ready for evaluation row after row (vekCalcProgram.h), with the
  // recordset's structure and the Variables as they are now: call it again after either
  // changes, or SetExpression.  The engines the recordset makes are compiled.  Nothing without
  // a recordset.  REQUIRES: a parsed tree.
  void Compile();

 private:
  TvekRecordset* rs_;
  std::unique_ptr<TCalcProgram> program_;
  // Field positions of the tree's names, found on first use (-2 not looked up yet, -1 Null).
  struct TNameSlot {
    const std::string* name;
    std::int32_t field;
  };
  std::vector<TNameSlot> slots_;
  std::int32_t FieldOf(const std::string& name);
};

// ---- Aggregates ---------------------------------------------------------------------------

// Accumulates the values of one partition, in sort order.
class TCustomAggregateFunction {
 public:
  virtual ~TCustomAggregateFunction() = default;
  // The base does nothing in Accumulate and ResetAggregate and gives Null.
  virtual void Accumulate(const Variant& value);
  virtual void ResetAggregate();
  virtual void GetResult(Variant& result);
};

// The dense or plain rank: the count of distinct values (by their text) seen so far.
class TRankAggregateFunction : public TCustomAggregateFunction {
 public:
  // Counts a value whose text differs from the previous value's (Empty and Null count as no
  // value and make the result Null).
  void Accumulate(const Variant& value) override;
  void ResetAggregate() override;
  // Null after an Empty or Null value, else Integer count.
  void GetResult(Variant& result) override;

 private:
  std::int32_t count_ = 0;
  Variant previous_;
  bool last_was_null_ = false;
};

// The running sum of the values (Empty and Null skipped).
class TRSumAggregateFunction : public TCustomAggregateFunction {
 public:
  // Throws the conversion errors of Variant for a value that is not a number.
  void Accumulate(const Variant& value) override;
  void ResetAggregate() override;
  // Float sum.
  void GetResult(Variant& result) override;

 private:
  double sum_ = 0;
};

// A class of aggregate function: its name and how to make one.
struct TAggregateFunctionClass {
  const char* name;
  std::unique_ptr<TCustomAggregateFunction> (*create)();
};
extern const TAggregateFunctionClass kRankAggregateFunction;
extern const TAggregateFunctionClass kRSumAggregateFunction;

// One aggregate field.
struct TOLAPDef : IRecordsetAggregateDef {
  std::string field_name;
  std::vector<std::string> sort_keys;
  std::vector<std::string> partition_keys;
  bool dense = false;
  const TAggregateFunctionClass* function_class = nullptr;
};

// The aggregate definition of expression, nullptr when it is not an aggregate form.  Throws
// the parser's syntax errors, EInvalidCast for a key list that is not a set literal, and
// EExprError (kErrItemIndex) for a missing argument.
std::unique_ptr<TOLAPDef> RecognizeAggregate(const std::string& expression);

// The aggregate definition of field i of rs (nullptr when it is no aggregate field).
const TOLAPDef* OLAPDefOf(const TvekRecordset& rs, std::int32_t i);

// ---- Start-up ---------------------------------------------------------------------------

// Installs the engine into the recordset model (expression filters, calculated fields,
// aggregate fields) for every recordset whose structure is built from now on.  Thread-safe;
// calling it again does nothing more.
void StartRecordsetCalculations();
// Uninstalls it (recordsets keep the engines they have).  Thread-safe.
void StopRecordsetCalculations();

}  // namespace till
