/*
 * Drives an expression from text to value. Setting a text drops the old program and tree, resets
 * the scanner and lets the node classes build a new tree, pulling tokens through the methods here;
 * peeking restores the scanner, so only taking moves on. Evaluation makes a program from that tree
 * on first use and runs it. Names are looked up in the stored variables first, then through the
 * event. Counters track running evaluations, event calls and nesting, so that nothing in use is
 * replaced or freed.
 */
#include "common/expr/vekConstraints.h"

#include "common/expr/vekExprError.h"
#include "common/expr/vekExprProgram.h"
#include "common/util/GHash.h"

namespace till {

namespace {

// The parser's scanner configuration.
constexpr char kSymbols[] = "()=><,;-+\\/*[]";
// Within a name these count as letters, so a.b is one identifier token rather than three.
constexpr char kExtraIdentChars[] = "_.:";
// Variables are created with room for this many names.
constexpr std::int32_t kVariablesCapacity = 1000;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

void DestroyVariant(void* value) { delete static_cast<Variant*>(value); }

}  // namespace

const char* TokenClassName(std::uint8_t token_class) {
  switch (token_class) {
    case tcIdentifier:
      return "Identificador";
    case tcBlockOpen:
      // The literal is split because a hex escape takes every hex digit after it: the c of the
      // next piece would otherwise be read as part of the escape.
      return "In\xed"
             "cio de Bloco de Express\xe3o";
    case tcBlockClose:
      return "Fim de Bloco de Express\xe3o";
    case tcValue:
      return "Valor";
    case tcBoolean:
      return "Operador Boleano";
    case tcComparison:
      return "Operador de Compara\xe7\xe3o";
    case tcExpression:
      return "Operador de Express\xe3o";
    case tcEnd:
      return "Fim da Express\xe3o";
    case tcLineEnd:
      return "Fim de linha";
    case tcBegin:
      return "In\xed"
             "cio de bloco";
    case tcEndWord:
      return "Fim de bloco";
    default:
      return "";
  }
}

TExprParser::TExprParser() : variables_(std::make_unique<THashList>(kVariablesCapacity)) {
  variables_->SetCaseInsensitive(true);
  variables_->SetOwnership(2, DestroyVariant);
}

// Defined here because the header only declares THashList and TExprProgram, and unique_ptr needs
// the complete types to delete them.
TExprParser::~TExprParser() = default;

Variant TExprParser::Evaluate() {
  if (root_ == nullptr) throw EExprError(kErrNotParsed);
  ++evaluating_;
  // Lowers the count on an exception too; otherwise one failed evaluation would block
  // SetExpression for good.
  struct TLeave {
    int& count;
    ~TLeave() { --count; }
  } leave{evaluating_};
  if (program_ == nullptr) program_ = std::make_unique<TExprProgram>(*this);
  // An evaluation started from an event of a running one takes the tree.
  if (program_->Running()) return root_->Evaluate();
  return program_->Run();
}

void TExprParser::SetExpression(std::string text) {
  // The tree being evaluated cannot be replaced under its own evaluation (from an event).
  if (evaluating_ > 0) throw EExprError(kErrReplacedWhileEvaluating);
  // Left set by a previous parse, this flag would make the new text look finished at once.
  at_end_ = false;
  expression_ = std::move(text);
  // The program was made from the tree, so it goes first. If Build throws, both stay null and
  // Evaluate reports that nothing is parsed.
  program_.reset();
  root_.reset();
  depth_ = 0;
  scanner_.SetSymbols(kSymbols);
  scanner_.SetIdentChars(kExtraIdentChars);
  scanner_.SetText(expression_);
  root_ = TExprNode::Build<TRootBlock>(*this, nullptr);
}

// Replacing assigns into the existing Variant, so its address and the version number stay the
// same; only a new name moves the version on.
void TExprParser::SetVariable(std::string_view name, Variant value) {
  void* found = nullptr;
  if (variables_->Find(name, found)) {
    *static_cast<Variant*>(found) = std::move(value);
    return;
  }
  // Held by a unique_ptr until Add returns, so the value is freed if Add throws.
  auto stored = std::make_unique<Variant>(std::move(value));
  variables_->Add(name, stored.get());
  stored.release();
  ++variables_version_;
}

Variant& TExprParser::Variable(std::string_view name) {
  void* found = nullptr;
  if (variables_->Find(name, found)) return *static_cast<Variant*>(found);
  auto stored = std::make_unique<Variant>();
  variables_->Add(name, stored.get());
  ++variables_version_;
  return *stored.release();
}

const Variant* TExprParser::FindVariable(std::string_view name) const {
  void* found = nullptr;
  return variables_->Find(name, found) ? static_cast<const Variant*>(found) : nullptr;
}

void TExprParser::ClearVariables() {
  variables_->Clear();
  ++variables_version_;
}

void TExprParser::SetOnGetVariable(TGetVariableEvent handler) {
  // Replacing a handler from its own call would destroy the function object that is running, so
  // the old one is parked in retired_.
  if (asking_ > 0 && on_get_variable_ != nullptr) retired_.push_back(std::move(on_get_variable_));
  on_get_variable_ =
      handler ? std::make_shared<const TGetVariableEvent>(std::move(handler)) : nullptr;
}

const TGetVariableEvent& TExprParser::OnGetVariable() const {
  static const TGetVariableEvent kNone;
  return on_get_variable_ != nullptr ? *on_get_variable_ : kNone;
}

void TExprParser::AskVariable(const std::string& name, Variant& value) {
  ++asking_;
  struct TLeave {
    TExprParser& parser;
    ~TLeave() {
      // Only the outermost call may empty the list: with calls nested two deep, the outer handler
      // may itself be among the retired ones.
      if (--parser.asking_ == 0 && !parser.retired_.empty()) parser.retired_.clear();
    }
  } leave{*this};
  (*on_get_variable_)(*this, name, value);
}

Variant TExprParser::VariableValue(const std::string& name) {
  if (const Variant* stored = FindVariable(name)) return *stored;
  if (!HasOnGetVariable()) throw EExprError(kErrVariablePrefix + name + kErrVariableSuffix);
  Variant value;
  AskVariable(name, value);
  return value;
}

std::uint8_t TExprParser::ClassOf(const TScanToken& token) const {
  switch (token.kind) {
    case tkSymbol: {
      const std::string text = TokenText(token);
      switch (text.size() == 1 ? text[0] : '\0') {
        case ',':
          return tcComma;
        case '(':
          return tcBlockOpen;
        case ')':
          return tcBlockClose;
        case ';':
          return tcLineEnd;
        // An opening bracket starts a set literal, hence an operand; the closing one has no case
        // and ends up as tcOther.
        case '[':
          return tcValue;
        case '=':
        case '>':
        case '<':
          return tcComparison;
        case '+':
        case '-':
        case '/':
        case '\\':
        case '*':
          return tcExpression;
        default:
          return tcOther;
      }
    }
    case tkBlockComment:
      return tcComment;
    case tkIdentifier:
    case tkKeyword: {
      const std::string word = Lower(TokenText(token));
      if (word == "not" || word == "or" || word == "and") return tcBoolean;
      if (word == "begin") return tcBegin;
      if (word == "end") return tcEndWord;
      if (word == "true" || word == "false") return tcValue;
      // "in" is the membership operator, never a name.
      if (word == "in") return tcComparison;
      return tcIdentifier;
    }
    case tkInteger:
    case tkReal:
    case tkHexNumber:
    case tkString:
      return tcValue;
    default:
      return tcOther;
  }
}

bool TExprParser::PeekToken(TScanToken& token) {
  if (at_end_) return false;
  const TScannerBookmark mark = scanner_.SaveBookmark();
  const bool found = scanner_.NextToken(token);
  scanner_.RestoreBookmark(mark);
  return found;
}

std::uint8_t TExprParser::PeekClass() {
  TScanToken token;
  return PeekToken(token) ? ClassOf(token) : static_cast<std::uint8_t>(tcEnd);
}

// A class is a bit number: tcBlockOpen is 2 and gives mask 4, so several accepted classes combine
// with a bitwise or.
bool TExprParser::Expect(TTokenClasses classes) { return (classes & ClassBit(PeekClass())) != 0; }

void TExprParser::Require(TTokenClasses classes) {
  if (Expect(classes)) return;
  // Fixes the order of the names in the message. tcOther, tcComment and tcComma are absent, so
  // they can be required but are not named.
  static constexpr std::uint8_t kOrder[] = {tcIdentifier, tcBlockOpen,  tcBlockClose, tcValue,
                                            tcBoolean,    tcComparison, tcExpression, tcEnd,
                                            tcLineEnd,    tcBegin,      tcEndWord};
  std::string names;
  for (std::uint8_t c : kOrder) {
    if ((classes & ClassBit(c)) == 0) continue;
    if (!names.empty()) names += kErrOr;
    names += TokenClassName(c);
  }
  TScanToken token;
  const std::string found = PeekToken(token) ? TokenText(token) : kEndOfExpressionFound;
  throw EExprError(kErrExpected + names + kErrButFound + "\"" + found + "\"");
}

std::string TExprParser::PeekText() {
  TScanToken token;
  return PeekToken(token) ? TokenText(token) : std::string();
}

std::string TExprParser::PeekSecondText() {
  if (at_end_) return std::string();
  const TScannerBookmark mark = scanner_.SaveBookmark();
  TScanToken token;
  std::string text;
  if (scanner_.NextToken(token) && scanner_.NextToken(token)) text = TokenText(token);
  scanner_.RestoreBookmark(mark);
  return text;
}

bool TExprParser::Take(TScanToken& token) {
  if (at_end_) return false;
  if (scanner_.NextToken(token)) return true;
  // Set by a failed take, not by taking the last token or by peeking.
  at_end_ = true;
  return false;
}

bool TExprParser::Take() {
  TScanToken token;
  return Take(token);
}

std::int32_t TExprParser::NextPosition() {
  // Where the token begins in the source: a text at its opening quote, a comment at its
  // opener (the token itself covers only what lies between them).
  if (!at_end_) {
    const TScannerBookmark mark = scanner_.SaveBookmark();
    TScanToken token;
    const bool found = scanner_.NextToken(token);
    const std::int32_t start = scanner_.TokenStart();
    scanner_.RestoreBookmark(mark);
    if (found) return start + 1;
  }
  return static_cast<std::int32_t>(expression_.size()) + 1;
}

TExprParser::TDepthGuard::TDepthGuard(TExprParser& parser) : parser_(parser) {
  // Tested before counting: 256 levels may be open and the 257th throws. A throwing constructor
  // runs no destructor, so the count stays balanced.
  if (parser_.depth_ >= kMaxExprDepth) throw EExprError(kErrTooDeep);
  ++parser_.depth_;
}

}  // namespace till
