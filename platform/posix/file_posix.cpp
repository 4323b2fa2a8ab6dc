// POSIX behind platform/file.h.  Twin: platform/win32/file_win32.cpp.
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/file.h"
#include "platform/text.h"

namespace plat {

namespace {

// The one way this backend reports a failed call.
[[noreturn]] void ThrowOSError(const char* operation, const std::string& path, int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message = std::string(operation) + " failed";
  if (!path.empty()) message += " for \"" + path + "\"";
  message += ": " + std::string(text) + " (error " + std::to_string(err) + ")";
  throw EOSError(message);
}

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

std::string NativePath(const std::string& path) { return AnsiToUtf8(path); }

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() { Close(); }

File File::Open(const std::string& path, const FileOpenOptions& options) {
  int flags = O_CLOEXEC;
  switch (options.access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_WRONLY;
      break;
    case FileAccess::kReadWrite:
      flags |= O_RDWR;
      break;
  }
  switch (options.disposition) {
    case FileDisposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case FileDisposition::kOpenExisting:
      break;
    case FileDisposition::kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
  }
  const std::string native = NativePath(path);
  // Files that vanish when closed are private to this process.
  const mode_t mode = options.delete_on_close ? 0600 : options.executable ? 0777 : 0666;
  int fd;
  do {
    fd = open(native.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowOSError("Opening the file", path, errno);
  File file(fd);
  if (options.sequential_scan) {
    // Only a hint: a file system that ignores it reads just as well.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (options.delete_on_close && unlink(native.c_str()) != 0) {
    ThrowOSError("Unlinking the temporary file", path, errno);
  }
  return file;
}

bool File::IsOpen() const { return handle_ >= 0; }

std::int32_t File::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = read(Fd(handle_), buffer, static_cast<std::size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) ThrowOSError("Reading the file", std::string(), errno);
  return static_cast<std::int32_t>(n);
}

std::int32_t File::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = write(Fd(handle_), bytes + done, static_cast<std::size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowOSError("Writing the file", std::string(), errno);
    }
    done += static_cast<std::int32_t>(n);
  }
  return done;
}

std::int64_t File::Seek(std::int64_t offset, FileSeek origin) {
  int whence = SEEK_SET;
  if (origin == FileSeek::kCurrent) whence = SEEK_CUR;
  if (origin == FileSeek::kEnd) whence = SEEK_END;
  static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");
  const off_t pos = lseek(Fd(handle_), static_cast<off_t>(offset), whence);
  if (pos < 0) ThrowOSError("Seeking in the file", std::string(), errno);
  return pos;
}

void File::Truncate() {
  const off_t pos = lseek(Fd(handle_), 0, SEEK_CUR);
  if (pos < 0) ThrowOSError("Seeking in the file", std::string(), errno);
  int r;
  do {
    r = ftruncate(Fd(handle_), pos);
  } while (r != 0 && errno == EINTR);
  if (r != 0) ThrowOSError("Setting the end of the file", std::string(), errno);
}

void File::Flush() {
  int r;
  do {
    r = fsync(Fd(handle_));
  } while (r != 0 && errno == EINTR);
  if (r != 0) ThrowOSError("Flushing the file", std::string(), errno);
}

void File::Close() noexcept {
  if (handle_ < 0) return;
  // After close fails with EINTR the descriptor is gone on Linux: never retry.
  close(Fd(handle_));
  handle_ = -1;
}

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && *env != '\0') ? Utf8ToAnsi(env) : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

bool RemoveFile(const std::string& path) { return unlink(NativePath(path).c_str()) == 0; }

bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::uintptr_t ModuleInstanceHandle() {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return static_cast<std::uintptr_t>(getauxval(AT_PHDR)) & ~(page - 1);
}

}  // namespace plat
