/*
 * Answers a file request with a stream placed at the requested offset, or with a refusal text.
 * Answer checks the command and offset, Locate walks the name part by part below the root, and
 * Serve opens what was found. If nothing was found and generation is enabled, ServeDescriptor
 * builds a descriptor from the checksum of the file it describes. FileChecksum keeps results in a
 * cache and shares running computations between threads, both guarded by cache_mutex_. The stream
 * classes at the end deliver the bytes, one of them with deliberate damage.
 */
#include "tools/tillserver/fileservice.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/upddescriptor.h"
#include "platform/text.h"
#include "tools/tillserver/log.h"
#include "tools/tillserver/names.h"

namespace till::tillserver {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxCacheEntries = 4096;

// Passing the name on as char8_t tells fs::path that it is UTF-8, so the result does not depend on
// the platform's narrow encoding.
fs::path PartPath(const std::string& ansi_part) {
  const std::string utf8 = plat::AnsiToUtf8(ansi_part);
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return FoldAscii(x) == FoldAscii(y);
         });
}

// The entry of folder that is named part: the exact name when it exists, otherwise the first
// (in name order) whose name equals part without regard to ASCII case.
std::optional<fs::path> FindEntry(const fs::path& folder, const std::string& ansi_part) {
  const fs::path exact = folder / PartPath(ansi_part);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present here and Locate
  // reports it as such later.
  if (fs::exists(fs::symlink_status(exact, ec))) return exact;
  const std::string wanted = plat::AnsiToUtf8(ansi_part);
  std::vector<fs::path> matches;
  // With error codes instead of exceptions, a folder that cannot be listed, or is really a file,
  // simply gives no matches.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::u8string name = it->path().filename().u8string();
    if (EqualNoCase(std::string(name.begin(), name.end()), wanted)) matches.push_back(it->path());
  }
  if (matches.empty()) return std::nullopt;
  // Directory order is unspecified, so the smallest name makes the choice repeatable: with
  // "README" and "Readme" present, "readme" finds "README".
  return *std::min_element(matches.begin(), matches.end());
}

// True when path (canonical) is root (canonical) or lies below it.
bool IsWithin(const fs::path& path, const fs::path& root) {
  // Whole components are compared, not characters, so "/srv/root2" does not count as lying within
  // "/srv/root".
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string Display(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

// ---- TFileService ---------------------------------------------------------------------------

TFileService::TFileService(const fs::path& root, bool generate_upd) : generate_upd_(generate_upd) {
  std::error_code ec;
  // Kept in canonical form because Locate compares it component by component with the canonical
  // path of the file.
  root_ = fs::canonical(root, ec);
  if (ec || !fs::is_directory(root_, ec)) {
    throw std::runtime_error("root folder '" + Display(root) + "' does not exist");
  }
}

// bad_name separates names that are refused from files that are merely missing; Answer tries a
// descriptor only for the latter. Each failure sets note, while success leaves it alone.
std::optional<fs::path> TFileService::Locate(std::string_view name, std::string& note,
                                             bool& bad_name) const {
  bad_name = false;
  const TResolvedName resolved = ResolveRequestName(name);
  if (resolved.verdict != TNameVerdict::kOk) {
    bad_name = true;
    note = std::string("refused: ") + VerdictText(resolved.verdict);
    return std::nullopt;
  }
  fs::path path = root_;
  for (const std::string& part : resolved.parts) {
    // Each part is looked up in the entry found for the one before, so the case may differ at
    // every level: "APPS" then "X.EXE" can lead to Apps/x.exe.
    const auto entry = FindEntry(path, part);
    if (!entry) {
      note = "not found";
      return std::nullopt;
    }
    path = *entry;
  }
  std::error_code ec;
  // A link's own path lies below the root even when its target does not, so the check below needs
  // the path with all links resolved.
  const fs::path real = fs::canonical(path, ec);
  if (ec) {
    note = "not found (dangling link)";
    return std::nullopt;
  }
  if (!IsWithin(real, root_)) {
    bad_name = true;
    note = "refused: a link to " + Display(real) + ", outside the root";
    return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec)) {
    note = "not a regular file";
    return std::nullopt;
  }
  return real;
}

TFileAnswer TFileService::Answer(const TFileRequest& request) {
  TFileAnswer answer;
  const std::string shown = PrintableName(request.name);
  if (request.command != kFileCommandSend) {
    answer.refusal = kRefuseBadCommand + std::to_string(request.command);
    answer.note = "unknown command " + std::to_string(request.command);
    return answer;
  }
  if (request.offset < 0) {
    answer.refusal = kRefuseBadOffset + shown;
    answer.note = "negative start offset";
    return answer;
  }
  bool bad_name = false;
  const auto file = Locate(request.name, answer.note, bad_name);
  // Serve fills a TFileAnswer of its own, so nothing stored in answer up to here reaches the
  // caller on this path.
  if (file) return Serve(*file, request);
  if (bad_name) {
    answer.refusal = kRefuseBadName + shown;
    return answer;
  }
  // Reached only when Locate found no file under the requested name, so a stored descriptor takes
  // precedence over a generated one.
  if (generate_upd_ && IsDescriptorName(request.name)) {
    std::string subject_note;
    bool subject_bad = false;
    const std::string subject_name(DescribedName(request.name));
    if (const auto subject = Locate(subject_name, subject_note, subject_bad)) {
      return ServeDescriptor(*subject, request);
    }
    // Added to the note from Locate, so the log can read "not found; no ... for a descriptor". The
    // reason in subject_note is dropped.
    answer.note += "; no " + LogName(subject_name) + " for a descriptor";
  }
  answer.refusal = kRefuseNotFound + shown;
  return answer;
}

namespace {

// Positions data at offset (clamped to size) and fills in the count.
void Position(TFileAnswer& answer, std::int64_t size, std::int32_t offset) {
  // An offset of 10 in a file of 4 bytes gives start 4 and count 0. The callers ensure that offset
  // is not negative and that data is set.
  const std::int64_t start = std::min<std::int64_t>(offset, size);
  answer.data->SetPosition(start);
  answer.size = static_cast<std::int32_t>(size - start);
}

}  // namespace

TFileAnswer TFileService::Serve(const fs::path& file, const TFileRequest& request) {
  TFileAnswer answer;
  const std::string shown = PrintableName(request.name);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) {
    answer.refusal = kRefuseUnreadable + shown;
    answer.note = "cannot read " + Display(file) + ": " + ec.message();
    return answer;
  }
  // The count in the answer is a signed 32-bit number. The whole file is measured, so a larger one
  // is refused even if the offset would leave only a few bytes to send.
  if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int32_t>::max())) {
    answer.refusal = kRefuseTooLarge + shown;
    answer.note = Display(file) + " is larger than 2 GB";
    return answer;
  }
  try {
    answer.data = std::make_unique<TInputFile>(file);
  } catch (const std::exception& e) {
    answer.refusal = kRefuseUnreadable + shown;
    answer.note = e.what();
    return answer;
  }
  Position(answer, static_cast<std::int64_t>(size), request.offset);
  answer.note = std::to_string(answer.size) + " bytes of " + Display(file) + " from " +
                std::to_string(request.offset);
  return answer;
}

TFileAnswer TFileService::ServeDescriptor(const fs::path& subject, const TFileRequest& request) {
  TFileAnswer answer;
  std::uint32_t checksum = 0;
  try {
    checksum = FileChecksum(subject);
  } catch (const std::exception& e) {
    answer.refusal = kRefuseUnreadable + PrintableName(request.name);
    answer.note = std::string("checksum failed: ") + e.what();
    return answer;
  }
  const std::string text = TUpdDescriptor::Plain(checksum).Encode();
  auto memory = std::make_unique<TMemoryStream>();
  memory->WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
  answer.data = std::move(memory);
  // Generated text honours the start offset like a stored file: 40 bytes of text and offset 30
  // would leave 10 to send.
  Position(answer, static_cast<std::int64_t>(text.size()), request.offset);
  answer.note =
      "generated descriptor of " + Display(subject) + ", CheckSum=" + std::to_string(checksum);
  return answer;
}

std::uint32_t TFileService::FileChecksum(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw std::runtime_error("cannot read the size of " + Display(file));
  const fs::file_time_type mtime = fs::last_write_time(file, ec);
  if (ec) throw std::runtime_error("cannot read the time of " + Display(file));
  const std::string key = Display(file);
  std::promise<std::uint32_t> promise;
  std::shared_future<std::uint32_t> running;
  {
    // Lookup and registration share one lock, so two threads cannot both find nothing and start
    // the same computation.
    std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(key);
    // A file whose size or time has changed misses here, and its new result later replaces the
    // entry under the same key.
    if (it != cache_.end() && it->second.size == size && it->second.mtime == mtime) {
      return it->second.checksum;
    }
    const auto in_flight = in_flight_.find(key);
    if (in_flight != in_flight_.end()) {
      running = in_flight->second;
    } else {
      // From here on other threads may wait on this promise, so every way out below must fulfil it
      // and remove the entry.
      in_flight_[key] = promise.get_future().share();
    }
  }
  // Another thread is computing it: its result, or its exception.
  if (running.valid()) return running.get();
  // This thread computes, outside the lock; others asking meanwhile wait for its result.
  try {
    TInputFile stream(file);
    const std::uint32_t checksum = StreamChecksum(stream);
    std::lock_guard lock(cache_mutex_);
    // The cache is emptied as a whole rather than entry by entry; running computations sit in
    // in_flight_ and are not affected.
    if (cache_.size() >= kMaxCacheEntries) cache_.clear();
    // size and mtime were read before the contents, so if a change during the computation alters
    // either, the next call sees a mismatch and computes again.
    cache_[key] = TCacheEntry{size, mtime, checksum};
    in_flight_.erase(key);
    ++computed_;
    promise.set_value(checksum);
    return checksum;
  } catch (...) {
    // Unwinding has already released the lock taken inside the try block, so locking the mutex
    // again cannot deadlock.
    std::lock_guard lock(cache_mutex_);
    in_flight_.erase(key);
    // Hands the failure to the waiting threads. Nothing is cached, so a later call tries again.
    promise.set_exception(std::current_exception());
    throw;
  }
}

std::int64_t TFileService::ChecksumsComputed() const {
  // computed_ is a plain integer changed under this mutex, so reading it needs the lock too.
  std::lock_guard lock(cache_mutex_);
  return computed_;
}

// ---- streams --------------------------------------------------------------------------------

TInputFile::TInputFile(const fs::path& file) : file_(file, std::ios::binary | std::ios::in) {
  if (!file_) throw std::runtime_error("cannot open " + Display(file));
}

std::int32_t TInputFile::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  file_.read(static_cast<char*>(buffer), count);
  // gcount is right even when read fails at the end: asking for 4 bytes at position 8 of a 10-byte
  // file returns 2.
  const auto n = static_cast<std::int32_t>(file_.gcount());
  if (!file_) file_.clear();  // end of file: a short read, the stream stays usable
  return n;
}

std::int32_t TInputFile::Write(const void*, std::int32_t) { throw EWriteError(kSWriteError); }

std::int64_t TInputFile::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::ios::seekdir dir = origin == TSeekOrigin::soBeginning ? std::ios::beg
                                : origin == TSeekOrigin::soCurrent ? std::ios::cur
                                                                   : std::ios::end;
  // seekg does nothing while a failure flag is set, so one left by an earlier failed seek must be
  // cleared first.
  file_.clear();
  file_.seekg(offset, dir);
  const auto pos = static_cast<std::int64_t>(file_.tellg());
  // tellg returns -1 if the seek failed, for example to a position before the start.
  if (pos < 0) throw EStreamError("seek failed");
  return pos;
}

std::int32_t TCorruptingStream::Read(void* buffer, std::int32_t count) {
  const std::int32_t n = inner_->Read(buffer, count);
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  for (std::int32_t i = 0; i < n; ++i) {
    // done_ counts across calls, so the size of the reads does not shift the pattern: after a read
    // of 4000 bytes, the next one inverts its byte at index 96.
    if ((done_ + i) % kStride == 0) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
  }
  if (n > 0) done_ += n;
  return n;
}

std::int32_t TCorruptingStream::Write(const void*, std::int32_t) {
  throw EWriteError(kSWriteError);
}

std::int64_t TCorruptingStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  // done_ is left alone because the pattern follows the bytes delivered, not the file position. If
  // the stream is placed at offset 100 before the first Read, byte 100 is the first one inverted.
  return inner_->Seek(offset, origin);
}

}  // namespace till::tillserver
