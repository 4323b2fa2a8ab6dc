#pragma once
// Process control for the module loader: a child process started from a program path and a
// list of arguments, waited for, asked to quit and, when it does not, ended.  The loader runs
// the files that an update marks "run when updated" with it and waits for them.
//
// The quit request is platform::TProcess::PostQuit: WM_QUIT to the child's main thread on
// Windows, SIGTERM on POSIX.  A child that wants to end cleanly on it calls
// plat::AcceptQuitRequests / plat::WaitForQuitRequest (platform/process.h).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace till {

inline constexpr char kErrCanNotCreateProcess[] = "Can not create process";
inline constexpr char kErrProcessNotResponding[] = "Process is not responding";

// Grace period a process gets when its object is destroyed, in milliseconds.
inline constexpr std::uint32_t kDefaultTerminateTimeout = 20000;
// The exit code of a process ended by force.
inline constexpr std::uint32_t kForcedExitCode = 1;

class ProcessException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Start options that must be chosen before the process exists.
struct TProcessStartOptions {
  // Hidden window and no busy cursor (Windows; no effect on POSIX).
  bool hidden = false;
  // When not empty, the child's standard output goes to this file (created or emptied).
  std::string std_output;
};

// A started child process.  Created = started.  One thread at a time.
class TProcess {
 public:
  // Builds the parameters from args (BuildParameters), starts the program and keeps its
  // handles.  Throws ProcessException kErrCanNotCreateProcess when it cannot be started.
  TProcess(const std::string& program, const std::vector<std::string>& args, bool idle_priority,
           const TProcessStartOptions& options = {});
  // With TerminateOnDestroy: Terminate(TerminateTimeout, force = true), failures swallowed.
  // Then the handles are closed (the process itself is left running when it was not ended).
  ~TProcess();
  TProcess(const TProcess&) = delete;
  TProcess& operator=(const TProcess&) = delete;

  // " " followed by '"' + arg + "\" " for every non-empty arg.
  static std::string BuildParameters(const std::vector<std::string>& args);
  // The program path, enclosed in double quotes when it contains a blank, then parameters.
  static std::string BuildCommandLine(const std::string& program, const std::string& parameters);

  // Starts the process again from Program and Parameters (the handles of an earlier start are
  // closed first, that process is left alone).  Throws ProcessException
  // kErrCanNotCreateProcess.
  void Start();
  // Waits up to milliseconds (plat::kWaitInfinite: without limit).  An ended process is
  // signalled at once.  Throws plat::EOSError when the wait itself fails.
  plat::ProcessWait WaitFor(std::uint32_t milliseconds);
  // Posts the quit request, then waits up to milliseconds for the process to end.  If it still
  // runs: with force it is ended with exit code kForcedExitCode, without force
  // ProcessException kErrProcessNotResponding is thrown.
  void Terminate(std::uint32_t milliseconds, bool force);

  // The exit code once the process has ended, nothing while it runs.
  std::optional<std::uint32_t> ExitCode() { return process_.ExitCode(); }
  std::uint32_t Id() const { return process_.Id(); }

  const std::string& Program() const { return program_; }
  const std::string& Parameters() const { return parameters_; }
  std::uint32_t TerminateTimeout() const { return terminate_timeout_; }
  void SetTerminateTimeout(std::uint32_t milliseconds) { terminate_timeout_ = milliseconds; }
  bool TerminateOnDestroy() const { return terminate_on_destroy_; }
  void SetTerminateOnDestroy(bool on) { terminate_on_destroy_ = on; }
  bool IdlePriority() const { return idle_priority_; }
  // Hidden and StdOutput take effect at the next Start.
  bool Hidden() const { return options_.hidden; }
  void SetHidden(bool on) { options_.hidden = on; }
  const std::string& StdOutput() const { return options_.std_output; }
  void SetStdOutput(std::string path) { options_.std_output = std::move(path); }

 private:
  std::uint32_t terminate_timeout_ = kDefaultTerminateTimeout;
  bool terminate_on_destroy_ = true;
  std::string program_;
  std::string parameters_;
  bool idle_priority_;
  TProcessStartOptions options_;
  plat::TProcess process_;
};

}  // namespace till
