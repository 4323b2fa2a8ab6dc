// Runs the built tillkit program (beside this test; on Windows under wine with the test) for
// "tillkit expr": a table of expressions with their variables and the one line each prints
// (every result kind, NullSafe off and on), the errors of the parser and the evaluator with
// their texts and exit code 1, and wrong command lines with exit code 2.  Where the build gives
// a shell (POSIX), standard error is captured and the messages are checked too.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/support/tillkit_run.h"

namespace till {
namespace {

namespace fs = std::filesystem;

struct TExprCase {
  const char* what;
  std::vector<std::string> args;  // after "expr"
  int exit_code;
  const char* out;  // the one line on standard output; nullptr: nothing
  const char* err;  // standard error (UTF-8); for exit code 2 its first line
};

const std::vector<TExprCase>& Cases() {
  static const std::vector<TExprCase> cases = {
      // Every kind.
      {"IntegerByPrecedence", {"1 - 2 * 3 - 4"}, 0, "Integer\t-9", ""},
      {"FloatFromDivision", {"7 / 2"}, 0, "Float\t3.5", ""},
      {"FloatVariable", {"p * 2", "p:N=1.25"}, 0, "Float\t2.5", ""},
      {"CurrencyVariable", {"total * 2", "total:M=12.5"}, 0, "Currency\t25.0000", ""},
      {"DateTimePlusOneDay", {"d + 1", "d:D=2024-02-28"}, 0, "DateTime\t2024-02-29 00:00:00", ""},
      {"DateTimeMilliseconds",
       {"d", "d:D=2024-02-29 23:59:59.500"},
       0,
       "DateTime\t2024-02-29 23:59:59.500",
       ""},
      {"BooleanComparison", {"qtd >= 10", "qtd:N=12"}, 0, "Boolean\t1", ""},
      {"BooleanNot", {"not ok", "ok:B=1"}, 0, "Boolean\t0", ""},
      {"BooleanInSet", {"x in ['A', 'B']", "x=A"}, 0, "Boolean\t1", ""},
      {"SetIsCaseSensitive", {"x in ['A', 'B']", "x=a"}, 0, "Boolean\t0", ""},
      {"StringConcatenation", {"'a' + 1"}, 0, "String\ta1", ""},
      {"StringInUtf8", {"nome + '!'", "nome=Jo\xc3\xa3o"}, 0, "String\tJo\xc3\xa3o!", ""},
      {"StringEscaped", {"s", "s=a\\tb\\\\"}, 0, "String\ta\\tb\\\\", ""},
      {"InterfaceSet", {"['A', 'B']"}, 0, "Interface\t[A, B]", ""},
      {"EmptyVariable", {"e", "e:E"}, 0, "Empty\t", ""},
      {"NullVariable", {"n", "n:NULL"}, 0, "Null\t", ""},
      {"NullFromDivisionByZero", {"7 / 0"}, 0, "Null\t", ""},
      {"NamesIgnoreCase", {"QTD + 1", "qtd:N=1"}, 0, "Integer\t2", ""},
      // NullSafe off and on.
      {"EmptyCountsAsZero", {"e + 1", "e:E"}, 0, "Integer\t1", ""},
      {"NullSafeEmptyGivesNull", {"e + 1", "e:E", "--null-safe"}, 0, "Null\t", ""},
      {"NullSortsFirst", {"n < 1", "n:NULL"}, 0, "Boolean\t1", ""},
      {"NullSafeLessIsFalse", {"--null-safe", "n < 1", "n:NULL"}, 0, "Boolean\t0", ""},
      {"NullSafeEqualStillComputed", {"n = ''", "n:NULL", "--null-safe"}, 0, "Boolean\t1", ""},
      // Parse and evaluation errors.
      {"MissingParenthesis",
       {"(1 + 2"},
       1,
       nullptr,
       "tillkit expr: Esperado Fim de Bloco de Express\xc3\xa3o mas encontrado "
       "\"(fim da express\xc3\xa3o)\"\n"},
      {"UnknownVariable",
       {"x + 1", "y=1"},
       1,
       nullptr,
       "tillkit expr: Could not evaluate variable x. It is not declared or avaliable.\n"},
      {"UnknownFunction", {"f(1)"}, 1, nullptr, "tillkit expr: Could not invoke function\n"},
      {"EmptyExpression",
       {""},
       1,
       nullptr,
       "tillkit expr: Could not evaluate an empty expression\n"},
      {"RemainderByZero", {"7 \\ 0"}, 1, nullptr, "tillkit expr: Division by zero\n"},
      {"TextIsNoNumber",
       {"'abc' * 2"},
       1,
       nullptr,
       "tillkit expr: 'abc' is not a valid floating point value\n"},
      // Wrong command lines.
      {"NoExpression", {}, 2, nullptr, "tillkit expr: an EXPRESSION is needed"},
      {"UnknownOption",
       {"x", "--nullsafe"},
       2,
       nullptr,
       "tillkit expr: unknown option '--nullsafe'"},
      {"BadDate",
       {"d", "d:D=2024-13-01"},
       2,
       nullptr,
       "tillkit expr: variable 'd:D=2024-13-01': '2024-13-01' is not a date YYYY-MM-DD"},
      {"NameTwice",
       {"a", "a=1", "A=2"},
       2,
       nullptr,
       "tillkit expr: variable 'A=2': the name is given twice"},
      {"BadVariable",
       {"a", "a"},
       2,
       nullptr,
       "tillkit expr: variable 'a': expected NAME=TEXT, NAME:N|M|B|D=VALUE, NAME:E or NAME:NULL"},
  };
  return cases;
}

class TillkitExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::path(plat::TempDirectory()) /
           ("tillkit_expr_" + std::to_string(std::random_device{}()) + "_" +
            std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(TillkitExprTest, PrintsTheResultOrTheErrorWithItsExitCode) {
  for (const TExprCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"expr"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::TTillkitRun run = test::RunTillkit(args, (dir_ / "stderr.txt").string());
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.out != nullptr) {
      EXPECT_EQ(run.lines, std::vector<std::string>{c.out});
    } else {
      EXPECT_TRUE(run.lines.empty()) << run.Text();
    }
    if (!run.captured) continue;
    if (c.exit_code == 2) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err);
      EXPECT_NE(run.err.find("usage: tillkit expr EXPRESSION"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

TEST_F(TillkitExprTest, HelpGoesToStandardOutput) {
  const test::TTillkitRun run = test::RunTillkit({"expr", "--help"});
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines[0], "usage: tillkit expr EXPRESSION [VARIABLE]... [--null-safe]");
}

}  // namespace
}  // namespace till
