#pragma once
// The file watcher of the interface library: one thread per process that notices when a
// watched file is replaced or rewritten and tells whoever watches it, so that a library can
// reload its index on its next use.
//
// The process-wide watcher is shared through a reference count: AcquireWatcher creates it with
// the first reference, ReleaseWatcher stops it with the last.  Libraries add a watch on their
// file (AddWatch) after loading their index and remove it (RemoveWatch) when destroyed.
//
// The thread: at start and after each wake-up (AddWatch wakes it) it copies the watched paths
// in order, collects their folders (sorted, without duplicates), opens one change
// notification per folder (platform/filewatch.h: the folder's own entries, on changes of file
// names and of last-write times) and records each file's modification time.  It then waits
// without limit for the wake signal or a notification.  For a folder that reported changes it
// first lets the folder settle (kWatcherSettleMs without further changes, at most
// kWatcherSettleLimitMs), so that one replacement or rewrite is reported once; then every
// watched file of that folder whose modification time differs from the recorded one (a file
// that disappeared counts as changed too) gets the new time recorded and becomes the changed
// path, and every watch on that path (compared without regard to case) has its callback
// called.  No change is lost while the list is renewed: a file whose time, when recorded,
// differs from the one known before (from the previous round, or taken by AddWatch) is
// reported at once; so every change after AddWatch returns is reported.
//
// A callback that throws does not stop the thread: its message goes to the error box
// (SetWatcherErrorBox; by default a message box captioned kWatcherErrorCaption) once the
// watch list is unlocked, and the other watches of the change are still called.  A failure of
// the wait itself goes to the error box too and ends the thread.
//
// Threads: AcquireWatcher, ReleaseWatcher, AddWatch and RemoveWatch may be called from any
// thread.  Callbacks run on the watcher thread while the watch list is locked: a callback may
// call AddWatch, RemoveWatch and ChangedPath, but must not wait for a thread that may be
// calling them.  In return, once RemoveWatch has returned no callback of that watch runs any
// more, so the library may be destroyed.  A library therefore removes its watch before it
// drops its reference: a thread let go by ReleaseWatcher (see TFileWatcher::Stop) may still be
// inside a callback.

#include <cstdint>
#include <memory>
#include <string>

namespace till {

class TFileWatcher;

// Called on the watcher thread when a watched file changed; library is the pointer given to
// AddWatch, opaque to the watcher.  watcher.ChangedPath() names the file.
using TWatchCallback = void (*)(TFileWatcher& watcher, void* library);

// One watch: the file, whom to call, and for which library.
struct TFileWatcherItem {
  std::string path;
  TWatchCallback callback = nullptr;
  void* library = nullptr;
};

// The caption of the box that shows an exception thrown by a callback.
inline constexpr char kWatcherErrorCaption[] = "TFileWatcher.Execute error";
// The text shown for a callback that threw something other than a std::exception.
inline constexpr char kWatcherUnknownError[] = "Unknown exception in a file watcher callback";

// How long ReleaseWatcher waits for the thread to end (ms).
inline constexpr std::uint32_t kWatcherStopWaitMs = 5000;
// A folder that reported changes is read once it has been quiet this long (ms) ...
inline constexpr std::uint32_t kWatcherSettleMs = 100;
// ... or once it has been changing this long (ms).
inline constexpr std::uint32_t kWatcherSettleLimitMs = 1000;

// Shows the message of an exception thrown by a callback; called on the watcher thread.
using TWatcherErrorBox = void (*)(const std::string& message);

// Replaces the error box of every watcher and returns the one it replaces; nullptr restores
// the default (plat::ShowMessageBox with kWatcherErrorCaption, which on POSIX without a
// display writes the caption and the message to stderr).  Meant for tests and for programs
// that report elsewhere.  Thread-safe.
TWatcherErrorBox SetWatcherErrorBox(TWatcherErrorBox box);

// The watcher thread and its watch list.  The process-wide functions below hold one; further
// watchers made with Start are independent of it (the tests use their own).  The running
// thread holds a reference to its watcher, so the watcher lives until Stop has been called
// and the thread has ended, whoever else lets go of it.
class TFileWatcher : public std::enable_shared_from_this<TFileWatcher> {
 public:
  // Opens the notification set and starts the thread.
  // Throws plat::EOSError when the notification set cannot be made, std::system_error when
  // the thread cannot be started.
  static std::shared_ptr<TFileWatcher> Start();

  ~TFileWatcher();
  TFileWatcher(const TFileWatcher&) = delete;
  TFileWatcher& operator=(const TFileWatcher&) = delete;

  // Adds a watch at the end of the list and wakes the thread, which starts watching the path
  // at its next round.  The same path may be watched by several libraries, and by one library
  // more than once.  REQUIRES: callback not null.
  void Add(const std::string& path, TWatchCallback callback, void* library);
  // Removes the first watch on path (compared without regard to case) for library; the
  // callback does not take part in the match.  False when there is none.  When it returns, no
  // callback of the removed watch is running (unless on the calling thread) or will run.
  bool Remove(const std::string& path, void* library);

  // The path of the file that changed last, as AddWatch was given it; empty before the first
  // change.  Callbacks read it to learn which file they are called for.
  std::string ChangedPath() const;

  // Stops the thread: sets the stop counter, wakes the thread and waits up to timeout_ms for
  // it to end.  True when it ended.  From then on no callback is started.  A thread that has
  // not ended by then (a callback or an error box still busy; or Stop called by a callback on
  // the thread itself) is let go: it keeps its watcher alive, and ends and frees it as soon
  // as it next looks at the stop counter.  Later calls return the first call's result at
  // once.  Never throws.
  bool Stop(std::uint32_t timeout_ms);

 private:
  struct TImpl;
  TFileWatcher();
  void Run();

  std::unique_ptr<TImpl> impl_;
};

// ---- the process-wide watcher

// Takes a reference to the process-wide watcher, creating it (and starting its thread) with
// the first.  Throws as TFileWatcher() does; the count is then unchanged.
void AcquireWatcher();

// Drops a reference; the last one stops the thread, waits up to kWatcherStopWaitMs for it
// (see TFileWatcher::Stop for a thread that has not ended by then) and destroys the watcher
// with its watches.  Returns false only when the thread was let go; true otherwise, also when
// no reference was held (nothing is done then).  The watcher thread never sends messages to
// other threads' windows, so a main thread waiting here blocks nothing the thread needs.
bool ReleaseWatcher();

// Adds a watch to the process-wide watcher.  False (nothing added) when no reference is held.
// REQUIRES: callback not null.
bool AddWatch(const std::string& path, TWatchCallback callback, void* library);

// Removes the first watch on path (without regard to case) for library from the process-wide
// watcher; callback is not compared.  False when there is none or no watcher.
bool RemoveWatch(const std::string& path, TWatchCallback callback, void* library);

}  // namespace till
