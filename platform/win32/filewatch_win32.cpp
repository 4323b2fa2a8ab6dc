// FindFirstChangeNotification behind platform/filewatch.h.
// Twin: platform/posix/filewatch_posix.cpp.
#include <algorithm>
#include <chrono>

#include "platform/filewatch.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"

namespace plat {

namespace {

using Clock = std::chrono::steady_clock;

// Reacts to files being created, renamed, deleted or written; the creation of a subfolder is not
// in the filter.
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE;

// One wait takes at most MAXIMUM_WAIT_OBJECTS handles, and the wake event needs one of them.
static_assert(kMaxNotifiedFolders + 1 == MAXIMUM_WAIT_OBJECTS);

}  // namespace

// Each folder is either notified, with a handle in notes, or polled, with INVALID_HANDLE_VALUE
// there. folders and notes run in parallel, and their index is what Wait reports.
struct TFolderWatch::TImpl {
  HANDLE wake = nullptr;
  std::vector<std::string> folders;
  std::vector<HANDLE> notes;  // per folder: its notification, INVALID_HANDLE_VALUE when polled
  // Shared by all polled folders. It stands still while none is polled, so it can lie in the past
  // when a folder becomes polled.
  Clock::time_point next_poll;

  ~TImpl() {
    CloseNotes();
    if (wake != nullptr) CloseHandle(wake);
  }

  void CloseNotes() {
    for (HANDLE& h : notes) {
      if (h != INVALID_HANDLE_VALUE) FindCloseChangeNotification(h);
      h = INVALID_HANDLE_VALUE;
    }
  }

  std::size_t Notified() const {
    return static_cast<std::size_t>(std::count_if(
        notes.begin(), notes.end(), [](HANDLE h) { return h != INVALID_HANDLE_VALUE; }));
  }

  bool AnyPolled() const {
    return std::find(notes.begin(), notes.end(), INVALID_HANDLE_VALUE) != notes.end();
  }

  // Opens the folder's notification while the wait has room for it.
  void Open(std::size_t i) {
    // A folder without room, or whose notification cannot be opened, keeps INVALID_HANDLE_VALUE
    // and is therefore polled.
    if (Notified() >= kMaxNotifiedFolders) return;
    notes[i] = FindFirstChangeNotificationA(folders[i].c_str(), FALSE, kNotifyFilter);
  }
};

TFolderWatch::TFolderWatch() : impl_(std::make_unique<TImpl>()) {
  // An auto-reset event, not signalled at first: a Wake before Wait is kept until the next Wait,
  // and several in a row count as one.
  impl_->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (impl_->wake == nullptr) ThrowWin32Error("CreateEvent", "", GetLastError());
}

TFolderWatch::~TFolderWatch() = default;

void TFolderWatch::SetFolders(const std::vector<std::string>& folders) {
  TImpl& d = *impl_;
  // The old handles must be closed before notes is overwritten, or they would be lost.
  d.CloseNotes();
  d.folders = folders;
  d.notes.assign(folders.size(), INVALID_HANDLE_VALUE);
  for (std::size_t i = 0; i < folders.size(); ++i) d.Open(i);
  d.next_poll = Clock::now() + std::chrono::milliseconds(kFolderPollMs);
}

void TFolderWatch::Wake() { SetEvent(impl_->wake); }

TFolderWaitResult TFolderWatch::Wait(std::uint32_t timeout_ms) {
  TImpl& d = *impl_;
  TFolderWaitResult result;
  const bool limited = timeout_ms != kWaitInfinite;
  // The deadline is fixed once, so that passes of the loop that find nothing do not lengthen the
  // wait.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
  for (;;) {
    // The wake event first, then the notifications in folder order.
    std::vector<HANDLE> handles{d.wake};
    std::vector<std::size_t> folder_of;  // for handles[1..]
    for (std::size_t i = 0; i < d.notes.size(); ++i) {
      if (d.notes[i] == INVALID_HANDLE_VALUE) continue;
      handles.push_back(d.notes[i]);
      folder_of.push_back(i);
    }
    const Clock::time_point now = Clock::now();
    DWORD wait_ms = INFINITE;
    if (limited) {
      // Rounded up, as a rest of 0.4 ms would otherwise become 0 and make the loop spin until the
      // deadline. The maximum keeps a deadline already passed from turning into a huge unsigned
      // wait.
      wait_ms = static_cast<DWORD>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
    if (d.AnyPolled()) {
      const auto to_poll = static_cast<DWORD>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(d.next_poll - now).count()));
      // The wait ends at the next poll when that comes before the caller's limit.
      if (wait_ms == INFINITE || to_poll < wait_ms) wait_ms = to_poll;
    }
    const DWORD r =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait_ms);
    if (r == WAIT_FAILED) ThrowWin32Error("WaitForMultipleObjects", "", GetLastError());
    if (r != WAIT_TIMEOUT) {
      // The wait names only the first signalled handle; look at each of them.
      if (r == WAIT_OBJECT_0 || WaitForSingleObject(d.wake, 0) == WAIT_OBJECT_0) {
        result.woken = true;
      }
      for (std::size_t k = 0; k < folder_of.size(); ++k) {
        // Shifted by one because handles[0] is the wake event.
        HANDLE h = handles[k + 1];
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) continue;
        const std::size_t i = folder_of[k];
        result.changed.push_back(i);
        // Arms the notification again; without this the handle would stay signalled and each later
        // wait would return at once.
        if (!FindNextChangeNotification(h) ||
            GetFileAttributesA(d.folders[i].c_str()) == INVALID_FILE_ATTRIBUTES) {
          // The folder went away: polled from now on (closing lets its deletion finish).
          FindCloseChangeNotification(h);
          d.notes[i] = INVALID_HANDLE_VALUE;
        }
      }
    }
    if (d.AnyPolled() && Clock::now() >= d.next_poll) {
      for (std::size_t i = 0; i < d.folders.size(); ++i) {
        if (d.notes[i] != INVALID_HANDLE_VALUE) continue;
        // Tries to get a notification again, for instance when the folder is back or a place in
        // the wait is free.
        d.Open(i);
        // Reported at every poll without comparing anything, so "changed" means only that the
        // caller should look at the folder.
        result.changed.push_back(i);
      }
      d.next_poll = Clock::now() + std::chrono::milliseconds(kFolderPollMs);
    }
    if (result.woken || !result.changed.empty()) break;
    if (limited && Clock::now() >= deadline) break;
  }
  // A folder that loses its notification can be polled in the same pass and then stands in the
  // list twice.
  std::sort(result.changed.begin(), result.changed.end());
  result.changed.erase(std::unique(result.changed.begin(), result.changed.end()),
                       result.changed.end());
  return result;
}

std::size_t TFolderWatch::NotifiedCount() const { return impl_->Notified(); }

}  // namespace plat
