#pragma once
// The tab-separated form of a recordset (docs/recordsets.md): a header line of the field
// names, then one line per row with one cell per field, cells separated by one tab, every line
// ended by "\n".  "tillkit rs dump --format tsv" prints it; "tillkit rs build" reads rows in
// the same cell syntax; this module owns that syntax both ways.
//
// Cells by the field's type letter:
//
// | letter                 | cell                                                          |
// |------------------------|---------------------------------------------------------------|
// | N, + without decimals  | decimal integer                                               |
// | N, + with decimals     | the shortest decimal that reads back as the same double, "."  |
// |                        | as separator (std::to_chars): 2.5, -0.1, 1e+20, inf, nan      |
// | M                      | the exact amount with four decimals: -0.5000, 12345.6789      |
// | B                      | 1 or 0                                                        |
// | D                      | YYYY-MM-DD                                                    |
// | T                      | HH:MM:SS, followed by .mmm when the milliseconds are not 0    |
// | H                      | YYYY-MM-DD HH:MM:SS[.mmm]                                     |
// | A, I, R                | the Windows-1252 bytes as UTF-8 text, escaped (below)         |
//
// A null value is an empty cell (so is an empty text).  In texts a backslash, tab, CR and LF
// are written \\ \t \r \n; the other control bytes (below 0x20, and 0x7F) and the five bytes
// Windows-1252 leaves undefined (0x81 0x8D 0x8F 0x90 0x9D) are written \xNN (two upper-case
// hex digits; reading takes either case).  Every other byte is its Windows-1252 character in
// UTF-8.  Field names in the header are texts in the same form.

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/data/vekRecordset.h"
#include "common/data/vekStream.h"

namespace till::tillkit {

// A value that has no cell, a cell that does not read for its field, a row that cannot be read.
class EvekTsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True for the type letters that have a cell form: N + A I R B D T H M.
bool HasCellForm(char letter);

// The escaped UTF-8 text of Windows-1252 bytes.
std::string EscapeText(std::string_view ansi);
// The Windows-1252 bytes of an escaped UTF-8 text.  Throws EvekTsvError for an unknown or cut
// escape, a raw control byte, bytes that are not UTF-8, and a character Windows-1252 lacks.
std::string UnescapeText(std::string_view text);

// The cell of value in a field of format field: "" for Empty and Null, else by the letter
// (table above) through Variant's conversions.  Throws EvekTsvError for a letter without a
// cell form, a D or H outside the years 1 to 9999 and a T outside one day; EVariantError
// when the value does not convert to what the letter shows.
std::string FormatCell(const Variant& value, const TvekFieldFormat& field);

// The value a cell stands for: Null for "", else the kind the letter's encoding takes
// (Integer, Float, Currency, DateTime, Boolean, String).  Reading is stricter than Variant's
// own conversions: exactly the syntax FormatCell writes, except that M takes 0 to 4 decimals
// and T and H take ".000".  An M amount must come back unchanged from the double it travels
// as; a fixed-size A, I or R text must fit its size and hold no NUL byte (it is read up to the
// first one).  Throws EvekTsvError "'<cell>' is not ..." or naming the limit.
Variant ParseCell(std::string_view cell, const TvekFieldFormat& field);

// The cells of rs's current row, nullopt for a null field; variable-size A, I and R values are
// read in full whatever LoadLargeValues says.  row_number (counting from 1) names the row in
// messages.  Throws EvekTsvError "row N, field NAME: <cause>" when the row cannot be
// read or a value has no cell.  REQUIRES: rs has definitions and a current row.
std::vector<std::optional<std::string>> RowCells(TvekRecordset& rs, std::int64_t row_number);

// The header line.  REQUIRES: rs has definitions.
void WriteTsvHeader(TvekRecordset& rs, std::ostream& out);
// Every row from the first, one line each, each written whole; rs is left after its last row.
// Throws as RowCells, the rows before the bad one written.  REQUIRES: rs has definitions.
void WriteTsvRows(TvekRecordset& rs, std::ostream& out);
// The header, then the rows.
void WriteTsv(TvekRecordset& rs, std::ostream& out);

}  // namespace till::tillkit
