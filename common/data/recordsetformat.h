#pragma once
// The recordset stream format: the framing in which a whole recordset travels (in a recordset
// section of the package protocol, as a nested record value, in a text).  The content of its
// blocks (tags, definitions, rows, index) belongs to the recordset model; this module reads
// the framing alone, for a peer that only passes a recordset by or drops it.
//
// All integers little-endian.
//
// | # | field                                       | size            | present when       |
// |---|---------------------------------------------|-----------------|--------------------|
// | 1 | total length: the bytes that follow it      | i32             | flags has 0x02     |
// | 2 | version (0 or kRecordsetVersion)            | 1               | always             |
// | 3 | flags (below)                               | 1               | always             |
// | 4 | tags block: length L, then L bytes          | 4 + L           | always             |
// | 5 | definitions block: length D, then D bytes   | 4 + D           | flags has 0x01     |
// | 6 | data stream block: length N, then N bytes   | 4 + N           | flags has no 0x08  |
// | 7 | index stream block: length N, then N bytes  | 4 + N           | flags has no 0x08  |
// | 6'| data file name: u16 length N, then N bytes  | 2 + N           | flags has 0x08     |
// | 7'| index file name: u16 length N, then N bytes | 2 + N           | flags has 0x08     |
//
// Block lengths are i32.  Flags: kRecordsetHasDefinitions (0x01), kRecordsetTotalLength
// (0x02), kRecordsetLocalDefinitions (0x04, no effect on the layout), kRecordsetFileNames
// (0x08: fields 6' and 7' name temporary files that hold the two streams),
// kRecordsetFullDefinitions (0x10: the definitions block is in full mode); 0x20 to 0x80 are
// carried and not interpreted.
//
// Readers start at field 2: whoever reads a stream with field 1 consumes it first.  Version 0
// reads like version 1; a higher version is refused.  The smallest stream, a recordset without
// definitions or tags written with flags 0, is 18 bytes:
//
//   01 00  04 00 00 00 00 00 00 00  00 00 00 00  00 00 00 00

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "common/base/rtlstream.h"

namespace till {

inline constexpr std::uint8_t kRecordsetVersion = 1;

inline constexpr std::uint8_t kRecordsetHasDefinitions = 0x01;
inline constexpr std::uint8_t kRecordsetTotalLength = 0x02;
inline constexpr std::uint8_t kRecordsetLocalDefinitions = 0x04;
inline constexpr std::uint8_t kRecordsetFileNames = 0x08;
inline constexpr std::uint8_t kRecordsetFullDefinitions = 0x10;

// Fields 2 and 3.
inline constexpr std::size_t kRecordsetHeadSize = 2;
// A block's length field, and a file name's.
inline constexpr std::size_t kRecordsetBlockLengthSize = 4;
inline constexpr std::size_t kRecordsetNameLengthSize = 2;

// A recordset stream whose framing cannot be read.  Carries only its message.
class ERecordsetFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrRecordsetVersion[] = "Unsupported recordset version";
inline constexpr char kErrRecordsetBlockLength[] = "Recordset stream block length out of range";
inline constexpr char kErrRecordsetTruncated[] = "Recordset stream ends early";

// Fields 2 and 3.
struct TRecordsetHead {
  std::uint8_t version = kRecordsetVersion;
  std::uint8_t flags = 0;

  bool HasDefinitions() const { return (flags & kRecordsetHasDefinitions) != 0; }
  bool FileNames() const { return (flags & kRecordsetFileNames) != 0; }

  std::array<std::uint8_t, kRecordsetHeadSize> Encode() const { return {version, flags}; }
  // Throws ERecordsetFormatError kErrRecordsetVersion for a version above kRecordsetVersion.
  static TRecordsetHead Decode(const std::array<std::uint8_t, kRecordsetHeadSize>& bytes);
};

// Reads one recordset stream from field 2 on by its framing and drops its content; returns
// its head.  in's Read may deliver fewer bytes than asked for; blocks are read and dropped in
// pieces, so a long block costs time, not memory.  Throws ERecordsetFormatError:
// kErrRecordsetVersion; kErrRecordsetBlockLength for a block length below 0 or above
// max_block; kErrRecordsetTruncated when a read delivers nothing before the stream's end.
// What in's Read throws goes on unchanged.
TRecordsetHead SkipRecordsetStream(TStream& in, std::int32_t max_block);

}  // namespace till
