#pragma once
// TCalcProgram: a parsed expression over a recordset made ready for evaluation row after row,
// as filters and calculated fields evaluate it.  It gives exactly what the tree gives, faster:
//
// - names are resolved to field positions once (Variables and "null" as the parser resolves
//   them; a name that is not a field is left to the parser, which raises the recordset's error
//   when it is evaluated);
// - blocks are evaluated by the same precedence rule and operators (vekExprOps.h) without the
//   tree's virtual calls;
// - with null safety on, a fixed-size text field compared with a text constant (= <> < > <= >=)
//   or tested against a set constant (in), and an N field ordered against a number constant
//   (< > <= >=), are compared on the row's bytes, without making a Variant of the field (not
//   for fields with an expression, whose reading evaluates them); a
//   block of such tests joined by "and" alone stops at the first false one (each gives a
//   Boolean and none can fail once the row is read);
// - function calls are evaluated by their tree nodes (function modules, then the parser's
//   OnCallFunction).
//
// The program reads the parser's tree and the recordset's structure as they are when it is
// made: it must be made again after either changes (the recordset does so, since it makes its
// engines again with its structure), and Variables added later are not seen.
// Not thread-safe: used by the thread that uses the recordset.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/data/vekRecordset.h"
#include "common/expr/vekConstraints.h"

namespace till {

class ISet;

// The value of field in the current row of rs (REQUIRES: a field position): GetValue, except
// that a variable-size A, I or R value left in its place (LoadLargeValues off) is read whole.
Variant RecordsetFieldValue(TvekRecordset& rs, std::int32_t field);

class TCalcProgram {
 public:
  // REQUIRES: parser holds a parsed tree; parser and rs outlive the program.
  TCalcProgram(TExprParser& parser, TvekRecordset& rs);
  ~TCalcProgram();
  TCalcProgram(const TCalcProgram&) = delete;
  TCalcProgram& operator=(const TCalcProgram&) = delete;

  // Throws what the tree's evaluation throws.
  Variant Evaluate();
  // Whether Evaluate gives true (Null and Empty give false), deciding field tests and chains
  // of them without making a Variant.  Throws what Evaluate and AsBoolean throw.
  bool Holds();

 private:
  enum class TKind : std::uint8_t {
    kConst,          // value
    kNull,           // the name "null"
    kField,          // field
    kName,           // the parser resolves name
    kTree,           // tree->Evaluate() (a call)
    kBlock,          // items
    kTextCompare,    // fixed-size text field op text constant
    kTextIn,         // fixed-size text field in set constant
    kNumberCompare,  // N field op number constant
    kAllAnd,         // items: field tests (the three above) joined by "and"
  };
  struct TItem {
    std::int32_t operand;
    std::uint8_t op;
    std::uint8_t precedence;
    bool negate;
  };
  struct TNode {
    TKind kind = TKind::kConst;
    std::uint8_t op = 0;
    std::int32_t field = -1;
    bool exact = false;                 // an integer field against an Integer constant
    bool is_double = false;             // an N field with decimals
    std::vector<std::string> elements;  // a small set's elements
    double number = 0;
    std::int32_t integer = 0;
    Variant value;
    std::string text;
    std::shared_ptr<ISet> set;
    const std::string* name = nullptr;
    TExprNode* tree = nullptr;
    std::vector<TItem> items;
  };

  std::int32_t Compile(TExprNode& node);
  std::int32_t CompileBlock(TExprBlock& block);
  // The position of a fixed-size A field named by node, -1 when it is not one.
  std::int32_t FixedTextField(const TExprNode& node) const;
  // Whether testing set works (it fails for an element written twice).
  static bool SetTestsWell(ISet& set);
  // The position of an N field named by node, -1 when it is not one.
  std::int32_t NumberField(const TExprNode& node) const;
  Variant Run(std::int32_t node);
  // The outcome of a field test (kTextCompare, kTextIn, kNumberCompare).
  bool Test(const TNode& node);
  // The outcome of a kAllAnd chain.
  bool AllHold(const TNode& node);
  Variant OperandValue(const TNode& block, std::size_t index);
  Variant Chain(const TNode& block, std::size_t& index, std::uint8_t ceiling);
  // The field's text (up to its first NUL), false when it is null.
  bool FieldText(std::int32_t field, std::string_view& text);

  TExprParser& parser_;
  TvekRecordset& rs_;
  bool null_safe_;
  std::vector<TNode> nodes_;
  std::int32_t root_ = -1;
};

}  // namespace till
