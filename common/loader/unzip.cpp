/*
 * Reads a ZIP archive in two stages: the central directory at the end of the stream becomes a list
 * of checked TZipEntry records, and each record then leads to its local header and data, which are
 * copied or inflated into an output stream. Every read of a header seeks first, so the archive
 * stream's position carries nothing from one entry to the next. ExtractAll ties the stages
 * together and turns all stored names into path parts before it creates the first file.
 * UnzipArchive lets it write straight into the destination, while InstallArchive points it at a
 * staging folder and then moves the results over with renames it can undo.
 */
#include "common/loader/unzip.h"
#include "common/base/coding.h"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "common/loader/aCRC32.h"
#include "common/loader/pathnames.h"
#include "common/data/substre.h"
#include "platform/file.h"
#include "platform/fileops.h"

namespace till {
namespace {

// Size of the input buffer and of the inflater's output buffer, so an entry of any length needs at
// most two of them. A stored entry of 300000 bytes passes through in four full pieces and one of
// 37856.
constexpr std::uint32_t kChunk = 65536;


// Reads exactly count bytes at offset; false when the stream has fewer.
bool ReadAt(TStream& stream, std::int64_t offset, std::uint8_t* buffer, std::uint32_t count) {
  if (stream.Seek(offset, TSeekOrigin::soBeginning) != offset) return false;
  return ReadExactly(stream, buffer, static_cast<std::int32_t>(count));
}

[[noreturn]] void Fail(const char* text, const std::string& name) {
  throw EZipError(std::string(text) + ": " + name);
}

// Joins only the first count parts: parts.size() - 1 gives the parent folder of a file, and 0
// gives folder itself.
std::string Join(const std::string& folder, const std::vector<std::string>& parts,
                 std::size_t count) {
  std::string path = folder;
  for (std::size_t i = 0; i < count; ++i) path = plat::JoinPath(path, parts[i]);
  return path;
}

void MakeFolders(const std::string& path) {
  if (!path.empty() && !plat::ForceFolders(path)) {
    throw EZipError("Cannot create the folder " + path);
  }
}

// Frees the inflater on every path.
struct TInflater {
  z_stream zs{};
  // Set only after inflateInit2 succeeds, so the destructor never ends a stream that was not
  // started.
  bool ready = false;
  ~TInflater() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

std::vector<TZipEntry> ReadZipDirectory(TStream& archive) {
  const std::int64_t file_size = archive.Size();
  // The end record with its comment lies within the last kEndOfCentralDirSize + 65535 bytes.
  const auto tail_len = static_cast<std::uint32_t>(
      std::min<std::int64_t>(file_size, kEndOfCentralDirSize + kMaxZipComment));
  if (tail_len < static_cast<std::uint32_t>(kEndOfCentralDirSize)) {
    throw EZipError(kErrZipNoDirectory);
  }
  const std::int64_t tail_at = file_size - tail_len;
  std::vector<std::uint8_t> tail(tail_len);
  if (!ReadAt(archive, tail_at, tail.data(), tail_len)) throw EZipError(kErrZipNoDirectory);
  std::int64_t eocd = -1;
  // The scan starts at the last place where a whole record fits, which keeps the read at p + 20
  // inside the tail, and goes backwards to find the last record first. A signature whose comment
  // length would run past the end of the file is passed over.
  for (std::int64_t i = tail_len - kEndOfCentralDirSize; i >= 0; --i) {
    const std::uint8_t* p = tail.data() + i;
    if (DecodeFixed32(p) == kEndOfCentralDirSignature &&
        i + kEndOfCentralDirSize + DecodeFixed16(p + 20) <= static_cast<std::int64_t>(tail_len)) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) throw EZipError(kErrZipNoDirectory);
  const std::uint8_t* end = tail.data() + eocd;
  const std::int64_t eocd_at = tail_at + eocd;
  const std::uint16_t disk = DecodeFixed16(end + 4), dir_disk = DecodeFixed16(end + 6);
  const std::uint16_t here = DecodeFixed16(end + 8), total = DecodeFixed16(end + 10);
  const std::uint32_t dir_size = DecodeFixed32(end + 12), dir_at = DecodeFixed32(end + 16);
  std::uint8_t locator[4];
  // An all-ones field means that the real value is in a ZIP64 record. This test comes before the
  // disk test because a total of 0xFFFF beside a smaller count for this disk would otherwise be
  // reported as a split archive. The locator, if there is one, directly precedes the end record;
  // the size comparison keeps its offset from going negative.
  if (total == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_at == 0xFFFFFFFFu ||
      (eocd_at >= kZip64LocatorSize && ReadAt(archive, eocd_at - kZip64LocatorSize, locator, 4) &&
       DecodeFixed32(locator) == kZip64LocatorSignature)) {
    throw EZipError(kErrZip64);
  }
  if (disk != 0 || dir_disk != 0 || here != total) throw EZipError(kErrZipMultiDisk);
  // The sums are 64-bit so that they cannot wrap. The directory must end at or before the end
  // record and have room for the fixed part of each entry: 3 entries need at least 138 bytes.
  if (std::int64_t{dir_at} + dir_size > eocd_at ||
      std::uint64_t{total} * kCentralHeaderSize > dir_size) {
    throw EZipError(kErrZipDamagedDirectory);
  }
  // Must precede the allocation below, which takes the size from the archive.
  if (dir_size > kMaxCentralDirectory) throw EZipError(kErrZipDirectoryTooLarge);
  std::vector<std::uint8_t> dir(dir_size);
  if (!ReadAt(archive, dir_at, dir.data(), dir_size)) throw EZipError(kErrZipDamagedDirectory);

  std::vector<TZipEntry> entries;
  entries.reserve(total);
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < total; ++i) {
    // pos never exceeds dir_size, so this subtraction cannot wrap; the second length check below
    // keeps that true for the next round.
    if (dir_size - pos < static_cast<std::size_t>(kCentralHeaderSize)) {
      throw EZipError(kErrZipDamagedDirectory);
    }
    const std::uint8_t* h = dir.data() + pos;
    if (DecodeFixed32(h) != kCentralHeaderSignature) throw EZipError(kErrZipDamagedDirectory);
    const std::size_t name_len = DecodeFixed16(h + 28), extra_len = DecodeFixed16(h + 30), comment_len = DecodeFixed16(h + 32);
    if (dir_size - pos - kCentralHeaderSize < name_len + extra_len + comment_len) {
      throw EZipError(kErrZipDamagedDirectory);
    }
    TZipEntry e;
    e.flags = DecodeFixed16(h + 8);
    e.method = DecodeFixed16(h + 10);
    e.crc32 = DecodeFixed32(h + 16);
    e.compressed_size = DecodeFixed32(h + 20);
    e.size = DecodeFixed32(h + 24);
    e.local_offset = DecodeFixed32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
    // A disk number of 0xFFFF is also a ZIP64 marker, so it is handled here before the plain test
    // for a nonzero disk.
    if (e.compressed_size == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu ||
        e.local_offset == 0xFFFFFFFFu || DecodeFixed16(h + 34) == 0xFFFF) {
      Fail(kErrZip64, e.name);
    }
    if (DecodeFixed16(h + 34) != 0) Fail(kErrZipMultiDisk, e.name);
    if ((e.flags & kZipEncryptedFlags) != 0) Fail(kErrZipEncrypted, e.name);
    if (e.method != kZipStored && e.method != kZipDeflated) {
      Fail((std::string(kErrZipMethod) + " " + std::to_string(e.method)).c_str(), e.name);
    }
    // Stored data is copied byte for byte, so differing sizes contradict each other.
    if (e.method == kZipStored && e.compressed_size != e.size) {
      Fail(kErrZipDamagedEntry, e.name);
    }
    entries.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return entries;
}

// An empty result is possible only for a folder entry, so callers may rely on a file entry having
// at least one part. "bin/" gives {"bin"} and "./" gives {}, while "/" keeps its single character
// in the loop below and is refused for its leading separator.
std::vector<std::string> ZipEntryPath(const TZipEntry& entry) {
  std::string_view name = entry.name;
  // A folder entry ends in separators; the rule is applied to the folder's own name.
  if (entry.IsFolder()) {
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  }
  TRelativeName checked = CheckRelativeName(name);
  // A folder entry of only "." or "./" names the archive's folder itself: nothing to make.
  if (entry.IsFolder() && checked.verdict == TNameVerdict::kEmpty && !name.empty() &&
      name.front() != '/' && name.front() != '\\') {
    return {};
  }
  if (checked.verdict != TNameVerdict::kOk) Fail(kErrZipUnsafePath, entry.name);
  // checked.parts is a member, which a plain return would copy.
  return std::move(checked.parts);
}

void ExtractZipEntry(TStream& archive, const TZipEntry& entry, TStream& out) {
  std::uint8_t local[kLocalHeaderSize];
  if (!ReadAt(archive, entry.local_offset, local, kLocalHeaderSize) ||
      DecodeFixed32(local) != kLocalHeaderSignature) {
    Fail(kErrZipDamagedEntry, entry.name);
  }
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the central one. With offset 0, a 5-byte name and no extra field, the data starts
  // at 35.
  const std::int64_t data_at =
      std::int64_t{entry.local_offset} + kLocalHeaderSize + DecodeFixed16(local + 26) + DecodeFixed16(local + 28);
  if (data_at + entry.compressed_size > archive.Size()) Fail(kErrZipDamagedEntry, entry.name);
  if (archive.Seek(data_at, TSeekOrigin::soBeginning) != data_at) {
    Fail(kErrZipDamagedEntry, entry.name);
  }
  const auto in = std::make_unique<std::uint8_t[]>(kChunk);
  std::uint32_t left = entry.compressed_size;
  std::uint32_t crc = kEmptyCRC32;
  std::uint64_t produced = 0;
  // Reads the next piece of the entry's data into `in`; returns its length.
  auto next = [&]() -> std::uint32_t {
    // Callers ask only while left is above zero. The minimum keeps the read inside both the buffer
    // and this entry's data.
    const std::uint32_t n = std::min(left, kChunk);
    if (!ReadExactly(archive, in.get(), static_cast<std::int32_t>(n))) {
      Fail(kErrZipDamagedEntry, entry.name);
    }
    left -= n;
    return n;
  };
  // The count is checked before the write, so out never receives more than entry.size bytes,
  // however far the data would inflate.
  auto emit = [&](const std::uint8_t* bytes, std::uint32_t n) {
    produced += n;
    if (produced > entry.size) Fail(kErrZipDamagedEntry, entry.name);
    crc = ExtendCRC32(crc, bytes, n);
    out.WriteBuffer(bytes, static_cast<std::int32_t>(n));
  };

  if (entry.method == kZipStored) {
    while (left > 0) {
      const std::uint32_t n = next();
      emit(in.get(), n);
    }
  } else {
    const auto buf = std::make_unique<std::uint8_t[]>(kChunk);
    TInflater inflater;
    // Negative window bits select raw deflate, the form ZIP stores, without zlib's header and
    // checksum.
    if (inflateInit2(&inflater.zs, -MAX_WBITS) != Z_OK) {
      throw EZipError("Cannot start the inflater: " + entry.name);
    }
    inflater.ready = true;
    z_stream& zs = inflater.zs;
    for (;;) {
      // Refills only once the input is used up, because next() overwrites the buffer that next_in
      // points into.
      if (zs.avail_in == 0 && left > 0) {
        zs.avail_in = next();
        zs.next_in = in.get();
      }
      zs.next_out = buf.get();
      zs.avail_out = kChunk;
      // Kept to recognise a round that neither consumed nor produced anything; with no input left,
      // such rounds would repeat forever.
      const uInt had_in = zs.avail_in;
      const int rc = inflate(&zs, Z_NO_FLUSH);
      const std::uint32_t got = kChunk - zs.avail_out;
      // Comes before the test of rc because the call that returns Z_STREAM_END can also deliver
      // the last bytes.
      if (got > 0) emit(buf.get(), got);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) Fail(kErrZipDamagedEntry, entry.name);
      // No input left and nothing more comes out: the data ends before the deflate stream.
      if (got == 0 && zs.avail_in == had_in && left == 0) Fail(kErrZipDamagedEntry, entry.name);
    }
  }
  // emit stops an entry that is too long; this catches one that ended early.
  if (produced != entry.size) Fail(kErrZipDamagedEntry, entry.name);
  if (crc != entry.crc32) Fail(kErrZipCrc, entry.name);
}

namespace {

// Extracts every entry into folder (which must exist) and returns the parts of each file
// entry's path, each once.  See UnzipArchive.
std::vector<std::vector<std::string>> ExtractAll(const std::string& archive_path,
                                                 const std::string& folder, bool flush) {
  THandleStream archive(plat::File::Open(archive_path, {plat::FileAccess::kRead, plat::kShareRead,
                                                        plat::FileDisposition::kOpenExisting}));
  const std::vector<TZipEntry> entries = ReadZipDirectory(archive);
  std::vector<std::vector<std::string>> paths;
  paths.reserve(entries.size());
  for (const TZipEntry& e : entries) paths.push_back(ZipEntryPath(e));
  std::vector<std::vector<std::string>> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::vector<std::string>& parts = paths[i];
    if (entries[i].IsFolder()) {
      MakeFolders(Join(folder, parts, parts.size()));
      continue;
    }
    // The subtraction cannot wrap, since ZipEntryPath refuses a file name without parts.
    MakeFolders(Join(folder, parts, parts.size() - 1));
    const std::string target = Join(folder, parts, parts.size());
    // out is destroyed when the try block is left, so the file is already closed when the handler
    // removes it. Windows would refuse to delete it while it is open without sharing.
    try {
      THandleStream out(plat::File::Open(target, {plat::FileAccess::kWrite, plat::kShareNone,
                                                  plat::FileDisposition::kCreateAlways}));
      ExtractZipEntry(archive, entries[i], out);
      if (flush) out.Flush();
    } catch (...) {
      plat::RemoveFile(target);
      throw;
    }
    // A repeated path has overwritten the earlier file, so it is listed once. Listed twice,
    // InstallArchive would try to rename a staged file that has already moved.
    if (std::find(files.begin(), files.end(), parts) == files.end()) files.push_back(parts);
  }
  return files;
}

}  // namespace

// Entries extracted before a failure stay in folder; only the file being written at that moment is
// removed.
void UnzipArchive(const std::string& archive_path, const std::string& folder) {
  ExtractAll(archive_path, folder, false);
}

void InstallArchive(const std::string& archive_path, const std::string& folder) {
  const std::string staging = archive_path + kZipStagingSuffix;
  const std::string backup = archive_path + kZipBackupSuffix;
  // Leftovers of a run that was killed: the next run starts the whole archive again.
  plat::RemoveTree(staging);
  plat::RemoveTree(backup);
  MakeFolders(staging);
  MakeFolders(backup);
  std::vector<std::vector<std::string>> files;
  try {
    // Each file on the disk before it is renamed over an installed one.
    files = ExtractAll(archive_path, staging, true);
    // Every installed file that an entry replaces is copied aside first, so that a failure in
    // the middle of the moves can put it back.
    for (std::size_t i = 0; i < files.size(); ++i) {
      // The copy is named after the index in files ("0", "1"), which keeps the backup folder flat
      // and lets the rollback find it by the same index.
      const std::string target = Join(folder, files[i], files[i].size());
      if (plat::FolderExists(target)) Fail(kErrZipFolderInTheWay, target);
      if (plat::FileExists(target) &&
          !plat::CopyFileTo(target, plat::JoinPath(backup, std::to_string(i)), false)) {
        Fail(kErrZipCannotPlace, target);
      }
    }
  } catch (...) {
    // Nothing in folder has changed yet, so dropping the two working folders is the whole
    // rollback.
    plat::RemoveTree(staging);
    plat::RemoveTree(backup);
    throw;
  }
  // Declared outside the try block so that the handler can see it, and raised only after a
  // successful rename. If the second file fails, placed is 1 and only index 0 is undone.
  std::size_t placed = 0;
  try {
    for (; placed < files.size(); ++placed) {
      const std::vector<std::string>& parts = files[placed];
      MakeFolders(Join(folder, parts, parts.size() - 1));
      const std::string target = Join(folder, parts, parts.size());
      if (!plat::TryRenameReplaceDurably(Join(staging, parts, parts.size()), target)) {
        Fail(kErrZipCannotPlace, target);
      }
    }
  } catch (...) {
    // Back to the files as they were: each copy renamed over what replaced it, files that were
    // not there removed.  A copy that cannot go back stays in the backup folder.
    bool restored = true;
    for (std::size_t i = 0; i < placed; ++i) {
      const std::string target = Join(folder, files[i], files[i].size());
      const std::string copy = plat::JoinPath(backup, std::to_string(i));
      // A copy exists exactly for those targets that were there before, so its absence marks a new
      // file.
      if (plat::FileExists(copy)) {
        // The call stands left of && so that it runs even after an earlier failure; the other way
        // round, one failed file would keep the rest from being restored.
        restored = plat::TryRenameReplaceDurably(copy, target) && restored;
      } else {
        restored = plat::RemoveFile(target) && restored;
      }
    }
    plat::RemoveTree(staging);
    if (restored) plat::RemoveTree(backup);
    throw;
  }
  plat::RemoveTree(staging);
  plat::RemoveTree(backup);
}

}  // namespace till
