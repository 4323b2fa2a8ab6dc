#pragma once
// The text form of a recordset (docs/recordsets.md) that "tillkit rs build" turns into a
// recordset stream file: UTF-8 lines (a leading byte-order mark and CR before LF are dropped)
// in three parts, each optional, in this order:
//
//   # a comment (only at the start of a line); blank lines and comments are skipped
//   flags 0x13
//   tag NAME VALUE
//   fields
//   CODIGO N 10
//   rows
//   1<TAB>Maria
//
// "flags" gives the stream flags (0x.. or decimal), at most once.  A tag's VALUE is the rest of
// the line after the one blank that ends NAME.  After "fields", one field per line: NAME LETTER
// [SIZE [DECIMALS]].  After "rows", every line is a row (blank lines and "#" included), cells
// separated by one tab.
//
// Names, tag values and cells are texts of the tsv cell syntax (rstsv.h): escapes \\ \t \r \n
// \xNN, characters Windows-1252 holds.  A row has one cell per field, in the syntax of its
// letter; an empty cell is null.  Letters: N + A I R B D T H M; SIZE 0 to 65535 (default 0),
// DECIMALS 0 to 255 (default 0).  The default flags are 0x13: full definitions, with the total
// length.  Flag 0x08 (file names) is refused: the rows go into the file.

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"

namespace till::tillkit {

// A text that is not a recordset description: "line N: ...".
class EvekRsTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint8_t kRsTextDefaultFlags =
    kRecordsetHasDefinitions | kRecordsetTotalLength | kRecordsetFullDefinitions;

// Fills rs (new, without definitions) with the fields, tags and rows of source and returns the
// stream flags to save it with (TvekRecordset::SaveToStream).  Without a fields part rs keeps
// no definitions.  Throws EvekRsTextError "line N: <cause>"; a cell's cause names its field.
std::uint8_t ParseRsText(std::string_view source, TvekRecordset& rs);

}  // namespace till::tillkit
