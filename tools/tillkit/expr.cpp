// tillkit expr EXPRESSION [VARIABLE]... [--null-safe]: one expression parsed and evaluated by
// the expression parser of filters and calculated fields (TExprParser), its result printed as
// "Kind\tvalue" (exprargs.h, docs/expressions.md).
#include <cstdio>
#include <exception>
#include <string>

#include "common/expr/vekConstraints.h"
#include "platform/stdio.h"
#include "platform/text.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/exprargs.h"

namespace till::tillkit {
namespace {

constexpr char kExprHelp[] =
    "usage: tillkit expr EXPRESSION [VARIABLE]... [--null-safe]\n"
    "\n"
    "Parses EXPRESSION as a recordset filter or calculated field would (docs/expressions.md),\n"
    "evaluates it once and prints one line: the result's kind (Empty, Null, Integer, Float,\n"
    "Currency, DateTime, Boolean, String, Interface), a tab, and the value in the tsv form of\n"
    "'tillkit rs dump' (a DateTime as YYYY-MM-DD HH:MM:SS[.mmm], a Boolean as 1 or 0, Empty and\n"
    "Null as nothing).\n"
    "\n"
    "Variables:\n"
    "  NAME=TEXT                 a String (a tsv text: UTF-8, \\t \\n \\\\ \\xNN escapes)\n"
    "  NAME:N=NUMBER             an Integer without a decimal point or exponent, else a Float\n"
    "  NAME:M=AMOUNT             a Currency, up to four decimals\n"
    "  NAME:B=1 or NAME:B=0      a Boolean\n"
    "  NAME:D=YYYY-MM-DD[ HH:MM:SS[.mmm]]   a DateTime\n"
    "  NAME:E                    Empty\n"
    "  NAME:NULL                 Null\n"
    "--null-safe sets the parser's NullSafe, as filters and calculated fields do: an Empty or\n"
    "Null operand makes < > >= <= in false and the other operators (but = and <>) Null.\n"
    "Arguments after -- are never options.\n"
    "\n"
    "Exit codes: 0 printed, 1 the expression does not parse or evaluate (its error text on\n"
    "standard error), 2 a wrong command line.\n";

// The help follows the message on standard error, so standard output carries nothing but a result
// line or help that was asked for.
int Usage(const std::string& message) {
  if (!message.empty()) std::fprintf(stderr, "tillkit expr: %s\n\n", message.c_str());
  std::fputs(kExprHelp, stderr);
  return kExitUsage;
}

// message is Windows-1252, as the parser's texts are.
int Fail(const std::string& message) {
  // What standard output still buffers goes out first, so the two streams keep their order when
  // they share a terminal.
  std::fflush(stdout);
  const std::string line = "tillkit expr: " + plat::AnsiToUtf8(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return kExitFailure;
}

}  // namespace

int RunExpr(std::span<const std::string_view> args) {
  // Help is recognised only as the sole argument. Beside others, --help is an unknown option and
  // -h is taken as an expression or a variable.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kExprHelp, stdout);
    return kExitOk;
  }
  bool null_safe = false;
  bool options_done = false;
  bool have_expression = false;
  std::string expression;
  TExprParser parser;
  try {
    for (const std::string_view arg : args) {
      if (!options_done && arg == "--") {
        options_done = true;
      } else if (!options_done && arg == "--null-safe") {
        // Only noted here and handed to the parser after the loop, so the option may stand before
        // or after the expression and the variables.
        null_safe = true;
      } else if (!options_done && arg.size() > 1 && arg.substr(0, 2) == "--") {
        // A single leading dash is let through: -1+2 is an expression as it stands, while --1
        // needs a -- before it.
        return Usage("unknown option '" + std::string(arg) + "'");
      } else if (!have_expression) {
        expression = CommandLineText(arg, "the expression");
        have_expression = true;
      } else {
        TExprVariable variable = ParseExprVariable(arg);
        // The lookup uses the name without its type word, so x:N=1 followed by x=2 is refused
        // instead of the second value replacing the first.
        if (parser.FindVariable(variable.name) != nullptr) {
          return Usage("variable '" + std::string(arg) + "': the name is given twice");
        }
        parser.SetVariable(variable.name, std::move(variable.value));
      }
    }
  } catch (const EExprArgError& e) {
    // A text that cannot be converted or a malformed variable is a wrong command line, exit code
    // 2. Errors of the expression itself are caught further down and give 1.
    return Usage(e.what());
  }
  if (!have_expression) return Usage("an EXPRESSION is needed");
  parser.SetNullSafe(null_safe);
  std::string line;
  try {
    parser.SetExpression(expression);
    // The line is complete before standard output is touched, so a failure prints no partial
    // result. Formatting stays inside the try because a DateTime outside the years 1 to 9999
    // throws here, after a successful evaluation.
    line = ExprResultLine(parser.Evaluate()) + "\n";
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  plat::SetBinaryStdio();
  // A short write may show only when the buffer is drained, so the flush is checked as well as the
  // count.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return Fail("cannot write to standard output");
  }
  return kExitOk;
}

}  // namespace till::tillkit
