// POSIX behind platform/sharedmemory.h: shm_open and mmap.
// Twin: platform/win32/sharedmemory_win32.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/oserror_posix.h"
#include "platform/sharedmemory.h"

namespace plat {

namespace {

// The open descriptor of a shared memory object; closed by the destructor.
class TOwnFd {
 public:
  explicit TOwnFd(int fd) : fd_(fd) {}
  ~TOwnFd() {
    if (fd_ >= 0) close(fd_);
  }
  TOwnFd(const TOwnFd&) = delete;
  TOwnFd& operator=(const TOwnFd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

struct TSharedMemory::TImpl {
  std::string system_name;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  bool unlink_at_close = false;

  ~TImpl() {
    if (data != MAP_FAILED) munmap(data, size);
    if (unlink_at_close) shm_unlink(system_name.c_str());
  }
};

std::unique_ptr<TSharedMemory::TImpl> TSharedMemory::Map(const std::string& name,
                                                        std::size_t size, bool create) {
  if (size == 0 || name.empty() || name.find('/') != std::string::npos) {
    throw EOSError("Invalid shared memory name or size for \"" + name + "\"");
  }
  const std::string system_name = "/" + name;
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  TOwnFd fd(RetryEintr([&] { return shm_open(system_name.c_str(), flags, 0600); }));
  if (fd.Get() < 0) ThrowErrno("Opening the shared memory", system_name, errno);
  auto impl = std::make_unique<TImpl>();
  impl->system_name = system_name;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) ThrowErrno("Reading the shared memory size", system_name, errno);
  // An empty object is the one we just made: a failure from here on takes it away again.
  impl->unlink_at_close = create && st.st_size == 0;
  if (static_cast<std::uint64_t>(st.st_size) < size) {
    // A new object is empty: give it its size.  A smaller block that someone else made would
    // fault on access beyond its end, so an opener refuses it.
    if (!create || st.st_size != 0) {
      throw EOSError("The shared memory \"" + system_name + "\" is smaller than " +
                     std::to_string(size) + " bytes");
    }
    if (RetryEintr([&] { return ftruncate(fd.Get(), static_cast<off_t>(size)); }) != 0) {
      ThrowErrno("Sizing the shared memory", system_name, errno);
    }
  }
  impl->data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.Get(), 0);
  if (impl->data == MAP_FAILED) ThrowErrno("Mapping the shared memory", system_name, errno);
  impl->size = size;
  impl->unlink_at_close = create;
  return impl;
}

TSharedMemory TSharedMemory::Create(const std::string& name, std::size_t size) {
  return TSharedMemory(Map(name, size, true));
}

TSharedMemory TSharedMemory::Open(const std::string& name, std::size_t size) {
  return TSharedMemory(Map(name, size, false));
}

TSharedMemory::TSharedMemory(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TSharedMemory::TSharedMemory(TSharedMemory&& other) noexcept = default;
TSharedMemory& TSharedMemory::operator=(TSharedMemory&& other) noexcept = default;
TSharedMemory::~TSharedMemory() = default;

std::uint8_t* TSharedMemory::Data() const {
  return impl_ ? static_cast<std::uint8_t*>(impl_->data) : nullptr;
}
std::size_t TSharedMemory::Size() const { return impl_ ? impl_->size : 0; }
const std::string& TSharedMemory::SystemName() const {
  static const std::string kNone;
  return impl_ ? impl_->system_name : kNone;
}

}  // namespace plat
