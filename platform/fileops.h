#pragma once
// File and folder operations by name, path texts, the local time, and the two registrations
// the module loader performs after an update (fonts and COM servers).  Deleting a file and
// probing for one are RemoveFile and FileExists of platform/file.h.
//
// Paths are Windows-1252 texts, used as they are: the POSIX backend converts them to UTF-8
// and does not turn "\" into "/" (NativeSeparators does that for names that come from a
// server or a descriptor).  Unless said otherwise, failures are return values; nothing throws.
//
// Implemented by platform/posix/fileops_posix.cpp and platform/win32/fileops_win32.cpp; the
// path texts by platform/fileops.cpp.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace plat {

// ---- path texts

// The separator of the platform: '\' on Windows, '/' on POSIX.
extern const char kPathSep;

// True for a character that ends a folder part: '\', '/' and ':' on Windows, '/' on POSIX.
bool IsPathDelimiter(char c);
// Every '\' and '/' turned into kPathSep.
std::string NativeSeparators(std::string_view path);
// folder + name, with one kPathSep between them unless folder is empty or already ends in a
// delimiter.
std::string JoinPath(std::string_view folder, std::string_view name);
// The folder part including its final delimiter ("" when there is none): "C:\a\b.exe" →
// "C:\a\" (Windows), "/a/b" → "/a/".
std::string ExtractFilePath(std::string_view path);
// The folder part without its final separator (kept for a root such as "C:\" or "/").
std::string ExtractFileDir(std::string_view path);
// The part after the last delimiter.
std::string ExtractFileName(std::string_view path);
// The extension with its dot ("" when none), taken from the file-name part only.
std::string ExtractFileExt(std::string_view path);
// path with kPathSep appended unless it is empty or already ends in a delimiter.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// ---- files and folders

using TFileTime = std::chrono::system_clock::time_point;

// The time of the last write; nothing when the file does not exist.
std::optional<TFileTime> FileWriteTime(const std::string& path);
// Sets the time of the last write; false on failure.
bool SetFileWriteTime(const std::string& path, TFileTime time);
// The size in bytes; nothing when the file does not exist.
std::optional<std::int64_t> FileSize(const std::string& path);
// The whole content of the file, read to its end; other processes may read, write and delete
// it meanwhile.  Throws EOSError (platform/file.h) when it cannot be opened or read.
std::string ReadWholeFile(const std::string& path);

// Copies the content (and on Windows the attributes and times) to to; with overwrite false an
// existing target makes it fail.  The target is replaced atomically on POSIX (written beside
// it, then renamed).  False on failure.
bool CopyFileTo(const std::string& from, const std::string& to, bool overwrite);
// Renames from to to, replacing an existing to in one step (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING; rename(2)): other processes see either the old or the new file.
// Also moves between folders of one volume.  False on failure.
bool RenameReplace(const std::string& from, const std::string& to);

// Renames from to to as RenameReplace does, and returns when the rename is on the disk:
// MoveFileEx with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH; rename(2), then an fsync
// of to's folder.  Throws EOSError; when the rename itself fails, to stays as it was (and from
// is still there).  The content of from is flushed by its writer first (File::Flush).
void RenameReplaceDurably(const std::string& from, const std::string& to);
// RenameReplaceDurably without the exception: whether from is now at to.  False when the rename
// failed (from is still there, to as it was); a rename that happened but whose folder could not
// be flushed counts as done.
bool TryRenameReplaceDurably(const std::string& from, const std::string& to);

// What tells a file apart whatever name reaches it: device and inode number (POSIX), volume
// serial number and file index (Windows).  Hard links, symbolic links and other spellings of
// one path give equal identities.
struct TFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  friend bool operator==(const TFileIdentity&, const TFileIdentity&) = default;
};
// The identity of the file or folder path names, links followed; nothing when it does not
// exist or cannot be reached.
std::optional<TFileIdentity> FileIdentity(const std::string& path);
// True when both paths exist and are one file.
bool SameFile(const std::string& a, const std::string& b);

// A new content for a file, put in the file's place in one step, so that a reader (or a crash)
// sees either the old file whole or the new one whole:
//
//   plat::TFileReplacement out(path);   // an empty temporary file beside path
//   ... out.Output().Write(...) ...
//   out.Commit();                        // on the disk, then renamed over path
//
// The temporary is path + ".~<process id>_<n>.tmp", in path's folder so that the rename stays
// on one volume.  Until Commit, path is not touched; destroyed without a successful Commit (an
// error on the way), the object closes and removes its temporary.  One thread at a time.
class TFileReplacement {
 public:
  // True when path's file name has the form of a temporary of this class (".~<n>_<n>.tmp" at
  // its end): one left behind by a process that died before its Commit.
  static bool IsTemporaryName(std::string_view path);

  // Creates the temporary for reading and writing.  executable as in FileOpenOptions.  Throws
  // EOSError.
  explicit TFileReplacement(std::string path, bool executable = false);
  ~TFileReplacement();
  TFileReplacement(const TFileReplacement&) = delete;
  TFileReplacement& operator=(const TFileReplacement&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& TemporaryPath() const { return temp_path_; }
  // The open temporary.  REQUIRES: not committed.
  File& Output() { return file_; }

  // Flushes the temporary to the disk (File::Flush), closes it and renames it over path
  // (RenameReplaceDurably).  Throws EOSError; the temporary is then gone, and path keeps its old
  // content unless only the final flush of the folder failed.
  void Commit();

 private:
  std::string path_;
  std::string temp_path_;
  File file_;
  bool committed_ = false;
};

// True when path names an existing folder.
bool FolderExists(const std::string& path);
// Creates one folder (its parent must exist); false when it cannot (also when it exists).
bool CreateFolder(const std::string& path);
// Creates the folder and every missing folder above it; true when it exists afterwards.
// False for an empty path.
bool ForceFolders(const std::string& path);
// Removes an empty folder; false on failure.
bool RemoveFolder(const std::string& path);
// Removes the file or the folder with everything in it (links are removed, not followed);
// true when nothing is left.  Meant for tests and tools that clean up after themselves.
bool RemoveTree(const std::string& path);

// The process's current directory, without a trailing separator (except for a root).
// Throws EOSError (platform/file.h) when it cannot be read.
std::string CurrentDirectory();
// Changes the process's current directory; false on failure.  Affects every thread.
bool ChangeDirectory(const std::string& path);

// ---- time

struct TLocalTime {
  int year = 0;   // e.g. 2024
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// The wall-clock time in the local time zone.
TLocalTime LocalTimeNow();
// time in the local time zone.
TLocalTime ToLocalTime(TFileTime time);

// ---- registrations after an update (Windows only)

// Returned by AddFontResourceNotify where fonts are not registered this way (POSIX).
inline constexpr int kFontsNotApplicable = -1;

// Adds the fonts of the file for this session (AddFontResourceA) and, when at least one was
// added, tells every top-level window without waiting (WM_FONTCHANGE by PostMessage to
// HWND_BROADCAST).  Returns the number of fonts added (0: none, nothing broadcast), or
// kFontsNotApplicable on POSIX, where it does nothing.
int AddFontResourceNotify(const std::string& path);

// The message of EOleError.
inline constexpr char kOleErrorText[] = "ole error";

// DllRegisterServer returned a failure code.  Message: kOleErrorText.
class EOleError : public std::runtime_error {
 public:
  EOleError() : std::runtime_error(kOleErrorText) {}
};

enum class ComRegistration {
  kRegistered,     // DllRegisterServer ran and succeeded
  kNotLoaded,      // the library did not load: skipped
  kNoEntryPoint,   // the library exports no DllRegisterServer: nothing done
  kNotApplicable,  // POSIX: COM servers are not registered; nothing done
};

// Loads the library (LoadLibraryA, so its dependencies are looked up as usual, the current
// directory included), calls its DllRegisterServer when it has one and unloads it in every
// case.  Throws EOleError when DllRegisterServer returns a failure code.
ComRegistration RegisterComServerLibrary(const std::string& path);

}  // namespace plat
