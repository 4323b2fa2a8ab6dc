/*
 * Checks that an expression gives the same outcome whether its compiled program runs or its parse
 * tree is walked. Two engines share one recordset and take the same text; one is compiled, the
 * other is read through its root node, and both results are reduced to strings so that values,
 * errors and filter verdicts compare alike. The second test covers which source wins for a name
 * and how a text left in place by the recordset is read.
 */
#include "common/expr/vekCalcProgram.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"
#include "common/expr/vekCalcEngine.h"

namespace till {
namespace {

using test::Layout;

Variant Int(std::int32_t v) { return Variant::FromInteger(v); }
Variant Flt(double v) { return Variant::FromFloat(v); }
Variant Str(std::string v) { return Variant::FromString(std::move(v)); }

// What an evaluation gave: its kind and text form, or its error; then whether it holds as a
// filter's condition (true; Null and Empty false), or the error of that.
std::string Outcome(const std::function<Variant()>& evaluate, const std::function<bool()>& holds) {
  // The two steps have separate try blocks: when the value cannot be computed the condition is
  // still tried, so both error texts are compared.
  std::string outcome;
  try {
    const Variant v = evaluate();
    // A set is written as a bare word, so its items are not compared, only that both sides gave
    // one.
    outcome = std::string(VarKindName(v.VarType())) + ":" +
              (v.VarType() == TVarKind::kInterface ? std::string("set") : TextForm(v));
  } catch (const std::exception& e) {
    outcome = std::string("error:") + e.what();
  }
  try {
    outcome += holds() ? " holds" : " fails";
  } catch (const std::exception& e) {
    outcome += std::string(" error:") + e.what();
  }
  return outcome;
}

// The compiled engine, and the parser's tree walked node by node.
std::string CompiledOutcome(TCalcEngine& engine) {
  return Outcome([&] { return engine.Evaluate(); }, [&] { return engine.Holds(); });
}
std::string TreeOutcome(TCalcEngine& engine) {
  const auto evaluate = [&] { return engine.Root()->Evaluate(); };
  return Outcome(evaluate, [&] {
    const Variant v = evaluate();
    return !v.IsNull() && !v.IsEmpty() && v.AsBoolean();
  });
}

// Every expression gives, on every row, what the tree gives.
TEST(CalcProgramTest, GivesWhatTheTreeGives) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"N", 'N'}, {"V", 'N', 0, 2}, {"F", 'A', 6}, {"T", 'A'}, {"B", 'B'}}));
  // The rows put values on the bounds used below: 5 for N < 5 and N <= 5, 2.5 for V < 2.5 and V <=
  // 2.5. In the fourth row abcdef fills all six characters of F.
  rs.AppendValues({Int(5), Flt(2.5), Str("SP"), Str("long text"), Variant::FromBoolean(true)});
  rs.AppendValues({});  // all null
  rs.AppendValues({Int(-1), Flt(0), Str("Maria"), Str("x"), Variant::FromBoolean(false)});
  rs.AppendValues({Int(0), Flt(1e9), Str("abcdef"), Str("SP"), Variant()});
  const char* const expressions[] = {
      "(N > 1) and (F in ['SP', 'x']) and (V < 3)",
      "(N > 1) and not (F = 'SP')",
      "(N > 1) and (F in ['SP', 'SP'])",
      "(F in ['SP', 'SP']) and (N > 1)",
      "(N > 1) and (F < 'Z') or (V > 1)",
      "(N > 1) and (V > 1) and (T = 'x')",
      "F in ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'SP']",
      "not (N > 1) and (V < 3)",
      "F < 'Maria'",
      "F > 'SP'",
      "F < 'SPX'",
      "F >= 'SP'",
      "F <= 'Mari'",
      "N < 5",
      "N > 5",
      "N <= 5",
      "N >= 5",
      "N < 4.5",
      "N > -1.5",
      "V < 2.5",
      "V > 2.5",
      "V <= 2.5",
      "V >= 2",
      "V < 3",
      "V > 999999999",
      "N >= 0",
      "not N > 1",
      "N > 'x'",
      "F = 'SP'",
      "F <> 'SP'",
      "F < 'M'",
      "F > 'M'",
      "F >= 'Maria'",
      "F <= 'Maria'",
      "F = ''",
      "F <> ''",
      "F in ['SP', 'RJ']",
      "F in []",
      "T in ['SP']",
      "T = 'x'",
      "not F = 'SP'",
      "F = 1",
      "F in 5",
      "F + 'x'",
      "F = 'SP' = true",
      "(F = 'SP') and (N > 1)",
      "(V > 1) or (F in ['Maria'])",
      "N * 2 + V",
      "N - 2 * 3 - 4",
      "null",
      "N = null",
      "zz",
      "zz + 1",
      "F in ['a', 'a']",
      "if(N > 1, F, T)",
      "null_to_z(N) + 1",
      "pos('a', F)",
      "B and (N > 0)",
      "not B",
      "(N > 1",
      "",
      "()",
      "N / 0",
      "N \\ 0",
      "'a' < F",
      "[1, 2]",
      "f2(N)",
  };
  for (const char* expression : expressions) {
    SCOPED_TRACE(expression);
    TCalcEngine tree(&rs);
    TCalcEngine compiled(&rs);
    try {
      // Only this parse may fail. Were the second engine to reject a text the first accepted, the
      // exception would leave the loop and fail the test.
      tree.SetExpression(expression);
    } catch (const std::exception&) {
      continue;  // a syntax error: nothing to compile
    }
    compiled.SetExpression(expression);
    compiled.Compile();
    for (rs.First(); !rs.Eof(); rs.Next()) {
      SCOPED_TRACE(rs.CurrentRow());
      EXPECT_EQ(CompiledOutcome(compiled), TreeOutcome(tree));
    }
    // A row being appended, read from the row buffer.
    rs.BeginAppend();
    // Only F and N are set, so V, T and B are compared without a value given to them.
    rs.SetValue(2, Str("RJ"));
    rs.SetValue(0, Int(3));
    EXPECT_EQ(CompiledOutcome(compiled), TreeOutcome(tree));
    // Drops the pending row, so the next expression meets the same four rows.
    rs.Cancel();
    rs.GoTo(0);
  }
}

TEST(CalcProgramTest, VariablesAndLargeValues) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"N", 'N'}, {"T", 'A'}}));
  rs.AppendValues({Int(5), Str("a long value left in its place")});
  rs.First();
  TCalcEngine engine(&rs);
  // Field N holds 5, so 101 rather than 6 shows that the variable won.
  engine.SetVariable("N", Int(100));  // Variables come before fields
  engine.SetExpression("N + 1");
  engine.Compile();
  EXPECT_EQ(engine.Evaluate().AsInteger(), 101);
  // A variable-size text is read whole although the recordset leaves it in place.
  ASSERT_FALSE(rs.LoadLargeValues());
  EXPECT_EQ(rs.GetValue(1).AsString(), "");
  EXPECT_EQ(RecordsetFieldValue(rs, 1).AsString(), "a long value left in its place");
  // The word starts at the eighth character, after "a", a blank, "long" and a blank. The empty
  // text that GetValue gives would not contain it.
  engine.SetExpression("pos('value', T)");
  engine.Compile();
  EXPECT_EQ(engine.Evaluate().AsInteger(), 8);
}

}  // namespace
}  // namespace till
