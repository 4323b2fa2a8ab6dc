// inotify behind platform/filewatch.h.  Twin: platform/win32/filewatch_win32.cpp.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include "platform/filewatch.h"
#include "platform/posix/oserror_posix.h"
#include "platform/text.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// IN_MODIFY also stands for a new last-write time alone (utimensat without the access time).
constexpr std::uint32_t kFolderMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE |
                                      IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;

// Accepts -1, so that TImpl can be destroyed when the constructor of TFolderWatch throws before
// both descriptors exist.
void CloseFd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

// folders and watch run in parallel: index i means the same folder in both, and it is this index
// that Wait reports as changed.
struct TFolderWatch::TImpl {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::vector<std::string> folders;
  std::vector<int> watch;  // per folder: its inotify watch, -1 when polled
  // A folder may be named twice in different spellings; the kernel gives both one watch.
  std::unordered_map<int, std::vector<std::size_t>> folders_of_watch;
  // When the folders without a watch are next retried and reported; it matters only while
  // AnyPolled is true.
  Clock::time_point next_poll;

  ~TImpl() {
    CloseFd(inotify_fd);
    CloseFd(wake_fd);
  }

  // On failure, for instance when the folder does not exist yet, watch[i] keeps its -1 and the
  // folder stays among the polled ones.
  bool AddWatch(std::size_t i) {
    const int wd = inotify_add_watch(inotify_fd, AnsiToUtf8(folders[i]).c_str(), kFolderMask);
    if (wd < 0) return false;
    watch[i] = wd;
    folders_of_watch[wd].push_back(i);
    return true;
  }

  // The watch is gone or points elsewhere now: its folders are polled from here on.
  void DropWatch(int wd, std::vector<std::size_t>& changed) {
    auto it = folders_of_watch.find(wd);
    // Removing a watch makes the kernel queue IN_IGNORED for it, which leads here a second time;
    // the entry is gone by then and nothing is reported twice.
    if (it == folders_of_watch.end()) return;
    for (std::size_t i : it->second) {
      watch[i] = -1;
      changed.push_back(i);
    }
    folders_of_watch.erase(it);
    inotify_rm_watch(inotify_fd, wd);  // fails harmlessly when the kernel dropped it already
  }

  bool AnyPolled() const { return std::find(watch.begin(), watch.end(), -1) != watch.end(); }

  // Reads every queued event, adding the folders they concern to changed when report is set.
  void ReadEvents(std::vector<std::size_t>& changed, bool report) {
    // The kernel writes whole events of varying length, each a header followed by ev.len bytes of
    // padded name. A header of 16 bytes with ev.len 16 puts the next event 32 bytes on.
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = RetryEintr([&] { return read(inotify_fd, buffer, sizeof buffer); });
      if (n <= 0) return;  // EAGAIN: nothing more
      const char* p = buffer;
      const char* end = buffer + n;
      while (static_cast<std::size_t>(end - p) >= sizeof(inotify_event)) {
        inotify_event ev;
        std::memcpy(&ev, p, sizeof ev);
        const std::size_t size = sizeof(inotify_event) + ev.len;
        if (static_cast<std::size_t>(end - p) < size) break;
        p += size;
        if (!report) continue;
        // Tested before the lookup by watch, because an overflow event carries the watch number -1
        // and would be skipped there.
        if (ev.mask & IN_Q_OVERFLOW) {
          // Events were lost: every folder may have changed.
          for (std::size_t i = 0; i < folders.size(); ++i) changed.push_back(i);
          continue;
        }
        // A watch follows the folder itself, not its name. After a move it would report on the
        // folder at its new place, so it is dropped and the name is polled until a watch can be
        // set on it again.
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          DropWatch(ev.wd, changed);
          continue;
        }
        auto it = folders_of_watch.find(ev.wd);
        if (it == folders_of_watch.end()) continue;  // a watch removed earlier
        changed.insert(changed.end(), it->second.begin(), it->second.end());
      }
    }
  }
};

TFolderWatch::TFolderWatch() : impl_(std::make_unique<TImpl>()) {
  // IN_NONBLOCK is required: ReadEvents reads until the queue is empty and would otherwise hang on
  // the last read.
  impl_->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->inotify_fd < 0) ThrowErrno("inotify_init1", "", errno);
  impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake_fd < 0) ThrowErrno("eventfd", "", errno);
}

TFolderWatch::~TFolderWatch() = default;

void TFolderWatch::SetFolders(const std::vector<std::string>& folders) {
  TImpl& d = *impl_;
  for (const auto& [wd, unused] : d.folders_of_watch) inotify_rm_watch(d.inotify_fd, wd);
  d.folders_of_watch.clear();
  std::vector<std::size_t> dropped;
  // Old events are discarded after the old watches are removed and before new ones are added. Read
  // later, they could be lost among the new folders' events or be taken for them.
  d.ReadEvents(dropped, false);
  d.folders = folders;
  d.watch.assign(folders.size(), -1);
  for (std::size_t i = 0; i < folders.size(); ++i) d.AddWatch(i);
  d.next_poll = Clock::now() + std::chrono::milliseconds(kFolderPollMs);
}

// The eventfd keeps its count until it is read, so a Wake that comes before Wait is not lost: the
// next Wait returns at once.
void TFolderWatch::Wake() {
  const std::uint64_t one = 1;
  (void)RetryEintr([&] { return write(impl_->wake_fd, &one, sizeof one); });
  // EAGAIN: the counter is full, the wait is due anyway.
}

// Blocks until a Wake, a change or the timeout. A result may be woken and carry changes at the
// same time; after a timeout it has neither.
TFolderWaitResult TFolderWatch::Wait(std::uint32_t timeout_ms) {
  TImpl& d = *impl_;
  TFolderWaitResult result;
  const bool limited = timeout_ms != kWaitInfinite;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    const Clock::time_point now = Clock::now();
    long long wait_ms = -1;
    if (limited) {
      // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
      // until the deadline.
      wait_ms = std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    if (d.AnyPolled()) {
      const long long to_poll = std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(d.next_poll - now).count());
      // A negative wait_ms means no limit, so the polling time replaces it; otherwise the shorter
      // wait wins.
      if (wait_ms < 0 || to_poll < wait_ms) wait_ms = to_poll;
    }
    pollfd fds[2] = {{d.wake_fd, POLLIN, 0}, {d.inotify_fd, POLLIN, 0}};
    // The cap keeps the value within poll's int. A longer wait just goes round the loop again, and
    // -1 passes through as an unlimited wait.
    const int n = poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (n < 0 && errno != EINTR) ThrowErrno("poll", "", errno);
    if (n > 0 && (fds[0].revents & POLLIN)) {
      // One read resets the counter, so several calls of Wake before it end a single wait.
      std::uint64_t count;
      (void)RetryEintr([&] { return read(d.wake_fd, &count, sizeof count); });
      result.woken = true;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) d.ReadEvents(result.changed, true);
    if (d.AnyPolled() && Clock::now() >= d.next_poll) {
      for (std::size_t i = 0; i < d.folders.size(); ++i) {
        if (d.watch[i] >= 0) continue;
        // The watch is tried before the folder is reported, so a change made while the caller
        // looks at the folder is already caught. The folder is reported whether or not anything
        // changed, since polling compares nothing.
        d.AddWatch(i);
        result.changed.push_back(i);
      }
      d.next_poll = Clock::now() + std::chrono::milliseconds(kFolderPollMs);
    }
    if (result.woken || !result.changed.empty()) break;
    // Checked at the end of a pass, so a timeout of 0 still collects what is already queued.
    if (limited && Clock::now() >= deadline) break;
  }
  // One folder can bring many events, and the caller gets each index once, in ascending order: 2,
  // 0, 2 becomes 0, 2.
  std::sort(result.changed.begin(), result.changed.end());
  result.changed.erase(std::unique(result.changed.begin(), result.changed.end()),
                       result.changed.end());
  return result;
}

// Counts folders, not kernel watches: two spellings of one folder share a watch and count as two.
std::size_t TFolderWatch::NotifiedCount() const {
  return static_cast<std::size_t>(
      std::count_if(impl_->watch.begin(), impl_->watch.end(), [](int wd) { return wd >= 0; }));
}

}  // namespace plat
