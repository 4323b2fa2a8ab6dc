/*
 * Prints a recordset as an aligned text table in two passes. WriteTable takes headers and
 * alignment from the field definitions, walks the rows once to count them and measure the columns,
 * then goes back to the first row and walks them again to print. Both passes build a row through
 * Cells, so the widths measured in the first fit the text written in the second, as long as the
 * rows do not change in between.
 */
#include "tools/tillkit/rstable.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

// Characters of a UTF-8 text: its bytes that do not continue a sequence.
std::size_t Width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The text cut to kMaxTableCell characters, "..." included, at a character boundary.
std::string Cut(std::string text) {
  if (Width(text) <= kMaxTableCell) return text;
  std::size_t kept = 0;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    // With a limit of 40 this stops at the first byte of the 38th character, so 37 whole
    // characters are kept and "..." brings the cell to 40.
    if (kept == kMaxTableCell - 3) break;
    ++kept;
  }
  text.resize(at);
  return text + "...";
}

bool IsNumber(char letter) { return letter == 'N' || letter == '+' || letter == 'M'; }

void WriteLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
               const std::vector<bool>& right, std::ostream& out) {
  std::string line;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    // The width must be at least that of the cell: the subtraction is unsigned and would wrap to a
    // huge pad.
    const std::string pad(widths[i] - Width(cells[i]), ' ');
    line += right[i] ? pad + cells[i] : cells[i] + pad;
  }
  // No blanks at the end of a line.
  line.erase(line.find_last_not_of(' ') + 1);
  // A row of nulls is blanks alone: find_last_not_of gives npos, adding 1 wraps it to 0, the erase
  // clears the line and just this newline is written.
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::vector<std::string> Cells(TvekRecordset& rs, std::int64_t number) {
  std::vector<std::string> cells;
  for (std::optional<std::string>& cell : RowCells(rs, number)) {
    cells.push_back(cell ? Cut(std::move(*cell)) : std::string());
  }
  return cells;
}

}  // namespace

void WriteTable(TvekRecordset& rs, std::ostream& out) {
  const auto count = static_cast<std::size_t>(rs.FieldCount());
  std::vector<std::string> names;
  std::vector<bool> right;
  for (std::size_t i = 0; i < count; ++i) {
    TVEKSymbolDef& def = rs.FieldDef(static_cast<std::int32_t>(i));
    names.push_back(Cut(EscapeText(def.Name())));
    right.push_back(IsNumber(def.FieldFormat().type_letter));
  }
  std::vector<std::size_t> widths(count);
  for (std::size_t i = 0; i < count; ++i) widths[i] = Width(names[i]);
  std::int64_t rows = 0;
  for (rs.First(); !rs.Eof(); rs.Next()) {
    const std::vector<std::string> cells = Cells(rs, ++rows);
    for (std::size_t i = 0; i < count; ++i) widths[i] = std::max(widths[i], Width(cells[i]));
  }
  WriteLine(names, widths, right, out);
  std::vector<std::string> rules;
  for (std::size_t w : widths) rules.emplace_back(w, '-');
  WriteLine(rules, widths, std::vector<bool>(count, false), out);
  std::int64_t number = 0;
  for (rs.First(); !rs.Eof(); rs.Next()) WriteLine(Cells(rs, ++number), widths, right, out);
  const std::string total = "(" + std::to_string(rows) + (rows == 1 ? " row" : " rows") + ")\n";
  out.write(total.data(), static_cast<std::streamsize>(total.size()));
}

}  // namespace till::tillkit
