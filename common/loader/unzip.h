#pragma once
// A small ZIP reader: the central directory, stored (0) and deflated (8) entries, CRC-32
// checked, and the extraction of a whole archive into a folder.  No ZIP64, no encryption, no
// archives split over several disks: those are refused.
//
// End of central directory record (the last one in the file, at most a 65535-byte comment
// after it):
//
// | offset | size | content                                      |
// |--------|------|----------------------------------------------|
// | 0      | 4    | 0x06054B50                                   |
// | 4      | 2    | number of this disk (0)                      |
// | 6      | 2    | disk where the central directory starts (0)  |
// | 8      | 2    | entries on this disk                         |
// | 10     | 2    | entries in total (the same)                  |
// | 12     | 4    | size of the central directory                |
// | 16     | 4    | offset of the central directory              |
// | 20     | 2    | comment length                               |
//
// Central directory entry (kCentralHeaderSize bytes, then name, extra field, comment):
// 0 signature 0x02014B50, 4 version made by, 6 version needed, 8 flags, 10 method, 12 time,
// 14 date, 16 CRC-32, 20 compressed size, 24 size, 28 name length, 30 extra length, 32 comment
// length, 34 disk, 36 internal attributes, 38 external attributes, 42 local header offset.
//
// Local header (kLocalHeaderSize bytes, then name and extra field, then the data):
// 0 signature 0x04034B50, 4 version needed, 6 flags, 8 method, 10 time, 12 date, 14 CRC-32,
// 18 compressed size, 22 size, 26 name length, 28 extra length.
//
// The central directory is authoritative for method, sizes and CRC (the local header may
// leave them to a data descriptor).  Every count, size and offset is checked against the bytes
// of the file before it is used; a stored name is checked before anything is written.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"

namespace till {

inline constexpr std::uint32_t kEndOfCentralDirSignature = 0x06054B50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014B50;
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064B50;
inline constexpr std::int32_t kEndOfCentralDirSize = 22;
inline constexpr std::int32_t kCentralHeaderSize = 46;
inline constexpr std::int32_t kLocalHeaderSize = 30;
inline constexpr std::int32_t kZip64LocatorSize = 20;
inline constexpr std::int32_t kMaxZipComment = 65535;
// The largest central directory read (it is held in memory while the archive is read).
inline constexpr std::uint32_t kMaxCentralDirectory = 16 * 1024 * 1024;

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;
// Flag bits: 0 encrypted, 6 strong encryption.
inline constexpr std::uint16_t kZipEncryptedFlags = 0x0041;

// A ZIP archive that cannot be read or an entry that cannot be extracted.  Carries only its
// message.
class EZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Message texts; most are followed by ": " and the entry's stored name.
inline constexpr char kErrZipNoDirectory[] =
    "Not a ZIP archive: no end of central directory record";
inline constexpr char kErrZipDamagedDirectory[] = "Damaged ZIP archive: bad central directory";
inline constexpr char kErrZip64[] = "ZIP64 archives are not supported";
inline constexpr char kErrZipMultiDisk[] =
    "ZIP archives split over several disks are not supported";
inline constexpr char kErrZipDirectoryTooLarge[] = "ZIP central directory too large";
inline constexpr char kErrZipEncrypted[] = "Encrypted ZIP entries are not supported";
inline constexpr char kErrZipMethod[] = "Unsupported ZIP compression method";
inline constexpr char kErrZipDamagedEntry[] = "Damaged ZIP entry";
inline constexpr char kErrZipCrc[] = "ZIP entry CRC-32 mismatch";
inline constexpr char kErrZipUnsafePath[] = "ZIP entry path leaves the archive's folder";
inline constexpr char kErrZipCannotPlace[] = "Cannot put the extracted file in place";
inline constexpr char kErrZipFolderInTheWay[] = "A folder stands where an extracted file goes";

// Beside an archive while InstallArchive runs: the extracted entries, and copies of the files
// they replace.
inline constexpr char kZipStagingSuffix[] = ".~unz";
inline constexpr char kZipBackupSuffix[] = ".~old";

struct TZipEntry {
  std::string name;  // as stored, "/" or "\" between folders
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;

  // A name that ends in "/" or "\" stands for a folder.
  bool IsFolder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// The entries of the archive's central directory, in their order.  Throws EZipError for a
// stream that is no ZIP archive, a damaged directory, ZIP64 or several disks, encrypted entries
// and methods other than stored and deflated; and what the stream throws.
std::vector<TZipEntry> ReadZipDirectory(TStream& archive);

// The folders and file name of a stored name, checked by the loader's name rule
// (CheckRelativeName, common/loader/pathnames.h; for a folder entry without its trailing
// separators): "/" and "\" both separate, empty and "." parts are dropped.  Throws EZipError
// kErrZipUnsafePath (with the name) for a name that could land outside the folder it is
// extracted to (a leading "/" or "\", a ":", a ".." part), that names a device ("COM1.txt") or
// a file under another spelling ("x.txt."), that holds a control or wildcard character, and
// for a file name with no part at all.
std::vector<std::string> ZipEntryPath(const TZipEntry& entry);

// Writes the entry's bytes to out, inflating a deflated entry, and checks their count and
// CRC-32 against the directory.  Memory stays bounded whatever the sizes.  Throws EZipError
// kErrZipDamagedEntry, kErrZipCrc (bytes already written stay in out) and what the streams
// throw.
void ExtractZipEntry(TStream& archive, const TZipEntry& entry, TStream& out);

// Extracts every entry of the archive file into folder (which must exist), creating the
// folders on the way and replacing existing files.  Every entry's path is checked before the
// first byte is written, so an archive with an unsafe name writes nothing.  A file whose
// bytes fail their check is removed again.  Throws EZipError, plat::EOSError.
void UnzipArchive(const std::string& archive_path, const std::string& folder);

// The module loader's extraction: every entry of the archive into folder, or none.  The
// archive is first extracted whole into the staging folder archive_path + kZipStagingSuffix
// (beside the archive, on the same volume) and every entry verified there; then every
// installed file an entry replaces is copied into archive_path + kZipBackupSuffix, and only
// then is each file moved into place by one rename over the installed one.  A failure at any
// point leaves the files in folder as they were (a copy renamed back over each file already
// replaced, new files removed; a copy that cannot go back stays in the backup folder) and
// throws EZipError (kErrZipCannotPlace, kErrZipFolderInTheWay, or the extraction's error) or
// plat::EOSError.  Both folders are gone afterwards; leftovers of a killed run are removed
// first.
void InstallArchive(const std::string& archive_path, const std::string& folder);

}  // namespace till
