#pragma once
// Ini files with the semantics of the Windows profile functions that the settings rely on.
// One portable implementation (platform/inifile.cpp).
//
// Reading rules:
// - The file is read as Windows-1252 bytes; lines end in CR LF, LF or a lone CR; a UTF-8
//   byte-order mark at the start is skipped (and kept when the file is written back).
// - Blanks and tabs around lines, section names, keys and values are ignored.  Empty lines
//   and lines whose first character is ';' are comments.
// - "[name]" starts a section (the name runs to the last ']' of the line).  A line that
//   starts with '[' but has no ']' is an ordinary line.  Lines before the first section
//   belong to no section and are never read.
// - "key=value" splits at the first '='; a line without '=' is a key without a value: it is
//   listed by ReadSection and ReadSectionValues ("key=") and reads as the default.  A line
//   whose key is empty ("=value") is ignored.
// - A value enclosed in a matching pair of double or single quotes reads without them.
// - Sections and keys compare without regard to ASCII case.  When a key appears twice in a
//   section the first one counts.  A section that appears twice acts as one section made of
//   both parts in file order.
// - Nothing a file holds makes the reader fail: damaged or hostile content reads as what
//   the rules above make of it.
//
// Writing: WriteString reads the file again, changes the one line (or adds the key at the end
// of the first part of its section, or adds the section at the end of the file) and writes
// the whole file back with CR LF line ends, keeping every other line, comments and order as
// they were.  The new content goes to a temporary file beside it, flushed to the disk, that
// then replaces the file (platform/fileops.h RenameReplaceDurably), so a failure or a crash
// never leaves a half-written file.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// A section, key or value that cannot be stored in an ini file (line breaks, a key with '='
// or starting with ';' or '[', an empty key, a section name with ']').
class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number rule of TIniFile::ReadInteger applied to a text (blanks around it ignored);
// nothing when the text is not such a number.  For numbers kept in other stores as text.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

// A snapshot of an ini file taken at construction, with write-through writes.  One thread at
// a time.
class TIniFile {
 public:
  // Reads the file when it exists; a missing or unreadable file reads as empty.  Never
  // throws for the content.
  explicit TIniFile(std::string path);
  // An object over the given content, bound to no file (WriteString changes only the
  // content).  Used for parsing descriptors received in memory and by the fuzz target.
  static TIniFile FromText(std::string_view content);

  const std::string& FileName() const { return path_; }

  // The value, or default_value when the key is missing or has no '='.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // Decimal with an optional sign, or hexadecimal after "0x", "0X" or "$" (up to 8 digits,
  // taken as the 32 bits of the result, so "0x80000001" is -2147483647); default_value for a
  // missing key, an empty value, a decimal number outside the 32-bit range or any other text.
  std::int32_t ReadInteger(std::string_view section, std::string_view key,
                           std::int32_t default_value) const;
  // ReadInteger(section, key, default_value ? 1 : 0) != 0.
  bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
  // Like ReadInteger with 64 bits: decimal within the signed 64-bit range, or up to 16 hex
  // digits.
  std::int64_t ReadInt64(std::string_view section, std::string_view key,
                         std::int64_t default_value) const;

  // The key names of the section in file order, each once, spelt as in the file.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // "key=value" for each key of ReadSection, with the value as ReadString reads it.
  std::vector<std::string> ReadSectionValues(std::string_view section) const;
  // The section names in file order, each once, spelt as at their first appearance.
  std::vector<std::string> ReadSections() const;
  // True when the section holds at least one key (as the VCL's TIniFile decides it: a bare
  // "[name]" line does not count).
  bool SectionExists(std::string_view section) const;
  // True when ReadSection lists the key.
  bool ValueExists(std::string_view section, std::string_view key) const;

  // Sets the value (see Writing above); an existing key keeps its spelling.  Creates the file
  // when it is missing (its folder must exist).  Throws EIniFileError for names or values
  // that cannot be stored, and EOSError (platform/file.h) when the file cannot be written.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Decimal text.
  void WriteInteger(std::string_view section, std::string_view key, std::int32_t value);
  // "1" or "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);

  // The content as WriteString would write it.
  std::string Text() const;

 private:
  enum class LineKind { kOther, kSection, kKey };
  struct TLine {
    std::string raw;  // the line as it stands in the file, without its line end
    LineKind kind = LineKind::kOther;
    std::string name;   // section name or key, trimmed
    std::string value;  // value, trimmed, quotes removed
    bool has_value = false;
    std::size_t section = 0;  // index of the section this line belongs to, 0 = none
  };

  TIniFile() = default;
  void Parse(std::string_view content);
  // Index of the first key line, or npos.
  std::size_t FindKey(std::string_view section, std::string_view key) const;
  // The indexes of the first line of each key of the section, in file order.
  std::vector<std::size_t> SectionKeyLines(std::string_view section) const;
  void ApplyWrite(std::string_view section, std::string_view key, std::string_view value);

  std::string path_;
  std::vector<TLine> lines_;
  std::vector<std::string> section_names_;  // [0] is "", the part before any section
};

}  // namespace plat
