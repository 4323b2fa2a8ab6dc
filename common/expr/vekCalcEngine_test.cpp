/*
 * Runs expressions against small recordsets and checks values, kinds and error texts, from one
 * expression in a TCalcEngine up to calculated fields, filters and aggregates. The fixtures switch
 * recordset calculations on before a test and off after it, because filters need that shared
 * switch and fail without it. Rows are appended first and the cursor is then placed, since an
 * expression reads the current row. The aggregate tests go from recognising the text of a call,
 * through the definitions a recordset keeps, to feeding the accumulating functions value by value.
 */
#include "common/expr/vekCalcEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/data/vekRecordset_testing.h"
#include "common/expr/vekExprError.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Layout;

// The three helpers fix the kind as well as the value: Int(3) and Flt(3) are different
// expectations wherever a test compares VarType.
Variant Int(std::int32_t v) { return Variant::FromInteger(v); }
Variant Flt(double v) { return Variant::FromFloat(v); }
Variant Str(std::string v) { return Variant::FromString(std::move(v)); }

class CalcEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { StartRecordsetCalculations(); }
  void TearDown() override { StopRecordsetCalculations(); }

  // Builds a definition for AddCalcField. Callers pass the dereferenced temporary, so the
  // definition is destroyed at the end of the calling statement.
  static std::unique_ptr<TVEKSymbolDef> Calc(const char* name, char letter, std::uint8_t decimals,
                                             const char* expression) {
    auto def = std::make_unique<TVEKSymbolDef>(nullptr, 1);
    def->SetName(name);
    def->SetTypeLetter(letter);
    def->SetDecimals(decimals);
    def->SetExpression(expression);
    return def;
  }
};

// One row: Qtd 3, Preco 2.5, Desconto null, Nome "abc", UF "SP".
class CalcRowTest : public CalcEngineTest {
 protected:
  // Calculations start before the structure is set, and First() makes the appended row current so
  // that Eval has a row to read.
  void SetUp() override {
    CalcEngineTest::SetUp();
    // The layout's name, "t.Row", is quoted by the unknown-field error that
    // ErrorsOfNamesAndArguments expects.
    rs.SetDefs(Layout({{"Qtd", 'N'},
                       {"Preco", 'N', 0, 2},
                       {"Desconto", 'N', 0, 2},
                       {"Nome", 'A', 20},
                       {"UF", 'A'}},
                      "t.Row"));
    rs.AppendValues({Int(3), Flt(2.5), Variant(), Str("abc"), Str("SP")});
    rs.First();
  }
  // Each call makes its own engine, so nothing parsed for one expression carries over to the next.
  Variant Eval(const std::string& expression) {
    TCalcEngine engine(&rs);
    engine.SetExpression(expression);
    return engine.Evaluate();
  }
  TvekRecordset rs;
};

TEST_F(CalcRowTest, NamesAndFunctions) {
  struct Case {
    const char* expression;
    Variant expected;
  };
  // The name zz is no field, so evaluating it would throw; the two if cases pass because the
  // branch holding it is skipped. Kinds count too: max(3, 2.5) gives Float 3 although the 3 was
  // written as an Integer, and Desconto + 1 gives Null while an unknown function gives Empty.
  const Case cases[] = {
      {"Qtd * Preco", Flt(7.5)},
      {"qtd + 1", Int(4)},  // names in any case
      {"null_to_z(Desconto)", Int(0)},
      {"null_to_z(null)", Int(0)},
      {"null_to_z(Preco)", Flt(2.5)},
      {"if(Qtd > 2, 'big', zz)", Str("big")},  // the branch not taken is not evaluated
      {"IF(Qtd > 5, zz, 'small')", Str("small")},
      {"min(3, 2.5)", Flt(2.5)},
      {"max(3, 2.5)", Flt(3)},
      {"pos('b', 'abc')", Int(2)},
      {"poslowercase('B', 'abc')", Int(2)},
      {"pos('B', 'abc')", Int(0)},
      {"pos('', 'abc')", Int(0)},
      {"PosLowerCase('\xc9', Nome + '\xe9')", Int(4)},  // É and é in Windows-1252
      {"pos('b', Nome)", Int(2)},
      {"UF in ['SP', 'RJ']", Variant::FromBoolean(true)},
      {"UF in ['sp']", Variant::FromBoolean(false)},
      {"Desconto > 1", Variant::FromBoolean(false)},  // null safe
      {"Desconto + 1", Variant::Null()},
      {"Desconto = ''", Variant::FromBoolean(true)},
      {"unknownfunction(1)", Variant()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const Variant got = Eval(c.expression);
    // The kind is checked on its own, so an Integer 3 in place of a Float 3 fails here whatever ==
    // makes of mixed kinds.
    EXPECT_EQ(got.VarType(), c.expected.VarType());
    // Null and Empty results are matched by their own tests, so a case passes without relying on
    // how == treats two values that hold nothing.
    EXPECT_TRUE(got == c.expected || (got.IsNull() && c.expected.IsNull()) ||
                (got.IsEmpty() && c.expected.IsEmpty()))
        << (got.IsNull() || got.IsEmpty() ? std::string("(none)") : got.AsString());
  }
  EXPECT_TRUE(Eval("null").IsNull());
  EXPECT_TRUE(Eval("NULL").IsNull());
  EXPECT_TRUE(Eval("Desconto").IsEmpty());  // a null field reads as Empty
}

TEST_F(CalcRowTest, ErrorsOfNamesAndArguments) {
  // The expected text is in Windows-1252 bytes and names both the missing field and the layout.
  EXPECT_THROW_MESSAGE(Eval("zz + 1"), EvekRecordsetError,
                       "N\xe3o existe um campo chamado \"zz\" em t.Row");
  // The condition of if must convert to a Boolean, and the text 'abc' does not. Below, min with
  // one argument fails on the item it lacks.
  EXPECT_THROW_MESSAGE(Eval("if(Nome, 1, 2)"), EConvertError, "'abc' is not a valid boolean value");
  EXPECT_THROW_MESSAGE(Eval("min(1)"), EExprError, kErrItemIndex);
}

TEST_F(CalcRowTest, AnEngineFollowsAChangedStructure) {
  // One engine is kept across two changes of structure. UF moves from position 4 to position 1 and
  // then disappears, so an engine holding on to the old position would read the wrong field
  // instead of "RJ", or miss the final error.
  TCalcEngine engine(&rs);
  engine.SetExpression("UF");
  EXPECT_EQ(engine.Evaluate().AsString(), "SP");
  rs.SetDefs(Layout({{"X", 'N'}, {"UF", 'A'}}, "t.Other"));
  rs.AppendValues({Int(1), Str("RJ")});
  rs.First();
  EXPECT_EQ(engine.Evaluate().AsString(), "RJ");
  rs.SetDefs(Layout({{"X", 'N'}}, "t.Other"));
  rs.AppendValues({Int(1)});
  rs.First();
  EXPECT_THROW_MESSAGE(engine.Evaluate(), EvekRecordsetError,
                       "N\xe3o existe um campo chamado \"UF\" em t.Other");
}

// A recordset with calculated fields: read, saved, loaded.
TEST_F(CalcEngineTest, CalculatedFieldsReadSavedAndLoaded) {
  auto defs = Layout({{"Qtd", 'N'},
                      {"Preco", 'N', 0, 2},
                      {"Desconto", 'N', 0, 2},
                      {"Total", 'N', 0, 2},
                      {"Liquido", 'N', 0, 2},
                      {"Resto", 'N'},
                      {"Rotulo", 'A', 0}},
                     "t.Pedido");
  // Expressions go into the definitions before SetDefs takes them, and CalcFields then lists
  // positions 3 to 6.
  defs->Item(3).SetExpression("Qtd * Preco");
  defs->Item(4).SetExpression("Total - null_to_z(Desconto)");  // reads another calculated field
  defs->Item(5).SetExpression("Qtd \\ Desconto");              // fails where Desconto is 0
  defs->Item(6).SetExpression("'Q' + Qtd");
  TvekRecordset rs;
  rs.SetDefs(std::move(defs));
  EXPECT_EQ(rs.CalcFields(), (std::vector<std::int32_t>{3, 4, 5, 6}));
  // The first row stops after Preco, so Desconto stays null. By hand, Total and Liquido are 7.5
  // and 7.5 in row one, 20 and 20 in row two, 7 and 5 in row three, where Resto is the remainder
  // of 7 by 2, which is 1.
  rs.AppendValues({Int(3), Flt(2.5)});
  rs.AppendValues({Int(2), Flt(10), Flt(0)});
  rs.AppendValues({Int(7), Flt(1), Flt(2)});

  // The same checks run on the original and on the loaded recordset, so both must give equal
  // results. It moves the cursor and leaves it on the third row.
  auto check = [](TvekRecordset& r) {
    r.First();
    EXPECT_DOUBLE_EQ(r.GetValue(3).AsFloat(), 7.5);
    EXPECT_DOUBLE_EQ(r.GetValue(4).AsFloat(), 7.5);
    EXPECT_TRUE(r.IsNull(5));  // Null divisor: null
    EXPECT_EQ(r.GetValue(6).AsString(), "Q3");
    r.Next();
    EXPECT_DOUBLE_EQ(r.GetValue(4).AsFloat(), 20);
    EXPECT_TRUE(r.IsNull(5));  // remainder by 0: this row only
    r.Next();
    EXPECT_DOUBLE_EQ(r.GetValue(4).AsFloat(), 5);
    EXPECT_EQ(r.GetValue(5).AsInteger(), 1);
  };
  check(rs);

  TMemoryStream saved;
  rs.SaveToStream(saved, 0x11);
  // Goes back to the start so that loading begins at the first byte saved.
  saved.SetPosition(0);
  TvekRecordset loaded;
  loaded.LoadFromStream(saved, true);
  check(loaded);
  // The loaded rows carry the calculated values themselves.
  loaded.SetCalculationsEnabled(false);
  // Rotulo has size 0, so its text may be left in its place unless large values are loaded;
  // GetValue(6) below needs the whole text.
  loaded.SetLoadLargeValues(true);
  // The cursor already stands on the last row after check. Going to the first and back makes the
  // recordset arrive at that row again under the new settings.
  loaded.First();
  loaded.Last();
  EXPECT_DOUBLE_EQ(loaded.GetValue(3).AsFloat(), 7);
  EXPECT_EQ(loaded.GetValue(6).AsString(), "Q7");
  loaded.First();
  EXPECT_TRUE(loaded.IsNull(5));
}

TEST_F(CalcEngineTest, FieldsThatReferToThemselvesReadNull) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  // Three forms of reference are mixed: self reads itself, x and y read each other, and ok reads a
  // plain field. The null_to_z in y does not rescue it: y is expected to be null, not 0 + 4, so a
  // cycle empties the fields in it and leaves ok at 40.
  rs.AddCalcField(*Calc("self", 'N', 0, "self + 1"));
  rs.AddCalcField(*Calc("x", 'N', 0, "y * 2"));
  rs.AddCalcField(*Calc("y", 'N', 0, "null_to_z(x) + a"));
  rs.AddCalcField(*Calc("ok", 'N', 0, "a * 10"));
  rs.AppendValues({Int(4)});
  rs.First();
  EXPECT_TRUE(rs.IsNull(1));
  EXPECT_TRUE(rs.IsNull(2));
  EXPECT_TRUE(rs.IsNull(3));
  EXPECT_EQ(rs.GetValue(4).AsInteger(), 40);
  EXPECT_EQ(rs.RecordCount(), 1);
  // A filter over them sees nulls, and the filter itself does not fail.
  rs.FilterByExpression("(ok = 40) and (null_to_z(x) = 0)", true);
  EXPECT_EQ(rs.RecordCount(), 1);

  // A cycle reached from a chain of tests whose first test is false still ends in null.
  TvekRecordset chain;
  chain.SetDefs(Layout({{"a", 'N'}}));
  // With a at 4 the first test is false, yet q is still evaluated: q has an expression, so the
  // chain is not one of plain field tests and does not stop early. Reading q reads p again, which
  // closes the cycle.
  chain.AddCalcField(*Calc("p", 'B', 0, "(a > 100) and (q > 1)"));
  chain.AddCalcField(*Calc("q", 'N', 0, "if(p, 1, 5)"));
  chain.AppendValues({Int(4)});
  chain.First();
  EXPECT_TRUE(chain.IsNull(1));
  EXPECT_TRUE(chain.IsNull(2));
}

TEST_F(CalcEngineTest, Filters) {
  TvekRecordset rs;
  rs.SetDefs(Layout({{"Codigo", 'N'}, {"Nome", 'A', 10}, {"UF", 'A'}, {"Valor", 'N', 0, 2}}));
  rs.AddCalcField(*Calc("Dobro", 'N', 2, "Valor * 2"));
  const char* const ufs[] = {"SP", "RJ", "MG", "SP", "BA"};
  // The rows hold Codigo 0 to 4, Nome a to e, and Valor 0, 1.5, null, 4.5 and 6, so Dobro is 0, 3,
  // null, 9 and 12. The filters below can be checked against these.
  for (int i = 0; i < 5; ++i) {
    rs.AppendValues({Int(i), Str(std::string(1, static_cast<char>('a' + i))), Str(ufs[i]),
                     i == 2 ? Variant() : Flt(i * 1.5)});
  }
  // Lists Codigo for the rows the current index shows, in order. It leaves the cursor at the end.
  auto codes = [&rs] {
    std::vector<std::int32_t> out;
    for (rs.First(); !rs.Eof(); rs.Next()) out.push_back(rs.GetValue(0).AsInteger());
    return out;
  };
  // Valor > 1 leaves 1, 3 and 4, the Nome test drops 4, and the UF test drops 1, which is in RJ.
  rs.FilterByExpression("(Valor > 1) and (Nome < 'e') and (UF in ['SP', 'MG'])", true);
  EXPECT_EQ(codes(), (std::vector<std::int32_t>{3}));
  rs.FilterByExpression("Dobro >= 3", true);  // a calculated field; keeps the full index
  // Rows 1 and 4 are back although the filter before had dropped them, so passing true does not
  // start from the narrowed rows. Row 2 is out because its Dobro is null.
  EXPECT_EQ(codes(), (std::vector<std::int32_t>{1, 3, 4}));
  rs.FilterByExpression("Codigo < 0", true);  // none kept
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_TRUE(rs.Eof());
  rs.FilterByExpression("Codigo >= 0", true);  // all kept
  EXPECT_EQ(codes(), (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
  rs.FilterByExpression("UF = 'SP'", false);  // narrows what is there
  rs.FilterByExpression("Codigo > 0", false);
  EXPECT_EQ(codes(), (std::vector<std::int32_t>{3}));
  // Undoes just the last narrowing: the two SP rows return, not all five.
  rs.RestoreIndex();
  EXPECT_EQ(codes(), (std::vector<std::int32_t>{0, 3}));
  rs.FilterByExpression("", true);  // an empty expression restores the saved index
  EXPECT_EQ(rs.RecordCount(), 2);

  TvekRecordset all;
  all.SetDefs(Layout({{"Codigo", 'N'}}));
  all.AppendValues({Int(1)});
  all.AppendValues({Int(2)});
  all.FilterByExpression("Codigo = 2", true);
  EXPECT_EQ(all.RecordCount(), 1);
  // Errors reach the caller; the rows stay readable.
  EXPECT_THROW_MESSAGE(all.FilterByExpression("zz > 1", true), EvekRecordsetError,
                       "N\xe3o existe um campo chamado \"zz\" em lib.test.Layout");
  EXPECT_THROW_MESSAGE(all.FilterByExpression("(Codigo > 1", true), EExprError,
                       "Esperado Fim de Bloco de Express\xe3o mas encontrado \"(fim da "
                       "express\xe3o)\"");
  // This one parses, and fails when its text result is needed as a Boolean.
  EXPECT_THROW_MESSAGE(all.FilterByExpression("'abc'", true), EConvertError,
                       "'abc' is not a valid boolean value");
  all.RestoreIndex();
  EXPECT_EQ(all.RecordCount(), 2);
}

TEST(RecordsetCalcStartTest, WithoutTheEngineFiltersFailAndWithItTheyWork) {
  // Stops first, so the outcome does not depend on which tests ran earlier. This test stands
  // outside the fixture because it needs the switch off.
  StopRecordsetCalculations();
  TvekRecordset rs;
  rs.SetDefs(Layout({{"a", 'N'}}));
  rs.AppendValues({Int(1)});
  EXPECT_THROW_MESSAGE(rs.FilterByExpression("a > 0", true), EvekRecordsetError,
                       kErrNoExpressionEngine);
  StartRecordsetCalculations();
  StartRecordsetCalculations();  // again: no harm
  rs.FilterByExpression("a > 0", true);
  EXPECT_EQ(rs.RecordCount(), 1);
  StopRecordsetCalculations();
}

// ---- Aggregates -------------------------------------------------------------------------------

TEST(AggregateTest, Recognised) {
  struct Case {
    const char* expression;
    const TAggregateFunctionClass* function_class;
    const char* field;
    std::vector<std::string> sort_keys, partition_keys;
    bool dense;
  };
  // RANK and DRANK sort by the partition keys and then by the value, descending for RANK,
  // ascending and dense for DRANK. RSUM takes its sort keys from the second argument and its
  // partition keys from the third, without joining them.
  const Case cases[] = {
      {"RANK(Valor, [Loja])",
       &kRankAggregateFunction,
       "Valor",
       {"Loja", "Valor desc"},
       {"Loja"},
       false},
      {"DRANK(Valor, [Loja])", &kRankAggregateFunction, "Valor", {"Loja", "Valor"}, {"Loja"}, true},
      {"rank( Valor , [Loja, 'Dia'])",
       &kRankAggregateFunction,
       "Valor",
       {"Loja", "Dia", "Valor desc"},
       {"Loja", "Dia"},
       false},
      {"RSUM(Valor, [Data, Hora], [Loja])",
       &kRSumAggregateFunction,
       "Valor",
       {"Data", "Hora"},
       {"Loja"},
       false},
      {"RSum(Valor, [], [])", &kRSumAggregateFunction, "Valor", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const std::unique_ptr<TOLAPDef> def = RecognizeAggregate(c.expression);
    // Asserts rather than expects, since def is dereferenced right below.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->function_class, c.function_class);
    EXPECT_EQ(def->field_name, c.field);
    EXPECT_EQ(def->sort_keys, c.sort_keys);
    EXPECT_EQ(def->partition_keys, c.partition_keys);
    EXPECT_EQ(def->dense, c.dense);
  }
  // A call counts as an aggregate just when it is the whole expression; with an addition, in
  // parentheses or in quotes it gives nullptr, not an error.
  for (const char* plain :
       {"Valor", "RANK(Valor, [Loja]) + 1", "soma(Valor, [Loja])", "(RANK(a, [b]))", "'RANK'"}) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(RecognizeAggregate(plain), nullptr);
  }
}

TEST(AggregateTest, MalformedAggregates) {
  // Here the name is recognised but a key argument is not a plain list, which is a cast error. A
  // missing argument or an unclosed list, further down, is an expression error instead.
  for (const char* bad : {"RANK(Valor, Loja)", "RANK(Valor, 5)", "DRANK(Valor, [a] + [b])",
                          "RSUM(Valor, [Data], Loja)"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_MESSAGE(RecognizeAggregate(bad), EInvalidCast, kErrInvalidCast);
  }
  EXPECT_THROW_MESSAGE(RecognizeAggregate("RANK(Valor)"), EExprError, kErrItemIndex);
  EXPECT_THROW_MESSAGE(RecognizeAggregate("RANK(Valor, [a"), EExprError, kErrExpectedComma);
}

TEST_F(CalcEngineTest, AggregateFieldsOfARecordset) {
  auto defs = Layout({{"Loja", 'A'},
                      {"Valor", 'N'},
                      {"Posicao", 'N'},
                      {"Acumulado", 'N', 0, 2},
                      {"Metade", 'N', 0, 2}});
  defs->Item(2).SetExpression("RANK(Valor, [Loja])");
  defs->Item(3).SetExpression("RSUM(Valor, [Loja], [Loja])");
  defs->Item(4).SetExpression("Valor / 2");
  TvekRecordset rs;
  rs.SetDefs(std::move(defs));
  // SetDefs separates the two sorts of expression: aggregates are listed apart and do not appear
  // among the calculated fields.
  EXPECT_EQ(rs.AggregateFields(), (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(rs.CalcFields(), (std::vector<std::int32_t>{4}));
  const TOLAPDef* rank = OLAPDefOf(rs, 2);
  ASSERT_NE(rank, nullptr);
  EXPECT_EQ(rank->sort_keys, (std::vector<std::string>{"Loja", "Valor desc"}));
  EXPECT_EQ(OLAPDefOf(rs, 4), nullptr);
  // Aggregate fields read what the row holds.
  rs.AppendValues({Str("A"), Int(10), Int(3), Flt(99.5)});
  rs.First();
  EXPECT_EQ(rs.GetValue(2).AsInteger(), 3);
  EXPECT_DOUBLE_EQ(rs.GetValue(3).AsFloat(), 99.5);
  EXPECT_DOUBLE_EQ(rs.GetValue(4).AsFloat(), 5);

  auto bad = Layout({{"Valor", 'N'}, {"Posicao", 'N'}});
  bad->Item(1).SetExpression("DRANK(Valor, Loja)");
  TvekRecordset other;
  // A malformed aggregate is reported when the structure is set, before any row exists.
  EXPECT_THROW_MESSAGE(other.SetDefs(std::move(bad)), EInvalidCast, kErrInvalidCast);
}

TEST(AggregateTest, Functions) {
  TRankAggregateFunction rank;
  rank.ResetAggregate();
  // Equal neighbours share a rank and the next value takes the next number, so 5, 5, 7 gives 1, 1,
  // 2. The null gives null and also breaks the tie: the 7 after it gets 3, not 2.
  const Variant fed[] = {Int(5), Int(5), Int(7), Variant::Null(), Int(7)};
  const Variant expected[] = {Int(1), Int(1), Int(2), Variant::Null(), Int(3)};
  for (int i = 0; i < 5; ++i) {
    rank.Accumulate(fed[i]);
    Variant got;
    rank.GetResult(got);
    EXPECT_EQ(got.IsNull(), expected[i].IsNull()) << i;
    if (!expected[i].IsNull()) {
      EXPECT_EQ(got.AsInteger(), expected[i].AsInteger()) << i;
    }
  }
  rank.ResetAggregate();
  rank.Accumulate(Str("x"));
  Variant got;
  rank.GetResult(got);
  EXPECT_EQ(got.AsInteger(), 1);

  std::unique_ptr<TCustomAggregateFunction> sum = kRSumAggregateFunction.create();
  sum->ResetAggregate();
  // Null and Empty add nothing and numeric text is converted, so the sum is 1 + 2.5 + 3 = 6.5.
  for (const Variant& v : {Int(1), Variant::Null(), Flt(2.5), Variant(), Str("3")}) {
    sum->Accumulate(v);
  }
  sum->GetResult(got);
  EXPECT_EQ(got.VarType(), TVarKind::kFloat);
  EXPECT_DOUBLE_EQ(got.AsFloat(), 6.5);
  sum->ResetAggregate();
  sum->GetResult(got);
  EXPECT_DOUBLE_EQ(got.AsFloat(), 0);
  EXPECT_THROW(sum->Accumulate(Str("x")), EConvertError);

  // The base class ignores what it is fed and answers null. The variable still held 0 from the
  // sum, so GetResult must have overwritten it.
  TCustomAggregateFunction base;
  base.Accumulate(Int(1));
  base.GetResult(got);
  EXPECT_TRUE(got.IsNull());
}

}  // namespace
}  // namespace till
