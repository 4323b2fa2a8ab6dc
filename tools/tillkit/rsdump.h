#pragma once
// What "tillkit rs dump" prints by default: a listing of a recordset stream file for people.
//
//   version 1
//   flags 0x13 (definitions, total length, full definitions)
//   total length 58                    ("total length none" without one)
//   tags 1
//     origin = test                    (NAME = VALUE, texts escaped as in rstsv.h)
//   type library.group.name            (only when the definitions name a type)
//   fields 3
//     CODE N 10 0                      (NAME LETTER SIZE DECIMALS)
//     NAME A 40 0
//     TWICE N 10 0 calculated CODE * 2 (a field with an expression: "calculated" or
//                                       "aggregate", then the expression, escaped)
//   rows 1                             ("rows 1 of 7 kept by the filter" after a filter)
//   row 1
//     CODE = 5                         (the tsv cell; a null value shows as NULL)
//     NAME = Maria
//
// Without definitions the listing ends after the row count with kRsNoDefinitions.

#include <cstdint>
#include <ostream>
#include <string>

#include "common/data/vekRecordset.h"
#include "tools/tillkit/rsfile.h"

namespace till::tillkit {

inline constexpr char kRsNoDefinitions[] =
    "the file holds no field definitions: fields cannot be shown without them";

// The flags in hexadecimal and, in parentheses, the names of the bits set ("0x00" alone).
std::string FlagsText(std::uint8_t flags);

// The listing of rs as loaded from a file laid out as layout says; unfiltered, when given, is
// the row count before a filter.  The rows are read as they are printed: throws as RowCells
// (rstsv.h), what came before written.
void WriteListing(TvekRecordset& rs, const TRsFileLayout& layout, std::ostream& out,
                  const std::int32_t* unfiltered = nullptr);

}  // namespace till::tillkit
