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
#include "platform/posix/oserror_posix.h"
#include "platform/text.h"

namespace plat {

namespace {

int Fd(std::intptr_t handle) { return static_cast<int>(handle); }

std::string NativePath(const std::string& path) { return AnsiToUtf8(path); }

// native made absolute against the working folder, so that a later change of the working
// folder does not change which file the name means.  Left as it is when the folder is unknown.
std::string AbsoluteNativePath(const std::string& native) {
  if (native.empty() || native.front() == '/') return native;
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return native;
  std::string absolute(cwd);
  std::free(cwd);
  if (absolute.back() != '/') absolute += '/';
  return absolute + native;
}

}  // namespace

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), delete_path_(std::move(other.delete_path_)) {
  other.delete_path_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    delete_path_ = std::move(other.delete_path_);
    other.delete_path_.clear();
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
  std::string native = NativePath(path);
  // Made absolute before the file exists: nothing after the open can fail and leave it behind.
  if (options.delete_on_close) native = AbsoluteNativePath(native);
  // Files deleted when closed are private to their owner.
  const mode_t mode = options.delete_on_close ? 0600 : options.executable ? 0777 : 0666;
  const int fd = RetryEintr([&] { return open(native.c_str(), flags, mode); });
  if (fd < 0) ThrowErrno("Opening the file", path, errno);
  File file(fd);
  if (options.sequential_scan) {
    // Only a hint: a file system that ignores it reads just as well.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // The name stays until Close, so that it can be opened again meanwhile.
  if (options.delete_on_close) file.delete_path_ = std::move(native);
  return file;
}

bool File::IsOpen() const { return handle_ >= 0; }

std::int32_t File::Read(void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const ssize_t n =
      RetryEintr([&] { return read(Fd(handle_), buffer, static_cast<std::size_t>(count)); });
  if (n < 0) ThrowErrno("Reading the file", std::string(), errno);
  return static_cast<std::int32_t>(n);
}

std::int32_t File::Write(const void* buffer, std::int32_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::int32_t done = 0;
  while (done < count) {
    const ssize_t n = RetryEintr(
        [&] { return write(Fd(handle_), bytes + done, static_cast<std::size_t>(count - done)); });
    if (n < 0) ThrowErrno("Writing the file", std::string(), errno);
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
  if (pos < 0) ThrowErrno("Seeking in the file", std::string(), errno);
  return pos;
}

void File::Truncate() {
  const off_t pos = lseek(Fd(handle_), 0, SEEK_CUR);
  if (pos < 0) ThrowErrno("Seeking in the file", std::string(), errno);
  const int r = RetryEintr([&] { return ftruncate(Fd(handle_), pos); });
  if (r != 0) ThrowErrno("Setting the end of the file", std::string(), errno);
}

void File::Flush() {
  const int r = RetryEintr([&] { return fsync(Fd(handle_)); });
  if (r != 0) ThrowErrno("Flushing the file", std::string(), errno);
}

void File::Close() noexcept {
  if (handle_ < 0) return;
  if (!delete_path_.empty()) {
    // Only while the name still means this file: another delete-on-close handle may have
    // removed it already, and a new file may have taken the name since.
    struct stat mine {};
    struct stat named {};
    if (fstat(Fd(handle_), &mine) == 0 && lstat(delete_path_.c_str(), &named) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
      (void)unlink(delete_path_.c_str());
    }
    delete_path_.clear();
  }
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
