#pragma once
// The index at the end of every interface file: one stored entry per method or record type of
// the library, with its name, kind, attribute bytes and the position of its body.  Version 1
// serves files of format below 36, version 2 files of format 36 and above
// (IndexVersionForFormat).  All integers are little-endian; all positions are absolute, counted
// from the start of the file.
//
// Stored entry, version 1 (kEntrySizeV1 bytes):
//
// | offset | size | field                                   |
// |--------|------|-----------------------------------------|
// | 0      | 59   | name: length byte + up to 58 characters |
// | 59     | 1    | skip flag                               |
// | 60     | 1    | kind                                    |
// | 61     | 3    | reserved, written as zeros              |
// | 64     | 4    | offset of the entry's body              |
//
// Stored entry, version 2 (kEntrySizeV2 bytes, packed):
//
// | offset | size | field                                                        |
// |--------|------|--------------------------------------------------------------|
// | 0      | 128  | name: length byte + up to 127 characters                     |
// | 128    | 1    | extension mode                                               |
// | 129    | 1    | skip flag                                                    |
// | 130    | 1    | kind                                                         |
// | 131    | 4    | offset of the entry's body                                   |
// | 135    | 2    | string-table slot of the extension target; 0xFFFF = none     |
// | 137    | 2    | TypeId                                                       |
//
// End of an interface file (everything after the last entry body):
//
// | index   | bytes                                                                         |
// |---------|-------------------------------------------------------------------------------|
// | v1      | n stored entries, then the 32-bit position P of the first of them             |
// | v2      | k string slots of kStringSlotSize bytes (length byte + up to 255 characters), |
// |         | the 32-bit position S of the first slot, n stored entries, the position P     |
//
// Reading: P is the file's last 4 bytes; n = (size - P - 4) div entry size (bytes after the
// last whole entry are ignored); v2 reads S from the 4 bytes before P and
// k = (P - S - 4) div kStringSlotSize.  Every position is checked against the stream before
// anything is allocated, so the buffers never outgrow the file; damaged values throw
// TVEKInterfaceError with one of the kErrIndex* texts.
//
// The entry count of the file header (2 bytes at offset 6) is checked by the library against
// the index with RequireEntries right after ReadIndex: a header that counts more entries than
// the index holds is refused (kErrIndexEntryCount) before any entry is used; GetEntry refuses a
// number outside the index as well.
//
// Use (one thread at a time per object):
//   auto index = NewIntfIndex(IndexVersionForFormat(format), 0);
//   index->ReadIndex(file);  index->RequireEntries(header_count);
//   TIndexInfo info;  index->GetEntry(i, info);
// and for writing: NewIntfIndex(version, n), SetEntry(0..n-1), WriteIndex(file) after the last
// entry body.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/intf/vekIntfFormat.h"

namespace till {

inline constexpr std::int32_t kEntrySizeV1 = 68;
inline constexpr std::int32_t kEntrySizeV2 = 139;
inline constexpr std::int32_t kStringSlotSize = 256;
inline constexpr std::int32_t kIndexPositionSize = 4;
// Longest names the stored entries hold; SetEntry cuts longer ones.
inline constexpr std::size_t kMaxNameV1 = 58;
inline constexpr std::size_t kMaxNameV2 = 127;
inline constexpr std::size_t kMaxSlotText = 255;
inline constexpr std::uint16_t kNoSlot = 0xFFFF;
// The TypeId of every entry of a version-1 index (it has no room for one).
inline constexpr std::uint16_t kNoTypeId = 0xFFFF;
// The string table grows by this many slots when full.
inline constexpr std::int32_t kSlotGrowth = 50;

// Version-1 layout.
inline constexpr std::size_t kV1Skip = 59;
inline constexpr std::size_t kV1Kind = 60;
inline constexpr std::size_t kV1Offset = 64;
static_assert(kV1Skip == 1 + kMaxNameV1 && kV1Offset + 4 == kEntrySizeV1);
// Version-2 layout.
inline constexpr std::size_t kV2ExtMode = 128;
inline constexpr std::size_t kV2Skip = 129;
inline constexpr std::size_t kV2Kind = 130;
inline constexpr std::size_t kV2Offset = 131;
inline constexpr std::size_t kV2Slot = 135;
inline constexpr std::size_t kV2TypeId = 137;
static_assert(kV2ExtMode == 1 + kMaxNameV2 && kV2TypeId + 2 == kEntrySizeV2);

// Messages of the TVEKInterfaceError thrown by the index.
inline constexpr char kErrIndexTooShort[] =
    "Bad interface index: the file is too short to hold the index position.The vek file can be "
    "corrupt";
inline constexpr char kErrIndexPosition[] =
    "Bad interface index: the index position lies outside the file.The vek file can be corrupt";
inline constexpr char kErrIndexStringTable[] =
    "Bad interface index: the string table position lies outside the index.The vek file can be "
    "corrupt";
inline constexpr char kErrIndexSlot[] =
    "Bad interface index: an extension target slot lies beyond the string table.The vek file "
    "can be corrupt";
inline constexpr char kErrIndexName[] =
    "Bad interface index: an entry name is longer than its field.The vek file can be corrupt";
inline constexpr char kErrIndexEntryCount[] =
    "Bad interface index: the file header counts more entries than the index holds.The vek "
    "file can be corrupt";
// Followed by the entry number: GetEntry or SetEntry outside the index.
inline constexpr char kErrIndexEntryNumber[] = "Interface index entry out of range: ";
inline constexpr char kErrIndexTooManyTargets[] =
    "Interface index: too many extension targets for the string table";
inline constexpr char kErrIndexVersion[] = "Unknown interface index version";

// One decoded entry.
struct TIndexInfo {
  // The entry's name within its library: group, a dot, method.
  std::string name;
  // Non-zero: libraries of format 17 and above ignore the entry.
  std::uint8_t skip_flag = 0;
  // 1 create, 2 update, 3 delete, 6 read, 10 descriptor; other values as stored.
  std::uint8_t kind = 0;
  // Position of the entry's body in the file that holds it.
  std::uint32_t offset = 0;
  // Name of the entry this one extends; empty when none.
  std::string ext_target;
  std::uint16_t TypeId = kNoTypeId;
  // 0, 1 or 2.
  std::uint8_t ext_mode = 0;

  bool operator==(const TIndexInfo&) const = default;
};

// The index of one interface file.  The virtual operations keep the order IndexVersion,
// WriteIndex, ReadIndex, SetEntry, GetEntry (the constructor, last in that order, is
// NewIntfIndex or the derived classes' constructors).
class TVEKIntfIndex {
 public:
  TVEKIntfIndex(const TVEKIntfIndex&) = delete;
  TVEKIntfIndex& operator=(const TVEKIntfIndex&) = delete;
  virtual ~TVEKIntfIndex() = default;

  virtual int IndexVersion() const { return 1; }
  // Appends the index at the stream's current position (version 2: the used string slots and
  // their position first).  Throws what the stream's WriteBuffer throws.
  virtual void WriteIndex(TStream& stream);
  // Replaces this index with the one at the end of stream.  Throws TVEKInterfaceError
  // kErrIndexTooShort or kErrIndexPosition for a damaged end (version 2 also
  // kErrIndexStringTable), and what the stream throws.  After a failure the index is empty.
  virtual void ReadIndex(TStream& stream);
  // Encodes info as entry i; the name is cut to the layout's length.  Throws TVEKInterfaceError
  // kErrIndexEntryNumber for i outside 0..Count()-1.
  virtual void SetEntry(std::int32_t i, const TIndexInfo& info) = 0;
  // Decodes entry i.  Throws TVEKInterfaceError kErrIndexEntryNumber for i outside
  // 0..Count()-1, kErrIndexName for a name length byte beyond its field, kErrIndexSlot for an
  // extension target slot beyond the string table.
  virtual void GetEntry(std::int32_t i, TIndexInfo& info) const = 0;

  std::int32_t Count() const { return count_; }
  std::int32_t EntrySize() const { return entry_size_; }
  // The size of the stored entries and the position after them (Count() x EntrySize() + 4).
  std::size_t BufferSize() const { return buffer_.size(); }
  // Throws TVEKInterfaceError kErrIndexEntryCount when header_count exceeds Count().
  void RequireEntries(std::int64_t header_count) const;

 protected:
  TVEKIntfIndex(std::int32_t count, std::int32_t entry_size);

  // Sizes the buffer for count entries (zeros).
  void Resize(std::int32_t count);
  // Reads the stored entries and P from the end of stream into the buffer; returns P.
  std::uint32_t ReadEntries(TStream& stream);
  std::uint8_t* EntryAt(std::int32_t i);
  const std::uint8_t* EntryAt(std::int32_t i) const;
  // Throws kErrIndexEntryNumber unless 0 <= i < Count().
  void CheckEntryNumber(std::int32_t i) const;

 private:
  std::vector<std::uint8_t> buffer_;
  std::int32_t count_ = 0;
  std::int32_t entry_size_;
};

class TVEKIntfIndexV1 : public TVEKIntfIndex {
 public:
  explicit TVEKIntfIndexV1(std::int32_t count) : TVEKIntfIndex(count, kEntrySizeV1) {}

  int IndexVersion() const override { return 1; }
  void SetEntry(std::int32_t i, const TIndexInfo& info) override;
  // The extension target is empty, TypeId kNoTypeId, the extension mode 0.
  void GetEntry(std::int32_t i, TIndexInfo& info) const override;
};

class TVEKIntfIndexV2 : public TVEKIntfIndex {
 public:
  explicit TVEKIntfIndexV2(std::int32_t count) : TVEKIntfIndex(count, kEntrySizeV2) {}

  int IndexVersion() const override { return 2; }
  void WriteIndex(TStream& stream) override;
  void ReadIndex(TStream& stream) override;
  // A non-empty extension target takes a new slot (equal targets are not shared), cut to
  // kMaxSlotText characters.  Throws kErrIndexTooManyTargets when no slot number is left.
  void SetEntry(std::int32_t i, const TIndexInfo& info) override;
  void GetEntry(std::int32_t i, TIndexInfo& info) const override;

  std::int32_t SlotCount() const { return slots_used_; }
  // The text of slot s.  REQUIRES: 0 <= s < SlotCount().
  std::string Slot(std::int32_t s) const;

 private:
  // slots_used_ slots of kStringSlotSize bytes (capacity grows by kSlotGrowth).
  std::vector<std::uint8_t> slots_;
  std::int32_t slots_used_ = 0;
};

// 1 for formats below kFirstFormatOfIndexV2, else 2.
int IndexVersionForFormat(int format_version);

// A new index of the given version (1 or 2) sized for count entries; the caller owns it.
// Throws TVEKInterfaceError kErrIndexVersion for another version.
std::unique_ptr<TVEKIntfIndex> NewIntfIndex(int index_version, std::int32_t count);

}  // namespace till
