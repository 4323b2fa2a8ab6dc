// Writes the seed inputs of recordset_load_fuzz and recordset_row_fuzz, made by the recordset
// writer itself.  Not part of the build; from the source root, after ./dev bench (or with the
// libraries of any native tree):
//
//   c++ -std=c++20 -I. fuzz/recordset_seeds.cpp build/bench/libtill_data.a
//       build/bench/libtill_util.a build/bench/libtill_base.a build/bench/libtillplatform.a
//       -o build/recordset_seeds
//   build/recordset_seeds fuzz/corpus
//
// The recordset has the layout of fuzz/recordset_layout.h and five rows: values of every
// field, nulls, an empty nested recordset and one of two rows, texts with NUL bytes, and
// large values.  recordset_load/ gets the whole stream written with the flags 0x00, 0x02,
// 0x11 and 0x13, each behind the selector bytes of the target that read it as it is meant to
// be read; recordset_row/ gets its data and index streams.

#include <cstdio>
#include <string>

#include "common/base/rtlstream.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "fuzz/recordset_layout.h"

namespace {

using till::TvekRecordset;
using till::Variant;

std::string Content(till::TStream& s) {
  std::string bytes(static_cast<std::size_t>(s.Size()), '\0');
  s.SetPosition(0);
  if (!bytes.empty()) s.ReadBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  return bytes;
}

std::string Saved(TvekRecordset& rs, std::uint8_t flags) {
  till::TMemoryStream out;
  rs.SaveToStream(out, flags);
  return Content(out);
}

void Fill(TvekRecordset& rs) {
  rs.SetDefs(till::fuzz::MakeLayout());
  rs.Tags().SetTag("origem", "caixa 3");
  rs.Tags().SetTag("LOTE", "42");

  TvekRecordset items;
  items.SetDefs(till::fuzz::MakeLayout());
  std::unique_ptr<TvekRecordset> nested = items.NestedRecordset("ITENS");
  nested->AppendValues({Variant::FromInteger(2), Variant::FromString("caneta azul")});
  nested->AppendValues({Variant::FromInteger(-1), Variant::Null()});
  std::unique_ptr<TvekRecordset> empty = items.NestedRecordset("ITENS");

  rs.AppendValues({Variant::FromInteger(1), Variant::FromFloat(12.5), Variant::FromString("SKU-1"),
                   Variant::FromString("Caderno 96 folhas"),
                   Variant::FromString(std::string("\x89PNG\0\x01\x02", 7)),
                   Variant::FromRecordset(nested.get()), Variant::FromBoolean(true),
                   Variant::FromDateTime(45000), Variant::FromDateTime(45000.75),
                   Variant::FromCurrency(till::TCurrency{123456})});
  // Every field null.
  rs.AppendValues({});
  // Some null, an empty nested recordset, a fixed-size text cut at its NUL byte.
  rs.AppendValues(
      {Variant::FromInteger(-7), Variant(), Variant::FromString(std::string("AB\0CD", 5)),
       Variant(), Variant::FromString("x"), Variant::FromRecordset(empty.get()),
       Variant::FromBoolean(false), Variant(), Variant::FromDateTime(-1.25), Variant()});
  // Through BeginAppend / SetValue / Post.
  rs.BeginAppend();
  rs.SetValue(0, Variant::FromInteger(2147483647));
  rs.SetValue(3, Variant::FromString(std::string(300, 'z')));
  rs.SetValue(5, Variant::FromRecordset(nested.get()));
  rs.SetValue(9, Variant::FromCurrency(till::TCurrency{-99990000}));
  rs.Post();
  rs.AppendValues({Variant::FromInteger(5), Variant::FromFloat(-0.0),
                   Variant::FromString("12345678"), Variant::FromString(std::string(2000, 'L')),
                   Variant::FromString(std::string(40, '\0')), Variant(),
                   Variant::FromBoolean(true), Variant::FromDateTime(1), Variant::FromDateTime(2.5),
                   Variant::FromCurrency(till::TCurrency{1})});
}

bool Save(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

std::string U16(std::size_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: recordset_seeds FOLDER (holding recordset_load and recordset_row)\n");
    return 2;
  }
  const std::string load = std::string(argv[1]) + "/recordset_load/";
  const std::string row = std::string(argv[1]) + "/recordset_row/";

  TvekRecordset rs;
  Fill(rs);
  TvekRecordset empty;
  empty.SetDefs(till::fuzz::MakeLayout());

  // Load selectors: 0x01 the layout held (force off), 0x02 a total length first, 0x04 a
  // stream of unknown size, 0x08 large values loaded.
  // Flags 0 save the stored flags, which are 0 in a recordset that was never loaded.
  bool ok = Save(load + "flags00_held_layout", "\x01" + Saved(rs, 0));
  ok = ok && Save(load + "flags00_held_layout_large", "\x09" + Saved(rs, 0));
  ok = ok && Save(load + "flags02_held_layout", "\x03" + Saved(rs, till::kRecordsetTotalLength));
  ok = ok && Save(load + "flags11_own_layout", std::string(1, '\0') + Saved(rs, 0x11));
  ok = ok && Save(load + "flags11_held_layout_unknown_size", "\x05" + Saved(rs, 0x11));
  ok = ok && Save(load + "flags13_own_layout_large", "\x0a" + Saved(rs, 0x13));
  ok = ok && Save(load + "flags13_held_layout", "\x03" + Saved(rs, 0x13));
  ok = ok && Save(load + "flags01_compact_empty", std::string(1, '\0') + Saved(empty, 0x01));

  // Row selectors: 0x01 the data length and the index are given, 0x02 large values loaded.
  const std::string data = Content(rs.DataStream());
  const std::string index = Content(rs.IndexStream());
  ok = ok && Save(row + "data", std::string(1, '\0') + data);
  ok = ok && Save(row + "data_large", "\x02" + data);
  ok = ok && Save(row + "data_and_index", "\x01" + U16(data.size()) + data + index);
  ok = ok && Save(row + "data_and_index_large", "\x03" + U16(data.size()) + data + index);
  if (!ok) std::fprintf(stderr, "could not write the seeds under %s\n", argv[1]);
  return ok ? 0 : 1;
}
