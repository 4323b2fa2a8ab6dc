// Numeric expression evaluation: the expression parser of filters and calculated fields
// (TExprParser) against muparser and against a hand-written C++ lambda, the floor.
//
// One expression both engines take, (a * 2 + b) / 3 - c * c, is parsed once and evaluated
// --evals times (default 10 000 000) with a, b and c changed before every evaluation:
//
// - TExprParser with the values held in Variables and changed in place through the references
//   Variable gives, as muparser's variables are bound by address (the headline); with the names
//   asked of OnGetVariable at every evaluation; and with SetVariable by name before each
//   evaluation;
// - muparser (Debian libmuparser-dev): the variables bound by address with DefineVar, changed
//   in place, Eval();
// - the lambda: the same arithmetic on doubles.
//
// Goal: the headline at least 0.5x muparser's rate.  Every line prints the rate, muparser's
// rate, the ratio and the goal; the lambda line gives the floor.  Every engine's results are
// summed and the sums compared: a mismatch exits 1 (the bench then measured nothing).  Every
// figure is the best of --reps rounds.
//
//   expr_bench [--evals N] [--reps N]
//   expr_bench --profile ENGINE [--evals N]    one engine alone, for a profiler: inplace, vars,
//                                              variables, muparser or lambda
#include <muParser.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/base/vekVariant.h"
#include "common/expr/vekConstraints.h"

namespace {

using Clock = std::chrono::steady_clock;
using till::TExprParser;
using till::Variant;

constexpr char kExpression[] = "(a * 2 + b) / 3 - c * c";
constexpr double kGoal = 0.5;

// The variables' values for evaluation i: all three change every time, and stay small enough
// that the sums compare exactly enough.
struct TInputs {
  double a, b, c;
};
inline TInputs InputsFor(std::int64_t i) {
  return {static_cast<double>(i % 1000) * 0.5, static_cast<double>(i % 37),
          static_cast<double>(i % 11) * 0.25};
}

struct TRun {
  double seconds = 0;
  double sum = 0;
};

template <class F>
TRun Timed(std::int64_t evals, F&& evaluate) {
  TRun run;
  const Clock::time_point start = Clock::now();
  for (std::int64_t i = 0; i < evals; ++i) run.sum += evaluate(InputsFor(i));
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

TRun RunLambda(std::int64_t evals) {
  const auto f = [](double a, double b, double c) { return (a * 2 + b) / 3 - c * c; };
  return Timed(evals, [&](const TInputs& in) { return f(in.a, in.b, in.c); });
}

TRun RunMuparser(std::int64_t evals) {
  double a = 0, b = 0, c = 0;
  mu::Parser parser;
  parser.DefineVar("a", &a);
  parser.DefineVar("b", &b);
  parser.DefineVar("c", &c);
  parser.SetExpr(kExpression);
  return Timed(evals, [&](const TInputs& in) {
    a = in.a;
    b = in.b;
    c = in.c;
    return parser.Eval();
  });
}

// The names through OnGetVariable, as filters and calculated fields resolve field names.
TRun RunOnGetVariable(std::int64_t evals) {
  TInputs current{};
  TExprParser parser;
  parser.SetOnGetVariable([&current](TExprParser&, const std::string& name, Variant& value) {
    const double v = name == "a" ? current.a : name == "b" ? current.b : current.c;
    value = Variant::FromFloat(v);
  });
  parser.SetExpression(kExpression);
  return Timed(evals, [&](const TInputs& in) {
    current = in;
    return parser.Evaluate().AsFloat();
  });
}

// The values held in Variables and changed in place through the references Variable gives,
// as muparser's variables are bound by address.
TRun RunInPlace(std::int64_t evals) {
  TExprParser parser;
  Variant& a = parser.Variable("a");
  Variant& b = parser.Variable("b");
  Variant& c = parser.Variable("c");
  parser.SetExpression(kExpression);
  return Timed(evals, [&](const TInputs& in) {
    a = Variant::FromFloat(in.a);
    b = Variant::FromFloat(in.b);
    c = Variant::FromFloat(in.c);
    return parser.Evaluate().AsFloat();
  });
}

// The values stored in Variables by name before every evaluation.
TRun RunVariables(std::int64_t evals) {
  TExprParser parser;
  parser.SetExpression(kExpression);
  return Timed(evals, [&](const TInputs& in) {
    parser.SetVariable("a", Variant::FromFloat(in.a));
    parser.SetVariable("b", Variant::FromFloat(in.b));
    parser.SetVariable("c", Variant::FromFloat(in.c));
    return parser.Evaluate().AsFloat();
  });
}

TRun Best(int reps, std::int64_t evals, TRun (*run)(std::int64_t)) {
  TRun best;
  for (int r = 0; r < reps; ++r) {
    const TRun t = run(evals);
    if (r == 0 || t.seconds < best.seconds) best = t;
  }
  return best;
}

bool SameSum(double x, double y) { return std::fabs(x - y) <= 1e-9 * std::fabs(y) + 1e-6; }

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: expr_bench [--evals N] [--reps N]\n"
               "       expr_bench --profile inplace|vars|variables|muparser|lambda [--evals N]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t evals = 10000000;
  int reps = 3;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage();
    if (arg == "--evals") {
      evals = std::atoll(argv[++i]);
    } else if (arg == "--reps") {
      reps = std::atoi(argv[++i]);
    } else if (arg == "--profile") {
      profile = argv[++i];
    } else {
      Usage();
    }
  }
  if (evals <= 0 || reps <= 0) Usage();

  struct TEngine {
    const char* name;
    const char* what;
    TRun (*run)(std::int64_t);
  };
  const TEngine engines[] = {
      {"inplace", "TExprParser, Variables changed in place", RunInPlace},
      {"vars", "TExprParser, names through OnGetVariable", RunOnGetVariable},
      {"variables", "TExprParser, SetVariable by name", RunVariables},
      {"muparser", "muparser", RunMuparser},
      {"lambda", "C++ lambda (the floor)", RunLambda},
  };
  try {
    if (!profile.empty()) {
      for (const TEngine& e : engines) {
        if (profile == e.name) {
          const TRun r = e.run(evals);
          std::printf("%s done in %.3f s (sum %.6g)\n", e.what, r.seconds, r.sum);
          return 0;
        }
      }
      Usage();
    }

    std::printf(
        "%s, parsed once, evaluated %lld times with a, b and c changed each time; "
        "best of %d\n",
        kExpression, static_cast<long long>(evals), reps);
    constexpr int kEngines = sizeof(engines) / sizeof(engines[0]);
    constexpr int kMuparser = kEngines - 2;
    constexpr int kLambda = kEngines - 1;
    TRun runs[kEngines];
    for (int e = 0; e < kEngines; ++e) runs[e] = Best(reps, evals, engines[e].run);
    const TRun& lambda = runs[kLambda];
    for (int e = 0; e < kLambda; ++e) {
      if (!SameSum(runs[e].sum, lambda.sum)) {
        std::printf("%s: the results differ from the lambda's (sum %.17g against %.17g)\n",
                    engines[e].what, runs[e].sum, lambda.sum);
        return 1;
      }
    }
    const auto rate = [evals](const TRun& r) { return static_cast<double>(evals) / r.seconds; };
    const double mu_rate = rate(runs[kMuparser]);
    std::printf("%-44s %14s  %14s\n", "evaluations per second", "measured", "muparser");
    for (int e = 0; e < kMuparser; ++e) {
      const double ratio = rate(runs[e]) / mu_rate;
      if (e == 0) {
        std::printf("%-44s %14.0f  %14.0f  ratio %6.3fx  goal >= %.2fx  %s\n", engines[e].what,
                    rate(runs[e]), mu_rate, ratio, kGoal, ratio >= kGoal ? "met" : "MISSED");
      } else {
        std::printf("%-44s %14.0f  %14.0f  ratio %6.3fx  (no goal)\n", engines[e].what,
                    rate(runs[e]), mu_rate, ratio);
      }
    }
    std::printf("%-44s %14.0f  %14.0f  ratio %6.3fx  (the floor)\n", engines[kLambda].what, rate(lambda),
                mu_rate, rate(lambda) / mu_rate);
  } catch (const mu::Parser::exception_type& e) {
    std::fprintf(stderr, "muparser: %s\n", e.GetMsg().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "expr_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
