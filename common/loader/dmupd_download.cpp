// The resumable download of the module loader: the ".~tmp" file with its TMPD header, the
// attempts, the ready local copies and the replacement of the target by one rename.
#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/base/coding.h"
#include "common/loader/dmupd.h"
#include "common/data/substre.h"
#include "common/transport/vekpack.h"
#include "platform/file.h"
#include "platform/fileops.h"

namespace till {

namespace {

constexpr std::int32_t kCopyBlock = 65536;

plat::File OpenFile(const std::string& path, plat::FileAccess access, unsigned share,
                    plat::FileDisposition disposition) {
  plat::FileOpenOptions options;
  options.access = access;
  options.share = share;
  options.disposition = disposition;
  // A file the loader creates may become a program once it is moved into place.
  options.executable = true;
  return plat::File::Open(path, options);
}

std::string FileInUseText(const std::string& target) {
  return kErrFileInUseHead + target + kErrFileInUseTail;
}

// Writes the bytes of source from its position to its end into a new file at path and returns
// their checksum as read back from that file.  The file is deleted when this throws.
std::uint32_t WriteCopy(TStream& source, const std::string& path) {
  try {
    {
      THandleStream out(OpenFile(path, plat::FileAccess::kWrite, plat::kShareNone,
                                 plat::FileDisposition::kCreateAlways));
      std::vector<std::uint8_t> buffer(kCopyBlock);
      for (;;) {
        const std::int32_t n = source.Read(buffer.data(), kCopyBlock);
        if (n <= 0) break;
        out.WriteBuffer(buffer.data(), n);
      }
      // On the disk before it is read back and renamed over the target.
      out.Flush();
    }
    THandleStream back(OpenFile(path, plat::FileAccess::kRead, plat::kShareRead,
                                plat::FileDisposition::kOpenExisting));
    return StreamChecksum(back);
  } catch (...) {
    plat::RemoveFile(path);
    throw;
  }
}

}  // namespace

TTmpdHeader EncodeTmpdHeader(std::uint32_t checksum) {
  TTmpdHeader h{};
  std::memcpy(h.data(), kTmpdSignature, 4);
  EncodeFixed32(h.data() + kTmpdChecksumOffset, checksum);
  return h;
}

std::optional<std::int32_t> ResumeOffset(std::span<const std::uint8_t> head, std::int64_t size,
                                         std::uint32_t checksum) {
  if (checksum == 0 || head.size() < kTmpdHeaderSize || size < std::int64_t(kTmpdHeaderSize)) {
    return std::nullopt;
  }
  if (std::memcmp(head.data(), kTmpdSignature, 4) != 0 || head[4] != 0) return std::nullopt;
  if (DecodeFixed32(head.data() + kTmpdChecksumOffset) != checksum) return std::nullopt;
  const std::int64_t data = size - std::int64_t(kTmpdHeaderSize);
  // The request carries the offset as a 32-bit number.
  if (data > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(data);
}

void TCustomLoader::DownloadFile(const std::string& file_name, const std::string& target,
                                 std::uint32_t checksum, bool data_required) {
  const std::string remote_name = RemoteFileName(file_name);
  std::string last_error;
  for (int attempt = 1;; ++attempt) {
    const std::string suffix = attempt == 1 ? std::string() : " n. " + std::to_string(attempt);
    TAttempt outcome =
        DownloadAttempt(file_name, remote_name, suffix, target, checksum, data_required);
    if (outcome.done) return;
    if (outcome.error) last_error = std::move(*outcome.error);
    if (attempt == kDownloadAttempts) {
      throw ELoaderError(kErrUpdateFailedHead + target + kErrUpdateFailedAfter +
                         std::to_string(kDownloadAttempts) + kErrUpdateFailedTail + last_error);
    }
  }
}

TCustomLoader::TAttempt TCustomLoader::DownloadAttempt(const std::string& file_name,
                                                       const std::string& remote_name,
                                                       const std::string& suffix,
                                                       const std::string& target,
                                                       std::uint32_t checksum,
                                                       bool data_required) {
  const std::string temp_path = target + kTempSuffix;
  std::int32_t start_offset = 0;
  bool continued = false;
  std::optional<THandleStream> temp;

  if (checksum != 0 && resume_enabled_ && plat::FileExists(temp_path)) {
    temp.emplace(OpenFile(temp_path, plat::FileAccess::kReadWrite, plat::kShareRead,
                          plat::FileDisposition::kOpenExisting));
    TTmpdHeader head{};
    const std::int32_t got = temp->Read(head.data(), std::int32_t(kTmpdHeaderSize));
    const std::optional<std::int32_t> offset =
        ResumeOffset(std::span(head.data(), std::size_t(std::max(got, 0))), temp->Size(), checksum);
    if (offset) {
      start_offset = *offset;
      continued = true;
    } else {
      // Another version's bytes, or no header at all: start afresh.
      temp->SetSize(0);
    }
  } else {
    const std::string folder = plat::ExtractFileDir(target);
    if (!folder.empty()) ForceDirs(folder);
    temp.emplace(OpenFile(temp_path, plat::FileAccess::kReadWrite, plat::kShareRead,
                          plat::FileDisposition::kCreateAlways));
  }
  if (checksum != 0 && !continued) {
    temp->SetPosition(0);
    const TTmpdHeader header = EncodeTmpdHeader(checksum);
    temp->WriteBuffer(header.data(), std::int32_t(header.size()));
  }
  temp->Seek(0, TSeekOrigin::soEnd);

  // The file goes with the attempt unless a checksum lets the next attempt continue it.
  auto end_attempt = [&](bool failed) {
    temp.reset();
    if (checksum == 0 || !failed) plat::RemoveFile(temp_path);
  };

  std::optional<std::string> error;
  try {
    if (!TakeNewCopy(file_name, *temp, start_offset, checksum)) {
      Fetch(remote_name, suffix, *temp, start_offset, 0);
    }
  } catch (const ERemoteFileError&) {
    // The server refused the file: asking again would not help.
    end_attempt(false);
    throw;
  } catch (const std::exception& e) {
    if (cancelled_) {
      end_attempt(false);
      throw;
    }
    error = e.what();
  }
  if (error) {
    end_attempt(true);
    return {false, std::move(error)};
  }

  const std::int64_t size = temp->Size();
  const std::int64_t data_start = checksum != 0 ? std::int64_t(kTmpdHeaderSize) : 0;
  if (size <= data_start) {
    if (checksum == 0 && !data_required) {
      // Nothing arrived and nothing was announced: the target stays as it is.
      end_attempt(false);
      return {true, std::nullopt};
    }
    // No byte is not the version the descriptor announces (unless that version is empty,
    // which verifies below like any other): the attempt failed, and the target and its
    // installed descriptor stay as they are.
    if (checksum != kEmptyChecksum) {
      end_attempt(true);
      return {false, kErrEmptyAnswer + remote_name};
    }
  }

  if (checksum == 0) {
    // Nothing to verify: the received file itself replaces the target in one step.
    temp->Flush();
    temp.reset();
    if (!plat::TryRenameReplaceDurably(temp_path, target)) {
      plat::RemoveFile(temp_path);
      throw ELoaderError(FileInUseText(target));
    }
    return {true, std::nullopt};
  }

  // The data bytes are verified before anything else happens with them, whether they arrived
  // in this attempt or continue an earlier one.
  temp->SetPosition(data_start);
  if (StreamChecksum(*temp) != checksum) {
    temp.reset();
    plat::RemoveFile(temp_path);
    return {false, std::nullopt};
  }
  // The verified data goes to a sibling of the target, is read back and checked there, and
  // only then replaces the target by one rename.  The ".~tmp" file stays until that rename is
  // done, so a process that dies in between leaves a complete file to continue from.
  const std::string verified_path = target + kVerifiedSuffix;
  std::uint32_t written = 0;
  try {
    temp->SetPosition(data_start);
    written = WriteCopy(*temp, verified_path);
  } catch (...) {
    end_attempt(false);
    throw;
  }
  if (written != checksum) {
    plat::RemoveFile(verified_path);
    end_attempt(true);
    return {false, std::nullopt};
  }
  temp.reset();
  if (!plat::TryRenameReplaceDurably(verified_path, target)) {
    plat::RemoveFile(verified_path);
    plat::RemoveFile(temp_path);
    throw ELoaderError(FileInUseText(target));
  }
  plat::RemoveFile(temp_path);
  return {true, std::nullopt};
}

bool TCustomLoader::TakeNewCopy(const std::string& file_name, TStream& destination,
                                std::int32_t start_offset, std::uint32_t checksum) {
  // A copy can only be trusted through the checksum it must match.
  if (checksum == 0 || !IsSafeRelativePath(file_name)) return false;
  const std::string path =
      std::string(kNewCopyFolder) + plat::kPathSep + plat::NativeSeparators(file_name);
  if (!plat::FileExists(path)) return false;
  THandleStream copy(OpenFile(path, plat::FileAccess::kRead, plat::kShareRead,
                              plat::FileDisposition::kOpenExisting));
  if (StreamChecksum(copy) != checksum) return false;
  const std::int64_t size = copy.Size();
  if (start_offset < size) {
    copy.SetPosition(start_offset);
    destination.Seek(0, TSeekOrigin::soEnd);
    destination.CopyFrom(copy, size - start_offset);
  }
  return true;
}

}  // namespace till
