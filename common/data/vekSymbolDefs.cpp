/*
 * Holds, reads and writes collections of symbol definitions whose record layout depends on a
 * format version and on a full or compact mode. A collection owns its definitions and groups,
 * while a definition points back at its collection, so setters that change a field's width make
 * the collection lay out its offsets again. LoadDefs reads a block header and then feeds the
 * stream to LoadRecord; SaveDefs and SaveRecord write the same fields in the same order, so both
 * sides must change together. A record can hold a nested collection, which goes through the same
 * path one level down. Name lookups use an index built on demand.
 */
#include "common/data/vekSymbolDefs.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/util/GHash.h"
#include "common/base/coding.h"
#include "common/util/vekMacroCaption.h"
#include "platform/system.h"

namespace till {

// ---- Byte helpers -------------------------------------------------------------------------

namespace {

// The size is narrowed to 32 bits here, so callers cut the text to what their prefix can state
// before calling.
void WriteBytes(TStream& s, std::string_view bytes) {
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Reads length bytes after checking that the stream holds them (EReadError otherwise).  A
// stream may not know its size (it reports more than it has): long texts are then read in
// pieces, so that memory grows only with the bytes that really arrive.
std::string ReadCheckedBytes(TStream& s, std::int64_t length) {
  if (length <= 0) return std::string();
  if (length > s.Size() - s.Position()) throw EReadError(kSReadError);
  constexpr std::int64_t kPiece = 65536;
  std::string bytes;
  while (static_cast<std::int64_t>(bytes.size()) < length) {
    const std::size_t at = bytes.size();
    const std::int64_t piece =
        std::min<std::int64_t>(kPiece, length - static_cast<std::int64_t>(at));
    // Grown one piece at a time: a length of 150000 is read as 65536, 65536 and 18928 bytes, and a
    // read that fails early has cost at most one piece too much.
    bytes.resize(at + static_cast<std::size_t>(piece));
    s.ReadBuffer(bytes.data() + at, static_cast<std::int32_t>(piece));
  }
  return bytes;
}

// The i32-prefixed names of a collection block.
std::string ReadBlockText(TStream& s) {
  const std::int32_t length = ReadI32(s);
  if (length < 0) throw TVEKInterfaceError(kErrInvalidSymbolDefStream);
  // Lengths up to kMaxUncheckedString skip this test and rely on the one in ReadCheckedBytes, so a
  // short text that runs past the end raises EReadError instead of TVEKInterfaceError.
  if (length > kMaxUncheckedString && s.Position() + length > s.Size()) {
    throw TVEKInterfaceError(kErrInvalidSymbolDefStream);
  }
  return ReadCheckedBytes(s, length);
}

// The length is cut before it is written, so that the prefix and the bytes after it agree.
void WriteBlockText(TStream& s, std::string_view text) {
  const std::size_t n =
      std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max());
  WriteI32(s, static_cast<std::int32_t>(n));
  WriteBytes(s, text.substr(0, n));
}

// Depth of nested collection blocks being read on this thread.
thread_local int g_nesting_depth = 0;

// Holds one level of depth for its scope, also when a nested load throws. The limit is tested
// before the count goes up: a constructor that throws gets no destructor call, so the count stays
// balanced.
class TNestingGuard {
 public:
  TNestingGuard() {
    if (g_nesting_depth >= kMaxNestingDepth) throw TVEKInterfaceError(kErrNestingTooDeep);
    ++g_nesting_depth;
  }
  ~TNestingGuard() { --g_nesting_depth; }
  TNestingGuard(const TNestingGuard&) = delete;
  TNestingGuard& operator=(const TNestingGuard&) = delete;
};

// The smallest record of any version and mode (a name prefix, letter, size and decimals); a
// count of definitions reserves no more than the remaining bytes could hold.
constexpr std::int64_t kMinRecordBytes = 5;
// Nor more than this many at once (a stream that does not know its size reports a huge one).
constexpr std::int64_t kMaxReserve = 4096;

// Null until InstallTypeDefsFactory is called; atomic because installing and CreateForType may
// happen on different threads.
std::atomic<TTypeDefsFactory> g_type_defs_factory{nullptr};

}  // namespace

// ---- Texts --------------------------------------------------------------------------------

TVekTextWidth VersionTextWidth(std::uint16_t version, TVekTextWidth width) {
  // Before version 8 a text has a four-byte prefix whatever width the field asks for. Reader and
  // writer both pass through here: a kShort field takes four prefix bytes in version 7 and one in
  // version 8.
  return version < 8 ? TVekTextWidth::kWide : width;
}

std::string ReadVekText(TStream& stream, TVekTextWidth width) {
  std::int64_t length = 0;
  switch (width) {
    case TVekTextWidth::kShort:
      length = ReadU8(stream);
      break;
    case TVekTextWidth::kLong:
      length = ReadU16(stream);
      break;
    case TVekTextWidth::kWide:
      length = ReadI32(stream);
      break;
  }
  // Only the signed kWide prefix can be negative. The limit is applied before any memory is taken
  // for the text.
  if (length < 0 || length > kMaxVekTextLength) throw TVEKInterfaceError(kErrBadStringSize);
  return ReadCheckedBytes(stream, length);
}

// A text longer than its prefix can state is cut without an error: 300 bytes written as kShort
// become the prefix 255 and the first 255 bytes. The cut counts bytes, not characters.
void WriteVekText(TStream& stream, TVekTextWidth width, std::string_view text) {
  switch (width) {
    case TVekTextWidth::kShort:
      text = text.substr(0, std::min<std::size_t>(text.size(), 0xFF));
      WriteU8(stream, static_cast<std::uint8_t>(text.size()));
      break;
    case TVekTextWidth::kLong:
      text = text.substr(0, std::min<std::size_t>(text.size(), 0xFFFF));
      WriteU16(stream, static_cast<std::uint16_t>(text.size()));
      break;
    case TVekTextWidth::kWide:
      text = text.substr(
          0, std::min<std::size_t>(text.size(), std::numeric_limits<std::int32_t>::max()));
      WriteI32(stream, static_cast<std::int32_t>(text.size()));
      break;
  }
  WriteBytes(stream, text);
}

// Only a name with exactly one dot, after a leading dot is dropped, gets the library in front.
// With library "LIB", both "Unit.Type" and ".Unit.Type" give "LIB.Unit.Type", while "Type" and
// "A.B.C" come back unchanged. A name qualified with a plain library name has two dots, so a
// second call leaves it alone.
std::string QualifyName(std::string_view name, std::string_view library_name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (std::count(name.begin(), name.end(), '.') == 1) {
    std::string out(library_name);
    out += '.';
    out += name;
    return out;
  }
  return std::string(name);
}

// ---- Groups -------------------------------------------------------------------------------

void TVEKGroupDef::LoadRecord(TStream& stream, std::uint16_t version) {
  name = ReadShortText(stream);
  order = ReadU16(stream);
  // Fields that the version lacks keep the value the group already had, so defaults come only from
  // loading into a fresh group.
  if (version >= 13) {
    group_attr = ReadU8(stream);
    kind = ReadU8(stream);
  }
  if (version >= 25) {
    attr_byte = ReadU8(stream);
    attr_text1 = ReadShortText(stream);
    attr_text2 = ReadLongText(stream);
  }
}

// Must write the same fields under the same version limits as LoadRecord, since nothing in the
// stream marks where a field begins.
void TVEKGroupDef::SaveRecord(TStream& stream, std::uint16_t version) const {
  WriteShortText(stream, name);
  WriteU16(stream, order);
  if (version >= 13) {
    WriteU8(stream, group_attr);
    WriteU8(stream, kind);
  }
  if (version >= 25) {
    WriteU8(stream, attr_byte);
    WriteShortText(stream, attr_text1);
    WriteLongText(stream, attr_text2);
  }
}

// ---- The name index -----------------------------------------------------------------------

// Upper-cased name -> position + 1 (so that no position is stored as a null value).
class TSymbolNameIndex {
 public:
  explicit TSymbolNameIndex(std::int32_t capacity) : list_(capacity) {}
  // False when the (upper-cased) key is present already; the first position stays.
  bool Add(const std::string& upper_key, std::int32_t position) {
    if (list_.Contains(upper_key)) return false;
    list_.Add(upper_key, reinterpret_cast<void*>(static_cast<std::intptr_t>(position) + 1));
    return true;
  }
  // Expects a key that is upper-cased already, and gives -1 for one that is absent.
  std::int32_t Find(const std::string& upper_key) const {
    void* value = nullptr;
    if (!list_.Find(upper_key, value)) return -1;
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(value) - 1);
  }

 private:
  THashList list_;
};

// Gives the offset just behind def. Fields are packed without padding: an 'A' field of size 20 at
// offset 10 takes 21 bytes, so the next one starts at 31. A sum equal to kMaxRecordSize is still
// accepted.
std::int32_t NextFieldOffset(std::int32_t offset, const TVEKSymbolDef& def,
                             const std::string& layout_name) {
  // DataSize is at most 65536, so the sum cannot overflow below kMaxRecordSize.
  const std::int64_t next = std::int64_t{offset} + def.DataSize();
  if (next > kMaxRecordSize) throw TVEKInterfaceError(kErrRecordTooLarge + layout_name);
  return static_cast<std::int32_t>(next);
}

// ---- TVEKSymbolDef ------------------------------------------------------------------------

TVEKSymbolDef::TVEKSymbolDef(TVEKCustomSymbolDefs* owner, std::uint8_t group_kind)
    : owner_(owner), group_kind_(group_kind) {}

TVEKSymbolDef::~TVEKSymbolDef() = default;

// Drops the owner's index instead of patching it; the next IndexOf builds it again with the new
// name.
void TVEKSymbolDef::SetName(std::string name) {
  name_ = std::move(name);
  if (owner_ != nullptr) owner_->InvalidateIndex();
}

// Throws when the changed field makes the record too large. The setters below count on this to
// undo their change.
void TVEKSymbolDef::RecomputeOwnerOffsets() {
  if (owner_ != nullptr) owner_->ComputeOffsets();
}

// The new letter has to be in place first, because ComputeOffsets takes the width from the fields
// themselves. If the record becomes too large, letter and flags go back together, and the offsets
// were not touched.
void TVEKSymbolDef::SetTypeLetter(char letter) {
  const char old_letter = type_letter_;
  const std::uint16_t old_flags = flags_;
  type_letter_ = letter;
  if (letter == '+') flags_ |= kFlagAutoIncrement;
  try {
    RecomputeOwnerOffsets();
  } catch (const TVEKInterfaceError&) {
    type_letter_ = old_letter;
    flags_ = old_flags;
    throw;
  }
}

// Changing an 'A' field from size 10 to 20 moves the fields behind it by 10 bytes.
void TVEKSymbolDef::SetSize(std::uint16_t size) {
  const std::uint16_t old_size = size_;
  size_ = size;
  try {
    RecomputeOwnerOffsets();
  } catch (const TVEKInterfaceError&) {
    size_ = old_size;
    throw;
  }
}

// Decimals matter to the layout for 'N' and '+': going from 0 to 2 widens the field from 4 to 8
// bytes.
void TVEKSymbolDef::SetDecimals(std::uint8_t decimals) {
  const std::uint8_t old_decimals = decimals_;
  decimals_ = decimals;
  try {
    RecomputeOwnerOffsets();
  } catch (const TVEKInterfaceError&) {
    decimals_ = old_decimals;
    throw;
  }
}

std::string TVEKSymbolDef::GroupName() const {
  // Without an owner the definition keeps its own group name; inside a collection the linked group
  // holds it, and an unlinked definition reports an empty name.
  if (owner_ == nullptr) return group_name_;
  return group_ != nullptr ? group_->name : std::string();
}

void TVEKSymbolDef::SetGroupName(std::string_view name) {
  // The default group is stored as an empty name, so both spellings lead to the same group.
  if (name == kDefaultGroupName) name = std::string_view();
  if (owner_ == nullptr) {
    group_name_ = std::string(name);
    return;
  }
  TVEKGroupDef* group = owner_->FindGroup(name);
  if (group == nullptr) {
    // A group that does not exist yet is created in the owner, so setting a name can lengthen the
    // owner's group list. The pointer kept in group_ survives later additions, because the list
    // holds pointers to the groups.
    group = &owner_->AddGroup(group_kind_);
    group->name = std::string(name);
  }
  group_ = group;
}

std::uint8_t TVEKSymbolDef::GroupAttr() const {
  if (owner_ == nullptr) return group_attr_;
  return group_ != nullptr ? group_->group_attr : 0;
}

// Inside a collection the attribute belongs to the group, so the change shows in every definition
// linked to it. An owned definition without a group ignores the call.
void TVEKSymbolDef::SetGroupAttr(std::uint8_t attr) {
  if (owner_ == nullptr) {
    group_attr_ = attr;
  } else if (group_ != nullptr) {
    group_->group_attr = attr;
  }
}

// Bytes the field takes in a record, which all offsets are built from. Changing a width here moves
// the fields behind it in each layout that uses the letter.
std::int32_t TVEKSymbolDef::DataSize() const {
  switch (type_letter_) {
    case 'N':
    case '+':
      return decimals_ == 0 ? 4 : 8;
    case 'A':
      // One byte more than the declared size, but nothing at all for size 0: size 20 takes 21
      // bytes, and the largest size, 65535, takes 65536.
      return size_ > 0 ? size_ + 1 : 0;
    case 'B':
      return 2;
    case 'D':
    case 'T':
    case 'H':
    case 'M':
      return 8;
    default:
      return size_;
  }
}

const std::string& TVEKSymbolDef::DisplayName() const { return alias_.empty() ? name_ : alias_; }

// Searches by address, so the cost grows with the position. Gives -1 without an owner, and also
// while LoadDefs is still reading the record, as the definition joins the list only afterwards.
std::int32_t TVEKSymbolDef::Ordinal() const {
  if (owner_ == nullptr) return -1;
  for (std::int32_t i = 0; i < owner_->Count(); ++i) {
    if (&owner_->Item(i) == this) return i;
  }
  return -1;
}

TvekFieldFormat TVEKSymbolDef::FieldFormat() const {
  TvekFieldFormat format;
  format.type_letter = type_letter_;
  format.size = size_;
  format.decimals = decimals_;
  format.record_type_name = record_type_name_;
  // The format only points at this definition, so the definition has to outlive any use of that
  // pointer.
  format.symbol = this;
  return format;
}

// Built on the first call and kept. Without a record type name the result is an empty collection
// to be filled; with one, the installed factory supplies the definitions.
TVEKSymbolDefs& TVEKSymbolDef::NestedDefs() {
  if (type_letter_ != 'R') throw TVEKInterfaceError(kErrNotRecordType);
  if (nested_ == nullptr) {
    if (record_type_name_.empty()) {
      nested_ = std::make_unique<TVEKSymbolDefs>();
    } else {
      try {
        nested_ = TVEKSymbolDefs::CreateForType(record_type_name_, true, kKindRecord);
      } catch (const std::exception& e) {
        // Adds the field and its owner to the message, since the inner error knows neither.
        // nested_ is still null at this point, so a later call tries again.
        throw TVEKInterfaceError(std::string(kErrReadingFieldStructure) + name_ + " em " +
                                 (owner_ != nullptr ? owner_->FullName() : std::string()) + ":" +
                                 e.what());
      }
    }
  }
  return *nested_;
}

// References handed out by NestedDefs end here; the next call to it builds a new collection.
void TVEKSymbolDef::DropNestedDefs() { nested_.reset(); }

// Copies the contents but neither owner nor offset, and sets the width fields directly, without a
// new layout. Callers must bring the offsets up to date, as AssignAndRecompute and AssignDefs do.
void TVEKSymbolDef::Assign(const TVEKSymbolDef& source, bool with_name) {
  if (&source == this) return;
  if (with_name) SetName(source.name_);
  alias_ = source.alias_;
  constraint_ = source.constraint_;
  type_letter_ = source.type_letter_;
  size_ = source.size_;
  flags_ = source.flags_;
  decimals_ = source.decimals_;
  // The group goes over by name, because the source's group object belongs to another collection.
  // The name must come before the attribute, which is written into whichever group is linked by
  // then.
  SetGroupName(source.GroupName());
  SetGroupAttr(source.GroupAttr());
  lookup_source_ = source.lookup_source_;
  lookup_param1_ = source.lookup_param1_;
  lookup_param2_ = source.lookup_param2_;
  lookup_param3_ = source.lookup_param3_;
  display_order_ = source.display_order_;
  attr_text1_ = source.attr_text1_;
  record_type_name_ = source.record_type_name_;
  attr_text2_ = source.attr_text2_;
  attr_text3_ = source.attr_text3_;
  attr_byte1_ = source.attr_byte1_;
  attr_text6_ = source.attr_text6_;
  attr_text7_ = source.attr_text7_;
  attr_text5_ = source.attr_text5_;
  attr_text4_ = source.attr_text4_;
  attr_byte2_ = source.attr_byte2_;
  expression_ = source.expression_;
  attr_byte3_ = source.attr_byte3_;
  attr_text8_ = source.attr_text8_;
  // A copy of the source's nested collection, into this definition's own when it has one (so
  // that references to it stay good), else into a new local one: no registry lookup, the
  // source holds the definitions already.
  if (source.nested_ != nullptr) {
    if (nested_ == nullptr) nested_ = std::make_unique<TVEKSymbolDefs>();
    if (nested_ != source.nested_) nested_->AssignDefs(*source.nested_);
  } else {
    nested_.reset();
  }
  extension_origin_ = source.extension_origin_;
}

// For a definition already placed in a collection: the width or the name may have changed, so both
// offsets and index are made anew.
void TVEKSymbolDef::AssignAndRecompute(const TVEKSymbolDef& source, bool with_name) {
  Assign(source, with_name);
  if (owner_ != nullptr) {
    owner_->ComputeOffsets();
    owner_->RebuildIndex();
  }
}

// The order of reads is the format itself. Returns the group index that full records carry from
// version 9 on, and kNoGroupIndex for the others.
std::uint16_t TVEKSymbolDef::LoadRecord(TStream& stream, std::uint16_t version, std::uint8_t mode,
                                        int level) {
  const bool full = mode == kModeFull;
  const std::uint16_t v = version;
  auto text = [&](TVekTextWidth width) { return ReadVekText(stream, VersionTextWidth(v, width)); };
  constexpr auto kShort = TVekTextWidth::kShort;
  constexpr auto kLong = TVekTextWidth::kLong;

  // Every streamed field starts from its default: a field the version lacks reads as empty.
  constraint_.clear();
  record_type_name_.clear();
  flags_ = 0;
  lookup_source_.clear();
  lookup_param1_.clear();
  lookup_param2_.clear();
  lookup_param3_.clear();
  group_name_.clear();
  group_ = nullptr;
  display_order_ = 0;
  attr_text1_.clear();
  attr_text2_.clear();
  attr_text3_.clear();
  attr_text4_.clear();
  attr_text5_.clear();
  attr_text6_.clear();
  attr_text7_.clear();
  attr_text8_.clear();
  attr_byte1_ = attr_byte2_ = attr_byte3_ = 0;
  expression_.clear();
  extension_origin_.clear();
  nested_.reset();

  std::uint16_t group_index = kNoGroupIndex;
  // Records before version 3 start with two bytes that carry nothing kept here; SaveRecord writes
  // them as zero.
  if (v < 3) {
    std::uint8_t skipped[2];
    stream.ReadBuffer(skipped, 2);
  }
  name_ = text(kShort);
  type_letter_ = static_cast<char>(ReadU8(stream));
  size_ = ReadU16(stream);
  // Full records have flags in any version, compact ones only from version 36. They take one byte
  // before version 24 and two from then on, so a full version 20 record has one byte and a compact
  // version 30 record has none.
  if (full || v >= 36) flags_ = v >= 24 ? ReadU16(stream) : ReadU8(stream);
  decimals_ = ReadU8(stream);
  if (full) {
    constraint_ = text(kShort);
    // Version 3 could state this as constraint text; it becomes a flag. It must follow the read of
    // flags_, which would otherwise overwrite the bit.
    if (v == 3 && constraint_ == "NOT NULL") {
      flags_ |= kFlagNotNull;
      constraint_.clear();
    }
    if (v >= 3) {
      // Up to version 8 the group is stored by name and linked at once, which may add it to the
      // owner. Later versions store an index, which is only passed back to the caller.
      if (v <= 8) {
        SetGroupName(text(kShort));
      } else {
        group_index = ReadU16(stream);
      }
      lookup_source_ = text(kLong);
      lookup_param1_ = text(kShort);
      lookup_param2_ = text(kShort);
      lookup_param3_ = text(kShort);
      attr_text1_ = text(kShort);
    }
  }
  if (v >= 3) {
    // Qualified at once, so that a nested collection below looks the qualified name up.
    record_type_name_ = text(kShort);
    if (!record_type_name_.empty()) {
      record_type_name_ =
          QualifyName(record_type_name_, owner_ != nullptr ? owner_->LibraryName() : std::string());
    }
  }
  if (full) {
    if (v >= 21) {
      display_order_ = ReadU16(stream);
    } else if (v >= 4) {
      display_order_ = ReadU8(stream);
    }
    if (v >= 5) {
      attr_text2_ = text(kShort);
      attr_text3_ = text(kLong);
      attr_byte1_ = ReadU8(stream);
    }
    if (v >= 12) {
      attr_text4_ = text(kLong);
      attr_text5_ = text(kLong);
    }
    if (v >= 18) {
      attr_text6_ = text(kLong);
      attr_text7_ = text(kLong);
    }
    if (v >= 19) attr_byte2_ = ReadU8(stream);
  }
  if (v >= 22) expression_ = text(kLong);
  if (v >= 23) attr_byte3_ = ReadU8(stream);
  // Nested blocks are read at level 2, whose records may nest again: the guard bounds the
  // depth a damaged file can claim.
  if (v >= 35 && level > 1 && ReadU8(stream) == 1) {
    TNestingGuard guard;
    // Throws if the type letter is not 'R'. Force is set so that the nested block is read to its
    // end even when the collection already holds the same type.
    NestedDefs().LoadDefs(stream, true, 2);
  }
  if (flags_ & kFlagExtension) extension_origin_ = text(kLong);
  if (v >= 37) attr_text8_ = text(kLong);
  // Done last, so that compact records without stored flags get the bit from their letter too.
  if (type_letter_ == '+') flags_ |= kFlagAutoIncrement;
  return group_index;
}

// Not const: it brings the extension flag into line with the origin text before writing.
void TVEKSymbolDef::SaveRecord(TStream& stream, std::uint16_t version, std::uint8_t mode, int level,
                               std::uint16_t group_index) {
  if (mode != kModeFull && mode != kModeCompact) throw TVEKInterfaceError(kErrBadRecordMode);
  const bool full = mode == kModeFull;
  const std::uint16_t v = version;
  auto text = [&](TVekTextWidth width, std::string_view value) {
    WriteVekText(stream, VersionTextWidth(v, width), value);
  };
  constexpr auto kShort = TVekTextWidth::kShort;
  constexpr auto kLong = TVekTextWidth::kLong;

  // The reader learns only from this flag whether an origin text follows, so flag and text must
  // agree.
  if (extension_origin_.empty()) {
    flags_ = static_cast<std::uint16_t>(flags_ & ~kFlagExtension);
  } else {
    flags_ |= kFlagExtension;
  }
  // The flags as the reader will see them: absent, one byte or two.
  std::uint16_t written_flags = 0;

  if (v < 3) WriteU16(stream, 0);
  text(kShort, name_);
  WriteU8(stream, static_cast<std::uint8_t>(type_letter_));
  WriteU16(stream, size_);
  if (full || v >= 36) {
    if (v >= 24) {
      written_flags = flags_;
      WriteU16(stream, flags_);
    } else {
      // Only the low byte fits here. Keeping what was really written lets the test near the end
      // see the same flags as the reader.
      written_flags = flags_ & 0xFF;
      WriteU8(stream, static_cast<std::uint8_t>(written_flags));
    }
  }
  WriteU8(stream, decimals_);
  if (full) {
    text(kShort, constraint_);
    if (v >= 3) {
      if (v <= 8) {
        text(kShort, GroupName());
      } else {
        WriteU16(stream, group_index);
      }
      text(kLong, lookup_source_);
      text(kShort, lookup_param1_);
      text(kShort, lookup_param2_);
      text(kShort, lookup_param3_);
      text(kShort, attr_text1_);
    }
  }
  if (v >= 3) text(kShort, record_type_name_);
  if (full) {
    if (v >= 21) {
      WriteU16(stream, display_order_);
    } else if (v >= 4) {
      WriteU8(stream, static_cast<std::uint8_t>(display_order_));
    }
    if (v >= 5) {
      text(kShort, attr_text2_);
      text(kLong, attr_text3_);
      WriteU8(stream, attr_byte1_);
    }
    if (v >= 12) {
      text(kLong, attr_text4_);
      text(kLong, attr_text5_);
    }
    if (v >= 18) {
      text(kLong, attr_text6_);
      text(kLong, attr_text7_);
    }
    if (v >= 19) WriteU8(stream, attr_byte2_);
  }
  if (v >= 22) text(kLong, expression_);
  if (v >= 23) WriteU8(stream, attr_byte3_);
  if (v >= 35 && level > 1) {
    // Definitions that come from a named type are not written; after loading, NestedDefs gets them
    // again by that name.
    const bool has_nested = nested_ != nullptr && record_type_name_.empty();
    WriteU8(stream, has_nested ? 1 : 0);
    if (has_nested) nested_->SaveDefs(stream, mode, 2);
  }
  // Tests the written flags, not flags_: a compact version 30 record stores no flags, so an origin
  // text there would be taken for the start of the next record.
  if (written_flags & kFlagExtension) text(kLong, extension_origin_);
  if (v >= 37) text(kLong, attr_text8_);
}

// ---- TVEKCustomSymbolDefs -----------------------------------------------------------------

TVEKCustomSymbolDefs::TVEKCustomSymbolDefs() : kind_(kKindLocal), is_local_(1) {}

TVEKCustomSymbolDefs::TVEKCustomSymbolDefs(std::uint8_t kind) : kind_(kind), is_local_(0) {}

// Defined in this file because destroying the index needs the full TSymbolNameIndex type, which is
// declared only here.
TVEKCustomSymbolDefs::~TVEKCustomSymbolDefs() = default;

TVEKSymbolDef& TVEKCustomSymbolDefs::Item(std::int32_t i) {
  if (i < 0 || i >= Count()) throw TVEKInterfaceError(kErrIndexOutOfRange);
  return *defs_[static_cast<std::size_t>(i)];
}

const TVEKSymbolDef& TVEKCustomSymbolDefs::Item(std::int32_t i) const {
  if (i < 0 || i >= Count()) throw TVEKInterfaceError(kErrIndexOutOfRange);
  return *defs_[static_cast<std::size_t>(i)];
}

// Positions follow the list order, and of several equal names the first one is found. The report
// flag decides only whether duplicates go to the debug output.
void TVEKCustomSymbolDefs::BuildIndex(bool report) const {
  index_ = std::make_unique<TSymbolNameIndex>(Count() == 0 ? 50 : Count());
  for (std::int32_t i = 0; i < Count(); ++i) {
    const TVEKSymbolDef& def = *defs_[static_cast<std::size_t>(i)];
    if (!index_->Add(UpperAscii(def.Name()), i) && report) {
      plat::DebugOutput(std::string(kDuplicatedItemDetected) + def.Name() + " in " + FullName());
    }
  }
}

// Const, yet the first call after a change fills index_, so threads that share a collection must
// not make it at the same time.
std::int32_t TVEKCustomSymbolDefs::IndexOf(std::string_view name) const {
  if (index_ == nullptr) BuildIndex(true);
  return index_->Find(UpperAscii(name));
}

// Takes ownership but leaves offsets and index as they are; ComputeOffsets and RebuildIndex bring
// them up to date after the last addition.
TVEKSymbolDef& TVEKCustomSymbolDefs::Add(std::unique_ptr<TVEKSymbolDef> def) {
  if (def->owner_ != this) {
    // A group of another collection is not linked here: its name is kept for LinkGroups.
    if (def->group_ != nullptr) def->group_name_ = def->group_->name;
    def->group_ = nullptr;
    def->owner_ = this;
  }
  defs_.push_back(std::move(def));
  return *defs_.back();
}

TVEKSymbolDef& TVEKCustomSymbolDefs::CreateDef(std::string name) {
  auto def = std::make_unique<TVEKSymbolDef>(this, kKindRecord);
  // Set directly, because SetName would throw away the index that is extended just below.
  def->name_ = std::move(name);
  defs_.push_back(std::move(def));
  TVEKSymbolDef& added = *defs_.back();
  if (index_ != nullptr && !index_->Add(UpperAscii(added.Name()), Count() - 1)) {
    plat::DebugOutput(std::string(kDuplicatedItemDetected) + added.Name() + " in " + FullName());
  }
  is_local_ = 1;
  return added;
}

// The definitions go first, so none is left pointing at a freed group.
void TVEKCustomSymbolDefs::Clear() {
  defs_.clear();
  index_.reset();
  groups_.clear();
  is_local_ = 1;
}

void TVEKCustomSymbolDefs::AssignDefs(const TVEKCustomSymbolDefs& source) {
  // Clear would otherwise empty the source before it is copied.
  if (&source == this) return;
  Clear();
  library_name_ = source.LibraryName();
  full_name_ = source.FullName();
  type_id_ = source.TypeId();
  entry_flags_ = source.EntryFlags();
  // Only a local collection takes over the source's kind; any other keeps its own, which the
  // copied groups and definitions then get as well.
  if (Kind() == kKindLocal) kind_ = source.Kind();
  caption_ = source.Caption();
  // Groups come before definitions, so that Assign finds them by name with their order and texts,
  // instead of creating bare ones.
  for (const auto& source_group : source.groups_) {
    TVEKGroupDef& group = AddGroup(Kind());
    group.name = source_group->name;
    group.order = source_group->order;
    group.group_attr = source_group->group_attr;
    group.attr_text2 = source_group->attr_text2;
    group.attr_byte = source_group->attr_byte;
    group.attr_text1 = source_group->attr_text1;
  }
  std::int32_t offset = 0;
  defs_.reserve(source.defs_.size());
  for (const auto& source_def : source.defs_) {
    auto def = std::make_unique<TVEKSymbolDef>(this, Kind());
    def->Assign(*source_def, true);
    def->offset_ = offset;
    offset = NextFieldOffset(offset, *def, FullName());
    defs_.push_back(std::move(def));
  }
  // Has to wait for the end of the loop, as each Assign sets a name and thereby drops the index.
  BuildIndex(false);
  // Clear has set this to 1, so the source's value must come after it.
  is_local_ = source.IsLocal();
}

// The first pass only checks the total, so a record that is too large throws before any offset has
// changed. Example: 'N' without decimals, 'A' of size 10 and 'B' get the offsets 0, 4 and 15, for
// 17 bytes in all.
void TVEKCustomSymbolDefs::ComputeOffsets() {
  std::int32_t offset = 0;
  for (const auto& def : defs_) offset = NextFieldOffset(offset, *def, FullName());
  offset = 0;
  for (auto& def : defs_) {
    def->offset_ = offset;
    offset += def->DataSize();
  }
}

void TVEKCustomSymbolDefs::RebuildIndex() { BuildIndex(true); }

void TVEKCustomSymbolDefs::InvalidateIndex() { index_.reset(); }

TVEKGroupDef& TVEKCustomSymbolDefs::Group(std::int32_t i) {
  if (i < 0 || i >= GroupCount()) throw TVEKInterfaceError(kErrGroupIndexOutOfRange);
  return *groups_[static_cast<std::size_t>(i)];
}

const TVEKGroupDef& TVEKCustomSymbolDefs::Group(std::int32_t i) const {
  if (i < 0 || i >= GroupCount()) throw TVEKInterfaceError(kErrGroupIndexOutOfRange);
  return *groups_[static_cast<std::size_t>(i)];
}

std::int32_t TVEKCustomSymbolDefs::GroupIndexOf(std::string_view name) const {
  for (std::int32_t i = 0; i < GroupCount(); ++i) {
    if (SameTextAscii(groups_[static_cast<std::size_t>(i)]->name, name)) return i;
  }
  return -1;
}

// Compares addresses, so a group of another collection gives -1 even when the names match.
std::int32_t TVEKCustomSymbolDefs::GroupIndexOf(const TVEKGroupDef* group) const {
  for (std::int32_t i = 0; i < GroupCount(); ++i) {
    if (groups_[static_cast<std::size_t>(i)].get() == group) return i;
  }
  return -1;
}

TVEKGroupDef* TVEKCustomSymbolDefs::FindGroup(std::string_view name) const {
  const std::int32_t i = GroupIndexOf(name);
  return i < 0 ? nullptr : groups_[static_cast<std::size_t>(i)].get();
}

TVEKGroupDef* TVEKCustomSymbolDefs::FindGroup(std::string_view name, std::uint8_t kind) const {
  for (const auto& group : groups_) {
    if (group->kind == kind && SameTextAscii(group->name, name)) return group.get();
  }
  return nullptr;
}

// Does not look for an existing group, and leaves the name for the caller to set. The reference
// stays good until the group is pruned or cleared.
TVEKGroupDef& TVEKCustomSymbolDefs::AddGroup(std::uint8_t kind) {
  auto group = std::make_unique<TVEKGroupDef>();
  group->created = 1;
  group->kind = kind;
  groups_.push_back(std::move(group));
  return *groups_.back();
}

void TVEKCustomSymbolDefs::LinkGroups() {
  for (auto& def : defs_) {
    // A definition added without its group linked still carries the name it was given.  The
    // group is found by that name as it is (also "Dados Gerais", which SetGroupName would
    // store as no name).
    const std::string name = def->group_ != nullptr ? def->group_->name : def->group_name_;
    TVEKGroupDef* group = FindGroup(name);
    if (group == nullptr) {
      // Created at the first definition that needs it; later ones with the same name find it, so
      // three definitions naming one new group share a single object.
      group = &AddGroup(def->group_kind_);
      group->name = name;
    }
    def->group_ = group;
  }
}

// Keeps the groups that some definition names, in their old order. The others are freed only by
// the final assignment, so the group pointers read during the search remain valid.
void TVEKCustomSymbolDefs::PruneGroups() {
  std::vector<std::unique_ptr<TVEKGroupDef>> kept;
  for (auto& group : groups_) {
    const bool named = std::any_of(defs_.begin(), defs_.end(), [&](const auto& def) {
      return SameTextAscii(def->GroupName(), group->name);
    });
    if (named) kept.push_back(std::move(group));
  }
  groups_ = std::move(kept);
}

void TVEKCustomSymbolDefs::LoadDefs(TStream& stream, bool force, int level) {
  // The old identity is saved first because reading the header overwrites it, and the test below
  // compares the two.
  const std::string old_library = LibraryName();
  const std::uint16_t old_type_id = TypeId();
  const std::uint8_t old_kind = Kind();

  const std::uint8_t mode = ReadU8(stream);
  std::string library = ReadBlockText(stream);
  std::string full = ReadBlockText(stream);
  full_name_ = QualifyName(full, library);
  library_name_ = std::move(library);
  type_id_ = ReadU16(stream);
  const std::uint16_t version = ReadU16(stream);
  format_version_ = version == 0 ? kDefaultBlockFormatVersion : version;
  kind_ = ReadU8(stream);

  // Without force, a block of the type already held is not read again. The stream then stands
  // right behind the header, with count and records unread, so a caller that goes on reading from
  // it must pass force.
  if (SameTextAscii(library_name_, old_library) && type_id_ == old_type_id && kind_ == old_kind &&
      Count() > 0 && !force) {
    return;
  }

  const std::int32_t count = ReadI32(stream);
  if (count < 0) throw TVEKInterfaceError(kErrInvalidSymbolDefStream);
  defs_.clear();
  index_.reset();
  const std::int64_t room = (stream.Size() - stream.Position()) / kMinRecordBytes;
  // The count comes from the stream and may be far too large. With 1000 bytes left, room is made
  // for at most 200 definitions, and more are added only as records are really read. The lower
  // bound of 0 covers a position beyond the size.
  defs_.reserve(static_cast<std::size_t>(
      std::max<std::int64_t>(0, std::min<std::int64_t>({count, room, kMaxReserve}))));
  std::int32_t offset = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    // Looked at after every 50 records, so a count that outlasts the stream at such a point is
    // reported as an invalid block.
    if (i > 0 && i % 50 == 0 && stream.Position() == stream.Size()) {
      throw TVEKInterfaceError(kErrInvalidSymbolDefStream);
    }
    auto def = std::make_unique<TVEKSymbolDef>(this, Kind());
    def->offset_ = offset;
    def->LoadRecord(stream, format_version_, mode, level);
    offset = NextFieldOffset(offset, *def, FullName());
    defs_.push_back(std::move(def));
  }
  RebuildIndex();
}

void TVEKCustomSymbolDefs::SaveDefs(TStream& stream, std::uint8_t mode, int level) {
  // Tested before the first byte goes out, so a wrong mode leaves the stream untouched.
  if (mode != kModeFull && mode != kModeCompact) throw TVEKInterfaceError(kErrBadRecordMode);
  WriteU8(stream, mode);
  WriteBlockText(stream, LibraryName());
  WriteBlockText(stream, FullName());
  WriteU16(stream, TypeId());
  WriteU16(stream, format_version_);
  WriteU8(stream, Kind());
  WriteI32(stream, Count());
  // No group index is passed on, so from version 9 a block written here holds no group link; full
  // records of versions 3 to 8 carry the group name instead.
  for (auto& def : defs_) def->SaveRecord(stream, format_version_, mode, level, kNoGroupIndex);
}

// ---- TVEKSymbolDefs -----------------------------------------------------------------------

void InstallTypeDefsFactory(TTypeDefsFactory factory) { g_type_defs_factory.store(factory); }

// Needs an installed factory, and treats a null result as an error, so callers get a collection or
// an exception.
std::unique_ptr<TVEKSymbolDefs> TVEKSymbolDefs::CreateForType(const std::string& type_name,
                                                              bool use_extensions,
                                                              std::uint8_t kind) {
  const TTypeDefsFactory factory = g_type_defs_factory.load();
  if (factory == nullptr) throw TVEKInterfaceError(kErrNoTypeDefsFactory);
  std::unique_ptr<TVEKSymbolDefs> defs = factory(type_name, use_extensions, kind);
  if (defs == nullptr) throw TVEKInterfaceError(std::string(kErrNoTypeDefs) + type_name);
  // The full name is brought into the same qualified form that LoadDefs produces.
  defs->SetFullName(QualifyName(defs->FullName(), defs->LibraryName()));
  return defs;
}

// ---- Lookup lists -------------------------------------------------------------------------

void ParseLookupText(std::string_view text, TLookupList& list) {
  // Takes the quoted parts in turn as key and value and skips whatever lies between them:
  // "'1','One';'2','Two'" gives the pairs 1/One and 2/Two. An unclosed quote ends the search, and
  // a last key without a value is dropped.
  std::size_t from = 0;
  bool have_key = false;
  std::string key;
  for (;;) {
    const std::size_t open = text.find('\'', from);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('\'', open + 1);
    if (close == std::string_view::npos) break;
    std::string token(text.substr(open + 1, close - open - 1));
    // Continues behind the closing quote, so that it is not taken for the next opening one.
    from = close + 1;
    if (have_key) {
      list.Add(std::move(key), std::move(token));
      key.clear();
      have_key = false;
    } else {
      key = std::move(token);
      have_key = true;
    }
  }
}

// Writes each pair in the form ParseLookupText reads, so key 1 with value One becomes '1','One';
// after the prefix. Values pass through Translate first, so the text may differ from the stored
// value.
std::string BuildLookupText(const TLookupList& list) {
  std::string out = kLookupListPrefix;
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    const TLookupListItem& item = list.Item(i);
    out += '\'';
    out += item.key;
    out += "','";
    out += TVekMacroCaption::Translate(item.value, false);
    out += "';";
  }
  return out;
}

// Both texts go into one list, a before b, so what happens to a key found in both is decided by
// TLookupList::Add.
std::string MergeLookupText(std::string_view a, std::string_view b) {
  TLookupList list;
  ParseLookupText(a, list);
  ParseLookupText(b, list);
  return BuildLookupText(list);
}

}  // namespace till
