#pragma once
// The nodes of a parsed expression: blocks of operator items, variables, constants and
// function calls.  Each node parses itself from its parser's scanner when it is built and
// evaluates itself any number of times afterwards.
//
// A tree belongs to its TExprParser (TExprParser::Root) and lives until the next
// SetExpression or the parser's end; nodes own their children.  Source texts are taken from
// the parser's expression, so a node is read only while its parser holds that expression.
// Not thread-safe: a parser and its tree are used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/expr/vekExprOps.h"

namespace till {

class TExprParser;
class TExprNode;

// One operand of a block and the operator that follows it (code 0 for the last item).
struct TExprItem {
  std::unique_ptr<TExprNode> operand;
  std::string op_text;  // the operator as written ("<=" from "<" and "=")
  std::uint8_t op = 0;  // TExprOp
  std::uint8_t precedence = 0;
  bool negate = false;  // the operand was preceded by "not"
};

class TExprNode {
 public:
  virtual ~TExprNode();
  TExprNode(const TExprNode&) = delete;
  TExprNode& operator=(const TExprNode&) = delete;

  TExprParser& Parser() const { return *parser_; }
  TExprNode* Parent() const { return parent_; }
  // The block comments that followed the node.
  const std::vector<std::string>& Comments() const { return comments_; }
  // The node's source text: from its first token up to the next token after it (blanks and
  // comments between them included).  TExprFunc gives the text of its argument list.
  virtual std::string GetText() const;
  virtual std::string GetName() const { return name_; }
  void AddComment(std::string text) { comments_.push_back(std::move(text)); }
  // Throws what the evaluation throws (EExprError, the conversion errors of Variant,
  // EHashListError for a set with a duplicated element, what the events throw).
  virtual Variant Evaluate() = 0;

 protected:
  TExprNode(TExprParser& parser, TExprNode* parent);
  // Reads the node's tokens from the parser.  Throws EExprError for a syntax error.
  virtual void Parse() = 0;
  // Builds a node of type T: runs its Parse, takes the block comments after it and records its
  // source text.  The caller owns the result.
  template <class T>
  static std::unique_ptr<T> Build(TExprParser& parser, TExprNode* parent) {
    std::unique_ptr<T> node(new T(parser, parent));
    node->Construct();
    return node;
  }
  std::string SourceText(std::int32_t from, std::int32_t to) const;

  std::string name_;

 private:
  friend class TExprParser;
  void Construct();

  TExprParser* parser_;
  TExprNode* parent_;
  std::vector<std::string> comments_;
  // 0-based offsets of the source text in the parser's expression.
  std::int32_t text_from_ = 0;
  std::int32_t text_to_ = 0;
};

// A sequence of operands joined by operators, evaluated by precedence.
class TExprBlock : public TExprNode {
 public:
  std::int32_t ItemCount() const { return static_cast<std::int32_t>(items_.size()); }
  // REQUIRES (else EExprError kErrItemIndex): 0 <= index < ItemCount().
  const TExprItem& Item(std::int32_t index) const;
  TExprNode& Operand(std::int32_t index) const { return *Item(index).operand; }
  // Throws EExprError (kErrEmptyBlock) for a block without items: an empty expression, "()".
  Variant Evaluate() override;

 protected:
  friend class TExprNode;
  friend class TExprFunc;
  using TExprNode::TExprNode;
  void Parse() override;
  void AppendItem(TExprItem item) { items_.push_back(std::move(item)); }
  Variant OperandValue(std::size_t index) const;
  Variant EvaluateChain(std::size_t& index, std::uint8_t ceiling) const;

  std::vector<TExprItem> items_;
};

// The top-level block of an expression.
class TRootBlock : public TExprBlock {
 protected:
  friend class TExprNode;
  using TExprBlock::TExprBlock;
};

// A name whose value comes from the parser's Variables or its OnGetVariable event.
class TExprVar : public TExprNode {
 public:
  // Throws EExprError ("Could not evaluate variable " + name + ...) for an unknown name.
  Variant Evaluate() override;

 protected:
  friend class TExprNode;
  using TExprNode::TExprNode;
  void Parse() override;
};

// A number, text, boolean or set literal.
class TExprConst : public TExprNode {
 public:
  const Variant& Value() const { return value_; }
  // A copy of Value (a set: another reference to the same set).
  Variant Evaluate() override { return value_; }

 protected:
  friend class TExprNode;
  using TExprNode::TExprNode;
  void Parse() override;

 private:
  void ParseSet();
  Variant value_;
};

// name(argument, ...): each argument is a TExprBlock item with operator code 0.
class TExprFunc : public TExprBlock {
 public:
  // The source text between the parentheses.
  std::string GetText() const override { return param_text_; }
  const std::string& ParamText() const { return param_text_; }
  std::int32_t ArgumentCount() const { return ItemCount(); }
  // REQUIRES (else EExprError kErrItemIndex): 0 <= index < ArgumentCount().
  TExprBlock& Argument(std::int32_t index) const;
  // Offers the call to the function modules, then to the parser's OnCallFunction; throws
  // EExprError (kErrCouldNotInvoke) when nobody handles it.
  Variant Evaluate() override;

 protected:
  friend class TExprNode;
  using TExprBlock::TExprBlock;
  void Parse() override;

 private:
  std::string param_text_;
};

}  // namespace till
