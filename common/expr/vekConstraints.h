#pragma once
// TExprParser: the expression language of recordset filters and calculated fields.  Parses a
// text into a tree of nodes (vekExprNodes.h) and evaluates it to a Variant as often as needed,
// names resolved through Variables and OnGetVariable and calls through the function modules
// (vekExprFunctions.h) and OnCallFunction.
//
// The language: numbers (integer, real, hexadecimal with "$" or "0x"), texts in single or
// double quotes, true and false, sets in brackets, variables (a.b, x_y and t:f are single
// names), calls name(args), parentheses, "not" before an operand, and the binary operators of
// vekExprOps.h.  Block comments { } after a node are kept with it (TExprNode::Comments); any
// other token that can start neither an operand nor an operator (a comment after an operator,
// a line comment, ";") ends the block, and what follows the expression is ignored.  Syntax errors
// are Portuguese texts (the k... constants below, byte-exact in Windows-1252).
//
// Nesting (parentheses and calls) is limited to kMaxExprDepth levels: deeper texts fail with
// kErrTooDeep instead of exhausting the stack, and evaluating or freeing a tree recurses no
// deeper than its parse did.
//
// Not thread-safe: a parser and its tree are used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/expr/Scanner.h"
#include "common/expr/vekExprNodes.h"

namespace till {

class THashList;
class TExprProgram;

// Token classes as the parser sees the next token.
enum TTokenClass : std::uint8_t {
  tcOther = 0,
  tcIdentifier = 1,   // a name other than the words below
  tcBlockOpen = 2,    // (
  tcBlockClose = 3,   // )
  tcValue = 4,        // a number or text token, "[", true, false
  tcBoolean = 5,      // or, and, not
  tcComparison = 6,   // = > < in
  tcEnd = 7,          // no more tokens
  tcLineEnd = 8,      // ;
  tcBegin = 9,        // begin
  tcEndWord = 10,     // end
  tcExpression = 12,  // + - / \ *
  tcComment = 13,     // a block comment
  tcComma = 14,       // ,
};
using TTokenClasses = std::uint32_t;
constexpr TTokenClasses ClassBit(std::uint8_t token_class) { return 1u << token_class; }

// Parentheses and calls nested deeper than this fail with kErrTooDeep.
inline constexpr int kMaxExprDepth = 256;

inline constexpr char kErrTooDeep[] = "Expression too deeply nested";
inline constexpr char kErrNotParsed[] = "There is no parsed expression to evaluate";
inline constexpr char kErrEmptyBlock[] = "Could not evaluate an empty expression";
inline constexpr char kErrItemIndex[] = "Expression item index out of range";
inline constexpr char kErrVariablePrefix[] = "Could not evaluate variable ";
inline constexpr char kErrVariableSuffix[] = ". It is not declared or avaliable.";
inline constexpr char kErrCouldNotInvoke[] = "Could not invoke function";
inline constexpr char kErrReplacedWhileEvaluating[] =
    "The expression cannot be replaced while it is evaluated";
// Require: kErrExpected + class names joined by kErrOr + kErrButFound + "\"" + text + "\"".
inline constexpr char kErrExpected[] = "Esperado ";
inline constexpr char kErrOr[] = " ou ";
inline constexpr char kErrButFound[] = " mas encontrado ";
inline constexpr char kEndOfExpressionFound[] = "(fim da express\xe3o)";
// Followed by the operator text.
inline constexpr char kErrBadExprOperator[] = "Operador de express\xe3o inv\xe1lido ";
inline constexpr char kErrBadBooleanOperator[] = "Operador boleano inv\xe1lido ";
inline constexpr char kErrBadComparison[] = "Operador de compara\xe7\xe3o inv\xe1lido ";
// Set literals.
inline constexpr char kErrExpectedComma[] = "Esperada \",\"";
inline constexpr char kErrExpectedSetEnd[] = "Esperado fim de conjunto \"]\", mas encontrado";
inline constexpr char kErrExpectedValue[] = "Esperado Valor";
// Calls; each followed by the token's text in double quotes.
inline constexpr char kErrExpectedFuncName[] = "Esperado nome da fun\xe7\xe3o, mas encontrado ";
inline constexpr char kErrExpectedParams[] =
    "Esperado inicio dos par\xe2metros da fun\xe7\xe3o, mas encontrado ";
inline constexpr char kErrExpectedCommaOrEnd[] =
    "Esperado v\xedrgula ou fim da fun\xe7\xe3o, mas encontrado ";

// The name of a token class in the expected-list error ("" for classes without one).
const char* TokenClassName(std::uint8_t token_class);

class TExprParser;
// (parser, name, value): stores the value of a name that Variables does not hold.
using TGetVariableEvent =
    std::function<void(TExprParser& parser, const std::string& name, Variant& value)>;
// (parser, call, value): evaluates a call that no function module handled.
using TCallFunctionEvent =
    std::function<void(TExprParser& parser, TExprFunc& call, Variant& value)>;

class TExprParser {
 public:
  TExprParser();
  virtual ~TExprParser();
  TExprParser(const TExprParser&) = delete;
  TExprParser& operator=(const TExprParser&) = delete;

  // Evaluates Root (through its compiled program, vekExprProgram.h).  Throws EExprError
  // (kErrNotParsed) before a successful SetExpression, and what the tree's evaluation throws.
  virtual Variant Evaluate();
  // Frees the old tree and parses text into a new one.  Throws EExprError for a syntax error
  // (the parser then has no tree), the conversion errors of Variant for number literals out of
  // range, and EExprError (kErrReplacedWhileEvaluating) when called from an event of the
  // parser's own Evaluate (the tree is kept).
  virtual void SetExpression(std::string text);

  const std::string& Expression() const { return expression_; }
  // The tree of the last successful SetExpression, nullptr when there is none.
  TRootBlock* Root() const { return root_.get(); }
  // When set, an Empty or Null operand makes < > >= <= in false and the arithmetic and logical
  // operators Null; = and <> are computed as always.  Default false.
  bool NullSafe() const { return null_safe_; }
  void SetNullSafe(bool value) { null_safe_ = value; }

  // Variables: named values consulted (without regard to ASCII case) before OnGetVariable.
  // SetVariable adds a name or replaces its value.
  void SetVariable(std::string_view name, Variant value);
  // The value stored under name, nullptr when there is none.  Valid until ClearVariables.
  const Variant* FindVariable(std::string_view name) const;
  // The value stored under name, added as Empty when there is none: a caller may change it in
  // place between evaluations (as cheap as a variable bound by address).  Valid until
  // ClearVariables.
  Variant& Variable(std::string_view name);
  void ClearVariables();
  // Moves on whenever Variables gains a name or is cleared (not when a value is replaced).
  std::uint64_t VariablesVersion() const { return variables_version_; }

  // The handler may be replaced, even from its own call.
  void SetOnGetVariable(TGetVariableEvent handler);
  const TGetVariableEvent& OnGetVariable() const;
  bool HasOnGetVariable() const { return on_get_variable_ != nullptr; }
  // Asks OnGetVariable for the value of name.  REQUIRES: HasOnGetVariable().
  void AskVariable(const std::string& name, Variant& value);
  void SetOnCallFunction(TCallFunctionEvent handler) { on_call_function_ = std::move(handler); }
  const TCallFunctionEvent& OnCallFunction() const { return on_call_function_; }

  TSequentialScanner& Scanner() { return scanner_; }
  // The scanner has no more tokens.
  bool AtEnd() const { return at_end_; }

  // ---- used by the node classes while parsing; peeking never consumes ----------------------
  // The class of the next token (tcEnd when AtEnd is set or no token is left).
  std::uint8_t PeekClass();
  bool Expect(TTokenClasses classes);
  // Expect, or throw EExprError with the expected-list message.
  void Require(TTokenClasses classes);
  // The next token; false when there is none.
  bool PeekToken(TScanToken& token);
  // The text of the next token ("" when there is none) and of the token after it.
  std::string PeekText();
  std::string PeekSecondText();
  // Takes the next token; false (and AtEnd set) when there is none.
  bool Take(TScanToken& token);
  bool Take();
  // The 1-based position of the next token in the source (a text's opening quote, a comment's
  // opener), or the text length + 1 at the end.
  std::int32_t NextPosition();
  std::string TokenText(const TScanToken& token) const { return scanner_.TokenText(token); }
  std::uint8_t ClassOf(const TScanToken& token) const;

  // Counts one level of nesting for as long as it lives; throws EExprError (kErrTooDeep)
  // beyond kMaxExprDepth.
  class TDepthGuard {
   public:
    explicit TDepthGuard(TExprParser& parser);
    ~TDepthGuard() { --parser_.depth_; }
    TDepthGuard(const TDepthGuard&) = delete;
    TDepthGuard& operator=(const TDepthGuard&) = delete;

   private:
    TExprParser& parser_;
  };

  // Evaluates a variable through Variables and OnGetVariable (TExprVar's evaluation).
  Variant VariableValue(const std::string& name);

 private:
  bool null_safe_ = false;
  std::string expression_;
  TSequentialScanner scanner_;
  std::unique_ptr<TRootBlock> root_;
  // Made from root_ at its first evaluation.
  std::unique_ptr<TExprProgram> program_;
  // Held by pointer so that a handler replaced during its own call lives on in retired_ until
  // the outermost call returns.
  std::shared_ptr<const TGetVariableEvent> on_get_variable_;
  std::vector<std::shared_ptr<const TGetVariableEvent>> retired_;
  int asking_ = 0;
  TCallFunctionEvent on_call_function_;
  std::unique_ptr<THashList> variables_;
  std::uint64_t variables_version_ = 0;
  bool at_end_ = false;
  int depth_ = 0;
  int evaluating_ = 0;
};

}  // namespace till
