// The recordset's throughput and memory against baselines measured in the same process:
//
// 1. Append and scan of a ten-field layout, rows per second, against SQLite (an in-memory
//    database, one transaction, a prepared INSERT with bound values; a SELECT of every column
//    read with the matching sqlite3_column_* call) and against a std::vector of structs (the
//    floor: push_back, then every member read).  Goal: append and scan each at least 2x
//    SQLite's rate.  Appending goes through AppendValues and through BeginAppend / SetValue /
//    Post; the better of the two is the headline.  The scan reads every field of every row
//    with First / Next / Eof, LoadLargeValues on (variable-size values come back in the row as
//    SQLite's do): the headline reads the three texts in place with RawView, as SQLite's
//    sqlite3_column_text hands out a pointer, and the others with GetValue; further lines show
//    every field through GetValue (each text copied into its Variant) and the default (large
//    values left in their place, read as "").
// 2. SaveToStream / LoadFromStream of the appended recordset (about 115 MB), MB/s against a
//    memcpy of the same number of bytes.  Goal: each at least 0.25x memcpy.
// 3. The peak resident set of a child process (this program with --peak-rss) that appends
//    10 000 000 rows of the same layout with the headline path.  Goal: under 64 MiB.
//
// Every figure is the best of --reps rounds.  Each line prints the figure, the baseline, the
// ratio, the goal and whether it is met.  The rows read back and the loaded copy are checked
// against the rows appended; a mismatch exits 1 (the bench then measured nothing).
//
//   recordset_bench [--rows N] [--rss-rows N] [--reps N]
//   recordset_bench --peak-rss N        (the child: appends N rows, prints its peak)
//   recordset_bench --profile PART [--rows N] [--reps N]
//                   one part alone for a profiler (values, setvalue, scan, scan-default, save,
//                   load); the other parts of it run once, untimed
//
// The layout: every type letter once, A twice (fixed size and variable size) and N twice
// (integer and with decimals); '+' is left out, its values being stored exactly as N's.
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/peakrss.h"
#include "common/base/rtlstream.h"
#include "common/base/vekVariant.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekSymbolDefs.h"
#include "platform/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
using till::TCurrency;
using till::TVarKind;
using till::TvekRecordset;
using till::Variant;

constexpr int kFields = 10;
constexpr double kAppendScanGoal = 2.0;   // x SQLite's rows per second
constexpr double kStreamGoal = 0.25;      // x memcpy's MB/s
constexpr double kPeakRssGoalMiB = 64.0;  // MiB

// One row of the bench, as the caller of every store holds it.
struct TSourceRow {
  std::int32_t code;        // N
  double price;             // N, 2 decimals
  std::string sku;          // A, fixed size 12
  std::string description;  // A, variable size, 10 to 40 characters
  std::string image;        // I, variable size, 16 binary bytes
  bool active;              // B
  double date;              // D: whole days
  double time;              // T: fraction of a day, whole milliseconds
  double moment;            // H: days and milliseconds
  TCurrency amount;         // M: cents
};

constexpr char kWords[][12] = {"caneta", "caderno", "borracha", "lapis",    "mochila",
                               "regua",  "tesoura", "cola",     "estojo",   "agenda",
                               "grampo", "pasta",   "papel",    "marcador", "apontador"};

// Row i, the same on every call.
TSourceRow MakeRow(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  auto next = [&x] {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return x;
  };
  TSourceRow r;
  r.code = static_cast<std::int32_t>(i);
  r.price = static_cast<double>(next() % 1000000) / 100.0;
  char sku[16];
  std::snprintf(sku, sizeof sku, "SKU%09llu", static_cast<unsigned long long>(i % 1000000000));
  r.sku = sku;
  const std::size_t length = 10 + next() % 31;
  while (r.description.size() < length) {
    if (!r.description.empty()) r.description += ' ';
    r.description += kWords[next() % std::size(kWords)];
  }
  r.description.resize(length);
  r.image.resize(16);
  const std::uint64_t a = next(), b = next();
  std::memcpy(r.image.data(), &a, 8);
  std::memcpy(r.image.data() + 8, &b, 8);
  r.image[0] = 'I';  // never empty, never all NUL
  r.active = (next() & 1) != 0;
  const double day = 40000.0 + static_cast<double>(next() % 20000);
  const double ms = static_cast<double>(next() % 86400000);
  r.date = day;
  r.time = ms / 86400000.0;
  r.moment = day + ms / 86400000.0;
  r.amount = TCurrency{static_cast<std::int64_t>(next() % 100000000) * 100};
  return r;
}

std::unique_ptr<till::TVEKSymbolDefs> MakeDefs() {
  auto defs = std::make_unique<till::TVEKSymbolDefs>();
  struct TField {
    const char* name;
    char letter;
    std::uint16_t size;
    std::uint8_t decimals;
  };
  static constexpr TField kLayout[kFields] = {
      {"CODIGO", 'N', 0, 0},  {"PRECO", 'N', 0, 2}, {"SKU", 'A', 12, 0}, {"DESCRICAO", 'A', 0, 0},
      {"IMAGEM", 'I', 0, 0},  {"ATIVO", 'B', 0, 0}, {"DATA", 'D', 0, 0}, {"HORA", 'T', 0, 0},
      {"MOMENTO", 'H', 0, 0}, {"VALOR", 'M', 0, 0},
  };
  for (const TField& f : kLayout) {
    till::TVEKSymbolDef& def = defs->CreateDef(f.name);
    def.SetTypeLetter(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  defs->ComputeOffsets();
  defs->RebuildIndex();
  return defs;
}

void FillValues(const TSourceRow& r, std::vector<Variant>& v) {
  v[0] = Variant::FromInteger(r.code);
  v[1] = Variant::FromFloat(r.price);
  v[2] = Variant::FromString(r.sku);
  v[3] = Variant::FromString(r.description);
  v[4] = Variant::FromString(r.image);
  v[5] = Variant::FromBoolean(r.active);
  v[6] = Variant::FromDateTime(r.date);
  v[7] = Variant::FromDateTime(r.time);
  v[8] = Variant::FromDateTime(r.moment);
  v[9] = Variant::FromCurrency(r.amount);
}

void AppendWithValues(TvekRecordset& rs, const TSourceRow& r, std::vector<Variant>& values) {
  FillValues(r, values);
  rs.AppendValues(values);
}

void AppendWithSetValue(TvekRecordset& rs, const TSourceRow& r) {
  rs.BeginAppend();
  rs.SetValue(0, Variant::FromInteger(r.code));
  rs.SetValue(1, Variant::FromFloat(r.price));
  rs.SetValue(2, Variant::FromString(r.sku));
  rs.SetValue(3, Variant::FromString(r.description));
  rs.SetValue(4, Variant::FromString(r.image));
  rs.SetValue(5, Variant::FromBoolean(r.active));
  rs.SetValue(6, Variant::FromDateTime(r.date));
  rs.SetValue(7, Variant::FromDateTime(r.time));
  rs.SetValue(8, Variant::FromDateTime(r.moment));
  rs.SetValue(9, Variant::FromCurrency(r.amount));
  rs.Post();
}

// What the scans fold every value into, so that no read can be left out.  A string value
// counts by its kind alone: GetValue has already copied it, as SQLite hands out its pointer.
std::uint64_t Fold(const Variant& v) {
  switch (v.VarType()) {
    case TVarKind::kInteger:
      return static_cast<std::uint32_t>(v.AsInteger());
    case TVarKind::kFloat:
      return std::bit_cast<std::uint64_t>(v.AsFloat());
    case TVarKind::kDateTime:
      return std::bit_cast<std::uint64_t>(v.AsDateTime());
    case TVarKind::kCurrency:
      return static_cast<std::uint64_t>(v.AsCurrency().scaled);
    case TVarKind::kBoolean:
      return v.AsBoolean() ? 1 : 0;
    default:
      return static_cast<std::uint64_t>(v.VarType());
  }
}

// The scan with the texts (SKU, DESCRICAO, IMAGEM) read in place through RawView, as SQLite
// hands out a pointer to its text, and every other field through GetValue.
std::uint64_t ScanRecordsetInPlace(TvekRecordset& rs) {
  std::uint64_t sink = 0;
  rs.First();
  while (!rs.Eof()) {
    for (std::int32_t i = 0; i < kFields; ++i) {
      if (i >= 2 && i <= 4) {
        const std::string_view text = rs.RawView(i);
        sink += text.size() + (reinterpret_cast<std::uintptr_t>(text.data()) & 1);
      } else {
        sink += Fold(rs.GetValue(i));
      }
    }
    rs.Next();
  }
  return sink;
}

std::uint64_t ScanRecordset(TvekRecordset& rs) {
  std::uint64_t sink = 0;
  rs.First();
  while (!rs.Eof()) {
    for (std::int32_t i = 0; i < kFields; ++i) sink += Fold(rs.GetValue(i));
    rs.Next();
  }
  return sink;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- SQLite ----------------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite: %s: %s\n", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  Check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql);
}

struct TSqliteTimes {
  double append = 0;
  double scan = 0;
};

TSqliteTimes RunSqlite(const std::vector<TSourceRow>& rows, std::uint64_t& sink) {
  sqlite3* db = nullptr;
  Check(sqlite3_open(":memory:", &db), db, "open");
  Exec(db,
       "CREATE TABLE t (codigo INTEGER, preco REAL, sku TEXT, descricao TEXT, imagem BLOB, "
       "ativo INTEGER, data REAL, hora REAL, momento REAL, valor INTEGER)");
  TSqliteTimes times;
  auto t0 = Clock::now();
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  Check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr),
        db, "prepare insert");
  for (const TSourceRow& r : rows) {
    sqlite3_bind_int(insert, 1, r.code);
    sqlite3_bind_double(insert, 2, r.price);
    sqlite3_bind_text(insert, 3, r.sku.data(), static_cast<int>(r.sku.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, r.description.data(), static_cast<int>(r.description.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert, 5, r.image.data(), static_cast<int>(r.image.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert, 6, r.active ? 1 : 0);
    sqlite3_bind_double(insert, 7, r.date);
    sqlite3_bind_double(insert, 8, r.time);
    sqlite3_bind_double(insert, 9, r.moment);
    sqlite3_bind_int64(insert, 10, r.amount.scaled);
    Check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  times.append = Seconds(Clock::now() - t0);

  t0 = Clock::now();
  sqlite3_stmt* select = nullptr;
  Check(sqlite3_prepare_v2(db, "SELECT * FROM t", -1, &select, nullptr), db, "prepare select");
  std::uint64_t s = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    s += static_cast<std::uint32_t>(sqlite3_column_int(select, 0));
    s += std::bit_cast<std::uint64_t>(sqlite3_column_double(select, 1));
    s += reinterpret_cast<std::uintptr_t>(sqlite3_column_text(select, 2)) & 1;
    s += static_cast<std::uint64_t>(sqlite3_column_bytes(select, 2));
    s += reinterpret_cast<std::uintptr_t>(sqlite3_column_text(select, 3)) & 1;
    s += static_cast<std::uint64_t>(sqlite3_column_bytes(select, 3));
    s += reinterpret_cast<std::uintptr_t>(sqlite3_column_blob(select, 4)) & 1;
    s += static_cast<std::uint64_t>(sqlite3_column_bytes(select, 4));
    s += static_cast<std::uint64_t>(sqlite3_column_int(select, 5));
    s += std::bit_cast<std::uint64_t>(sqlite3_column_double(select, 6));
    s += std::bit_cast<std::uint64_t>(sqlite3_column_double(select, 7));
    s += std::bit_cast<std::uint64_t>(sqlite3_column_double(select, 8));
    s += static_cast<std::uint64_t>(sqlite3_column_int64(select, 9));
  }
  sqlite3_finalize(select);
  times.scan = Seconds(Clock::now() - t0);
  sink += s;
  sqlite3_close(db);
  return times;
}

// ---- The floor -------------------------------------------------------------------------

struct TFloorTimes {
  double append = 0;
  double scan = 0;
};

TFloorTimes RunFloor(const std::vector<TSourceRow>& rows, std::uint64_t& sink) {
  TFloorTimes times;
  auto t0 = Clock::now();
  std::vector<TSourceRow> table;
  for (const TSourceRow& r : rows) table.push_back(r);
  times.append = Seconds(Clock::now() - t0);
  t0 = Clock::now();
  std::uint64_t s = 0;
  for (const TSourceRow& r : table) {
    s += static_cast<std::uint32_t>(r.code);
    s += std::bit_cast<std::uint64_t>(r.price);
    s += r.sku.size() + r.description.size() + r.image.size();
    s += reinterpret_cast<std::uintptr_t>(r.sku.data()) & 1;
    s += reinterpret_cast<std::uintptr_t>(r.description.data()) & 1;
    s += reinterpret_cast<std::uintptr_t>(r.image.data()) & 1;
    s += r.active ? 1 : 0;
    s += std::bit_cast<std::uint64_t>(r.date);
    s += std::bit_cast<std::uint64_t>(r.time);
    s += std::bit_cast<std::uint64_t>(r.moment);
    s += static_cast<std::uint64_t>(r.amount.scaled);
  }
  times.scan = Seconds(Clock::now() - t0);
  sink += s;
  return times;
}

// ---- Checks ----------------------------------------------------------------------------

bool Near(double a, double b) { return std::fabs(a - b) < 1e-9; }

// Row r of rs holds source row r.
bool SameRow(TvekRecordset& rs, const TSourceRow& r) {
  return rs.GetValue(0).AsInteger() == r.code && rs.GetValue(1).AsFloat() == r.price &&
         rs.GetValue(2).AsString() == r.sku && rs.GetValue(3).AsString() == r.description &&
         rs.GetValue(4).AsString() == r.image && rs.GetValue(5).AsBoolean() == r.active &&
         Near(rs.GetValue(6).AsDateTime(), r.date) && Near(rs.GetValue(7).AsDateTime(), r.time) &&
         Near(rs.GetValue(8).AsDateTime(), r.moment) && rs.GetValue(9).AsCurrency() == r.amount;
}

// Every 997th row and the last; false on the first difference.
bool CheckRows(TvekRecordset& rs, const std::vector<TSourceRow>& rows, const char* what) {
  if (rs.RecordCount() != static_cast<std::int32_t>(rows.size())) {
    std::printf("%s: %d rows, %zu appended\n", what, rs.RecordCount(), rows.size());
    return false;
  }
  const bool large = rs.LoadLargeValues();
  rs.SetLoadLargeValues(true);
  std::vector<std::size_t> picks;
  for (std::size_t r = 0; r < rows.size(); r += 997) picks.push_back(r);
  picks.push_back(rows.size() - 1);
  bool ok = true;
  for (const std::size_t r : picks) {
    rs.GoTo(static_cast<std::int32_t>(r));
    if (!SameRow(rs, rows[r])) {
      std::printf("%s: row %zu differs from the row appended\n", what, r);
      ok = false;
      break;
    }
  }
  rs.SetLoadLargeValues(large);
  return ok;
}

// ---- Reporting -------------------------------------------------------------------------

const char* Verdict(bool met) { return met ? "MET" : "MISSED"; }

// "at least goal x baseline" lines.
bool ReportRate(const char* what, double rate, const char* unit, const char* baseline_name,
                double baseline, double goal, double floor_rate) {
  const double ratio = rate / baseline;
  const bool met = ratio >= goal;
  std::printf("%-40s %12.0f %s  %-7s %12.0f  ratio %6.2fx  goal >= %.2fx  %s", what, rate, unit,
              baseline_name, baseline, ratio, goal, Verdict(met));
  if (floor_rate > 0) std::printf("   (%.2fx the vector floor)", rate / floor_rate);
  std::printf("\n");
  return met;
}

void ReportInfo(const char* what, double rate, const char* unit, const char* baseline_name,
                double baseline, double floor_rate) {
  std::printf("%-40s %12.0f %s  %-7s %12.0f  ratio %6.2fx  (no goal)", what, rate, unit,
              baseline_name, baseline, rate / baseline);
  if (floor_rate > 0) std::printf("   (%.2fx the vector floor)", rate / floor_rate);
  std::printf("\n");
}

// ---- Peak resident set (child) ---------------------------------------------------------

int RunPeakRssChild(long rows, bool with_values) {
  till::bench::TPeakReport report;
  report.before_kib = till::bench::PeakRssKiB();
  TvekRecordset rs;
  rs.SetDefs(MakeDefs());
  std::vector<Variant> values(kFields);
  const auto t0 = Clock::now();
  for (long i = 0; i < rows; ++i) {
    const TSourceRow r = MakeRow(static_cast<std::uint64_t>(i));
    if (with_values) {
      AppendWithValues(rs, r, values);
    } else {
      AppendWithSetValue(rs, r);
    }
  }
  report.seconds = Seconds(Clock::now() - t0);
  report.peak_kib = till::bench::PeakRssKiB();
  report.rows = rs.RecordCount();
  report.bytes = static_cast<long long>(rs.DataStream().Size() + rs.IndexStream().Size());
  till::bench::WritePeakReport(report);
  return rs.RecordCount() == rows ? 0 : 1;
}

bool ReportPeakRss(const char* self, long rows, bool with_values) {
  const std::optional<till::bench::TPeakReport> r = till::bench::RunPeakChild(
      self, {"--peak-rss", std::to_string(rows), with_values ? "values" : "setvalue"}, 600000);
  if (!r || r->rows != rows) {
    std::printf("peak RSS: the child appending %ld rows failed\n", rows);
    return false;
  }
  if (r->peak_kib < 0) {
    std::printf("peak RSS: this system has no /proc/self/status; not measured\n");
    return true;
  }
  const long peak = r->peak_kib, before = r->before_kib, count = r->rows;
  const long long bytes = r->bytes;
  const double seconds = r->seconds;
  const double peak_mib = peak / 1024.0;
  const bool met = peak_mib < kPeakRssGoalMiB;
  std::printf("%-40s peak RSS %.1f MiB, goal < %.0f MiB  ratio %.2fx the goal  %s\n",
              "append 10-field rows, child", peak_mib, kPeakRssGoalMiB, peak_mib / kPeakRssGoalMiB,
              Verdict(met));
  std::printf(
      "%-40s %ld rows, %.0f MB stored, %.1f s; the child's peak before appending %.1f "
      "MiB\n",
      "", count, bytes / 1e6, seconds, before / 1024.0);
  return met;
}

// ---- Save and load ---------------------------------------------------------------------

struct TStreamTimes {
  double save = 1e300;
  double load = 1e300;
  double copy = 1e300;
  std::int64_t bytes = 0;
};

// One part alone, reps times, for a profiler: "values", "setvalue", "scan", "scan-default",
// "save" or "load".
int RunProfile(const std::string& what, const std::vector<TSourceRow>& rows, int reps) {
  TvekRecordset rs;
  rs.SetDefs(MakeDefs());
  std::vector<Variant> values(kFields);
  const bool setvalue = what == "setvalue";
  for (int rep = 0; rep < (what == "values" || setvalue ? reps : 1); ++rep) {
    rs.ClearRows();
    for (const TSourceRow& r : rows) {
      if (setvalue) {
        AppendWithSetValue(rs, r);
      } else {
        AppendWithValues(rs, r, values);
      }
    }
  }
  std::uint64_t sink = 0;
  till::TMemoryStream saved;
  if (what == "save" || what == "load") rs.SaveToStream(saved, till::kRecordsetHasDefinitions);
  for (int rep = 0; rep < reps; ++rep) {
    if (what == "scan" || what == "scan-default") {
      rs.SetLoadLargeValues(what == "scan");
      sink += ScanRecordset(rs);
    } else if (what == "save") {
      saved.SetPosition(0);
      rs.SaveToStream(saved, till::kRecordsetHasDefinitions);
    } else if (what == "load") {
      TvekRecordset loaded;
      saved.SetPosition(0);
      loaded.LoadFromStream(saved, true);
      sink += static_cast<std::uint64_t>(loaded.RecordCount());
    }
  }
  std::printf("%s done (checksum %llu)\n", what.c_str(), static_cast<unsigned long long>(sink));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long rows_n = 1000000;
  long rss_rows = 10000000;
  int reps = 5;
  const char* profile = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--peak-rss")) {
      return RunPeakRssChild(std::atol(argv[i + 1]),
                             i + 2 < argc && !std::strcmp(argv[i + 2], "values"));
    }
    if (!std::strcmp(argv[i], "--profile")) profile = argv[i + 1];
    if (!std::strcmp(argv[i], "--rows")) rows_n = std::max(1000L, std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--rss-rows")) rss_rows = std::max(1000L, std::atol(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
  }

  std::vector<TSourceRow> rows;
  rows.reserve(static_cast<std::size_t>(rows_n));
  for (long i = 0; i < rows_n; ++i) rows.push_back(MakeRow(static_cast<std::uint64_t>(i)));
  if (profile != nullptr) return RunProfile(profile, rows, reps);
  std::printf(
      "%ld rows of 10 fields (N, N 2 decimals, A 12, A variable 10-40, I 16 bytes, B, D, "
      "T, H, M); best of %d rounds\n\n",
      rows_n, reps);

  std::uint64_t sink = 0;
  double t_values = 1e300, t_setvalue = 1e300, t_scan = 1e300, t_scan_default = 1e300;
  double t_scan_in_place = 1e300;
  double t_sql_append = 1e300, t_sql_scan = 1e300, t_floor_append = 1e300, t_floor_scan = 1e300;
  std::unique_ptr<TvekRecordset> kept;
  bool ok = true;
  std::vector<Variant> values(kFields);
  for (int rep = 0; rep < reps; ++rep) {
    {
      auto rs = std::make_unique<TvekRecordset>();
      rs->SetDefs(MakeDefs());
      auto t0 = Clock::now();
      for (const TSourceRow& r : rows) AppendWithValues(*rs, r, values);
      t_values = std::min(t_values, Seconds(Clock::now() - t0));
      if (rep == 0) ok = CheckRows(*rs, rows, "AppendValues") && ok;
      kept = std::move(rs);
    }
    {
      TvekRecordset rs;
      rs.SetDefs(MakeDefs());
      auto t0 = Clock::now();
      for (const TSourceRow& r : rows) AppendWithSetValue(rs, r);
      t_setvalue = std::min(t_setvalue, Seconds(Clock::now() - t0));
      if (rep == 0) ok = CheckRows(rs, rows, "BeginAppend/SetValue/Post") && ok;
    }
    kept->SetLoadLargeValues(true);
    auto t0 = Clock::now();
    sink += ScanRecordsetInPlace(*kept);
    t_scan_in_place = std::min(t_scan_in_place, Seconds(Clock::now() - t0));
    t0 = Clock::now();
    sink += ScanRecordset(*kept);
    t_scan = std::min(t_scan, Seconds(Clock::now() - t0));
    kept->SetLoadLargeValues(false);
    t0 = Clock::now();
    sink += ScanRecordset(*kept);
    t_scan_default = std::min(t_scan_default, Seconds(Clock::now() - t0));

    const TSqliteTimes sql = RunSqlite(rows, sink);
    t_sql_append = std::min(t_sql_append, sql.append);
    t_sql_scan = std::min(t_sql_scan, sql.scan);
    const TFloorTimes fl = RunFloor(rows, sink);
    t_floor_append = std::min(t_floor_append, fl.append);
    t_floor_scan = std::min(t_floor_scan, fl.scan);
  }

  const double n = static_cast<double>(rows_n);
  const bool values_better = t_values <= t_setvalue;
  const double t_append = std::min(t_values, t_setvalue);
  std::printf("%-40s %12s %6s  %-7s %12s\n", "rows per second", "measured", "", "against",
              "its rate");
  bool met = true;
  met = ReportRate(values_better ? "append (AppendValues)" : "append (BeginAppend/SetValue/Post)",
                   n / t_append, "rows/s", "sqlite", n / t_sql_append, kAppendScanGoal,
                   n / t_floor_append) &&
        met;
  ReportInfo(
      values_better ? "  other path: BeginAppend/SetValue/Post" : "  other path: AppendValues",
      n / std::max(t_values, t_setvalue), "rows/s", "sqlite", n / t_sql_append, n / t_floor_append);
  met = ReportRate("scan (texts in place, others GetValue)", n / t_scan_in_place, "rows/s",
                   "sqlite", n / t_sql_scan, kAppendScanGoal, n / t_floor_scan) &&
        met;
  ReportInfo("  scan, every field through GetValue", n / t_scan, "rows/s", "sqlite",
             n / t_sql_scan, n / t_floor_scan);
  ReportInfo("  scan, large values left in place", n / t_scan_default, "rows/s", "sqlite",
             n / t_sql_scan, n / t_floor_scan);
  std::printf("%-40s %12.0f rows/s append, %12.0f rows/s scan\n", "  floor: std::vector of structs",
              n / t_floor_append, n / t_floor_scan);

  // Save and load of the recordset appended above, into and from memory streams sized
  // beforehand (the bench measures the recordset, not the growth of a vector).
  TStreamTimes st;
  {
    till::TMemoryStream probe;
    kept->SaveToStream(probe, till::kRecordsetHasDefinitions);
    st.bytes = probe.Size();
  }
  const auto bytes = static_cast<std::size_t>(st.bytes);
  till::TMemoryStream saved;
  saved.SetSize(st.bytes);
  std::vector<std::uint8_t> copy_from(bytes, 1), copy_to(bytes, 2);
  for (int rep = 0; rep < reps; ++rep) {
    saved.SetPosition(0);
    auto t0 = Clock::now();
    kept->SaveToStream(saved, till::kRecordsetHasDefinitions);
    st.save = std::min(st.save, Seconds(Clock::now() - t0));

    TvekRecordset loaded;
    saved.SetPosition(0);
    t0 = Clock::now();
    loaded.LoadFromStream(saved, true);
    st.load = std::min(st.load, Seconds(Clock::now() - t0));
    if (rep == 0) ok = CheckRows(loaded, rows, "LoadFromStream") && ok;

    t0 = Clock::now();
    std::memcpy(copy_to.data(), copy_from.data(), bytes);
    st.copy = std::min(st.copy, Seconds(Clock::now() - t0));
    sink += copy_to[bytes / 2];
    std::swap(copy_from, copy_to);
  }
  kept.reset();
  rows.clear();
  rows.shrink_to_fit();
  const double mb = static_cast<double>(st.bytes) / 1e6;
  std::printf("\n%.1f MB recordset stream (definitions, data, index)\n", mb);
  met = ReportRate("SaveToStream (memory stream)", mb / st.save, "MB/s  ", "memcpy", mb / st.copy,
                   kStreamGoal, 0) &&
        met;
  met = ReportRate("LoadFromStream (memory stream)", mb / st.load, "MB/s  ", "memcpy", mb / st.copy,
                   kStreamGoal, 0) &&
        met;

  std::printf("\n");
  std::fflush(stdout);
  met = ReportPeakRss(argv[0], rss_rows, values_better) && met;

  std::printf("\n(checksum %llu)\n", static_cast<unsigned long long>(sink));
  if (!ok) return 1;
  std::printf("%s\n", met ? "every goal met" : "goals missed: see bench/README.md");
  return 0;
}
