// Looking up interface entries and copying their definitions, as a recordset named after a
// method does: TVEKSymbolDefs::CreateForType over the process's interface registry, for every
// entry of a large library.  Two passes: first use (each entry's header and definitions load
// lazily from the file) and warm (everything loaded).  The floor is what the same work costs
// with no file and no registry: a std::unordered_map lookup of the name plus a vector copy of
// the same definitions.  Prints per-operation times and the ratios against the floor.
//
//   intf_bench [--entries N] [--reps N]
//
// Exits 1 when a copied layout differs from the floor's (the bench then measured nothing).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfWriter.h"
#include "common/data/vekSymbolDefs.h"
#include "platform/file.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLibrary[] = "benchlib";
constexpr int kResultFields = 12;
constexpr int kParamFields = 4;

// The floor's copy of one field: what a layout needs to place and read a value.
struct PlainField {
  std::string name;
  char letter = 'A';
  std::uint16_t size = 0;
  std::uint8_t decimals = 0;
  std::uint16_t flags = 0;
  std::string group;
  std::string lookup;
  std::string expression;
};

// Entry i: a group out of 100, a method of its own, and a mix of field types.
std::string EntryName(int i) {
  return "grupo" + std::to_string(i % 100) + ".metodo" + std::to_string(i);
}

till::TVekFieldModel Field(int entry, int k, bool param) {
  static constexpr char kLetters[] = {'N', 'A', 'M', 'D', 'A', 'N', 'H', 'B', 'A', 'N', 'T', 'A'};
  const char letter = kLetters[k % 12];
  const std::uint16_t size = letter == 'A' ? static_cast<std::uint16_t>(10 + (entry + k) % 60)
                                           : letter == 'N' ? 10 : 8;
  till::TVekFieldModel f = till::TVekFieldModel::Make(
      (param ? "PAR_" : "CAMPO_") + std::to_string(k) + "_" + std::to_string(entry % 37), letter,
      size, letter == 'N' && k % 2 ? 2 : 0);
  f.GroupName = k < 6 ? "Principal" : "Detalhes";
  f.DisplayOrder = static_cast<std::uint16_t>(k);
  if (k == 3) f.LookupSource = "list:'1','Sim';'2','Nao';";
  if (k == 5) f.AttrText1 = "Descri\xe7\xe3o do campo " + std::to_string(k);
  return f;
}

till::TVekLibraryModel MakeLibrary(int entries) {
  till::TVekLibraryModel lib;
  lib.format_version = till::kNewLibraryFormatVersion;
  lib.entries.reserve(entries);
  for (int i = 0; i < entries; ++i) {
    till::TVekEntryModel& e = lib.entries.emplace_back();
    e.name = EntryName(i);
    e.kind = 6;
    e.TypeId = static_cast<std::uint16_t>(i);
    e.Caption = "Consulta " + std::to_string(i);
    for (std::uint8_t side = 0; side < 2; ++side) {
      auto& groups = side ? e.param_groups : e.result_groups;
      for (const char* name : {"Principal", "Detalhes"}) {
        till::TVekGroupModel& g = groups.emplace_back();
        g.name = name;
        g.order = static_cast<std::uint16_t>(groups.size() - 1);
        g.kind = side;
      }
    }
    for (int k = 0; k < kResultFields; ++k) e.result.push_back(Field(i, k, false));
    for (int k = 0; k < kParamFields; ++k) e.params.push_back(Field(i, k, true));
  }
  return lib;
}

std::vector<PlainField> PlainCopy(const till::TVEKCustomSymbolDefs& defs) {
  std::vector<PlainField> out;
  out.reserve(defs.Count());
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    const till::TVEKSymbolDef& d = defs.Item(i);
    out.push_back({d.Name(), static_cast<char>(d.TypeLetter()), d.Size(), d.Decimals(), d.Flags(),
                   d.GroupName(), d.LookupSource(), d.Expression()});
  }
  return out;
}

bool SameLayout(const std::vector<PlainField>& a, const std::vector<PlainField>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].letter != b[i].letter || a[i].size != b[i].size ||
        a[i].decimals != b[i].decimals || a[i].flags != b[i].flags || a[i].group != b[i].group ||
        a[i].lookup != b[i].lookup)
      return false;
  }
  return true;
}

double NsPerOp(Clock::duration d, int ops) {
  return std::chrono::duration<double, std::nano>(d).count() / ops;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = 10000;
  int reps = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) entries = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reps")) reps = std::max(1, std::atoi(argv[i + 1]));
  }

  const fs::path dir = fs::path(plat::TempDirectory()) / ("intf_bench_" + std::to_string(plat::CurrentProcessId()));
  fs::create_directories(dir);
  const till::TVekLibraryModel model = MakeLibrary(entries);
  const std::string file = (dir / (std::string(kLibrary) + ".vek")).string();
  till::WriteLibraryFile(model, file);

  std::vector<std::string> names;
  names.reserve(entries);
  for (int i = 0; i < entries; ++i) names.push_back(std::string(kLibrary) + "." + EntryName(i));

  till::StartInterfaces();
  till::TVEKInterfaces& registry = till::TVEKInterfaces::Instance();
  // No server to refresh from and nothing to watch: the bench measures the library alone.
  registry.SetServerEnvironment(true);
  registry.SetWatchFiles(false);
  registry.SetProgramFolder(dir.string() + "/");

  // The floor's table, made from the layouts the library gives (so both copy the same fields).
  std::unordered_map<std::string, std::vector<PlainField>> floor_table;
  floor_table.reserve(entries);
  for (const std::string& name : names) {
    auto defs = till::TVEKSymbolDefs::CreateForType(name, false, 0);
    floor_table.emplace(name, PlainCopy(*defs));
  }

  std::printf("library: %d entries, %d result fields each, %lld bytes\n", entries, kResultFields,
              static_cast<long long>(fs::file_size(file)));

  double cold = 1e300, warm = 1e300, floor = 1e300;
  std::size_t sink = 0;
  for (int r = 0; r < reps; ++r) {
    registry.Clear();  // every entry loads again on its first use
    auto t0 = Clock::now();
    for (const std::string& name : names) {
      auto defs = till::TVEKSymbolDefs::CreateForType(name, false, 0);
      sink += defs->Count();
    }
    cold = std::min(cold, NsPerOp(Clock::now() - t0, entries));

    t0 = Clock::now();
    for (const std::string& name : names) {
      auto defs = till::TVEKSymbolDefs::CreateForType(name, false, 0);
      sink += defs->Count();
    }
    warm = std::min(warm, NsPerOp(Clock::now() - t0, entries));

    t0 = Clock::now();
    for (const std::string& name : names) {
      std::vector<PlainField> copy = floor_table.find(name)->second;
      sink += copy.size();
    }
    floor = std::min(floor, NsPerOp(Clock::now() - t0, entries));
  }

  // The copies must be what the floor copies.
  int bad = 0;
  for (int i = 0; i < entries; i += std::max(1, entries / 100)) {
    auto defs = till::TVEKSymbolDefs::CreateForType(names[i], false, 0);
    if (!SameLayout(PlainCopy(*defs), floor_table[names[i]])) ++bad;
  }

  std::printf("%-40s %12s %10s\n", "lookup + copy of one entry's result", "ns/op", "x floor");
  std::printf("%-40s %12.0f %10.1f\n", "CreateForType, first use (lazy loads)", cold, cold / floor);
  std::printf("%-40s %12.0f %10.1f\n", "CreateForType, warm", warm, warm / floor);
  std::printf("%-40s %12.0f %10.1f\n", "unordered_map + vector copy (floor)", floor, 1.0);
  std::printf("(best of %d rounds; checksum %zu)\n", reps, sink);

  till::StopInterfaces();
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (bad) {
    std::printf("%d layouts differ from the floor's copy\n", bad);
    return 1;
  }
  return 0;
}
