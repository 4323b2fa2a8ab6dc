#pragma once
// A recordset printed as a table for people: a header line of the field names, a rule, one line
// per row, and the number of rows.  Cells are those of the tsv form (rstsv.h), so texts are
// UTF-8 with the same escapes; columns are padded to their widest cell (counted in characters)
// and numbers (N, +, M) are right-aligned.  A cell longer than kMaxTableCell characters is cut
// and ends in "..." (the tsv form shows every value whole).  A null value is an empty cell.
//
//   CODIGO  NOME    VALOR
//   ------  ------  -----
//        1  Item 1   1.37
//        2  Item 2   2.74
//   (2 rows)

#include <cstddef>
#include <ostream>

#include "common/data/vekRecordset.h"

namespace till::tillkit {

inline constexpr std::size_t kMaxTableCell = 40;

// Reads the rows twice (the widths, then the lines), so memory stays that of one row whatever
// the row count.  Throws as RowCells (rstsv.h), the lines before the bad row written.
// REQUIRES: rs has definitions.
void WriteTable(TvekRecordset& rs, std::ostream& out);

}  // namespace till::tillkit
