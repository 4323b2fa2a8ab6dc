/*
 * Exercises the expression language end to end: a text is parsed, evaluated and its result
 * described as a string, or the exact error message is compared. Tables cover values, null
 * handling and syntax errors; the remaining tests look at nesting limits, the shape and source
 * texts of the tree, and how variables and events supply names and calls. The fixture answers
 * names from a map through the event, and a new parse replaces the tree, so node pointers hold
 * only until the next one.
 */
#include "common/expr/vekConstraints.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/expr/vekExprError.h"
#include "common/expr/vekExprSet.h"
#include "common/util/GHash.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// Kinds without a printable value give their name alone, as Null; the others add the text, as
// Integer:7, so one string checks type and value.
std::string Describe(const Variant& v) {
  switch (v.VarType()) {
    case TVarKind::kEmpty:
    case TVarKind::kNull:
    case TVarKind::kInterface:
    case TVarKind::kRecordsetRef:
      return VarKindName(v.VarType());
    default:
      return std::string(VarKindName(v.VarType())) + ":" + v.AsString();
  }
}

// A parser whose names come from a map through OnGetVariable (as a recordset supplies field
// values); n is Null and e is Empty.
class ExprParser : public ::testing::Test {
 protected:
  ExprParser() {
    // The map is read at evaluation, so a test may change values_ after parsing. Its keys are
    // case-sensitive, unlike the names in Variables. A missing name throws, which exposes the
    // evaluation of a branch that was not chosen.
    parser_.SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
      const auto it = values_.find(name);
      if (it == values_.end()) throw EExprError("no value for " + name);
      value = it->second;
    });
  }
  std::string Eval(const std::string& text) {
    parser_.SetExpression(text);
    return Describe(parser_.Evaluate());
  }

  TExprParser parser_;
  std::map<std::string, Variant> values_ = {
      {"n", Variant::Null()},
      {"e", Variant()},
      {"a", Variant::FromInteger(3)},
      {"b", Variant::FromInteger(3)},
      {"five", Variant::FromInteger(5)},
      {"t", Variant::FromString("True")},
      {"x", Variant::FromString("A")},
      {"lower", Variant::FromString("a")},
      {"two", Variant::FromFloat(2.0)},
      {"a.b", Variant::FromInteger(10)},
      {"x_y", Variant::FromInteger(20)},
      {"t:f", Variant::FromInteger(30)},
  };
};

struct TEvalCase {
  const char* name;
  const char* text;
  std::string result;
};

class ExprEval : public ExprParser, public ::testing::WithParamInterface<TEvalCase> {};

TEST_P(ExprEval, Result) { EXPECT_EQ(Eval(GetParam().text), GetParam().result); }

// Subtraction groups from the left: 1 - 2 * 3 - 4 is (1 - 6) - 4 = -9. On integers "or" works on
// bits: 1 or 2 is 3, and 3 < 3 is false. In "not five = t" only five is negated; negating the
// comparison of 5 with 'True' would give True instead.
const TEvalCase kEvalCases[] = {
    // precedence and association
    {"mul_before_add", "1 + 2 * 3", "Integer:7"},
    {"left_association", "1 - 2 * 3 - 4", "Integer:-9"},
    {"parentheses", "(1 + 2) * 3", "Integer:9"},
    {"mul_then_add", "2 * 3 + 1", "Integer:7"},
    {"add_before_compare", "1 < 2 + 3", "Boolean:True"},
    // "or" binds tighter than "<": 3 < (1 or 2) < ...
    {"or_binds_tighter_than_compare", "3 < 1 or 2", "Boolean:False"},
    {"and_binds_like_mul", "1 + 6 and 3", "Integer:3"},
    {"nested_parentheses", "((2)) * (3 - (1 + 1))", "Integer:2"},
    // literals
    {"text_concatenation", "'a' + 1", "String:a1"},
    {"double_quoted_text", "\"dq\" + 'sq'", "String:dqsq"},
    {"division_by_zero_is_null", "7 / 0", "Null"},
    {"remainder", "7 \\ 3", "Integer:1"},
    {"real_division", "7 / 2", "Float:3.5"},
    {"real_literal", "1.5 * 2", "Float:3"},
    {"hex_literals", "$1F + 0x10", "Integer:47"},
    {"hex_full_width", "$FFFFFFFF", "Integer:-1"},
    {"booleans", "TRUE and not False", "Boolean:True"},
    {"doubled_quote_is_two_strings", "'it''s'", "String:it"},
    // comparisons written as two symbols
    {"less_equal", "2 <= 2", "Boolean:True"},
    {"less_equal_spaced", "3 < = 2", "Boolean:False"},
    {"greater_equal", "1 >= 2", "Boolean:False"},
    {"not_equal", "1 <> 1", "Boolean:False"},
    {"equal_by_text", "1 = '1'", "Boolean:True"},
    // sets and in
    {"in_set", "x in ['A', 'B']", "Boolean:True"},
    {"in_set_case_sensitive", "lower in ['A', 'B']", "Boolean:False"},
    {"in_numbers_by_text", "two in [1, 2]", "Boolean:True"},
    {"in_upper_case_word", "2 IN [1, 2]", "Boolean:True"},
    {"in_empty_set", "1 in []", "Boolean:False"},
    // names
    {"names_with_dot_underscore_colon", "a.b + x_y + t:f", "Integer:60"},
    {"not_negates_only_the_operand", "not five = t", "Boolean:False"},
    {"not_before_parentheses", "not (1 = 2)", "Boolean:True"},
    // what the grammar drops or ignores
    {"trailing_operator_dropped", "five +", "Integer:5"},
    {"tokens_after_expression_ignored", "1 2", "Integer:1"},
    {"semicolon_ends", "1 + 2 ; 3", "Integer:3"},
    {"line_comment_ends", "1 + 2 // + 3", "Integer:3"},
    {"minus_before_name_dropped", "a = -b", "Boolean:True"},
    {"minus_before_number_after_operator", "1 - -2", "Integer:3"},
    {"minus_after_parenthesis", "(-2) * 3", "Integer:-6"},
    {"minus_at_start", "-2 + 1", "Integer:-1"},
    {"block_comments_after_operands", "1 {one} + 2 {two} * 3", "Integer:7"},
    // A comment where an operand should start ends the block, as any other stray token.
    {"block_comment_after_operator_ends", "1 + {two} 2", "Integer:1"},
};

// The case name becomes part of the test's name, so it must be unique in its table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ExprEval, ::testing::ValuesIn(kEvalCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct TNullCase {
  const char* text;
  std::string plain;
  std::string null_safe;
};

// With NullSafe off an Empty operand counts as 0 in arithmetic: e * 2 + 1 is 0 + 1 = 1. With it
// on, e * 2 is Null and so is the sum. The rows with = give the same result either way.
TEST_F(ExprParser, NullSafeThroughTheParser) {
  const TNullCase cases[] = {
      {"n < 1", "Boolean:True", "Boolean:False"},
      {"n = ''", "Boolean:True", "Boolean:True"},
      {"e = ''", "Boolean:True", "Boolean:True"},
      {"n + 1", "Null", "Null"},
      {"e + 1", "Integer:1", "Null"},
      {"e in ['']", "Boolean:True", "Boolean:False"},
      {"n or true", "Null", "Null"},
      {"e * 2 + 1", "Integer:1", "Null"},
      {"not n", "Null", "Null"},
  };
  for (const TNullCase& c : cases) {
    parser_.SetNullSafe(false);
    EXPECT_EQ(Eval(c.text), c.plain) << c.text;
    parser_.SetNullSafe(true);
    // Evaluates again without parsing: the program made while the switch was off must follow its
    // new setting.
    EXPECT_EQ(Describe(parser_.Evaluate()), c.null_safe) << c.text << " (NullSafe)";
  }
}

struct TErrorCase {
  const char* name;
  const char* text;
  std::string message;
};

class ExprSyntaxError : public ExprParser, public ::testing::WithParamInterface<TErrorCase> {};

TEST_P(ExprSyntaxError, Message) {
  EXPECT_THROW_MESSAGE(parser_.SetExpression(GetParam().text), EExprError, GetParam().message);
  EXPECT_EQ(parser_.Root(), nullptr);
  EXPECT_THROW_MESSAGE(parser_.Evaluate(), EExprError, "There is no parsed expression to evaluate");
}

// Neighbouring operator tokens are joined before they are checked, so the message shows +* or
// inIN. Spacing matters for signs: 1 -- 2 fails, while 1 - -2 gives 3. At the end of the text
// Require names the end, but the call error quotes an empty text and an unfinished set reports a
// missing comma.
const TErrorCase kErrorCases[] = {
    {"missing_close_at_end", "(1 + 2",
     "Esperado Fim de Bloco de Express\xe3o mas encontrado \"(fim da express\xe3o)\""},
    {"wrong_close", "(1 + 2]", "Esperado Fim de Bloco de Express\xe3o mas encontrado \"]\""},
    {"wrong_close_string", "(1 'x'", "Esperado Fim de Bloco de Express\xe3o mas encontrado \"x\""},
    {"bad_expression_operator", "1 +* 2", "Operador de express\xe3o inv\xe1lido +*"},
    {"bad_expression_operator_signs", "1 -- 2", "Operador de express\xe3o inv\xe1lido --"},
    {"not_as_operator", "1 not 2", "Operador boleano inv\xe1lido not"},
    {"bad_comparison", "1 => 2", "Operador de compara\xe7\xe3o inv\xe1lido =>"},
    {"double_in", "1 in IN [1]", "Operador de compara\xe7\xe3o inv\xe1lido inIN"},
    {"set_without_comma", "x in [1 2]", "Esperada \",\""},
    {"set_unterminated", "x in [1,", "Esperada \",\""},
    {"set_open_at_end", "x in [", "Esperada \",\""},
    {"call_argument_without_comma", "f(a b)",
     "Esperado v\xedrgula ou fim da fun\xe7\xe3o, mas encontrado \"b\""},
    {"call_unterminated", "f(a", "Esperado v\xedrgula ou fim da fun\xe7\xe3o, mas encontrado \"\""},
};

INSTANTIATE_TEST_SUITE_P(Table, ExprSyntaxError, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExprParser, LiteralConversionErrors) {
  // Number literals are converted while parsing, so the error comes from SetExpression. The first
  // two need more than 32 bits, and 0x has no digits.
  EXPECT_THROW_MESSAGE(parser_.SetExpression("99999999999"), EConvertError,
                       "'99999999999' is not a valid integer value");
  EXPECT_THROW_MESSAGE(parser_.SetExpression("1 + $123456789"), EConvertError,
                       "'$123456789' is not a valid integer value");
  EXPECT_THROW_MESSAGE(parser_.SetExpression("0x"), EConvertError,
                       "'0x' is not a valid integer value");
  // 400 nines lie beyond the range of a double, about 1.8e308. The messages quote only the first
  // 100 characters, followed by dots.
  const std::string digits(400, '9');
  EXPECT_THROW_MESSAGE(parser_.SetExpression(digits + ".5"), EConvertError,
                       "'" + std::string(100, '9') + "...' is not a valid floating point value");
  EXPECT_THROW_MESSAGE(parser_.SetExpression("(" + digits + ")"), EConvertError,
                       "'" + std::string(100, '9') + "...' is not a valid integer value");
  EXPECT_EQ(parser_.Root(), nullptr);
}

TEST_F(ExprParser, EvaluationErrors) {
  TExprParser bare;  // no events
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EExprError, "There is no parsed expression to evaluate");
  bare.SetExpression("price");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EExprError,
                       "Could not evaluate variable price. It is not declared or avaliable.");
  bare.SetExpression("f(1)");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EExprError, "Could not invoke function");
  // Empty blocks are accepted by the parser and fail only when evaluated, even as the second
  // operand in 1 + ().
  for (const char* empty : {"", "()", "  {only a comment}", "(())", "1 + ()"}) {
    bare.SetExpression(empty);
    EXPECT_THROW_MESSAGE(bare.Evaluate(), EExprError, "Could not evaluate an empty expression");
  }
  bare.SetExpression("1 in 2");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EVariantError, "Interface not supported");
  // The duplicate is found when the set is built during evaluation; the parse succeeds, and the
  // match on the first item does not avoid the error.
  bare.SetExpression("'a' in ['a', 'b', 'a']");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EHashListError, "Duplicated item: a");
  // Remainder by zero throws, whereas 7 / 0 in the value table gives Null.
  bare.SetExpression("7 \\ 0");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EExprError, "Division by zero");
  bare.SetExpression("'x' - 1");
  EXPECT_THROW_MESSAGE(bare.Evaluate(), EConvertError, "'x' is not a valid floating point value");
}

TEST_F(ExprParser, NestingIsBoundedAtParseTime) {
  // The top-level block is one level: 255 parentheses fit, 256 do not.
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '(') + "1" +
           std::string(static_cast<std::size_t>(depth), ')');
  };
  // The root block and 255 parentheses make 256 levels, exactly the limit.
  EXPECT_EQ(Eval(nested(kMaxExprDepth - 1)), "Integer:1");
  EXPECT_THROW_MESSAGE(parser_.SetExpression(nested(kMaxExprDepth)), EExprError,
                       "Expression too deeply nested");
  // The limit is hit on the way down, so the missing closing parentheses are not what gets
  // reported.
  EXPECT_THROW_MESSAGE(parser_.SetExpression(std::string(100000, '(')), EExprError,
                       "Expression too deeply nested");
  std::string calls;
  // Each call opens two levels: the root and 127 calls take 255, the 128th call takes the last one
  // and its argument block fails. 200 calls are well past that.
  for (int i = 0; i < 200; ++i) calls += "f(";
  EXPECT_THROW_MESSAGE(parser_.SetExpression(calls), EExprError, "Expression too deeply nested");
  // A failed parse leaves the parser usable.
  EXPECT_EQ(Eval("1 + 1"), "Integer:2");
}

TEST_F(ExprParser, DeepestTreeEvaluatesAndFrees) {
  // Each call is two levels (the call and its argument block): 127 calls reach the limit.
  parser_.SetOnCallFunction([](TExprParser&, TExprFunc& call, Variant& value) {
    value = Variant::FromInteger(call.Argument(0).Evaluate().AsInteger() + 1);
  });
  std::string calls;
  // The parenthesis adds a third level per call: 1 + 127 * 3 = 382 exceeds 256. The loop runs 255
  // / 2 = 127 times in whole numbers.
  for (int i = 0; i < (kMaxExprDepth - 1) / 2; ++i) calls += "f(not (";
  calls += "0";
  for (int i = 0; i < (kMaxExprDepth - 1) / 2; ++i) calls += "))";
  EXPECT_THROW_MESSAGE(parser_.SetExpression(calls), EExprError, "Expression too deeply nested");
  calls.clear();
  // Without it there are 1 + 127 * 2 = 255 levels, which fits; each call adds one to the innermost
  // 0, giving 127.
  for (int i = 0; i < (kMaxExprDepth - 1) / 2; ++i) calls += "f(";
  calls += "0";
  for (int i = 0; i < (kMaxExprDepth - 1) / 2; ++i) calls += ")";
  EXPECT_EQ(Eval(calls), "Integer:127");
  parser_.SetExpression("1");  // frees the deep tree
}

TEST_F(ExprParser, LongFlatExpressionsNeedNoDepth) {
  // The terms are items side by side in one block, so length costs no nesting.
  std::string sum = "1";
  for (int i = 0; i < 50000; ++i) sum += " + 1";
  EXPECT_EQ(Eval(sum), "Integer:50001");
  std::string mixed = "0";
  // Each round adds 2 * 3 - 1 = 5, so 20000 rounds give 100000.
  for (int i = 0; i < 20000; ++i) mixed += " + 2 * 3 - 1";
  EXPECT_EQ(Eval(mixed), "Integer:100000");
}

TEST_F(ExprParser, TreeReading) {
  parser_.SetExpression("Sum(price * qty, 'x') + n {last}");
  TRootBlock& root = *parser_.Root();
  ASSERT_EQ(root.ItemCount(), 2);
  // An item holds the operator that follows its operand, so the last item has none and gets
  // precedence 255.
  EXPECT_EQ(root.Item(0).op, opAdd);
  EXPECT_EQ(root.Item(0).op_text, "+");
  EXPECT_EQ(root.Item(0).precedence, 1);
  EXPECT_EQ(root.Item(1).op, opNone);
  EXPECT_EQ(root.Item(1).precedence, 255);

  auto* sum = dynamic_cast<TExprFunc*>(&root.Operand(0));
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->GetName(), "Sum");
  EXPECT_EQ(sum->GetText(), "price * qty, 'x'");
  EXPECT_EQ(sum->Parent(), &root);
  ASSERT_EQ(sum->ArgumentCount(), 2);
  TExprBlock& first = sum->Argument(0);
  EXPECT_EQ(first.GetText(), "price * qty");
  // Parents run from the argument block to the call, and from the call to the root.
  EXPECT_EQ(first.Parent(), sum);
  ASSERT_EQ(first.ItemCount(), 2);
  EXPECT_EQ(first.Operand(0).GetName(), "price");
  EXPECT_EQ(first.Item(0).op, opMultiply);
  EXPECT_EQ(first.Operand(1).GetName(), "qty");
  // An argument is a block even when it holds a single constant, which is then its operand 0.
  auto* text = dynamic_cast<TExprConst*>(&sum->Argument(1).Operand(0));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Describe(text->Evaluate()), "String:x");

  auto* n = dynamic_cast<TExprVar*>(&root.Operand(1));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->GetName(), "n");
  // Comments are stored without their braces, while GetText gives the source with them.
  EXPECT_EQ(n->Comments(), std::vector<std::string>{"last"});
  EXPECT_EQ(n->GetText(), "n {last}");
  EXPECT_EQ(root.GetText(), "Sum(price * qty, 'x') + n {last}");

  EXPECT_THROW_MESSAGE(root.Operand(2), EExprError, "Expression item index out of range");
  EXPECT_THROW_MESSAGE(sum->Argument(-1), EExprError, "Expression item index out of range");
}

TEST_F(ExprParser, CallShapes) {
  parser_.SetExpression("f (a)");
  auto* f = dynamic_cast<TExprFunc*>(&parser_.Root()->Operand(0));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->GetName(), "f");
  EXPECT_EQ(f->ArgumentCount(), 1);

  // Source texts keep the quotes of texts and the braces of comments.
  parser_.SetExpression("f('a', \"b\" {c}) + 'd'");
  // Fetched again, because the SetExpression above freed the tree that f pointed into.
  f = dynamic_cast<TExprFunc*>(&parser_.Root()->Operand(0));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ParamText(), "'a', \"b\" {c}");
  EXPECT_EQ(f->Argument(0).GetText(), "'a'");
  EXPECT_EQ(f->Argument(1).GetText(), "\"b\" {c}");
  EXPECT_EQ(parser_.Root()->Operand(1).GetText(), "'d'");

  parser_.SetExpression("g()");
  auto* g = dynamic_cast<TExprFunc*>(&parser_.Root()->Operand(0));
  ASSERT_NE(g, nullptr);
  // Empty parentheses mean no argument, not one empty block.
  EXPECT_EQ(g->ArgumentCount(), 0);
  EXPECT_EQ(g->ParamText(), "");

  // A comment stays with the node it follows: the operand, or the argument after ")".
  parser_.SetExpression("h(a {first}, (b) {second})");
  auto* h = dynamic_cast<TExprFunc*>(&parser_.Root()->Operand(0));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->ArgumentCount(), 2);
  EXPECT_EQ(h->Argument(0).Operand(0).Comments(), std::vector<std::string>{"first"});
  EXPECT_EQ(h->Argument(1).Comments(), std::vector<std::string>{"second"});
  EXPECT_EQ(h->ParamText(), "a {first}, (b) {second}");

  // "not" is kept on the item; the operator after it belongs to the same item.
  parser_.SetExpression("not a = b");
  const TRootBlock& root = *parser_.Root();
  ASSERT_EQ(root.ItemCount(), 2);
  EXPECT_TRUE(root.Item(0).negate);
  EXPECT_EQ(root.Item(0).op, opEqual);
  EXPECT_FALSE(root.Item(1).negate);
}

TEST_F(ExprParser, SetConstantYieldsTheSameSet) {
  parser_.SetExpression("[1, 'b', x]");
  auto* constant = dynamic_cast<TExprConst*>(&parser_.Root()->Operand(0));
  ASSERT_NE(constant, nullptr);
  const Variant value = constant->Evaluate();
  const std::shared_ptr<ISet> set = value.Query<ISet>();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->Count(), 3);
  // An unquoted name in a set stands for its own text: the item is x, not the A that the fixture
  // holds for x.
  EXPECT_EQ(Describe(set->GetItem(2)), "String:x");
  // A second evaluation returns the same set object instead of building another.
  EXPECT_EQ(constant->Evaluate().AsInterface(), value.AsInterface());
}

TEST_F(ExprParser, VariablesComeBeforeTheEventAndChangeBetweenEvaluations) {
  parser_.SetExpression("Price * 3 + a");
  parser_.SetVariable("price", Variant::FromInteger(2));
  parser_.SetVariable("A", Variant::FromInteger(100));  // hides the event's a
  // 2 * 3 + 100 = 106, and after the change below 5 * 3 + 100 = 115 without a new parse.
  EXPECT_EQ(Describe(parser_.Evaluate()), "Integer:106");
  parser_.SetVariable("PRICE", Variant::FromInteger(5));
  EXPECT_EQ(Describe(parser_.Evaluate()), "Integer:115");
  ASSERT_NE(parser_.FindVariable("pRiCe"), nullptr);
  EXPECT_EQ(Describe(*parser_.FindVariable("pRiCe")), "Integer:5");
  parser_.ClearVariables();
  EXPECT_EQ(parser_.FindVariable("price"), nullptr);
  // With the variables gone the event supplies both names: 0.5 * 3 + 3 = 4.5. The key is spelled
  // as in the expression because the map is case-sensitive.
  values_["Price"] = Variant::FromFloat(0.5);
  EXPECT_EQ(Describe(parser_.Evaluate()), "Float:4.5");
}

TEST_F(ExprParser, EventsCannotReplaceTheTreeTheyServe) {
  parser_.SetOnGetVariable([](TExprParser& parser, const std::string&, Variant& value) {
    // Throws, so the value below is not stored and the error passes out through Evaluate.
    parser.SetExpression("2");
    value = Variant::FromInteger(1);
  });
  parser_.SetExpression("v + 1");
  EXPECT_THROW_MESSAGE(parser_.Evaluate(), EExprError,
                       "The expression cannot be replaced while it is evaluated");
  EXPECT_EQ(parser_.Expression(), "v + 1");
  parser_.SetOnGetVariable(nullptr);
  // Accepted again, since the failed evaluation lowered its count while unwinding.
  EXPECT_EQ(Eval("3"), "Integer:3");
}

TEST_F(ExprParser, OnCallFunctionReadsArgumentsAsItNeeds) {
  std::vector<std::string> seen;
  parser_.SetOnCallFunction([&](TExprParser&, TExprFunc& call, Variant& value) {
    // Logged on entry, so an outer call comes before the calls in its arguments: iif before upper.
    seen.push_back(call.GetName() + "/" + std::to_string(call.ArgumentCount()));
    if (call.GetName() == "iif") {
      // Only the chosen branch is evaluated: the other one would fail.
      value = call.Argument(0).Evaluate().AsBoolean() ? call.Argument(1).Evaluate()
                                                      : call.Argument(2).Evaluate();
    } else {
      value = Variant::FromString(call.GetText());
    }
  });
  EXPECT_EQ(Eval("iif(a = 3, five * 2, missing)"), "Integer:10");
  // a <> 3 is false, so upper runs; the handler returns its raw argument text, and adding that to
  // 1 joins them as 1a , b.
  EXPECT_EQ(Eval("1 + iif(a <> 3, missing, upper(a , b))"), "String:1a , b");
  EXPECT_EQ(seen, (std::vector<std::string>{"iif/3", "iif/3", "upper/2"}));
}

}  // namespace
}  // namespace till
