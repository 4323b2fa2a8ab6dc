#pragma once
// The record layout shared by the recordset fuzz targets and their seed generator: ten fields,
// each value encoding once (fixed-size and variable-size text, a variable-size image, a
// nested recordset), and a two-field layout inside the R field.  '+' and T are left out:
// rows store them with the widths of N and D.

#include <cstdint>
#include <memory>

#include "common/data/vekSymbolDefs.h"

namespace till::fuzz {

inline constexpr std::int32_t kLayoutFields = 10;

struct TLayoutField {
  const char* name;
  char letter;
  std::uint16_t size;
  std::uint8_t decimals;
};

inline constexpr TLayoutField kLayout[kLayoutFields] = {
    {"CODIGO", 'N', 0, 0},  {"PRECO", 'N', 0, 2}, {"SKU", 'A', 8, 0},   {"DESCRICAO", 'A', 0, 0},
    {"IMAGEM", 'I', 0, 0},  {"ITENS", 'R', 0, 0}, {"ATIVO", 'B', 0, 0}, {"DATA", 'D', 0, 0},
    {"MOMENTO", 'H', 0, 0}, {"VALOR", 'M', 0, 0},
};
inline constexpr std::int32_t kNestedField = 5;

inline void AddField(TVEKCustomSymbolDefs& defs, const TLayoutField& f) {
  TVEKSymbolDef& def = defs.CreateDef(f.name);
  def.SetTypeLetter(f.letter);
  def.SetSize(f.size);
  def.SetDecimals(f.decimals);
}

// The caller owns the result.
inline std::unique_ptr<TVEKSymbolDefs> MakeLayout() {
  auto defs = std::make_unique<TVEKSymbolDefs>();
  for (const TLayoutField& f : kLayout) AddField(*defs, f);
  TVEKSymbolDefs& nested = defs->Item(kNestedField).NestedDefs();
  AddField(nested, {"QTD", 'N', 0, 0});
  AddField(nested, {"NOME", 'A', 0, 0});
  nested.ComputeOffsets();
  nested.RebuildIndex();
  defs->ComputeOffsets();
  defs->RebuildIndex();
  return defs;
}

}  // namespace till::fuzz
