// Win32 behind platform/file.h.  Twin: platform/posix/file_posix.cpp.
#include <utility>

#include "platform/file.h"
#include "platform/win32/win32.h"

namespace plat {

namespace {

// The one way this backend reports a failed call.
[[noreturn]] void ThrowOSError(const char* operation, const std::string& path, DWORD err) {
  // The error code comes in as a parameter because the calls made here may overwrite the thread's
  // last error. Inserts are ignored since no arguments are passed for placeholders such as %1. If
  // no message is found, n is 0 and the text stays empty, but the number is still reported.
  char buf[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err,
                           0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages end in a line break, which would split the message before the error number.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  std::string message = std::string(operation) + " failed";
  if (!path.empty()) message += " for \"" + path + "\"";
  message += ": " + text + " (error " + std::to_string(err) + ")";
  throw EOSError(message);
}

// The handle is kept as an integer; -1 converts to INVALID_HANDLE_VALUE, the mark of a closed
// file.
HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// The source is left at -1, so that its destructor does not close the handle that now belongs to
// this object.
File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a file to itself would close its own handle.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { Close(); }

File File::Open(const std::string& path, const FileOpenOptions& options) {
  DWORD access = 0;
  switch (options.access) {
    case FileAccess::kRead:
      access = GENERIC_READ;
      break;
    case FileAccess::kWrite:
      access = GENERIC_WRITE;
      break;
    case FileAccess::kReadWrite:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
  }
  // With no share flag set, other opens of the file fail until this handle is closed.
  DWORD share = 0;
  if (options.share & kShareRead) share |= FILE_SHARE_READ;
  if (options.share & kShareWrite) share |= FILE_SHARE_WRITE;
  if (options.share & kShareDelete) share |= FILE_SHARE_DELETE;
  // kOpenAlways creates a missing file and keeps the content of an existing one, kOpenExisting
  // fails when it is missing, and kCreateAlways empties what is there.
  DWORD disposition = OPEN_ALWAYS;
  switch (options.disposition) {
    case FileDisposition::kOpenAlways:
      disposition = OPEN_ALWAYS;
      break;
    case FileDisposition::kOpenExisting:
      disposition = OPEN_EXISTING;
      break;
    case FileDisposition::kCreateAlways:
      disposition = CREATE_ALWAYS;
      break;
  }
  DWORD attributes = options.temporary ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
  // The system deletes the file when its last handle is closed, so no call to RemoveFile is
  // needed.
  if (options.delete_on_close) attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  if (options.sequential_scan) attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE h = CreateFileA(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowOSError("Opening the file", path, GetLastError());
  return File(reinterpret_cast<std::intptr_t>(h));
}

bool File::IsOpen() const { return H(handle_) != INVALID_HANDLE_VALUE; }

// May return fewer bytes than asked for; 0 for a positive count means the end of the file.
std::int32_t File::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  DWORD n = 0;
  if (!ReadFile(H(handle_), buffer, static_cast<DWORD>(count), &n, nullptr)) {
    ThrowOSError("Reading the file", std::string(), GetLastError());
  }
  return static_cast<std::int32_t>(n);
}

std::int32_t File::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::int32_t done = 0;
  // Goes on after a partial write, so a normal return means that all count bytes were accepted. A
  // failure part way throws, and the bytes written before it stay in the file.
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(H(handle_), bytes + done, static_cast<DWORD>(count - done), &n, nullptr)) {
      ThrowOSError("Writing the file", std::string(), GetLastError());
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

// Returns the new position counted from the start of the file, whatever the origin; an offset of 0
// from kCurrent thus reads the position.
std::int64_t File::Seek(std::int64_t offset, FileSeek origin) {
  DWORD method = FILE_BEGIN;
  if (origin == FileSeek::kCurrent) method = FILE_CURRENT;
  if (origin == FileSeek::kEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER result;
  if (!SetFilePointerEx(H(handle_), distance, &result, method)) {
    ThrowOSError("Seeking in the file", std::string(), GetLastError());
  }
  return result.QuadPart;
}

// The file ends at the current position afterwards, so Seek there first; a position beyond the end
// makes the file longer.
void File::Truncate() {
  if (!SetEndOfFile(H(handle_))) {
    ThrowOSError("Setting the end of the file", std::string(), GetLastError());
  }
}

void File::Flush() {
  if (!FlushFileBuffers(H(handle_))) {
    ThrowOSError("Flushing the file", std::string(), GetLastError());
  }
}

// May be called repeatedly: the handle is reset to -1, and the destructor and move assignment rely
// on that.
void File::Close() noexcept {
  if (!IsOpen()) return;
  CloseHandle(H(handle_));
  handle_ = -1;
}

std::string TempDirectory() {
  char buf[MAX_PATH + 2];
  DWORD n = GetTempPathA(sizeof buf, buf);
  // When the buffer is too small, the call returns the size it needs instead of a length, hence
  // the upper check. The fallback is the current directory, so dir is never empty when back() is
  // called.
  std::string dir = (n > 0 && n < sizeof buf) ? std::string(buf, n) : std::string(".\\");
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool FileExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::uintptr_t ModuleInstanceHandle() {
  return reinterpret_cast<std::uintptr_t>(GetModuleHandleA(nullptr));
}

}  // namespace plat
