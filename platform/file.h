#pragma once
// Files: open handles with read, write, 64-bit seek and truncate; the temporary-files folder;
// deleting and probing files by name; the module instance handle.
//
// Paths are Windows-1252 byte strings like every text of the system; the POSIX backend turns
// them into UTF-8 for the file system.  Failures throw EOSError with the operating system's
// message; EINTR is retried inside the backends.
//
// Implemented by platform/posix/file_posix.cpp and platform/win32/file_win32.cpp.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace plat {

// An operating-system call failed.  The message names the operation, the path when there is
// one, the system's text and its error number.
class EOSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FileAccess { kRead, kWrite, kReadWrite };

// What other openers of the same file may do while this handle is open (bits).  POSIX has no
// mandatory sharing: the POSIX backend ignores these.
inline constexpr unsigned kShareNone = 0;
inline constexpr unsigned kShareRead = 1;
inline constexpr unsigned kShareWrite = 2;
inline constexpr unsigned kShareDelete = 4;

enum class FileDisposition {
  kOpenAlways,    // open, creating the file when missing; an existing file keeps its content
  kOpenExisting,  // open; a missing file is an error
  kCreateAlways,  // create, emptying an existing file
};

struct FileOpenOptions {
  FileAccess access = FileAccess::kReadWrite;
  unsigned share = kShareRead | kShareWrite;
  FileDisposition disposition = FileDisposition::kOpenAlways;
  // A hint that the file is short-lived (FILE_ATTRIBUTE_TEMPORARY); no effect on POSIX.
  bool temporary = false;
  // The file is deleted when closed; until then it keeps its name and can be opened again by
  // that name (by this process or another; on Windows only with kShareDelete).  Windows:
  // FILE_FLAG_DELETE_ON_CLOSE, the file goes when its last handle closes, also when the
  // process dies.  POSIX: closing this handle (Close, the destructor, or a move-assignment onto
  // it) unlinks the name when it still names this very file; other handles keep reading and
  // writing the content through their descriptors, and an unlink that finds no name is not an
  // error.  So with two delete-on-close handles on one file the first close removes the name
  // on POSIX, the last one on Windows.  A file of a process that dies before closing it is left
  // behind on POSIX.
  bool delete_on_close = false;
  // A new file may be run as a program.  POSIX creates it with execute permission (0777 less
  // the umask, as a linker does); Windows has no such permission and ignores this.
  bool executable = false;
  // A hint that the file is read from start to end: FILE_FLAG_SEQUENTIAL_SCAN on Windows,
  // posix_fadvise(POSIX_FADV_SEQUENTIAL) on POSIX.  Reading stays correct in any order.
  bool sequential_scan = false;
};

enum class FileSeek { kBegin, kCurrent, kEnd };

// An open file handle; closed by the destructor.  Movable, not copyable.  One thread at a time.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Throws EOSError when the file cannot be opened.
  static File Open(const std::string& path, const FileOpenOptions& options);

  bool IsOpen() const;
  // Up to count bytes at the position; returns how many were read, 0 at the end.
  // REQUIRES: IsOpen(), count >= 0.  Throws EOSError.
  std::int32_t Read(void* buffer, std::int32_t count);
  // Writes all count bytes at the position and returns count.  Throws EOSError.
  std::int32_t Write(const void* buffer, std::int32_t count);
  // Returns the new position.  Throws EOSError (also for a position before the start).
  std::int64_t Seek(std::int64_t offset, FileSeek origin);
  // The file ends at the current position (it grows with zeros or is cut).  Throws EOSError.
  void Truncate();
  // Returns when what was written is on the disk (fsync; FlushFileBuffers).  Throws EOSError.
  void Flush();
  // Closes the handle (nothing when not open).  Never throws.
  void Close() noexcept;

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
  // The name to unlink when the handle is closed (POSIX delete_on_close, in the file system's
  // encoding); empty otherwise.
  std::string delete_path_;
};

// The folder for temporary files, always ending in the path separator ('\' on Windows, '/' on
// POSIX): GetTempPath on Windows; TMPDIR (when set and not empty) or /tmp on POSIX.
std::string TempDirectory();

// Deletes the file; false when it could not be deleted (missing, in use, no rights).
bool RemoveFile(const std::string& path);
// True when path names an existing file (not a folder).
bool FileExists(const std::string& path);

// A number that identifies the running program's image, used in temporary names.  Windows: the
// module handle of the executable (GetModuleHandle(nullptr), its load address, 4194304 for a
// classic 32-bit program).  POSIX: the page-aligned address of the executable's program
// headers, that is the executable's load address (also 4194304 for a non-PIE x86-64 program).
std::uintptr_t ModuleInstanceHandle();

}  // namespace plat
