#pragma once
// Starting other programs for the loader: a process created from a command line, waiting for
// it with a time limit, its exit code, asking it to quit and ending it; starting a program
// through the shell; and, for the programs started that way, receiving the quit request.
//
// Command lines follow the Windows rules of platform/cmdline.h: on POSIX the text is split by
// SplitCommandLine (the first argument with the program-name rule) and the program is run
// directly with those arguments (posix_spawn; a program name without '/' is searched in
// PATH), never through a shell.
//
// Implemented by platform/posix/process_posix.cpp and platform/win32/process_win32.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"  // EOSError
#include "platform/wait.h"

namespace plat {

struct TProcessOptions {
  // The child inherits the caller's inheritable handles (Windows) or every descriptor not
  // marked close-on-exec (POSIX); when false, POSIX closes all but 0, 1 and 2.
  bool inherit_handles = true;
  // Windows: hidden window (SW_HIDE) and no busy cursor (STARTF_FORCEOFFFEEDBACK).  POSIX: no
  // effect.
  bool hidden = false;
  // IDLE_PRIORITY_CLASS on Windows, SCHED_IDLE on POSIX, instead of the normal class.
  bool idle_priority = false;
  // When not empty, the child's standard output goes to this file, created or emptied (an
  // inheritable handle opened by the platform and closed again in the parent).  On Windows
  // the child then inherits handles whatever inherit_handles says: that is the only way its
  // standard handles reach it.
  std::string std_output_path;
};

enum class ProcessWait { kSignalled, kTimedOut };

// How ShellStart shows the program's window (ignored on POSIX).
enum class ShowMode {
  kShowNormal,  // SW_SHOWNORMAL
  kShow,        // SW_SHOW
  kHide,        // SW_HIDE
};

// A started process.  The destructor closes the handles and leaves the process running (on
// POSIX a helper thread reaps it when it ends).  Movable, not copyable; one thread at a time.
class TProcess {
 public:
  TProcess();
  TProcess(TProcess&& other) noexcept;
  TProcess& operator=(TProcess&& other) noexcept;
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;
  ~TProcess();

  // Starts the command line (program path, then the argument text) with the caller's
  // environment and current directory.  Throws EOSError when the process cannot be created
  // (on POSIX also when the program cannot be executed).
  static TProcess Create(const std::string& command_line, const TProcessOptions& options);

  // False for an object that holds no process (default-constructed, moved from, or a shell
  // start that created none).
  bool IsValid() const;
  std::uint32_t Id() const;

  // Waits up to timeout_ms (kWaitInfinite: without limit) for the process to end.  An ended
  // process is signalled at once, again and again.
  // REQUIRES: IsValid().  Throws EOSError when the wait fails.
  ProcessWait Wait(std::uint32_t timeout_ms);

  // The exit code once the process has ended; nothing while it runs.  On POSIX a process
  // ended by a signal gives 128 + the signal number, except one ended by Terminate, which
  // gives the code passed there.  REQUIRES: IsValid().  Throws EOSError on failure.
  std::optional<std::uint32_t> ExitCode();

  // Asks the process to quit: WM_QUIT posted to its main thread on Windows (which needs a
  // message queue, see AcceptQuitRequests), SIGTERM on POSIX.  False when the request cannot
  // be delivered (no queue yet, already ended).  REQUIRES: IsValid().  Never throws.
  bool PostQuit();

  // Ends the process at once with exit_code (TerminateProcess; SIGKILL on POSIX).  False when
  // it could not be ended (also when it had already ended).  REQUIRES: IsValid().  Never throws.
  bool Terminate(std::uint32_t exit_code);

 private:
  friend TProcess ShellStart(const std::string& path, const std::string& verb,
                             const std::string& parameters, const std::string& folder,
                             ShowMode show);
  struct TImpl;
  explicit TProcess(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> impl_;
};

// Starts path through the shell with the verb (e.g. "open"; empty: the default verb), the
// parameter text (Windows command-line rules), the working folder (empty: the caller's) and
// the window shown as asked, without error dialogs (ShellExecuteEx with
// SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI, owned by the active window).  Returns the
// process to wait for; an invalid TProcess when the shell handed the request to a process
// that was already running.  POSIX: only the verbs "" and "open" on a program file are
// supported; the program is run directly with SplitCommandLine(parameters, false) as its
// arguments after argument 0, in the working folder.  Throws EOSError when nothing can be
// started.
TProcess ShellStart(const std::string& path, const std::string& verb, const std::string& parameters,
                    const std::string& folder, ShowMode show);

// For a program that is to end on the quit request of TProcess::PostQuit: prepares the
// receipt (Windows: creates the main thread's message queue; POSIX: blocks SIGTERM in the
// calling thread, so call it before other threads are started).  Call on the main thread
// before announcing that the program is ready.  Never throws.
void AcceptQuitRequests();
// Waits up to timeout_ms (kWaitInfinite: without limit) for the quit request; true when it
// came.  Windows: runs the message loop of the calling thread until WM_QUIT.
// REQUIRES: AcceptQuitRequests() was called on this thread.  Never throws.
bool WaitForQuitRequest(std::uint32_t timeout_ms);

}  // namespace plat
