// The interface file format: the header, entry headers and chunk sequences; the streams the
// library reads bodies through; names and extension keys.

#include "common/intf/vekIntf.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/base/coding.h"
#include "common/transport/fastlzw.h"
#include "common/intf/vekIntfPrivate.h"
#include "platform/fileops.h"

namespace till {

// ---- errors and small helpers ---------------------------------------------------------------

TVEKInterfaceError DamagedFile(const std::string& file, const char* detail) {
  return TVEKInterfaceError(kErrDamagedFile + file + ": " + detail);
}

// The size test comes first because text.size() - suffix.size() is unsigned and would wrap for a
// text shorter than the suffix. The comparison ignores ASCII case, so ".VEK" matches ".vek".
bool EndsWithText(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         SameTextAscii(text.substr(text.size() - suffix.size()), suffix);
}

// A file whose time cannot be read gives 0, the same value a built-in copy carries as its date, so
// 0 alone does not tell the two apart.
std::int64_t FileDateTicks(const std::string& path) {
  const std::optional<plat::TFileTime> time = plat::FileWriteTime(path);
  return time ? static_cast<std::int64_t>(time->time_since_epoch().count()) : 0;
}

std::string IntfKey(std::string_view text) { return UpperAscii(text); }

// "varanthus.eventos.lista" gives library "varanthus", group "eventos" and method "lista". Further
// dots stay in the group: "a.b.c.d" gives "a", "b.c" and "d". A name without a dot goes whole into
// method.
TIntfName SplitIntfName(std::string_view full_name) {
  TIntfName out;
  const std::size_t last = full_name.rfind('.');
  if (last == std::string_view::npos) {
    out.method = std::string(full_name);
    return out;
  }
  out.method = std::string(full_name.substr(last + 1));
  const std::string_view before = full_name.substr(0, last);
  // Searching only the part before the last dot keeps a single-dot name such as "eventos.lista"
  // from being taken for one with a library.
  const std::size_t first = before.find('.');
  if (first == std::string_view::npos) {
    out.group = std::string(before);
  } else {
    out.library = std::string(before.substr(0, first));
    out.group = std::string(before.substr(first + 1));
  }
  return out;
}

// ---- the header -----------------------------------------------------------------------------

TIntfFileHeader DecodeIntfHeader(const std::uint8_t* bytes) {
  TIntfFileHeader h;
  h.single_file = bytes[0] != kSplitBodiesMark;
  char tens = static_cast<char>(bytes[kIntfVersionDigitsAt]);
  const char units = static_cast<char>(bytes[kIntfVersionDigitsAt + 1]);
  // The mark may stand in the tens place, so the digits 'S' '9' read as version 9, while '3' '7'
  // read as 37. Anything else that is not a digit leaves format_version at -1 for the caller to
  // reject.
  if (tens == kSplitBodiesMark) tens = '0';
  if (tens >= '0' && tens <= '9' && units >= '0' && units <= '9') {
    h.format_version = (tens - '0') * 10 + (units - '0');
  }
  h.entry_count = DecodeFixed16(bytes + kIntfEntryCountAt);
  return h;
}

// ---- entry headers --------------------------------------------------------------------------

TIntfEntryHeader ReadEntryHeader(TStream& stream, int version, const std::string& file) {
  // Fields have no tags or offsets, so the reads below must keep the file's order and take exactly
  // the bytes this version stores; one wrong width or condition shifts every later field.
  const auto v = static_cast<std::uint16_t>(version);
  const TVekTextWidth w1 = VersionTextWidth(v, TVekTextWidth::kShort);
  const TVekTextWidth w2 = VersionTextWidth(v, TVekTextWidth::kLong);
  TIntfEntryHeader h;
  try {
    if (version <= 2) {
      ReadU8(stream);
      h.full_name = ReadVekText(stream, w1);
    }
    h.group = ReadVekText(stream, w1);
    h.method = ReadVekText(stream, w1);
    // Read only to move past it; the text is dropped.
    ReadVekText(stream, TVekTextWidth::kWide);
    h.carried_text1 = ReadVekText(stream, w1);
    h.result_count = ReadU16(stream);
    h.param_count = ReadU16(stream);
    // The two bytes are there in every version and must be consumed, but below 9 their value is
    // ignored and group_count stays 0.
    const std::uint16_t groups = ReadU16(stream);
    if (version >= 9) h.group_count = groups;
    if (version > 2) h.kind = ReadU8(stream);
    if (version > 5) h.type_id = ReadU16(stream);
    if (version >= 7) {
      h.carried_byte1 = ReadU8(stream);
    } else {
      h.carried_byte1 = 1;
      h.changed = true;
    }
    if (version > 9) h.carried_byte2 = ReadU8(stream);
    // Present in versions 11 to 16 only; from 17 on the byte is gone from the layout again.
    if (version > 10 && version <= 16) h.carried_byte3 = ReadU8(stream);
    if (version >= 20) h.carried_text2 = ReadVekText(stream, w2);
    if (version > 20) h.carried_byte4 = ReadU8(stream);
    if (version >= 30) h.caption = ReadVekText(stream, w2);
  } catch (const EReadError&) {
    // Only running out of bytes is translated here; other exceptions, such as the one for a bad
    // string size, pass through unchanged.
    throw DamagedFile(file, kErrTruncatedBody);
  }
  // From version 3 on no full name is stored, so it is joined from its parts; older versions keep
  // the one read above.
  if (version > 2) h.full_name = h.group + "." + h.method;
  return h;
}

// ---- chunk sequences ------------------------------------------------------------------------

namespace {

// The length of the next chunk; 0 ends the sequence.  position and size are source's.
std::uint16_t ReadChunkLength(TStream& source, std::int64_t& position, std::int64_t size,
                              const std::string& file) {
  // Even the terminating 0 takes two bytes, so a sequence that stops without it counts as damaged,
  // not as ended.
  if (size - position < 2) throw DamagedFile(file, kErrTruncatedBody);
  std::uint8_t b[2];
  if (ReadFully(source, b, 2) != 2) throw DamagedFile(file, kErrTruncatedBody);
  position += 2;
  const std::uint16_t length = DecodeFixed16(b);
  // With 8 bytes left after the prefix, a length of 9 is refused. SkipChunkSequence depends on
  // this test, because it moves by the length without reading and a seek past the end need not
  // fail.
  if (length > size - position) throw DamagedFile(file, kErrTruncatedBody);
  return length;
}

}  // namespace

void ExpandChunkSequence(TStream& source, TMemoryStream& out, std::vector<std::uint8_t>& buffer,
                         const std::string& file) {
  out.Clear();
  // The compressed chunk and its expansion side by side.
  buffer.resize(2 * kMaxChunkOutput);
  // Both pointers are taken after the resize, which may move the storage.
  std::uint8_t* const block = buffer.data();
  std::uint8_t* const expanded = buffer.data() + kMaxChunkOutput;
  std::int64_t position = source.Position();
  const std::int64_t size = source.Size();
  std::size_t total = 0;
  for (;;) {
    const std::uint16_t length = ReadChunkLength(source, position, size, file);
    if (length == 0) break;
    if (ReadFully(source, block, length) != length) throw DamagedFile(file, kErrTruncatedBody);
    position += length;
    std::uint16_t produced = 0;
    try {
      produced = DecompressBlock(block, length, expanded, kMaxChunkOutput);
    } catch (const EBlockError&) {
      throw DamagedFile(file, kErrBadChunk);
    }
    // The total is tested before the write, so out never grows past the limit; a sequence of
    // exactly kMaxExpandedSequence bytes is still accepted.
    total += produced;
    if (total > kMaxExpandedSequence) throw DamagedFile(file, kErrSequenceTooLong);
    out.WriteBuffer(expanded, produced);
  }
  out.SetPosition(0);
}

// Chunks are stepped over by their lengths alone, so truncation is detected here but damaged chunk
// contents are not.
void SkipChunkSequence(TStream& source, const std::string& file) {
  std::int64_t position = source.Position();
  const std::int64_t size = source.Size();
  for (;;) {
    const std::uint16_t length = ReadChunkLength(source, position, size, file);
    if (length == 0) break;
    position += length;
    source.SetPosition(position);
  }
}

// ---- streams --------------------------------------------------------------------------------

TCachedFileStream::TCachedFileStream(plat::File* file, std::string path)
    : file_(file), path_(std::move(path)), size_(file->Seek(0, plat::FileSeek::kEnd)) {}

// Serves reads from a window of the file and refills it when position_ leaves it. The result is
// less than count at the end of the file, and 0 when a seek went beyond it.
std::int32_t TCachedFileStream::Read(void* buffer, std::int32_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count && position_ < size_) {
    if (position_ < window_start_ || position_ >= window_start_ + window_length_) {
      window_.resize(kWindow);
      // position_ is kept apart from the file's own position, which the constructor leaves at the
      // end, so each refill seeks first.
      file_->Seek(position_, plat::FileSeek::kBegin);
      window_start_ = position_;
      // Emptying the window before filling it means that a read that throws leaves no stale bytes
      // to be served later.
      window_length_ = 0;
      // One file read may return fewer bytes than asked, so the loop goes on until the window is
      // full or nothing more comes.
      while (window_length_ < kWindow) {
        const std::int32_t got = file_->Read(window_.data() + window_length_, kWindow - window_length_);
        if (got <= 0) break;
        window_length_ += got;
      }
      // The file gave nothing although size_ promised more; without this exit the outer loop would
      // never advance.
      if (window_length_ == 0) break;
    }
    const auto at = static_cast<std::int32_t>(position_ - window_start_);
    // Limited by both the request and the window: with 100 bytes wanted and 40 left in the window,
    // 40 are copied and the next pass refills.
    const std::int32_t n = std::min(count - done, window_length_ - at);
    std::memcpy(out + done, window_.data() + at, std::size_t(n));
    done += n;
    position_ += n;
  }
  return done;
}

std::int32_t TCachedFileStream::Write(const void*, std::int32_t) { throw EWriteError(kSWriteError); }

// Moves only position_; the file is touched at the next refill. A target beyond the end is
// accepted, while a negative one throws and leaves the position as it was.
std::int64_t TCachedFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = size_;
  const std::int64_t target = base + offset;
  if (target < 0) throw EStreamError(kSReadError);
  position_ = target;
  return position_;
}

std::int32_t TBytesStream::Read(void* buffer, std::int32_t count) {
  const auto size = static_cast<std::int64_t>(bytes_.size());
  if (count <= 0 || position_ >= size) return 0;
  // The minimum is taken in 64 bits, since the bytes remaining may not fit the 32-bit count; the
  // result does, being at most count.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - position_));
  std::memcpy(buffer, bytes_.data() + position_, std::size_t(n));
  position_ += n;
  return n;
}

std::int32_t TBytesStream::Write(const void*, std::int32_t) { throw EWriteError(kSWriteError); }

std::int64_t TBytesStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = position_;
  if (origin == TSeekOrigin::soEnd) base = static_cast<std::int64_t>(bytes_.size());
  const std::int64_t target = base + offset;
  if (target < 0) throw EStreamError(kSReadError);
  position_ = target;
  return position_;
}

// ---- extensions -----------------------------------------------------------------------------

void TVEKExtensions::Add(std::string_view key, TVEKInterface* entry) {
  // Add and Items both fold the key, so "[read]" and "[READ]" reach the same list. An entry added
  // twice is listed twice.
  items_[IntfKey(key)].push_back(entry);
}

const std::vector<TVEKInterface*>& TVEKExtensions::Items(std::string_view key) const {
  // The shared empty list gives a missing key something lasting to refer to, and the lookup
  // creates no key, so KeyCount is unchanged.
  static const std::vector<TVEKInterface*> kNone;
  const auto it = items_.find(IntfKey(key));
  return it == items_.end() ? kNone : it->second;
}

std::string KindExtensionKey(std::uint8_t kind) {
  switch (kind) {
    case kKindCreate:
      return kKeyCreate;
    case kKindUpdate:
      return kKeyUpdate;
    case kKindDelete:
      return kKeyDelete;
    case kKindRead:
      return kKeyRead;
    case kKindDescriptor:
      return kKeyDescriptor;
    // Kinds such as 4 and 5 have no key, so no kind-wide extension can be looked up for them.
    default:
      return std::string();
  }
}

namespace {

// The extension files found so far by any library of the process.
std::mutex g_extension_files_mutex;
std::vector<std::string> g_extension_files;

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads add files.
std::vector<std::string> ExtensionFiles() {
  std::lock_guard lock(g_extension_files_mutex);
  return g_extension_files;
}

void ClearExtensionFiles() {
  std::lock_guard lock(g_extension_files_mutex);
  g_extension_files.clear();
}

// Adds the paths not yet listed (compared without regard to case).
void AddExtensionFiles(const std::vector<std::string>& paths) {
  // Held for the whole batch, so that no other thread can add the same path between the test and
  // the append.
  std::lock_guard lock(g_extension_files_mutex);
  for (const std::string& path : paths) {
    // The list already includes paths appended earlier in this call, so "A.vek" and "a.vek" in one
    // batch leave only the first.
    const bool known = std::any_of(g_extension_files.begin(), g_extension_files.end(),
                                   [&](const std::string& p) { return SameTextAscii(p, path); });
    if (!known) g_extension_files.push_back(path);
  }
}

}  // namespace till
