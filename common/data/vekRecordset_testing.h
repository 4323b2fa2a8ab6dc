#pragma once
// Test helpers for recordsets: layouts written as a list of fields, and the bytes of a stream.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "common/data/vekRecordset.h"

namespace till::test {

struct TFieldSpec {
  const char* name;
  char letter;
  std::uint16_t size = 0;
  std::uint8_t decimals = 0;
};

// A local collection named full_name with the fields in order.
inline std::unique_ptr<TVEKSymbolDefs> Layout(std::initializer_list<TFieldSpec> fields,
                                              const std::string& full_name = "lib.test.Layout") {
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->SetFullName(full_name);
  // "lib.group.name": the library is the first part (streamed names are qualified with it).
  if (std::count(full_name.begin(), full_name.end(), '.') == 2) {
    defs->SetLibraryName(full_name.substr(0, full_name.find('.')));
  }
  for (const TFieldSpec& f : fields) {
    TVEKSymbolDef& def = defs->CreateDef(f.name);
    def.SetTypeLetter(f.letter);
    def.SetSize(f.size);
    def.SetDecimals(f.decimals);
  }
  defs->ComputeOffsets();
  defs->RebuildIndex();
  return defs;
}

// Every byte of s from position 0; the position is left at the end.
inline std::string AllBytes(TStream& s) {
  std::string out(static_cast<std::size_t>(s.Size()), '\0');
  s.SetPosition(0);
  if (!out.empty()) s.ReadBuffer(out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

inline std::string Saved(TvekRecordset& rs, std::uint8_t flags) {
  TMemoryStream out;
  rs.SaveToStream(out, flags);
  return AllBytes(out);
}

// A memory stream holding bytes, positioned at 0.
inline std::unique_ptr<TMemoryStream> StreamOf(const std::string& bytes) {
  auto s = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) s->WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s->SetPosition(0);
  return s;
}

}  // namespace till::test
