// The portable part of platform/fileops.h: path texts, ForceFolders and ReadWholeFile.  The
// backends are platform/posix/fileops_posix.cpp and platform/win32/fileops_win32.cpp.
#include "platform/fileops.h"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"

namespace plat {

namespace {

// Index of the last delimiter, or npos.
std::size_t LastDelimiter(std::string_view path) {
  // i is one past the index examined, so the unsigned counter stops at 0 without wrapping and an
  // empty path gives npos.
  for (std::size_t i = path.size(); i > 0; --i) {
    if (IsPathDelimiter(path[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string NativeSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\' || c == '/') c = kPathSep;
  }
  return out;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out = IncludeTrailingPathDelimiter(folder);
  out += name;
  return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string out(path);
  // An empty path stays empty, so JoinPath with an empty folder returns the bare name and not a
  // path from the root.
  if (!out.empty() && !IsPathDelimiter(out.back())) out += kPathSep;
  return out;
}

std::string ExtractFilePath(std::string_view path) {
  const std::size_t i = LastDelimiter(path);
  return i == std::string_view::npos ? std::string() : std::string(path.substr(0, i + 1));
}

std::string ExtractFileDir(std::string_view path) {
  std::size_t i = LastDelimiter(path);
  if (i == std::string_view::npos) return std::string();
  // The separator goes unless it follows another delimiter ("C:\", "/").
  if (i > 0 && path[i] == kPathSep && !IsPathDelimiter(path[i - 1]))
    return std::string(path.substr(0, i));
  // A root is its own parent here: "/" gives "/" again, which is how ForceFolders notices that it
  // cannot climb further.
  return std::string(path.substr(0, i + 1));
}

std::string ExtractFileName(std::string_view path) {
  const std::size_t i = LastDelimiter(path);
  return std::string(i == std::string_view::npos ? path : path.substr(i + 1));
}

std::string ExtractFileExt(std::string_view path) {
  const std::string name = ExtractFileName(path);
  // Searching the name alone keeps a dot in a folder from counting: "a.b/c" has no extension. The
  // result includes the dot.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

bool ForceFolders(const std::string& path) {
  if (path.empty()) return false;
  // The missing folders from the deepest up, then created top-down.
  std::vector<std::string> missing;
  std::string folder = path;
  for (;;) {
    // Without this trim "a/b/" would have "a/b" as its parent and the same folder would be listed
    // twice. A lone "/" and the delimiter after a drive's colon stay, since they are part of the
    // root.
    while (folder.size() > 1 && IsPathDelimiter(folder.back()) &&
           !IsPathDelimiter(folder[folder.size() - 2]) && folder[folder.size() - 2] != ':') {
      folder.pop_back();
    }
    // A relative path ends here with an empty folder: the parent of "a" is "".
    if (folder.empty() || FolderExists(folder)) break;
    missing.push_back(folder);
    const std::string parent = ExtractFileDir(folder);
    // A root that does not exist would otherwise repeat forever.
    if (parent == folder) break;
    folder = parent;
  }
  // With only "a" present, "a/b/c" has listed "a/b/c" and then "a/b"; walking backwards creates
  // each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create it at the same moment.
    if (!CreateFolder(*it) && !FolderExists(*it)) return false;
  }
  return FolderExists(path);
}

bool SameFile(const std::string& a, const std::string& b) {
  const std::optional<TFileIdentity> first = FileIdentity(a);
  // The has_value test matters when neither file has an identity: two empty optionals compare
  // equal.
  return first.has_value() && first == FileIdentity(b);
}

namespace {

// The name stays in the target's folder, so the later rename does not cross file systems. The
// process id separates processes and the atomic counter separates calls within one: process 41
// first gets "x.txt.~41_0.tmp" for "x.txt". IsTemporaryName parses this form, so change both
// together.
std::string TemporaryBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".~" + std::to_string(CurrentProcessId()) + "_" + std::to_string(counter++) +
         ".tmp";
}

}  // namespace

bool TFileReplacement::IsTemporaryName(std::string_view path) {
  constexpr std::string_view kEnd = ".tmp";
  if (path.size() < kEnd.size() || path.substr(path.size() - kEnd.size()) != kEnd) return false;
  path.remove_suffix(kEnd.size());
  const std::size_t mark = path.rfind(".~");
  if (mark == std::string_view::npos) return false;
  const std::string_view numbers = path.substr(mark + 2);
  const std::size_t underscore = numbers.find('_');
  // Digits are needed on both sides of the underscore. A second underscore fails in the loop
  // below, as only the first is exempt from the digit check.
  if (underscore == 0 || underscore == std::string_view::npos || underscore + 1 == numbers.size())
    return false;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i != underscore && (numbers[i] < '0' || numbers[i] > '9')) return false;
  }
  return true;
}

TFileReplacement::TFileReplacement(std::string path, bool executable)
    : path_(std::move(path)), temp_path_(TemporaryBeside(path_)) {
  FileOpenOptions options;
  options.access = FileAccess::kReadWrite;
  options.share = kShareNone;
  options.disposition = FileDisposition::kCreateAlways;
  options.executable = executable;
  file_ = File::Open(temp_path_, options);
}

// Without a Commit the target is left untouched and only the temporary file goes. It is closed
// first because Windows does not delete a file held open without delete sharing.
TFileReplacement::~TFileReplacement() {
  if (committed_) return;
  file_.Close();
  RemoveFile(temp_path_);
}

// The order matters: the content reaches the disk before the name points to it, and the unshared
// handle is closed before the rename. When this throws, the target may already be the new file,
// since the rename can succeed and the folder's flush still fail.
void TFileReplacement::Commit() {
  try {
    file_.Flush();
    file_.Close();
    RenameReplaceDurably(temp_path_, path_);
  } catch (...) {
    file_.Close();
    RemoveFile(temp_path_);
    committed_ = true;  // nothing left to clean up
    throw;
  }
  committed_ = true;
}

bool TryRenameReplaceDurably(const std::string& from, const std::string& to) {
  try {
    RenameReplaceDurably(from, to);
    return true;
  } catch (const EOSError&) {
    // Gone from its old name: renamed, only the folder's flush failed.
    return !FileExists(from);
  }
}

std::string ReadWholeFile(const std::string& path) {
  FileOpenOptions options;
  options.access = FileAccess::kRead;
  // Sharing everything lets others write, rename or delete the file on Windows while it is being
  // read.
  options.share = kShareRead | kShareWrite | kShareDelete;
  options.disposition = FileDisposition::kOpenExisting;
  File file = File::Open(path, options);
  std::string content;
  char buffer[65536];
  // The size is not asked beforehand; each pass appends just the bytes it got, so short reads are
  // fine and an empty file gives an empty string.
  for (;;) {
    const std::int32_t n = file.Read(buffer, static_cast<std::int32_t>(sizeof buffer));
    if (n <= 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace plat
