// POSIX behind platform/namedmutex.h: flock on one lock file per name.
// Twin: platform/win32/namedmutex_win32.cpp.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "platform/namedmutex.h"
#include "platform/posix/oserror_posix.h"

namespace plat {

namespace {

// What the threads of this process share about one name: the lock file (its flock is held
// while a thread of ours owns the mutex) and which thread owns it how often.
struct TShared {
  std::string path;
  int fd = -1;
  int handles = 0;
  std::mutex lock;
  std::condition_variable released;
  std::thread::id owner;  // default: nobody
  unsigned count = 0;
};

std::mutex registry_lock;
std::map<std::string, std::shared_ptr<TShared>>& Registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<TShared>>;
  return *registry;
}

// A private folder for the lock files; throws EOSError when it cannot be made or is not ours.
std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && *runtime != '\0'
                                 ? std::string(runtime) + "/tillkit-mutex"
                                 : "/tmp/tillkit-mutex-" + std::to_string(getuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowErrno("Creating the mutex folder", folder, errno);
  }
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0) ThrowErrno("Opening the mutex folder", folder, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    throw EOSError("The mutex folder \"" + folder + "\" is not a private folder of this user");
  }
  return folder;
}

// The name as a file name (see platform/namedmutex.h).
std::string FileNameFor(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '_' || (b == '.' && i > 0);
    if (plain) {
      out += static_cast<char>(b);
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  if (out.empty()) out = "%";
  if (out.size() > 200) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the whole name
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string digits(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) digits[static_cast<std::size_t>(i)] = kHex[hash & 15];
    out = out.substr(0, 183) + "#" + digits;
  }
  return out;
}

std::string ReadMarker(int fd) {
  char buffer[64];
  const ssize_t n = RetryEintr([&] { return pread(fd, buffer, sizeof buffer, 0); });
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void WriteMarker(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0) return;
  (void)RetryEintr([&] { return pwrite(fd, text.data(), text.size(), 0); });
}

}  // namespace

struct TNamedMutex::TImpl {
  std::shared_ptr<TShared> shared;
};

TNamedMutex::TNamedMutex(const std::string& name) : impl_(std::make_unique<TImpl>()) {
  const std::string path = LockFolder() + "/" + FileNameFor(name);
  std::lock_guard<std::mutex> guard(registry_lock);
  std::shared_ptr<TShared>& shared = Registry()[path];
  if (!shared) {
    const int fd = RetryEintr(
        [&] { return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); });
    if (fd < 0) {
      const int err = errno;
      Registry().erase(path);
      ThrowErrno("Opening the mutex", name, err);
    }
    shared = std::make_shared<TShared>();
    shared->path = path;
    shared->fd = fd;
  }
  ++shared->handles;
  impl_->shared = shared;
}

TNamedMutex::~TNamedMutex() {
  std::lock_guard<std::mutex> guard(registry_lock);
  TShared& shared = *impl_->shared;
  if (--shared.handles == 0) {
    // Still owned: closing drops the flock and leaves the marker, so the next owner is told
    // the mutex was abandoned.
    close(shared.fd);
    Registry().erase(shared.path);
  }
}

MutexWait TNamedMutex::Wait(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms == kWaitInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  TShared& shared = *impl_->shared;
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(shared.lock);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (shared.owner == me) {
      ++shared.count;
      return MutexWait::kAcquired;
    }
    if (shared.owner == std::thread::id()) {
      if (flock(shared.fd, LOCK_EX | LOCK_NB) == 0) {
        shared.owner = me;
        shared.count = 1;
        const bool abandoned = !ReadMarker(shared.fd).empty();
        WriteMarker(shared.fd);
        return abandoned ? MutexWait::kAbandoned : MutexWait::kAcquired;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return MutexWait::kFailed;
      // Another process owns it: look again a little later.
      const Clock::time_point now = Clock::now();
      if (!forever && now >= deadline) return MutexWait::kTimedOut;
      const auto wait = forever ? pause : std::min<Clock::duration>(pause, deadline - now);
      lock.unlock();
      std::this_thread::sleep_for(wait);
      lock.lock();
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    } else if (forever) {
      shared.released.wait(lock);
    } else if (shared.released.wait_until(lock, deadline) == std::cv_status::timeout &&
               shared.owner != std::thread::id()) {
      return MutexWait::kTimedOut;
    }
  }
}

bool TNamedMutex::Release() {
  TShared& shared = *impl_->shared;
  std::lock_guard<std::mutex> lock(shared.lock);
  if (shared.owner != std::this_thread::get_id()) return false;
  if (--shared.count == 0) {
    if (ftruncate(shared.fd, 0) != 0) {
      // The marker stays: the next owner hears of an abandoned mutex, which errs on the safe
      // side.
    }
    flock(shared.fd, LOCK_UN);
    shared.owner = std::thread::id();
    shared.released.notify_all();
  }
  return true;
}

const std::string& TNamedMutex::SystemName() const { return impl_->shared->path; }

}  // namespace plat
