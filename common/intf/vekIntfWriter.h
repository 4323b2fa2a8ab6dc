#pragma once
// Writes whole interface files (libraries of method and record type descriptions) of any format
// version from 1 to 37 out of an in-memory model: the file header, one body per entry (in the
// library file, or split by group into ".veko" files), and the index (vekIntfIndex.h).
// tillkit's "vek build" and the tests of the interface library use it.
//
// Library file (all integers little-endian):
//
// | offset | size | content                                                               |
// |--------|------|-----------------------------------------------------------------------|
// | 0      | 6    | format tag: "NYR" + the version as two decimal digits + a zero byte;   |
// |        |      | byte 0 is "S" instead of "N" when the bodies are split                 |
// | 6      | 2    | entry count                                                            |
// | 8      | ...  | the entry bodies in entry order (none when split)                      |
// | ...    | ...  | the index: version 1 below format 36, version 2 from 36                |
//
// Split bodies: the bodies of the entries whose group (the name up to its last ".") is G go,
// in entry order, to the file named like the library with its extension replaced by
// "." + G + ".veko" (BodyFilePath); such a file holds nothing else, and the index offsets count
// from its start.  Groups that differ only in case share one body file (BuildLibraryFiles names
// it with the spelling of their first entry); WriteLibraryFile writes it under every spelling,
// so that it is found where the file system tells case apart.
//
// Entry body, format V: below 13 the entry header and then the definition part, as they are;
// from 13 on two chunk sequences (EncodeChunkSequence), the first holding the entry header,
// the second the definition part.  A chunk is a 16-bit length L and an L-byte block that
// DecompressBlock (fastlzw.h) expands, made from at most kMaxBlockInput bytes; a length of 0
// ends the sequence.
//
// Entry header, format V ("W1 text" = 4-byte length prefix below 8, else 1-byte; "W2 text" =
// 4-byte below 8, else 2-byte; counts are 16-bit):
//
// | # | field                                                   | written when     |
// |---|---------------------------------------------------------|------------------|
// | 1 | a zero byte, then the full name group.method (W1 text)   | V <= 2           |
// | 2 | group (W1 text)                                          | always           |
// | 3 | method (W1 text)                                         | always           |
// | 4 | an empty text with a 4-byte prefix                       | always           |
// | 5 | header_text1 (W1 text)                                   | always           |
// | 6 | result count                                             | always           |
// | 7 | parameter count                                          | always           |
// | 8 | group count (0 below 9)                                  | always           |
// | 9 | kind (1 byte)                                            | V > 2            |
// |10 | TypeId (2 bytes)                                         | V > 5            |
// |11 | header_byte1                                             | V >= 7           |
// |12 | header_byte2                                             | V > 9            |
// |13 | skip_flag (this byte stands for the index's skip flag)   | 10 < V <= 16     |
// |14 | header_text2 (W2 text)                                   | V >= 20          |
// |15 | header_byte4                                             | V > 20           |
// |16 | Caption (W2 text)                                        | V >= 30          |
//
// Definition part: from format 9 on, the group records of the result groups and then of the
// parameter groups (TVEKGroupDef records of vekSymbolDefs.h), then the result fields' and then
// the parameter fields' definition records (full mode, nesting level 2); each definition record
// carries the number of its group among the group records as written (0xFFFF: none).  Below 9
// there are no group records and definitions carry their group's name.
//
// Fields that a format version has no place for are not written (a kind below 3, a TypeId
// below 6, ...); the entry's name is cut to what the index holds (58 characters below format
// 36, 127 from 36 on), as the index does.  The writer checks nothing else: duplicate names,
// unknown kinds or over-long texts are written as given, so that tests can make such files.
// The text compiler of tillkit (tools/tillkit/vektext.h) is the checking front end.
//
// Use:
//   TVekLibraryModel lib;  lib.format_version = 37;
//   TVekEntryModel& e = lib.entries.emplace_back();
//   e.name = "eventos.lista_vendas";  e.kind = 6;  e.TypeId = 101;
//   e.result.push_back(TVekFieldModel::Make("EVENTO", 'N', 10));
//   e.params.push_back(TVekFieldModel::Make("ev_tipos", 'A', 20));
//   WriteLibraryFile(lib, dir + "/varanthus.vek");   // or BuildLibraryFiles(lib) in memory

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/intf/vekIntfFormat.h"

namespace till {

// A model the writer cannot encode (a format version outside 1..kNewLibraryFormatVersion, more entries
// than the header counts, a group name no group record has, a nested record where none is
// read).  Carries only its message.
class EvekIntfWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrWriteFormat[] = "Interface file format version out of range: ";
inline constexpr char kErrWriteTooManyEntries[] = "Too many entries for an interface file: ";
// kErrWriteNoGroup + group name + kErrWriteNoGroupIn + field name + " in " + entry name.
inline constexpr char kErrWriteNoGroup[] = "No group record named ";
inline constexpr char kErrWriteNoGroupIn[] = " for the field ";
inline constexpr char kErrWriteTooManyFields[] = "Too many fields or groups in the entry ";
// Followed by the field's name: a nested record on a field that is not R or has a
// RecordTypeName (the reader would not find it there).
inline constexpr char kErrWriteNested[] =
    "Only an R field without record type holds a nested record: ";
inline constexpr char kErrWriteTooLarge[] = "Interface file too large for its 32-bit positions";

// A field group of an entry (group record).
struct TVekGroupModel {
  std::string name;
  std::uint16_t order = 0;
  std::uint8_t GroupAttr = 0;
  // 0 for groups of the result fields; not 0 (usually 1) for groups of the parameter fields.
  std::uint8_t kind = 0;
  // The further byte attribute and the two texts (short and long) that travel with a group.
  std::uint8_t byte_attr = 0;
  std::string text1;
  std::string text2;

  bool operator==(const TVekGroupModel&) const = default;
};

struct TVekFieldModel;

// The fields of a nested record written inside its field (collection block of vekSymbolDefs.h).
struct TVekRecordModel {
  std::string LibraryName;
  std::string FullName;
  std::uint16_t TypeId = 0;
  // 0: the version of the file being written.
  std::uint16_t FormatVersion = 0;
  // 2, the kind of a new local collection, unless the record says otherwise.
  std::uint8_t Kind = 2;
  std::vector<TVekFieldModel> fields;

  bool operator==(const TVekRecordModel&) const;
};

// One field (symbol definition).
struct TVekFieldModel {
  std::string name;
  char TypeLetter = 'A';
  std::uint16_t Size = 0;
  std::uint16_t Flags = 0;
  std::uint8_t Decimals = 0;
  std::string Constraint;
  // The name of the field's group among the entry's groups of the same side (result or
  // parameters), compared without regard to case; empty: no group.
  std::string GroupName;
  // >= 0: written as the group index instead of the one GroupName resolves to (tests).
  std::int32_t group_index = -1;
  std::string LookupSource;
  std::string LookupParam1;
  std::string LookupParam2;
  std::string LookupParam3;
  std::string RecordTypeName;
  std::uint16_t DisplayOrder = 0;
  std::string AttrText1;
  std::string AttrText2;
  std::string AttrText3;
  std::string AttrText4;
  std::string AttrText5;
  std::string AttrText6;
  std::string AttrText7;
  std::string AttrText8;
  std::uint8_t AttrByte1 = 0;
  std::uint8_t AttrByte2 = 0;
  std::uint8_t AttrByte3 = 0;
  std::string Expression;
  std::string ExtensionOrigin;
  // The nested record written with the field (format 35 and above); meant for R fields with
  // an empty RecordTypeName.
  std::optional<TVekRecordModel> nested;

  static TVekFieldModel Make(std::string name, char letter, std::uint16_t size,
                             std::uint8_t decimals = 0) {
    TVekFieldModel f;
    f.name = std::move(name);
    f.TypeLetter = letter;
    f.Size = size;
    f.Decimals = decimals;
    return f;
  }

  bool operator==(const TVekFieldModel&) const = default;
};

inline bool TVekRecordModel::operator==(const TVekRecordModel& o) const {
  return LibraryName == o.LibraryName && FullName == o.FullName && TypeId == o.TypeId &&
         FormatVersion == o.FormatVersion && Kind == o.Kind && fields == o.fields;
}

// One entry: a method or record type.
struct TVekEntryModel {
  // group.method; split at the last ".".
  std::string name;
  std::uint8_t kind = 0;
  std::uint16_t TypeId = 0;
  std::uint8_t skip_flag = 0;
  // Extension target and mode (index version 2 only).
  std::string ext_target;
  std::uint8_t ext_mode = 0;
  std::string Caption;
  // The carried header attributes (entry header fields 5, 14, 11, 12 and 15).
  std::string header_text1;
  std::string header_text2;
  std::uint8_t header_byte1 = 1;
  std::uint8_t header_byte2 = 0;
  std::uint8_t header_byte4 = 0;
  std::vector<TVekGroupModel> result_groups;
  std::vector<TVekGroupModel> param_groups;
  std::vector<TVekFieldModel> result;
  std::vector<TVekFieldModel> params;

  std::string Group() const;
  std::string Method() const;

  bool operator==(const TVekEntryModel&) const = default;
};

struct TVekLibraryModel {
  int format_version = kNewLibraryFormatVersion;
  bool split_bodies = false;
  // In the order written (bodies and index).
  std::vector<TVekEntryModel> entries;

  bool operator==(const TVekLibraryModel&) const = default;
};

// The bytes of a library: the library file and, for split bodies, one body file per group
// (the group as named by its first entry, and the file's bytes), in order of first use.
struct TVekLibraryFiles {
  std::string library;
  std::vector<std::pair<std::string, std::string>> bodies;
};

// The 6-byte format tag.  Throws EvekIntfWriteError kErrWriteFormat outside 1..kNewLibraryFormatVersion.
std::string FormatTag(int format_version, bool split_bodies);

// The parts of one entry body in format version V (layouts above).
std::string EncodeEntryHeader(const TVekEntryModel& entry, int format_version);
std::string EncodeDefinitionPart(const TVekEntryModel& entry, int format_version);
// header + definitions below kFirstChunkedVersion, two chunk sequences from it on.
std::string EncodeEntryBody(const TVekEntryModel& entry, int format_version);
// bytes as chunks of at most kMaxBlockInput input bytes each, and the closing zero length.
std::string EncodeChunkSequence(std::string_view bytes);

// The library in memory.  Throws EvekIntfWriteError for a model it cannot encode.
TVekLibraryFiles BuildLibraryFiles(const TVekLibraryModel& model);

// path with its extension (from the last "." after the last "/" or "\") replaced by
// "." + group + kBodyExt.
std::string BodyFilePath(const std::string& library_path, const std::string& group);

// Writes the library file at path (created or replaced) and, for split bodies, its body files
// beside it (one per spelling of a group).  Each file is written to a temporary beside it, and
// the temporaries take their places only when all are written (plat::TFileReplacement), so a
// failure leaves the old files.  Throws EvekIntfWriteError, or plat::EOSError when a file
// cannot be written.
void WriteLibraryFile(const TVekLibraryModel& model, const std::string& path);
// The files WriteLibraryFile(model, path) writes: the body files, then path.
std::vector<std::string> LibraryFilePaths(const TVekLibraryModel& model, const std::string& path);

}  // namespace till
