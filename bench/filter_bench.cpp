// Expression filters of the recordset against SQLite's WHERE, rows per second:
//
// 1 000 000 rows of five fields (CODIGO N, VALOR N with 2 decimals, NOME A fixed 20, UF A
// fixed 2, OBS A variable) are appended once to a TvekRecordset and to an in-memory SQLite
// table (one transaction, a prepared INSERT).  Then, best of --reps rounds each:
//
// - the recordset: FilterByExpression of
//     (VALOR > 500) and (NOME < 'M') and (UF in ['SP', 'RJ', 'MG'])
//   keeping the full index (so every round filters all the rows), the calculations started as
//   a program starts them;
// - SQLite: a prepared SELECT rowid FROM t WHERE valor > 500 AND nome < 'M' AND uf IN ('SP',
//   'RJ', 'MG'), stepped to the end with every rowid read (the kept index a filter builds).
//
// The figure is rows filtered per second (all the rows, kept or not), best of seven rounds by
// default.  Goal: at least SQLite's rate (ratio >= 1).  Both must keep the same number of rows; a
// mismatch exits 1 (the bench then measured nothing).  A further line, with no goal, filters with a
// calculated field in the expression (TOTAL = VALOR * 2, compared as TOTAL > 1000).
//
//   filter_bench [--rows N] [--reps N]
//   filter_bench --profile [--rows N] [--reps N]   the recordset's filter alone, reps times
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekSymbolDefs.h"
#include "common/expr/vekCalcEngine.h"

namespace {

using Clock = std::chrono::steady_clock;
using till::TvekRecordset;
using till::Variant;

constexpr double kGoal = 1.0;  // x SQLite's rows per second

constexpr char kExpression[] = "(VALOR > 500) and (NOME < 'M') and (UF in ['SP', 'RJ', 'MG'])";
constexpr char kSql[] =
    "SELECT rowid FROM t WHERE valor > 500 AND nome < 'M' AND uf IN ('SP', 'RJ', 'MG')";
constexpr char kCalcExpression[] = "(TOTAL > 1000) and (NOME < 'M') and (UF in ['SP', 'RJ', 'MG'])";

constexpr const char* kUfs[] = {"SP", "RJ", "MG", "BA", "PR", "RS", "SC", "PE"};
constexpr const char* kNames[] = {"Ana",   "Bruno", "Carla",  "Diego", "Elisa", "Fabio",
                                  "Gabi",  "Hugo",  "Iara",   "Joao",  "Karen", "Luiz",
                                  "Maria", "Nuno",  "Olga",   "Paulo", "Quita", "Rafael",
                                  "Sara",  "Tiago", "Ursula", "Vitor", "Wanda", "Xavier"};

struct TRow {
  std::int32_t codigo;
  double valor;
  std::string nome;
  const char* uf;
  std::string obs;
};

std::vector<TRow> MakeRows(std::int64_t n) {
  std::vector<TRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  std::uint64_t x = 88172645463325252ull;
  for (std::int64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    TRow r;
    r.codigo = static_cast<std::int32_t>(i);
    r.valor = static_cast<double>(x % 100000) / 100.0;
    r.nome = std::string(kNames[(x >> 20) % 24]) + " " + std::to_string((x >> 30) % 1000);
    r.uf = kUfs[(x >> 40) % 8];
    r.obs = "pedido " + std::to_string(i);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::unique_ptr<till::TVEKSymbolDefs> Layout(bool with_calc) {
  auto defs = std::make_unique<till::TVEKSymbolDefs>();
  defs->SetFullName("bench.filtro.Pedido");
  struct F {
    const char* name;
    char letter;
    std::uint16_t size;
    std::uint8_t decimals;
  };
  const F fields[] = {
      {"CODIGO", 'N', 0, 0}, {"VALOR", 'N', 0, 2}, {"NOME", 'A', 20, 0},
      {"UF", 'A', 2, 0},     {"OBS", 'A', 0, 0},
  };
  for (const F& f : fields) {
    till::TVEKSymbolDef& def = defs->CreateDef(f.name);
    def.SetTypeLetter(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  if (with_calc) {
    till::TVEKSymbolDef& total = defs->CreateDef("TOTAL");
    total.SetTypeLetter('N');
    total.SetDecimals(2);
    total.SetExpression("VALOR * 2");
  }
  defs->ComputeOffsets();
  defs->RebuildIndex();
  return defs;
}

void Fill(TvekRecordset& rs, const std::vector<TRow>& rows) {
  std::vector<Variant> values(5);
  for (const TRow& r : rows) {
    values[0] = Variant::FromInteger(r.codigo);
    values[1] = Variant::FromFloat(r.valor);
    values[2] = Variant::FromString(r.nome);
    values[3] = Variant::FromString(r.uf);
    values[4] = Variant::FromString(r.obs);
    rs.AppendValues(values);
  }
}

void Check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3* MakeSqlite(const std::vector<TRow>& rows) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db, "open");
  Check(sqlite3_exec(db, "CREATE TABLE t(codigo INTEGER, valor REAL, nome TEXT, uf TEXT, obs TEXT)",
                     nullptr, nullptr, nullptr),
        db, "create");
  Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &insert, nullptr), db,
        "prepare insert");
  for (const TRow& r : rows) {
    sqlite3_bind_int(insert, 1, r.codigo);
    sqlite3_bind_double(insert, 2, r.valor);
    sqlite3_bind_text(insert, 3, r.nome.data(), static_cast<int>(r.nome.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.uf, 2, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, r.obs.data(), static_cast<int>(r.obs.size()), SQLITE_STATIC);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  return db;
}

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

// Best of reps: seconds of one filter of every row; kept gets the rows kept.
template <class F>
double Best(int reps, F&& run, std::int64_t& kept) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) {
    const Clock::time_point t = Clock::now();
    kept = run();
    best = std::min(best, Seconds(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t n = 1000000;
  int reps = 7;
  bool profile = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      n = std::atoll(argv[++i]);
    } else if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--profile") == 0) {
      profile = true;
    } else {
      std::fprintf(stderr, "usage: filter_bench [--rows N] [--reps N] [--profile]\n");
      return 2;
    }
  }
  till::StartRecordsetCalculations();
  const std::vector<TRow> rows = MakeRows(n);

  TvekRecordset rs;
  rs.SetDefs(Layout(false));
  Fill(rs, rows);
  if (profile) {
    // The recordset's filter alone, for a profiler.
    for (int i = 0; i < reps; ++i) rs.FilterByExpression(kExpression, true);
    std::printf("%d rows kept\n", rs.RecordCount());
    return 0;
  }
  sqlite3* db = MakeSqlite(rows);
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, kSql, -1, &select, nullptr), db, "prepare select");

  std::int64_t kept_rs = 0;
  const double t_rs = Best(
      reps,
      [&rs] {
        rs.FilterByExpression(kExpression, true);
        return static_cast<std::int64_t>(rs.RecordCount());
      },
      kept_rs);
  std::int64_t kept_sql = 0;
  std::int64_t rowid_sum = 0;
  const double t_sql = Best(
      reps,
      [&] {
        std::int64_t kept = 0;
        rowid_sum = 0;
        sqlite3_reset(select);
        while (sqlite3_step(select) == SQLITE_ROW) {
          rowid_sum += sqlite3_column_int64(select, 0);
          ++kept;
        }
        return kept;
      },
      kept_sql);
  sqlite3_finalize(select);
  sqlite3_close(db);
  if (kept_rs != kept_sql || kept_rs == 0) {
    std::printf("the filters disagree: recordset kept %lld rows, sqlite %lld\n",
                static_cast<long long>(kept_rs), static_cast<long long>(kept_sql));
    return 1;
  }

  TvekRecordset calc;
  calc.SetDefs(Layout(true));
  Fill(calc, rows);
  std::int64_t kept_calc = 0;
  const double t_calc = Best(
      reps,
      [&calc] {
        calc.FilterByExpression(kCalcExpression, true);
        return static_cast<std::int64_t>(calc.RecordCount());
      },
      kept_calc);
  if (kept_calc != kept_rs) {
    std::printf("the calculated-field filter kept %lld rows, the plain one %lld\n",
                static_cast<long long>(kept_calc), static_cast<long long>(kept_rs));
    return 1;
  }

  const double rate = static_cast<double>(n) / t_rs;
  const double sql_rate = static_cast<double>(n) / t_sql;
  const double ratio = rate / sql_rate;
  const bool met = ratio >= kGoal;
  std::printf("%lld rows, %lld kept (%s)\n", static_cast<long long>(n),
              static_cast<long long>(kept_rs), kExpression);
  std::printf("%-40s %12s %6s  %-7s %12s\n", "rows per second", "measured", "", "against",
              "baseline");
  std::printf("%-40s %12.0f rows/s  %-7s %12.0f  ratio %6.2fx  goal >= %.2fx  %s\n",
              "FilterByExpression", rate, "sqlite", sql_rate, ratio, kGoal, met ? "met" : "MISSED");
  std::printf("%-40s %12.0f rows/s  %-7s %12.0f  ratio %6.2fx  (no goal)\n",
              "  with a calculated field", static_cast<double>(n) / t_calc, "sqlite", sql_rate,
              static_cast<double>(n) / t_calc / sql_rate);
  std::printf("%s\n", met ? "every goal met" : "goals missed: see bench/README.md");
  return 0;
}
