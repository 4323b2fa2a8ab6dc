#include "common/expr/vekExprProgram.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/expr/vekConstraints.h"
#include "common/expr/vekExprError.h"
#include "common/expr/vekExprNodes.h"

namespace till {
namespace {

// What an evaluation gave: kind and text form, or the error; plus the names asked, in order.
struct TOutcome {
  std::string value;
  std::vector<std::string> asked;
  friend bool operator==(const TOutcome&, const TOutcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const TOutcome& o) {
  out << o.value << " asked:";
  for (const std::string& name : o.asked) out << ' ' << name;
  return out;
}

std::string Describe(const Variant& v) {
  const TVarKind kind = v.VarType();
  if (kind == TVarKind::kInterface) return "Interface";
  return std::string(VarKindName(kind)) + ":" + TextForm(v);
}

// A parser whose names come from a map through OnGetVariable (a few are also in Variables)
// and whose calls "twice(x)" and "fail()" come through OnCallFunction.
class ProgramVsTree : public ::testing::TestWithParam<const char*> {
 protected:
  ProgramVsTree() {
    parser_.SetOnGetVariable([this](TExprParser&, const std::string& name, Variant& value) {
      asked_.push_back(name);
      const auto it = values_.find(name);
      if (it == values_.end()) throw EExprError("no value for " + name);
      value = it->second;
    });
    parser_.SetOnCallFunction([this](TExprParser&, TExprFunc& call, Variant& value) {
      asked_.push_back(call.GetName() + "()");
      if (call.GetName() != "twice") throw EExprError("no function " + call.GetName());
      const Variant x = call.Argument(0).Evaluate();
      value = ApplyOperator(x, x, opAdd, parser_.NullSafe());
    });
    parser_.SetVariable("stored", Variant::FromFloat(0.25));
    parser_.SetVariable("stext", Variant::FromString("st"));
  }

  template <class F>
  TOutcome Outcome(F&& evaluate) {
    asked_.clear();
    TOutcome o;
    try {
      o.value = Describe(evaluate());
    } catch (const std::exception& e) {
      o.value = std::string("error:") + e.what();
    }
    o.asked = asked_;
    return o;
  }

  TExprParser parser_;
  std::vector<std::string> asked_;
  std::map<std::string, Variant> values_ = {
      {"n", Variant::Null()},
      {"e", Variant()},
      {"i", Variant::FromInteger(7)},
      {"big", Variant::FromInteger(2000000000)},
      {"zero", Variant::FromInteger(0)},
      {"f", Variant::FromFloat(2.5)},
      {"fz", Variant::FromFloat(0.0)},
      {"m", Variant::FromCurrency(TCurrency{12345})},
      {"d", Variant::FromDateTime(45000.5)},
      {"yes", Variant::FromBoolean(true)},
      {"s", Variant::FromString("12")},
      {"word", Variant::FromString("abc")},
  };
};

// Every expression gives, with null safety off and on, what the tree gives, and asks its
// names and calls in the same order (also when an error stops it half way).
TEST_P(ProgramVsTree, GivesWhatTheTreeGives) {
  for (const bool null_safe : {false, true}) {
    SCOPED_TRACE(null_safe ? "null safe" : "plain");
    parser_.SetNullSafe(null_safe);
    parser_.SetExpression(GetParam());
    const TOutcome program = Outcome([&] { return parser_.Evaluate(); });
    const TOutcome tree = Outcome([&] { return parser_.Root()->Evaluate(); });
    EXPECT_EQ(program, tree);
    // A second run starts from a clean stack.
    EXPECT_EQ(Outcome([&] { return parser_.Evaluate(); }), tree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, ProgramVsTree,
    ::testing::Values(
        // numbers: Integer and Float arithmetic, widening, quotients, precedence
        "(i * 2 + f) / 3 - f * f", "i + 1", "i - 10 * 3", "i * i * i", "big + big", "big * 3",
        "0 - big - big", "i / 2", "i / zero", "f / fz", "1 / 0 + 5", "7 \\ 2", "i \\ zero",
        "f \\ 2", "2.5 * 4", "1 + 2 * 3 - 4 / 2", "(1 + 2) * (3 - 4) / 2", "-1", "stored * 4 + i",
        // the numeric form: all Floats, constants folded, handed over at each kind of value
        "f * f + stored", "f", "stored", "2 * 3 + f", "f - 2000000000 * 2", "f * (1 / 0)",
        "f / (fz * 2)", "(f - 2.5) / (f - 2.5) + f", "f + s * 2", "f + word * 2 + i", "f + n",
        "f + e", "f + unknown + f", "stored - big / f",
        // Null and Empty under each operator family
        "n + 1", "1 - n", "n * f", "n / 0", "e + 1", "e * f", "e / 2", "n = e", "n < 1", "e > -1",
        "n in [1, 2]", "e in ['']", "not n", "not e", "n and yes", "e or 1", "n + 'x'", "e + 'x'",
        // other kinds: Currency, DateTime, Boolean, String, sets
        "m + 1", "m * m", "m - 0.5", "d + 1", "d - d", "d * 2", "yes + 1", "yes and i", "i and 3",
        "i or 8", "s + 1", "s * 2", "s - f", "word + s", "word * 2", "stext + word", "i = 7",
        "f <> 2.5", "i > f", "word < 'abd'", "s >= 12", "i in [7, 8]", "word in ['x', 'abc']",
        "i in 5", "[1, 1]", "i in [1, 1]", "not (i > 3) and (f < 3)", "not yes or yes",
        // calls, unknown names and calls, empty blocks
        "twice(i) + twice(f)", "twice(twice(n)) * 2", "i + fail() + f", "i + unknown + f",
        "f * () + i", "()", "() - ()", "(() - ()) * i", "", "((((i))))", "i + (f * (i - (f / 2)))"));

TEST(ExprProgram, VariablesAreReadInPlaceAndFollowTheirNames) {
  TExprParser parser;
  std::vector<std::string> asked;
  parser.SetOnGetVariable([&](TExprParser&, const std::string& name, Variant& value) {
    asked.push_back(name);
    value = Variant::FromInteger(100);
  });
  Variant& a = parser.Variable("a");
  a = Variant::FromFloat(1.5);
  parser.SetExpression("a * 2 + b");
  EXPECT_EQ(parser.Evaluate().AsFloat(), 103.0);
  a = Variant::FromFloat(4);  // changed in place, no lookup
  EXPECT_EQ(parser.Evaluate().AsFloat(), 108.0);
  EXPECT_EQ(asked, (std::vector<std::string>{"b", "b"}));

  // A name that arrives in Variables after the first run is read from there; cleared, it is
  // asked again.
  parser.SetVariable("B", Variant::FromInteger(1));
  EXPECT_EQ(parser.Evaluate().AsFloat(), 9.0);
  EXPECT_EQ(asked.size(), 2u);
  parser.ClearVariables();
  EXPECT_EQ(parser.Evaluate().AsInteger(), 300);
  EXPECT_EQ(asked.size(), 4u);
}

// The event may clear Variables, replace itself, or evaluate the same parser again while the
// program runs.
TEST(ExprProgram, EventsMayChangeTheParserUnderTheRun) {
  TExprParser parser;
  parser.SetVariable("a", Variant::FromInteger(1));
  parser.SetOnGetVariable([&](TExprParser& p, const std::string& name, Variant& value) {
    if (name == "clear") {
      p.ClearVariables();  // the a after it is asked, no longer read from the freed value
      value = Variant::FromInteger(10);
    } else if (name == "swap") {
      p.SetOnGetVariable([](TExprParser&, const std::string&, Variant& v) {
        v = Variant::FromInteger(1000);
      });
      value = Variant::FromInteger(20);
    } else {
      value = Variant::FromInteger(5);
    }
  });
  parser.SetExpression("a + clear + a");
  EXPECT_EQ(parser.Evaluate().AsInteger(), 1 + 10 + 5);

  parser.SetExpression("swap + a + a");
  EXPECT_EQ(parser.Evaluate().AsInteger(), 20 + 1000 + 1000);

  TExprParser nested;
  nested.SetExpression("x * 10 + depth");
  int depth = 0;
  nested.SetOnGetVariable([&](TExprParser& p, const std::string& name, Variant& value) {
    if (name == "depth") {
      value = Variant::FromInteger(depth);
    } else if (depth < 3) {
      ++depth;
      value = p.Evaluate();  // the same parser, evaluated again from inside its event
      --depth;
    } else {
      value = Variant::FromInteger(1);
    }
  });
  // depth 3: 1 * 10 + 3 = 13; 2: 13 * 10 + 2 = 132; 1: 1321; 0: 13210.
  EXPECT_EQ(nested.Evaluate().AsInteger(), 13210);
}

}  // namespace
}  // namespace till
