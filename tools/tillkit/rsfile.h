#pragma once
// Recordset stream files as tillkit reads them: one recordset stream (the framing of
// common/data/recordsetformat.h), with or without its leading total length, and nothing else.
//
// Where the stream starts (docs/recordsets.md):
//   1. the file is at least 4 bytes long, its first 4 bytes as i32 equal the file size - 4, and
//      the bytes after them frame one whole recordset stream that ends at the end of the file:
//      the file starts with the total length;
//   2. otherwise, when the bytes from the first one frame one whole recordset stream that ends
//      at the end of the file: the file starts at the version byte;
//   3. otherwise the file is damaged.  It is reported as one with a total length when it looks
//      like one (its first 4 bytes equal the file size - 4, or bytes 4 and 5 are a known
//      version and flags with the total-length bit), else as one starting at the version byte.
//
// The framing is checked whole before the recordset model reads anything, so a truncated file
// or a block length out of range is refused by the framing's own reader with its own message.

#include <cstdint>
#include <stdexcept>

#include "common/base/rtlstream.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"

namespace till::tillkit {

// A file that is not one recordset stream.
class EvekRsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrRsFileEmpty[] = "the file is empty";
inline constexpr char kErrRsFileNames[] =
    "the recordset names temporary files for its rows (flag 0x08) instead of holding them; "
    "they are not opened";

struct TRsFileLayout {
  // The file starts with the total length (the i32 before the version byte).
  bool total_length = false;
  std::int32_t total = 0;  // its value, when total_length
  TRecordsetHead head;
};

// Finds the recordset stream in file (rule above) and checks its framing; leaves file at the
// stream's version byte.  Throws EvekRsFileError: kErrRsFileEmpty, the framing's messages
// (kErrRecordsetVersion, kErrRecordsetBlockLength, kErrRecordsetTruncated), "N bytes follow the
// end of the recordset stream", and for a total length that does not match the file, the
// framing's message (when there is one) with " (the total length says N bytes follow it, the
// file holds M)", or that text alone.  What file's Read throws goes on unchanged.
TRsFileLayout LocateRecordsetStream(TStream& file);

// LocateRecordsetStream, then loads the stream into rs (definitions forced, large values read in
// full, the file-name form refused).  Rows are decoded when they are read, not here.  Throws
// as LocateRecordsetStream, EvekRsFileError kErrRsFileNames, and what LoadFromStream throws.
TRsFileLayout LoadRecordsetFile(TStream& file, TvekRecordset& rs);

}  // namespace till::tillkit
