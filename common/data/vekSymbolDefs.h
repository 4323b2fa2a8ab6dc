#pragma once
// Symbol definitions: one field of a record layout (TVEKSymbolDef), the ordered collection that
// is a record layout (TVEKCustomSymbolDefs, TVEKSymbolDefs), field groups (TVEKGroupDef),
// inline lookup lists (TLookupList) and the binary forms of a definition, a group and a whole
// collection.
//
// Every integer is little-endian.  Texts are Windows-1252 byte strings with a length prefix of
// one of three widths (TVekTextWidth):
//
// | width  | prefix             | longest text written (longer ones are cut)  |
// |--------|--------------------|---------------------------------------------|
// | kShort | 1 byte, unsigned   | 255                                         |
// | kLong  | 2 bytes, unsigned  | 65535                                       |
// | kWide  | 4 bytes, signed    | 2147483647 (every text of versions below 8) |
//
// A length read below 0 or above kMaxVekTextLength throws TVEKInterfaceError(kErrBadStringSize);
// one that runs past the end of the stream throws EReadError (nothing is allocated for it).
//
// Definition record, format version V (FormatVersion of the collection), mode M (0 full,
// 1 compact), level L.  "text" is kWide for V < 8 and the width shown otherwise:
//
// | #  | field           | bytes / text | present when                                      |
// |----|-----------------|--------------|---------------------------------------------------|
// |  0 | (skipped)       | 2            | V < 3                                             |
// |  1 | name            | short text   | always                                            |
// |  2 | TypeLetter      | 1            | always                                            |
// |  3 | Size            | 2            | always                                            |
// |  4 | Flags           | 2 (V >= 24), | M = 0 or V >= 36                                  |
// |    |                 | 1 (V <= 23)  |                                                   |
// |  5 | Decimals        | 1            | always                                            |
// |  6 | Constraint      | short text   | M = 0  (V = 3: "NOT NULL" reads as flag 0x0010)   |
// |  7 | group           | 2 (index)    | M = 0, V >= 9 (SaveDefs writes 0xFFFF)            |
// |    |                 | text (name)  | M = 0, 3 <= V <= 8                                |
// |  8 | LookupSource    | long text    | M = 0, V >= 3                                     |
// |  9 | LookupParam1    | short text   | M = 0, V >= 3                                     |
// | 10 | LookupParam2    | short text   | M = 0, V >= 3                                     |
// | 11 | LookupParam3    | short text   | M = 0, V >= 3                                     |
// | 12 | AttrText1       | short text   | M = 0, V >= 3                                     |
// | 13 | RecordTypeName  | short text   | V >= 3                                            |
// | 14 | DisplayOrder    | 1 (4..20),   | M = 0, V >= 4 (0 otherwise)                       |
// |    |                 | 2 (V >= 21)  |                                                   |
// | 15 | AttrText2       | short text   | M = 0, V >= 5                                     |
// | 16 | AttrText3       | long text    | M = 0, V >= 5                                     |
// | 17 | AttrByte1       | 1            | M = 0, V >= 5                                     |
// | 18 | AttrText4       | long text    | M = 0, V >= 12                                    |
// | 19 | AttrText5       | long text    | M = 0, V >= 12                                    |
// | 20 | AttrText6       | long text    | M = 0, V >= 18                                    |
// | 21 | AttrText7       | long text    | M = 0, V >= 18                                    |
// | 22 | AttrByte2       | 1            | M = 0, V >= 19                                    |
// | 23 | Expression      | long text    | V >= 22                                           |
// | 24 | AttrByte3       | 1            | V >= 23                                           |
// | 25 | has nested      | 1 (0 or 1)   | V >= 35 and L > 1                                 |
// | 26 | nested block    | block        | field 25 = 1 (same mode, level 2)                 |
// | 27 | ExtensionOrigin | long text    | field 4 is 2 bytes and holds kFlagExtension       |
// | 28 | AttrText8       | long text    | V >= 37                                           |
//
// Field 25 is 1 when the definition has a nested collection and no RecordTypeName.  Before a
// record is written, kFlagExtension is set exactly when ExtensionOrigin is not empty.  After a
// record is read, letter '+' sets kFlagAutoIncrement and a RecordTypeName is qualified
// (QualifyName with the collection's LibraryName).  Nested blocks nest at most
// kMaxNestingDepth deep.
//
// Group record (interface files), file version V:
//
// | field      | bytes / text                  | present when |
// |------------|-------------------------------|--------------|
// | Name       | short text (at every version) | always       |
// | Order      | 2                             | always       |
// | GroupAttr  | 1                             | V >= 13      |
// | Kind       | 1                             | V >= 13      |
// | AttrByte   | 1                             | V >= 25      |
// | AttrText1  | short text                    | V >= 25      |
// | AttrText2  | long text                     | V >= 25      |
//
// Collection block (SaveDefs / LoadDefs):
//
// | field          | bytes                                                  |
// |----------------|--------------------------------------------------------|
// | mode M         | 1                                                      |
// | LibraryName    | i32 length + bytes                                     |
// | FullName       | i32 length + bytes                                     |
// | TypeId         | 2                                                      |
// | FormatVersion  | 2 (a stored 0 means 25)                                |
// | Kind           | 1                                                      |
// | count n        | i32                                                    |
// | n records      | definition records with this block's version and mode |

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/data/vekStream.h"
#include "platform/text.h"

namespace till {

// The error of the symbol definitions and of the interface library; carries only its message.
class TVEKInterfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kErrBadStringSize[] = "Bad string size.The vek file can be corrupt";
inline constexpr char kErrInvalidSymbolDefStream[] = "Invalid symboldef stream";
inline constexpr char kErrNotRecordType[] = "This field is not of RECORD TYPE";
// Followed by the field's name, " em ", the collection's FullName, ":" and the cause.
inline constexpr char kErrReadingFieldStructure[] = "Erro lendo estrutura do campo ";
// Debugger output: followed by the name, " in " and the collection's FullName.
inline constexpr char kDuplicatedItemDetected[] = "Detected duplicated item ";
// English texts of faults the system reports as programming errors.
inline constexpr char kErrNoTypeDefsFactory[] =
    "No interface registry is installed: collections for record types cannot be created";
// Followed by the type name: the registry's factory gave no collection.
inline constexpr char kErrNoTypeDefs[] = "No symbol definitions for the record type ";
inline constexpr char kErrNestingTooDeep[] = "Symbol definitions nested too deeply";
inline constexpr char kErrBadRecordMode[] = "Symbol definition record mode must be 0 or 1";
inline constexpr char kErrIndexOutOfRange[] = "Symbol definition index out of range";
inline constexpr char kErrGroupIndexOutOfRange[] = "Field group index out of range";
// Followed by the collection's FullName: its fields add up to more than kMaxRecordSize.
inline constexpr char kErrRecordTooLarge[] = "Record layout larger than 268435456 bytes: ";

// The group name shown for fields without a group; it is stored as the empty name.
inline constexpr char kDefaultGroupName[] = "Dados Gerais";
// Inline lookup lists begin with this text; other lookup sources name an interface entry.
inline constexpr char kLookupListPrefix[] = "list:";

// The current format version (format tag "NYR37").
inline constexpr std::uint16_t kCurrentFormatVersion = 37;
// A stored format version of 0 in a collection block stands for this version.
inline constexpr std::uint16_t kDefaultBlockFormatVersion = 25;
// Longest text the record reader accepts.
inline constexpr std::int32_t kMaxVekTextLength = 102400;
// Nested collections deeper than this are refused by the reader.
inline constexpr int kMaxNestingDepth = 32;
// The largest record a layout may describe, the sum of the DataSize of its fields (256 MiB):
// far above any real record, and far enough below 2^31 that no sum of offsets overflows.
inline constexpr std::int32_t kMaxRecordSize = 256 * 1024 * 1024;
// The group index of a record without a linked group.
inline constexpr std::uint16_t kNoGroupIndex = 0xFFFF;

// Flags of a definition.
inline constexpr std::uint16_t kFlagNotNull = 0x0010;
inline constexpr std::uint16_t kFlagCalculated = 0x0200;
inline constexpr std::uint16_t kFlagAutoIncrement = 0x0400;
inline constexpr std::uint16_t kFlagExtension = 0x1000;

// Kinds of a collection (and of its groups).
inline constexpr std::uint8_t kKindResult = 0;  // the columns a server method returns
inline constexpr std::uint8_t kKindRecord = 1;  // a parameter record or a record type
inline constexpr std::uint8_t kKindLocal = 2;   // free-standing

// Record modes.
inline constexpr std::uint8_t kModeFull = 0;
inline constexpr std::uint8_t kModeCompact = 1;

class TVEKSymbolDef;

// The offset of the field after def when def starts at offset: offset + def.DataSize().
// Throws TVEKInterfaceError(kErrRecordTooLarge + layout_name) when that passes kMaxRecordSize.
// REQUIRES: 0 <= offset <= kMaxRecordSize.
std::int32_t NextFieldOffset(std::int32_t offset, const TVEKSymbolDef& def,
                             const std::string& layout_name);

// ---- Length-prefixed texts --------------------------------------------------------------

enum class TVekTextWidth : std::uint8_t { kShort, kLong, kWide };

// The width a record of version uses for a text that is `width` in current files (every text
// of a version below 8 is kWide).
TVekTextWidth VersionTextWidth(std::uint16_t version, TVekTextWidth width);

// Reads one text.  Throws TVEKInterfaceError(kErrBadStringSize) for a length below 0 or above
// kMaxVekTextLength, EReadError when the prefix or the bytes run past the end.
std::string ReadVekText(TStream& stream, TVekTextWidth width);
// Writes one text, cut to the longest length of the width.
void WriteVekText(TStream& stream, TVekTextWidth width, std::string_view text);

inline std::string ReadShortText(TStream& s) { return ReadVekText(s, TVekTextWidth::kShort); }
inline std::string ReadLongText(TStream& s) { return ReadVekText(s, TVekTextWidth::kLong); }
inline std::string ReadWideText(TStream& s) { return ReadVekText(s, TVekTextWidth::kWide); }
inline void WriteShortText(TStream& s, std::string_view t) {
  WriteVekText(s, TVekTextWidth::kShort, t);
}
inline void WriteLongText(TStream& s, std::string_view t) {
  WriteVekText(s, TVekTextWidth::kLong, t);
}
inline void WriteWideText(TStream& s, std::string_view t) {
  WriteVekText(s, TVekTextWidth::kWide, t);
}

// A type or entry name qualified with its library: one leading "." is removed, and a name with
// exactly one "." left (group.name) gets library_name and "." in front.  "" stays "".
std::string QualifyName(std::string_view name, std::string_view library_name);

// Names compare folding only a-z onto A-Z.
using plat::SameTextAscii;
using plat::UpperAscii;

// ---- Groups -----------------------------------------------------------------------------

// A field group of a collection.  Passive data; the collection owns it.
struct TVEKGroupDef {
  std::uint8_t created = 1;  // set on creation
  std::string name;
  std::uint16_t order = 0;
  std::uint8_t group_attr = 0;
  std::uint8_t kind = 0;
  std::uint8_t attr_byte = 0;  // the further byte attribute
  std::string attr_text1;      // the first text (short)
  std::string attr_text2;      // the second text (long)

  // The group record of the file version (table at the top).  Throws as ReadVekText and
  // EReadError for a short read.
  void LoadRecord(TStream& stream, std::uint16_t version);
  void SaveRecord(TStream& stream, std::uint16_t version) const;
};

class TVEKCustomSymbolDefs;
class TVEKSymbolDefs;

// ---- One definition ---------------------------------------------------------------------

class TVEKSymbolDef {
 public:
  // owner is not owned and may be null (a free definition).  The definition is not added to
  // the owner: the caller does that (TVEKCustomSymbolDefs::Add).
  TVEKSymbolDef(TVEKCustomSymbolDefs* owner, std::uint8_t group_kind);
  virtual ~TVEKSymbolDef();
  TVEKSymbolDef(const TVEKSymbolDef&) = delete;
  TVEKSymbolDef& operator=(const TVEKSymbolDef&) = delete;

  TVEKCustomSymbolDefs* Owner() const { return owner_; }

  const std::string& Name() const { return name_; }
  // Renaming drops the owner's name index; the next IndexOf rebuilds it.
  void SetName(std::string name);
  char TypeLetter() const { return type_letter_; }
  // '+' also sets kFlagAutoIncrement.  Recomputes the owner's offsets.  The setters of the
  // letter, the size and the decimals throw TVEKInterfaceError(kErrRecordTooLarge + ...) and
  // keep the old value when the owner's record would pass kMaxRecordSize.
  void SetTypeLetter(char letter);
  std::uint16_t Size() const { return size_; }
  // Recomputes the owner's offsets.
  void SetSize(std::uint16_t size);
  std::uint8_t Decimals() const { return decimals_; }
  // Recomputes the owner's offsets (the decimals choose between 4 and 8 bytes for numbers).
  void SetDecimals(std::uint8_t decimals);
  std::uint16_t Flags() const { return flags_; }
  void SetFlags(std::uint16_t flags) { flags_ = flags; }
  // The sum of DataSize of the owner's earlier definitions (kept by ComputeOffsets).
  std::int32_t Offset() const { return offset_; }
  void SetOffset(std::int32_t offset) { offset_ = offset; }

  const std::string& Constraint() const { return constraint_; }
  void SetConstraint(std::string v) { constraint_ = std::move(v); }
  const std::string& RecordTypeName() const { return record_type_name_; }
  void SetRecordTypeName(std::string v) { record_type_name_ = std::move(v); }
  const std::string& LookupSource() const { return lookup_source_; }
  void SetLookupSource(std::string v) { lookup_source_ = std::move(v); }
  const std::string& LookupParam1() const { return lookup_param1_; }
  void SetLookupParam1(std::string v) { lookup_param1_ = std::move(v); }
  const std::string& LookupParam2() const { return lookup_param2_; }
  void SetLookupParam2(std::string v) { lookup_param2_ = std::move(v); }
  const std::string& LookupParam3() const { return lookup_param3_; }
  void SetLookupParam3(std::string v) { lookup_param3_ = std::move(v); }
  std::uint16_t DisplayOrder() const { return display_order_; }
  void SetDisplayOrder(std::uint16_t v) { display_order_ = v; }
  const std::string& AttrText1() const { return attr_text1_; }
  void SetAttrText1(std::string v) { attr_text1_ = std::move(v); }
  const std::string& AttrText2() const { return attr_text2_; }
  void SetAttrText2(std::string v) { attr_text2_ = std::move(v); }
  const std::string& AttrText3() const { return attr_text3_; }
  void SetAttrText3(std::string v) { attr_text3_ = std::move(v); }
  const std::string& AttrText4() const { return attr_text4_; }
  void SetAttrText4(std::string v) { attr_text4_ = std::move(v); }
  const std::string& AttrText5() const { return attr_text5_; }
  void SetAttrText5(std::string v) { attr_text5_ = std::move(v); }
  const std::string& AttrText6() const { return attr_text6_; }
  void SetAttrText6(std::string v) { attr_text6_ = std::move(v); }
  const std::string& AttrText7() const { return attr_text7_; }
  void SetAttrText7(std::string v) { attr_text7_ = std::move(v); }
  const std::string& AttrText8() const { return attr_text8_; }
  void SetAttrText8(std::string v) { attr_text8_ = std::move(v); }
  std::uint8_t AttrByte1() const { return attr_byte1_; }
  void SetAttrByte1(std::uint8_t v) { attr_byte1_ = v; }
  std::uint8_t AttrByte2() const { return attr_byte2_; }
  void SetAttrByte2(std::uint8_t v) { attr_byte2_ = v; }
  std::uint8_t AttrByte3() const { return attr_byte3_; }
  void SetAttrByte3(std::uint8_t v) { attr_byte3_ = v; }
  std::uint8_t GroupKind() const { return group_kind_; }
  void SetGroupKind(std::uint8_t v) { group_kind_ = v; }
  const std::string& Expression() const { return expression_; }
  void SetExpression(std::string v) { expression_ = std::move(v); }
  // Never streamed.
  const std::string& Alias() const { return alias_; }
  void SetAlias(std::string v) { alias_ = std::move(v); }
  // The full name of the extension entry that contributed the field.
  const std::string& ExtensionOrigin() const { return extension_origin_; }
  void SetExtensionOrigin(std::string v) { extension_origin_ = std::move(v); }
  // The full name of the entry the field was inherited from.  Never streamed.
  const std::string& BaseOrigin() const { return base_origin_; }
  void SetBaseOrigin(std::string v) { base_origin_ = std::move(v); }

  // With an owner, the name of the linked group ("" when none); without, the stored name.
  std::string GroupName() const;
  // kDefaultGroupName is stored as "".  With an owner the group of that name (any case) is
  // linked, created first with GroupKind when missing; without an owner the name is stored.
  void SetGroupName(std::string_view name);
  // With an owner, the linked group (null when none).
  TVEKGroupDef* Group() const { return group_; }
  // REQUIRES: group is null or one of the owner's groups.
  void SetGroup(TVEKGroupDef* group) { group_ = group; }
  // Without an owner the stored byte; with one, the linked group's byte (0 when none).
  std::uint8_t GroupAttr() const;
  // Without an owner stores the byte; with one, sets the linked group's byte (if any).
  void SetGroupAttr(std::uint8_t attr);

  // The row-buffer size from letter, size and decimals: N and + 4 (no decimals) or 8; A size+1
  // (size > 0) or 0; I, R and other letters size; B 2; D, T, H, M 8.
  std::int32_t DataSize() const;
  // Alias when not empty, else the name.
  const std::string& DisplayName() const;
  // The position in the owner; -1 without one.
  std::int32_t Ordinal() const;
  // What the value encodings need (symbol points to this definition).
  TvekFieldFormat FieldFormat() const;

  // The nested collection of an R field, created on first use: for a RecordTypeName through
  // TVEKSymbolDefs::CreateForType(RecordTypeName, true, kKindRecord), else an empty local
  // collection.  Throws TVEKInterfaceError(kErrNotRecordType) for any other letter, and
  // TVEKInterfaceError(kErrReadingFieldStructure + name + " em " + owner FullName + ":" + cause)
  // when the type cannot be obtained (nothing is kept; a later call tries again).
  TVEKSymbolDefs& NestedDefs();
  // The nested collection when it has been created, else null.
  TVEKSymbolDefs* CreatedNestedDefs() const { return nested_.get(); }
  // Destroys the nested collection.
  void DropNestedDefs();

  // Copies every field but the owner, the offset, BaseOrigin and (unless with_name) the name;
  // the group by name (SetGroupName), the nested collection as a copy (AssignDefs) or none.
  virtual void Assign(const TVEKSymbolDef& source, bool with_name);
  // Assign, then the owner's ComputeOffsets and RebuildIndex.
  void AssignAndRecompute(const TVEKSymbolDef& source, bool with_name);

  // Reads one definition record (table at the top) with the owner's LibraryName for the
  // qualification of RecordTypeName.  Fields go in as read (no offsets are recomputed).
  // Returns the group index of a record of version >= 9 in full mode, and kNoGroupIndex for
  // records without one; a record of versions 3 to 8 names its group, which is linked through
  // SetGroupName.  Throws TVEKInterfaceError (kErrBadStringSize, kErrNotRecordType,
  // kErrNestingTooDeep, kErrInvalidSymbolDefStream...) and EReadError on a short read.
  std::uint16_t LoadRecord(TStream& stream, std::uint16_t version, std::uint8_t mode, int level);
  // Writes the record as LoadRecord reads it, with group_index in field 7 (versions >= 9) and
  // GroupName() there for versions 3 to 8.  Sets or clears kFlagExtension first.  Throws
  // TVEKInterfaceError(kErrBadRecordMode) for a mode other than 0 and 1.
  void SaveRecord(TStream& stream, std::uint16_t version, std::uint8_t mode, int level,
                  std::uint16_t group_index = kNoGroupIndex);

 private:
  friend class TVEKCustomSymbolDefs;
  void RecomputeOwnerOffsets();

  TVEKCustomSymbolDefs* owner_;
  std::unique_ptr<TVEKSymbolDefs> nested_;
  std::string constraint_;
  std::string name_;
  std::string record_type_name_;
  char type_letter_ = 'A';
  std::uint16_t size_ = 0;
  std::uint16_t flags_ = 0;
  std::uint8_t decimals_ = 0;
  std::int32_t offset_ = 0;
  std::string lookup_source_;
  std::string lookup_param1_;
  std::string lookup_param2_;
  std::string lookup_param3_;
  std::string group_name_;
  std::uint8_t group_attr_ = 0;
  TVEKGroupDef* group_ = nullptr;
  std::uint16_t display_order_ = 0;
  std::string attr_text1_, attr_text2_, attr_text3_, attr_text4_;
  std::string attr_text5_, attr_text6_, attr_text7_, attr_text8_;
  std::uint8_t attr_byte1_ = 0, attr_byte2_ = 0, attr_byte3_ = 0;
  std::uint8_t group_kind_;
  std::string expression_;
  std::string alias_;
  std::string extension_origin_;
  std::string base_origin_;
};

// ---- Collections ------------------------------------------------------------------------

// The name index (upper-cased name to position); defined in the .cpp.
class TSymbolNameIndex;

// A record layout: an ordered list of owned definitions and owned groups.  One thread at a time.
class TVEKCustomSymbolDefs {
 public:
  // A free-standing local collection: Kind kKindLocal, IsLocal 1, FormatVersion 37.
  TVEKCustomSymbolDefs();
  // A collection for an interface entry: Kind kind, IsLocal 0, FormatVersion 37.
  explicit TVEKCustomSymbolDefs(std::uint8_t kind);
  virtual ~TVEKCustomSymbolDefs();
  TVEKCustomSymbolDefs(const TVEKCustomSymbolDefs&) = delete;
  TVEKCustomSymbolDefs& operator=(const TVEKCustomSymbolDefs&) = delete;

  // Virtual slots 0 to 5 (the interface library's collections answer from their entry).  The
  // base returns the stored fields.
  virtual std::string FullName() const { return full_name_; }
  virtual std::string LibraryName() const { return library_name_; }
  virtual std::uint16_t TypeId() const { return type_id_; }
  virtual std::uint8_t EntryFlags() const { return entry_flags_; }
  virtual std::string Caption() const { return caption_; }
  virtual std::uint8_t Kind() const { return kind_; }

  void SetFullName(std::string v) { full_name_ = std::move(v); }
  void SetLibraryName(std::string v) { library_name_ = std::move(v); }
  void SetTypeId(std::uint16_t v) { type_id_ = v; }
  void SetEntryFlags(std::uint8_t v) { entry_flags_ = v; }
  void SetCaption(std::string v) { caption_ = std::move(v); }
  void SetKind(std::uint8_t v) { kind_ = v; }
  std::uint16_t FormatVersion() const { return format_version_; }
  void SetFormatVersion(std::uint16_t v) { format_version_ = v; }
  std::uint8_t IsLocal() const { return is_local_; }
  void SetIsLocal(std::uint8_t v) { is_local_ = v; }

  std::int32_t Count() const { return static_cast<std::int32_t>(defs_.size()); }
  // Throws TVEKInterfaceError(kErrIndexOutOfRange) for i outside 0..Count()-1.
  TVEKSymbolDef& Item(std::int32_t i);
  const TVEKSymbolDef& Item(std::int32_t i) const;
  // The position of name (any case of a-z), the first of duplicated names; -1 when absent.
  // Builds the index when there is none.
  std::int32_t IndexOf(std::string_view name) const;
  // Appends def without touching the name index: call RebuildIndex after a run of Adds.  When
  // def belonged to no or another collection, its owner becomes this one and its group is
  // unlinked, the name kept for LinkGroups.
  TVEKSymbolDef& Add(std::unique_ptr<TVEKSymbolDef> def);
  // A new definition of group kind 1 named name, appended and entered in the index (when there
  // is one); IsLocal becomes 1.
  TVEKSymbolDef& CreateDef(std::string name);
  // Destroys every definition, the index and every group; IsLocal becomes 1.
  void Clear();
  // Copies source (see the .cpp for the order); this collection's Kind is taken from source
  // only when it is kKindLocal.  Throws TVEKInterfaceError(kErrRecordTooLarge + FullName())
  // when the copied fields pass kMaxRecordSize.
  void AssignDefs(const TVEKCustomSymbolDefs& source);
  // Every Offset becomes the sum of DataSize of the definitions before it.  Throws
  // TVEKInterfaceError(kErrRecordTooLarge + FullName()) when the sum of all passes
  // kMaxRecordSize, the offsets then unchanged.
  void ComputeOffsets();
  // A new index sized for Count() (50 when empty).  A name already entered is reported to the
  // debugger output (kDuplicatedItemDetected + name + " in " + FullName()) and not entered.
  void RebuildIndex();
  // Drops the index; the next IndexOf rebuilds it.
  void InvalidateIndex();

  std::int32_t GroupCount() const { return static_cast<std::int32_t>(groups_.size()); }
  // Throws TVEKInterfaceError(kErrGroupIndexOutOfRange) for i outside 0..GroupCount()-1.
  TVEKGroupDef& Group(std::int32_t i);
  const TVEKGroupDef& Group(std::int32_t i) const;
  // Linear, any case of a-z; -1 when absent.
  std::int32_t GroupIndexOf(std::string_view name) const;
  std::int32_t GroupIndexOf(const TVEKGroupDef* group) const;
  TVEKGroupDef* FindGroup(std::string_view name) const;
  // The first group of that name (any case) and that kind, or null.
  TVEKGroupDef* FindGroup(std::string_view name, std::uint8_t kind) const;
  // A new group of kind with created flag 1 and an empty name.
  TVEKGroupDef& AddGroup(std::uint8_t kind);
  // Links every definition to the group named by its GroupName (created with the definition's
  // group kind when missing).
  void LinkGroups();
  // Destroys every group that no definition's GroupName names.
  void PruneGroups();

  // Reads a collection block (table in the header comment).  Without force, a block of the
  // same LibraryName (any case), TypeId and Kind read into a collection that holds definitions
  // stops after Kind and keeps the definitions.  Throws TVEKInterfaceError
  // (kErrInvalidSymbolDefStream, kErrBadStringSize, kErrRecordTooLarge, ...) and EReadError;
  // on failure the
  // definitions read so far stay and the index is not rebuilt.
  void LoadDefs(TStream& stream, bool force, int level);
  // Writes the block and every record with FormatVersion(), mode and level (group index
  // 0xFFFF).  Texts are written as stored.
  void SaveDefs(TStream& stream, std::uint8_t mode, int level);

 private:
  friend class TVEKSymbolDef;
  // Fills index_ from the definitions; report: duplicated names go to the debugger output.
  void BuildIndex(bool report) const;

  std::vector<std::unique_ptr<TVEKGroupDef>> groups_;
  std::vector<std::unique_ptr<TVEKSymbolDef>> defs_;
  mutable std::unique_ptr<TSymbolNameIndex> index_;
  std::string library_name_;
  std::string full_name_;
  std::uint8_t kind_;
  std::uint16_t type_id_ = 0;
  std::uint8_t entry_flags_ = 0;
  std::uint8_t is_local_;
  std::string caption_;
  std::uint16_t format_version_ = kCurrentFormatVersion;
};

// Builds a collection for a named record type from the process-wide interface registry.  The
// interface library installs it; the caller owns the result.
using TTypeDefsFactory = std::unique_ptr<TVEKSymbolDefs> (*)(const std::string& type_name,
                                                             bool use_extensions,
                                                             std::uint8_t kind);
// Thread-safe; nullptr uninstalls.
void InstallTypeDefsFactory(TTypeDefsFactory factory);

// The concrete local collection.
class TVEKSymbolDefs : public TVEKCustomSymbolDefs {
 public:
  using TVEKCustomSymbolDefs::TVEKCustomSymbolDefs;

  // The collection of the record type type_name (an entry of the interface registry), of the
  // given kind, through the installed factory, with its FullName qualified by its LibraryName;
  // the caller owns it.  Throws what the factory throws, TVEKInterfaceError(kErrNoTypeDefs +
  // type_name) when it gives nothing, or TVEKInterfaceError(kErrNoTypeDefsFactory) when none is
  // installed.
  static std::unique_ptr<TVEKSymbolDefs> CreateForType(const std::string& type_name,
                                                       bool use_extensions, std::uint8_t kind);
};

// ---- Lookup lists -----------------------------------------------------------------------

struct TLookupListItem {
  std::string key;
  std::string value;
};

// An owning, ordered list of key/value items.
class TLookupList {
 public:
  void Add(std::string key, std::string value) {
    items_.push_back(TLookupListItem{std::move(key), std::move(value)});
  }
  std::int32_t Count() const { return static_cast<std::int32_t>(items_.size()); }
  const TLookupListItem& Item(std::int32_t i) const {
    return items_.at(static_cast<std::size_t>(i));
  }
  void Clear() { items_.clear(); }

 private:
  std::vector<TLookupListItem> items_;
};

// Appends the items of a lookup text to list: every text between a pair of single quotes is a
// token (no escapes; text outside quotes is ignored; an unmatched last quote ends the scan);
// tokens pair up as key, value; a last key without value is dropped.
void ParseLookupText(std::string_view text, TLookupList& list);
// "list:" and, per item, 'key','value'; with the value through the caption macros (word rule).
std::string BuildLookupText(const TLookupList& list);
// The items of a, then those of b, built again.
std::string MergeLookupText(std::string_view a, std::string_view b);

}  // namespace till
