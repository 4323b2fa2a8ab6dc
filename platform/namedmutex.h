#pragma once
// A system-wide named mutex with a timed wait and detection of an owner that went away
// without releasing it.  Ownership belongs to a thread, as with a Win32 mutex: the owning
// thread may wait again (each wait needs its own Release), another thread of the same
// process waits like another process does.  Names are case-sensitive.  Abandonment is
// detected when the owning process ends (and, on Windows, when the owning thread ends; on
// POSIX a thread that ends while owning keeps the mutex for its process).  On Windows a
// mutex that no process has open any more disappears with its abandonment, so only a
// process that holds a handle when the owner ends hears of it; POSIX keeps the news in the
// lock file.
//
// Windows: CreateMutexA.  The kernel takes "\" only after "Global" or "Local", so every "\"
// of the name becomes "_"; a name longer than 200 characters keeps its first 183 and gets
// "#" and 16 hex digits of a hash of the whole name.
// POSIX: one lock file per name, locked with flock so that the kernel lets go when the owning
// process dies.  The folder is $XDG_RUNTIME_DIR/tillkit-mutex, or /tmp/tillkit-mutex-<uid>
// (made 0700, refused unless it is a folder of this user that no one else can enter) when
// XDG_RUNTIME_DIR is not set.  The file name is the name with every byte other than letters,
// digits, '-', '_' and a '.' that is not the first character written as "%XX" (hex), long
// names shortened as on Windows.  While owned, the file holds the owner's process id; Release
// empties it.  A new owner that finds it still set reports kAbandoned.  Lock files stay (they
// are empty when unowned).
//
// Implemented by platform/posix/namedmutex_posix.cpp and platform/win32/namedmutex_win32.cpp.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"  // EOSError
#include "platform/wait.h"

namespace plat {

enum class MutexWait {
  kAcquired,   // the calling thread owns the mutex
  kAbandoned,  // the calling thread owns it; the previous owner ended without releasing it
  kTimedOut,   // not owned
  kFailed,     // not owned; the wait itself failed
};

// A handle on a named mutex; the destructor closes it.  Not copyable, not movable.  The object
// may be shared by the threads of the process: ownership follows the thread that waited.
class TNamedMutex {
 public:
  // Creates the mutex, or opens it when it exists, without taking it.
  // Throws EOSError when neither is possible.
  explicit TNamedMutex(const std::string& name);
  // Closing does not release; release before closing.  A mutex still owned when the handle
  // closes is dropped as if its owner had ended: on POSIX when the last handle of the name in
  // this process closes, on Windows when the owning thread ends; a next owner gets
  // kAbandoned.  Never throws.
  ~TNamedMutex();
  TNamedMutex(const TNamedMutex&) = delete;
  TNamedMutex& operator=(const TNamedMutex&) = delete;

  // Waits up to timeout_ms (kWaitInfinite: without limit; 0: just tries) for the mutex.
  // Both kAcquired and kAbandoned make the calling thread the owner, to be ended by Release.
  // Never throws.
  MutexWait Wait(std::uint32_t timeout_ms);

  // Gives up one ownership of the calling thread; false when the calling thread does not own
  // the mutex.  Never throws.
  bool Release();

  // The name given to the system: the kernel object's name on Windows, the lock file's path
  // on POSIX.
  const std::string& SystemName() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace plat
