// The table of built-in files behind platform/resource.h and platform/posix/resource_posix.h.
// Twin: platform/win32/resource_win32.cpp.
#include "platform/posix/resource_posix.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/resource.h"

namespace plat {

namespace {

struct TBuiltinEntry {
  const char* type;
  const char* name;
  const std::uint8_t* data;
  std::size_t size;
};

struct TBuiltinTable {
  std::mutex lock;
  std::vector<TBuiltinEntry> entries;
};

// Made on first use, so that registrations from other files' static initialisation find it
// ready; never destroyed, so that lookups during static destruction still work.
TBuiltinTable& Table() {
  static TBuiltinTable* table = new TBuiltinTable;
  return *table;
}

bool SameAsciiText(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0'; ++i) {
    if (i >= b.size()) return false;
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return i == b.size();
}

}  // namespace

void RegisterBuiltinFile(const char* type, const char* name, const std::uint8_t* data,
                         std::size_t size) {
  TBuiltinTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (TBuiltinEntry& e : table.entries) {
    if (SameAsciiText(e.type, type) && SameAsciiText(e.name, name)) {
      e = TBuiltinEntry{type, name, data, size};
      return;
    }
  }
  table.entries.push_back(TBuiltinEntry{type, name, data, size});
}

std::optional<std::span<const std::uint8_t>> FindBuiltinFile(const std::string& type,
                                                             const std::string& name) {
  TBuiltinTable& table = Table();
  std::lock_guard<std::mutex> hold(table.lock);
  for (const TBuiltinEntry& e : table.entries) {
    if (SameAsciiText(e.type, type) && SameAsciiText(e.name, name)) {
      return std::span<const std::uint8_t>(e.data, e.size);
    }
  }
  return std::nullopt;
}

}  // namespace plat
