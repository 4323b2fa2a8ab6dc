#pragma once
// TvekTagBag: the named texts that travel at the head of a recordset stream (the tags block).
//
// Tag list layout (the content of a recordset stream's tags block), little-endian:
//
// | field          | bytes                                                        |
// |----------------|--------------------------------------------------------------|
// | count n        | i32                                                          |
// | n entries      | name: i32 length + bytes; value: i32 length + bytes          |
//
// Entries are written in ascending order of name, compared without regard to case (a-z folded
// onto A-Z).  An empty bag still writes the count 0, so a tags block is at least 4 bytes long.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/rtlstream.h"

namespace till {

// One tag's value holder.
struct TTag {
  std::string value;
};

// A collection of (name, value) texts; names are unique without regard to case and kept in
// order.  One thread at a time.
class TvekTagBag {
 public:
  struct TEntry {
    std::string name;
    TTag tag;
  };

  std::int32_t Count() const { return static_cast<std::int32_t>(entries_.size()); }
  const TEntry& Item(std::int32_t i) const { return entries_.at(static_cast<std::size_t>(i)); }
  // Replaces the value of an existing name (any case; the stored name keeps its first
  // spelling), else adds the tag in order.
  void SetTag(std::string_view name, std::string_view value);
  // The value of name, or nullptr.
  const std::string* Find(std::string_view name) const;
  void Clear() { entries_.clear(); }
  void Assign(const TvekTagBag& source) { entries_ = source.entries_; }
  // The tag list (table above).
  void SaveToStream(TStream& stream) const;
  // Clears, then reads a tag list; a repeated name keeps its first value.  The count is
  // checked against the bytes left in the stream before anything is allocated.  Throws
  // EvekStreamError (the typed stream's string errors, kErrTagCount) and EReadError.
  void LoadFromStream(TStream& stream);

 private:
  // The position of name, or of the entry before which it belongs; found tells which.
  std::size_t Locate(std::string_view name, bool& found) const;
  std::vector<TEntry> entries_;
};

inline constexpr char kErrTagCount[] = "Invalid tag count in a recordset tag list";

}  // namespace till
