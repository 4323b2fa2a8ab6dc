// Win32 behind platform/spawn.h.  Twin: platform/posix/spawn_posix.cpp.
#include <chrono>
#include <thread>

#include "platform/spawn.h"
#include "platform/win32/terminate_win32.h"
#include "platform/win32/win32.h"

namespace plat {
namespace {

// One argument quoted for CommandLineToArgvW and the C run time's parser.
std::string Quote(const std::string& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote, so they are counted until the next
    // character is known. One backslash before a quote becomes three and then the quote: two for
    // the backslash itself, one to escape the quote. Before other characters the count stays as it
    // was.
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them; otherwise the last
  // one would escape it and the argument would run on.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

// process stays null until Start succeeds. out becomes null again once the pipe has ended, and
// pending holds bytes read but not yet returned as lines. exit_code is set by Wait and marks the
// child as finished for the other methods.
struct TChildProcess::TImpl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  HANDLE out = nullptr;
  std::string pending;
  std::optional<int> exit_code;
};

TChildProcess::TChildProcess() : impl_(std::make_unique<TImpl>()) {}

TChildProcess::~TChildProcess() {
  // A child not yet seen to finish is killed, and given up to 10 seconds to go, before its handles
  // are closed.
  if (impl_->process != nullptr && !impl_->exit_code) {
    Kill();
    Wait(10000);
  }
  if (impl_->out != nullptr) CloseHandle(impl_->out);
  if (impl_->process != nullptr) CloseHandle(impl_->process);
}

bool TChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) return false;
  // The pipe was made inheritable for the child's output; the reading end must stay with the
  // parent alone.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  std::string command_line = Quote(program);
  for (const std::string& a : args) command_line += " " + Quote(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write_end;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // CREATE_NEW_PROCESS_GROUP makes the child's pid a group id as well, which RequestTerminate
  // needs for Ctrl-Break. Handle inheritance is on so that the child receives write_end.
  const BOOL ok = CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  // The parent's copy has to go, or the pipe would never report its end after the child exits and
  // ReadLine could only time out.
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    return false;
  }
  CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  impl_->pid = pi.dwProcessId;
  impl_->out = read_end;
  return true;
}

bool TChildProcess::ReadLine(std::string& line, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::size_t nl = impl_->pending.find('\n');
    if (nl != std::string::npos) {
      line = impl_->pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      impl_->pending.erase(0, nl + 1);
      return true;
    }
    if (impl_->out == nullptr) return false;
    DWORD available = 0;
    // ReadFile would block on an empty pipe, so the amount available is checked first; this is
    // what lets the timeout work.
    if (!PeekNamedPipe(impl_->out, nullptr, 0, nullptr, &available, nullptr)) {
      CloseHandle(impl_->out);  // the child closed its end
      impl_->out = nullptr;
      continue;
    }
    if (available == 0) {
      // The deadline is checked only when nothing is waiting, so output already in the pipe is
      // still read with a timeout of 0.
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(impl_->out, buffer, available < sizeof buffer ? available : sizeof buffer, &n,
                  nullptr) ||
        n == 0) {
      CloseHandle(impl_->out);
      impl_->out = nullptr;
      continue;
    }
    impl_->pending.append(buffer, n);
  }
}

bool TChildProcess::RequestTerminate() {
  // True from this method means that the request was delivered, not that the child has ended; Wait
  // tells that.
  if (impl_->process == nullptr || impl_->exit_code) return false;
  // Our own programs listen on a named event (platform/signals.h); others get Ctrl-Break.
  const HANDLE event =
      OpenEventA(EVENT_MODIFY_STATE, FALSE, TerminateEventName(impl_->pid).c_str());
  if (event != nullptr) {
    const BOOL set = SetEvent(event);
    CloseHandle(event);
    if (set) return true;
  }
  return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid) != 0;
}

std::optional<int> TChildProcess::Wait(int timeout_ms) {
  if (impl_->exit_code || impl_->process == nullptr) return impl_->exit_code;
  // A timeout of -1 becomes INFINITE. Nothing is stored on a timeout, so Wait can be called again.
  if (WaitForSingleObject(impl_->process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(impl_->process, &code);
  impl_->exit_code = static_cast<int>(code);
  return impl_->exit_code;
}

void TChildProcess::Kill() {
  // Termination completes asynchronously, so Wait is still needed to see the end; the exit code is
  // then normally 1.
  if (impl_->process != nullptr && !impl_->exit_code) TerminateProcess(impl_->process, 1);
}

}  // namespace plat
