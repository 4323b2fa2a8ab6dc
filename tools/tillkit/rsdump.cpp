// The listing of "tillkit rs dump": rsdump.h.
#include "tools/tillkit/rsdump.h"

#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "common/data/recordsetformat.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

// One bit of the flags byte and the words the listing shows for it.
struct TFlagName {
  std::uint8_t bit;
  const char* name;
};

// A bit missing from this table still appears, as its hexadecimal value. The order here does not
// matter, since FlagsText walks the bits from low to high.
constexpr TFlagName kFlagNames[] = {
    {kRecordsetHasDefinitions, "definitions"},         {kRecordsetTotalLength, "total length"},
    {kRecordsetLocalDefinitions, "local definitions"}, {kRecordsetFileNames, "file names"},
    {kRecordsetFullDefinitions, "full definitions"},
};

std::string Hex(unsigned value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value);
  return buf;
}

// Writes by length, so a NUL byte inside the text does not cut the line short.
void Line(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.put('\n');
}

}  // namespace

std::string FlagsText(std::uint8_t flags) {
  std::string names;
  // The counter is wider than the flags byte on purpose: after 0x80 it becomes 0x100 and the loop
  // ends, where an 8-bit counter would wrap to 0 and never stop. For 0xA1 the loop collects
  // "definitions", "0x20" and "0x80".
  for (unsigned bit = 1; bit <= 0x80; bit <<= 1) {
    if ((flags & bit) == 0) continue;
    std::string name = Hex(bit);
    for (const TFlagName& f : kFlagNames) {
      if (f.bit == bit) name = f.name;
    }
    names += (names.empty() ? "" : ", ") + name;
  }
  return names.empty() ? Hex(flags) : Hex(flags) + " (" + names + ")";
}

void WriteListing(TvekRecordset& rs, const TRsFileLayout& layout, std::ostream& out,
                  const std::int32_t* unfiltered) {
  Line(out, "version " + std::to_string(layout.head.version));
  Line(out, "flags " + FlagsText(layout.head.flags));
  Line(out, "total length " +
                (layout.total_length ? std::to_string(layout.total) : std::string("none")));
  const TvekTagBag& tags = rs.Tags();
  Line(out, "tags " + std::to_string(tags.Count()));
  for (std::int32_t i = 0; i < tags.Count(); ++i) {
    Line(out, "  " + EscapeText(tags.Item(i).name) + " = " + EscapeText(tags.Item(i).tag.value));
  }
  // Must come before the type name and fields are asked for, which describe definitions this
  // recordset lacks. The row count needs none, so it is still printed.
  if (rs.Defs() == nullptr) {
    Line(out, "rows " + std::to_string(rs.RecordCount()));
    Line(out, kRsNoDefinitions);
    return;
  }
  if (!rs.TypeName().empty()) Line(out, "type " + EscapeText(rs.TypeName()));
  const std::int32_t count = rs.FieldCount();
  Line(out, "fields " + std::to_string(count));
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < count; ++i) {
    const TVEKSymbolDef& def = rs.FieldDef(i);
    const char letter = def.TypeLetter();
    // Escaped once here and reused for every row below; names[i] belongs to cells[i] because both
    // follow field order.
    names.push_back(EscapeText(def.Name()));
    std::string line = "  " + names.back() + " " + EscapeText(std::string_view(&letter, 1)) + " " +
                       std::to_string(def.Size()) + " " + std::to_string(def.Decimals());
    if (!def.Expression().empty()) {
      line += (rs.AggregateDef(i) != nullptr ? " aggregate " : " calculated ") +
              EscapeText(def.Expression());
    }
    Line(out, line);
  }
  std::string rows = "rows " + std::to_string(rs.RecordCount());
  if (unfiltered != nullptr) rows += " of " + std::to_string(*unfiltered) + " kept by the filter";
  Line(out, rows);
  std::int64_t number = 0;
  for (rs.First(); !rs.Eof(); rs.Next()) {
    // The number goes up before the read, so rows count from 1 and an error from RowCells names
    // the row that failed.
    const std::vector<std::optional<std::string>> cells = RowCells(rs, ++number);
    // The whole row is gathered before it is written, so a row that cannot be read leaves no
    // partial lines behind.
    std::string text = "row " + std::to_string(number);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      text += "\n  " + names[i] + " = " + (cells[i] ? *cells[i] : std::string("NULL"));
    }
    Line(out, text);
  }
}

}  // namespace till::tillkit
