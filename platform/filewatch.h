#pragma once
// Change notifications on a set of folders, and a wake signal, for the file watcher thread
// (common/intf/vekFileWatcher.h).  A notification covers the folder's own entries (not its
// subfolders) and fires when a file is created, deleted, renamed or replaced, written, or
// given new times or attributes.  One change may fire several times (each write of a
// rewrite, say).  Wait reports which folders fired; what changed in them is for the caller to
// find out.
//
// POSIX: one inotify descriptor with a watch per folder (IN_MODIFY, IN_CLOSE_WRITE, IN_ATTRIB,
// IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO), an eventfd as the wake signal, poll(2) on
// both.
// Windows: FindFirstChangeNotification per folder (FILE_NOTIFY_CHANGE_FILE_NAME |
// FILE_NOTIFY_CHANGE_LAST_WRITE), an auto-reset event as the wake signal, and
// WaitForMultipleObjects on the event and the notifications.  One wait takes at most 64
// handles, so at most kMaxNotifiedFolders folders get a notification; the folders beyond them
// are polled (below).
//
// Polled folders: a folder that gets no notification (beyond that limit, missing, not
// accessible, or out of inotify watches) is reported as changed every kFolderPollMs, and its
// notification is tried again each time.  A watched folder that is removed: POSIX reports it
// and polls it from then on; on Windows the open notification keeps it in place (its removal
// is pending) until SetFolders closes the notification, and it is polled from then on when
// the system reports it gone once the notification fires.
//
// Paths are Windows-1252 texts (converted to UTF-8 for POSIX).
// Implemented by platform/posix/filewatch_posix.cpp and platform/win32/filewatch_win32.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"  // EOSError
#include "platform/wait.h"

namespace plat {

// How often polled folders are reported as changed (ms).
inline constexpr std::uint32_t kFolderPollMs = 1000;
// The most folders that get a change notification on Windows (64 wait handles, one of them
// the wake event).  POSIX has no such limit of its own.
inline constexpr std::size_t kMaxNotifiedFolders = 63;

// What ended a wait.
struct TFolderWaitResult {
  bool woken = false;                // Wake was called
  std::vector<std::size_t> changed;  // indexes into SetFolders' list, ascending, no duplicates
};

// The notification set.  One thread waits; Wake may be called from any thread.
class TFolderWatch {
 public:
  // Throws EOSError when the wake signal or the notification descriptor cannot be made.
  TFolderWatch();
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // Closes the previous notifications and opens one per folder of the list (which should hold
  // no duplicates); what cannot be opened is polled.  Changes seen before and not yet reported
  // are dropped.  Never throws for a folder.
  void SetFolders(const std::vector<std::string>& folders);

  // Makes the current or the next Wait return with woken set (once for any number of calls
  // before it).  Thread-safe, never throws.
  void Wake();

  // Waits up to timeout_ms (kWaitInfinite: without limit, except that polled folders are
  // reported every kFolderPollMs) for the wake signal or a notification, then collects
  // everything that is pending without waiting further.  The notifications that fired are
  // armed again before it returns, so that changes from then on are reported by the next
  // Wait.  A result with nothing set means the time ran out.
  // Throws EOSError when the wait itself fails.
  TFolderWaitResult Wait(std::uint32_t timeout_ms);

  // How many folders of the list have a notification (the others are polled).
  std::size_t NotifiedCount() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace plat
