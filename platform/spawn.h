#pragma once
// Running a child program with its standard output on a pipe: start it, read its output line
// by line, ask it to end the way a user would (SIGTERM; Ctrl-Break on Windows), wait for its
// exit code.  Meant for tests and tools that drive our own programs.
// Implemented by platform/posix/spawn_posix.cpp and platform/win32/spawn_win32.cpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plat {

class TChildProcess {
 public:
  TChildProcess();
  // Kills a child that is still running and waits for it.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Starts program (a path, no search, no shell) with args.  Its stdout goes to a pipe read by
  // ReadLine; stdin and stderr are the caller's.  False when it cannot be started.  Call once.
  bool Start(const std::string& program, const std::vector<std::string>& args);

  // The next line of the child's stdout, without its line end.  False when the output ended
  // or no whole line arrived within timeout_ms.
  bool ReadLine(std::string& line, int timeout_ms);

  // Asks the child to end: SIGTERM on POSIX.  On Windows, a child that called
  // OnTerminateRequest (platform/signals.h) is told through a named event, any other child gets
  // Ctrl-Break in its own process group.  False when the request cannot be delivered.
  bool RequestTerminate();

  // Waits up to timeout_ms for the child to end and returns its exit code (on POSIX a child
  // ended by a signal gives 128 + the signal number); nothing when it is still running.
  std::optional<int> Wait(int timeout_ms);

  // Ends the child at once.
  void Kill();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace plat
