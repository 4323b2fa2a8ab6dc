#pragma once
// The constants of the interface file format, shared by the reader (common/intf/vekIntf.h, which
// documents the layout) and the writer of tools and tests (common/intf/vekIntfWriter.h).
//
// | offset | size | content                                                               |
// |--------|------|-----------------------------------------------------------------------|
// | 0      | 6    | format tag, e.g. "NYR37"; byte 0 == 'S': entry bodies are split       |
// | 3      | 2    |   (inside the tag) the format version as two decimal digits           |
// | 6      | 2    | entry count (unsigned)                                                |
// | 8      | ...  | entry bodies, then the index (common/intf/vekIntfIndex.h)                  |

#include <cstddef>
#include <cstdint>

namespace till {

inline constexpr std::size_t kIntfHeaderSize = 8;
inline constexpr std::size_t kIntfTagSize = 6;
inline constexpr std::size_t kIntfVersionDigitsAt = 3;
inline constexpr std::size_t kIntfEntryCountAt = 6;
static_assert(kIntfEntryCountAt + 2 == kIntfHeaderSize);
static_assert(kIntfVersionDigitsAt + 2 < kIntfTagSize);
// The letters in front of the version digits of the files this system writes.
inline constexpr char kFormatTagLetters[] = "NYR";
inline constexpr char kSplitBodiesMark = 'S';

// The oldest format read and written, and the format of a new, empty library (the digits of
// "NYR37").
inline constexpr int kOldestFormat = 1;
inline constexpr int kNewLibraryFormatVersion = 37;
// From this format on entries carry group records (below it definitions name their groups).
inline constexpr int kFirstFormatWithGroupRecords = 9;
// From this format on entry bodies are chunk sequences.
inline constexpr int kFirstChunkedVersion = 13;
// From this format on entries with the index's skip flag are left out.
inline constexpr int kFirstSkippingVersion = 17;
// From this format on the index has version 2.
inline constexpr int kFirstFormatOfIndexV2 = 36;
// The most bytes one chunk of a chunk sequence expands to.
inline constexpr std::size_t kMaxChunkOutput = 65535;

inline constexpr char kLibraryExt[] = ".vek";
inline constexpr char kBodyExt[] = ".veko";

}  // namespace till
