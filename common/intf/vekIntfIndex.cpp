/*
 * Encodes and decodes the table of entries at the end of an interface file, in two fixed-size
 * record layouts. The base class owns one buffer holding the stored entries and, behind them, the
 * four bytes of their own position; the derived classes translate between a record and TIndexInfo.
 * Reading works backwards from the end of the stream: the last four bytes lead to the first entry,
 * and in version 2 the four bytes before that entry lead to the string slots. Entries are set
 * before WriteIndex, and a failed read leaves the index empty.
 */
#include "common/intf/vekIntfIndex.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/base/coding.h"
#include "common/data/vekSymbolDefs.h"

namespace till {
namespace {

// A length byte and up to max_len characters into a field of 1 + max_len bytes.
void PutShortString(std::uint8_t* field, std::size_t max_len, const std::string& text) {
  // A longer text is cut, not refused. Clearing the whole field leaves zeros behind the text, so
  // equal names give equal bytes.
  const std::size_t n = std::min(text.size(), max_len);
  std::memset(field, 0, 1 + max_len);
  field[0] = static_cast<std::uint8_t>(n);
  std::memcpy(field + 1, text.data(), n);
}

// The length byte comes from the file and can be as high as 255, so it is checked before use: 59
// in a version-1 name field would reach into the skip flag.
std::string GetShortString(const std::uint8_t* field, std::size_t max_len) {
  const std::size_t n = field[0];
  if (n > max_len) throw TVEKInterfaceError(kErrIndexName);
  return std::string(reinterpret_cast<const char*>(field + 1), n);
}

// Moves the stream, so callers seek again before their next read.
std::uint32_t ReadPosition(TStream& stream, std::int64_t at) {
  std::uint8_t bytes[kIndexPositionSize];
  stream.SetPosition(at);
  stream.ReadBuffer(bytes, kIndexPositionSize);
  return DecodeFixed32(bytes);
}

}  // namespace

// ---- TVEKIntfIndex ----------------------------------------------------------------------------

TVEKIntfIndex::TVEKIntfIndex(std::int32_t count, std::int32_t entry_size)
    : entry_size_(entry_size) {
  Resize(count);
}

// Drops all previous content. The four bytes behind the entries exist even for count 0, because
// WriteIndex and ReadEntries store the position there.
void TVEKIntfIndex::Resize(std::int32_t count) {
  count_ = std::max<std::int32_t>(count, 0);
  buffer_.assign(static_cast<std::size_t>(count_) * static_cast<std::size_t>(entry_size_) +
                     kIndexPositionSize,
                 0);
}

// Has no range check of its own; SetEntry and GetEntry call CheckEntryNumber first.
std::uint8_t* TVEKIntfIndex::EntryAt(std::int32_t i) {
  return buffer_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(entry_size_);
}

const std::uint8_t* TVEKIntfIndex::EntryAt(std::int32_t i) const {
  return buffer_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(entry_size_);
}

void TVEKIntfIndex::CheckEntryNumber(std::int32_t i) const {
  if (i < 0 || i >= count_) {
    throw TVEKInterfaceError(kErrIndexEntryNumber + std::to_string(i));
  }
}

// A header that counts fewer entries than the index holds passes.
void TVEKIntfIndex::RequireEntries(std::int64_t header_count) const {
  if (header_count > count_) throw TVEKInterfaceError(kErrIndexEntryCount);
}

void TVEKIntfIndex::WriteIndex(TStream& stream) {
  const std::int64_t at = stream.Position();
  // The position is taken before the write, which is where the first entry lands. In version 2 the
  // slots and their position are already in the stream by then.
  EncodeFixed32(buffer_.data() + buffer_.size() - kIndexPositionSize,
                static_cast<std::uint32_t>(at));
  stream.WriteBuffer(buffer_.data(), static_cast<std::int32_t>(buffer_.size()));
}

std::uint32_t TVEKIntfIndex::ReadEntries(TStream& stream) {
  // Emptied before the first check, so a throw below leaves no old entries behind.
  Resize(0);
  const std::int64_t size = stream.Size();
  if (size < kIndexPositionSize) throw TVEKInterfaceError(kErrIndexTooShort);
  const std::int64_t end = size - kIndexPositionSize;
  const std::uint32_t p = ReadPosition(stream, end);
  // The entries lie between P and the position at the end; their buffer is never larger
  // than that part of the file.
  if (p > end || end - p > INT32_MAX - kIndexPositionSize) {
    throw TVEKInterfaceError(kErrIndexPosition);
  }
  // Three version-1 entries after 100 bytes of bodies: size 308, end 304, p 100, so n = 204 / 68 =
  // 3.
  const auto n = static_cast<std::int32_t>((end - p) / entry_size_);
  try {
    Resize(n);
    stream.SetPosition(p);
    stream.ReadBuffer(buffer_.data(), n * entry_size_);
  } catch (...) {
    Resize(0);
    throw;
  }
  EncodeFixed32(buffer_.data() + buffer_.size() - kIndexPositionSize, p);
  return p;
}

void TVEKIntfIndex::ReadIndex(TStream& stream) { ReadEntries(stream); }

// ---- version 1 --------------------------------------------------------------------------------

void TVEKIntfIndexV1::SetEntry(std::int32_t i, const TIndexInfo& info) {
  CheckEntryNumber(i);
  std::uint8_t* e = EntryAt(i);
  std::memset(e, 0, kEntrySizeV1);
  PutShortString(e, kMaxNameV1, info.name);
  e[kV1Skip] = info.skip_flag;
  e[kV1Kind] = info.kind;
  EncodeFixed32(e + kV1Offset, info.offset);
}

void TVEKIntfIndexV1::GetEntry(std::int32_t i, TIndexInfo& info) const {
  CheckEntryNumber(i);
  const std::uint8_t* e = EntryAt(i);
  // Decoding goes into a local, so info keeps its old value when a field is refused.
  TIndexInfo out;
  out.name = GetShortString(e, kMaxNameV1);
  out.skip_flag = e[kV1Skip];
  out.kind = e[kV1Kind];
  out.offset = DecodeFixed32(e + kV1Offset);
  out.TypeId = kNoTypeId;
  info = std::move(out);
}

// ---- version 2 --------------------------------------------------------------------------------

void TVEKIntfIndexV2::SetEntry(std::int32_t i, const TIndexInfo& info) {
  CheckEntryNumber(i);
  // The slot is settled before the entry is touched, so running out of slots leaves the stored
  // entry as it was. Setting an entry again with a target takes a further slot; the earlier one
  // stays in the table.
  std::uint16_t slot = kNoSlot;
  if (!info.ext_target.empty()) {
    if (slots_used_ >= kNoSlot) throw TVEKInterfaceError(kErrIndexTooManyTargets);
    const std::size_t needed = static_cast<std::size_t>(slots_used_ + 1) * kStringSlotSize;
    // slots_used_ rises by one per call, so a single growth step is always enough.
    if (slots_.size() < needed) {
      slots_.resize(slots_.size() + static_cast<std::size_t>(kSlotGrowth) * kStringSlotSize, 0);
    }
    PutShortString(slots_.data() + static_cast<std::size_t>(slots_used_) * kStringSlotSize,
                   kMaxSlotText, info.ext_target);
    slot = static_cast<std::uint16_t>(slots_used_++);
  }
  std::uint8_t* e = EntryAt(i);
  std::memset(e, 0, kEntrySizeV2);
  PutShortString(e, kMaxNameV2, info.name);
  e[kV2ExtMode] = info.ext_mode;
  e[kV2Skip] = info.skip_flag;
  e[kV2Kind] = info.kind;
  EncodeFixed32(e + kV2Offset, info.offset);
  EncodeFixed16(e + kV2Slot, slot);
  EncodeFixed16(e + kV2TypeId, info.TypeId);
}

void TVEKIntfIndexV2::GetEntry(std::int32_t i, TIndexInfo& info) const {
  CheckEntryNumber(i);
  const std::uint8_t* e = EntryAt(i);
  TIndexInfo out;
  out.name = GetShortString(e, kMaxNameV2);
  out.ext_mode = e[kV2ExtMode];
  out.skip_flag = e[kV2Skip];
  out.kind = e[kV2Kind];
  out.offset = DecodeFixed32(e + kV2Offset);
  out.TypeId = DecodeFixed16(e + kV2TypeId);
  const std::uint16_t slot = DecodeFixed16(e + kV2Slot);
  if (slot != kNoSlot) {
    if (slot >= slots_used_) throw TVEKInterfaceError(kErrIndexSlot);
    out.ext_target = Slot(slot);
  }
  info = std::move(out);
}

// The length byte needs no check here: even 255 characters fit behind it in a 256-byte slot.
std::string TVEKIntfIndexV2::Slot(std::int32_t s) const {
  const std::uint8_t* p = slots_.data() + static_cast<std::size_t>(s) * kStringSlotSize;
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

void TVEKIntfIndexV2::WriteIndex(TStream& stream) {
  const std::int64_t at = stream.Position();
  // Only used slots are written, not the spare ones from the last growth, since the reader derives
  // the slot count from the distance between the two positions.
  stream.WriteBuffer(slots_.data(), slots_used_ * kStringSlotSize);
  std::uint8_t s[kIndexPositionSize];
  EncodeFixed32(s, static_cast<std::uint32_t>(at));
  stream.WriteBuffer(s, kIndexPositionSize);
  TVEKIntfIndex::WriteIndex(stream);
}

void TVEKIntfIndexV2::ReadIndex(TStream& stream) {
  // Cleared first because ReadEntries can throw outside the try block below.
  slots_.clear();
  slots_used_ = 0;
  const std::uint32_t p = ReadEntries(stream);
  try {
    // The positions are unsigned, so both checks must come before the subtractions they protect
    // from wrapping. With two slots after 8 bytes, s = 8 and p = 524, giving k = (524 - 4 - 8) /
    // 256 = 2.
    if (p < kIndexPositionSize) throw TVEKInterfaceError(kErrIndexStringTable);
    const std::uint32_t s = ReadPosition(stream, p - kIndexPositionSize);
    if (s > p - kIndexPositionSize) throw TVEKInterfaceError(kErrIndexStringTable);
    // Slot numbers are 16-bit and kNoSlot means none: slots beyond that cannot be named.
    const std::uint32_t k =
        std::min<std::uint32_t>((p - kIndexPositionSize - s) / kStringSlotSize, kNoSlot);
    // k slots lie inside the file, so this allocation is bounded by its size.
    slots_.assign(static_cast<std::size_t>(k) * kStringSlotSize, 0);
    stream.SetPosition(s);
    stream.ReadBuffer(slots_.data(), static_cast<std::int32_t>(slots_.size()));
    slots_used_ = static_cast<std::int32_t>(k);
  } catch (...) {
    // The entries were read successfully by now, but without the table their slot numbers mean
    // nothing, so they go too.
    Resize(0);
    slots_.clear();
    slots_used_ = 0;
    throw;
  }
}

// ---- factory ----------------------------------------------------------------------------------

int IndexVersionForFormat(int format_version) {
  return format_version < kFirstFormatOfIndexV2 ? 1 : 2;
}

std::unique_ptr<TVEKIntfIndex> NewIntfIndex(int index_version, std::int32_t count) {
  switch (index_version) {
    case 1: return std::make_unique<TVEKIntfIndexV1>(count);
    case 2: return std::make_unique<TVEKIntfIndexV2>(count);
    default: throw TVEKInterfaceError(kErrIndexVersion);
  }
}

}  // namespace till
