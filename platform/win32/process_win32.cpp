// Win32 behind platform/process.h.  Twin: platform/posix/process_posix.cpp.
#include <chrono>

#include "platform/process.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32_shell.h"
// clang-format off
#include <tlhelp32.h>
// clang-format on

namespace plat {

struct TProcess::TImpl {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;  // the main thread when CreateProcess told us; may be null
  DWORD process_id = 0;
  DWORD thread_id = 0;
  ~TImpl() {
    if (thread != nullptr) CloseHandle(thread);
    if (process != nullptr) CloseHandle(process);
  }
  bool Ended() const { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }
};

namespace {

// The oldest thread of the process, taken as its main thread; 0 when none is found.
DWORD MainThreadOf(DWORD process_id) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD best = 0;
  ULONGLONG best_time = ~0ull;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != process_id) continue;
    ULONGLONG created = ~0ull - 1;
    if (HANDLE t = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID)) {
      FILETIME c, e, k, u;
      if (GetThreadTimes(t, &c, &e, &k, &u)) {
        created = static_cast<ULONGLONG>(c.dwHighDateTime) << 32 | c.dwLowDateTime;
      }
      CloseHandle(t);
    }
    if (best == 0 || created < best_time) {
      best = entry.th32ThreadID;
      best_time = created;
    }
  }
  CloseHandle(snapshot);
  return best;
}

int ShowCommand(ShowMode show) {
  switch (show) {
    case ShowMode::kShow:
      return SW_SHOW;
    case ShowMode::kHide:
      return SW_HIDE;
    case ShowMode::kShowNormal:
      break;
  }
  return SW_SHOWNORMAL;
}

}  // namespace

TProcess::TProcess() = default;
TProcess::TProcess(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TProcess::TProcess(TProcess&& other) noexcept = default;
TProcess& TProcess::operator=(TProcess&& other) noexcept = default;
TProcess::~TProcess() = default;

TProcess TProcess::Create(const std::string& command_line, const TProcessOptions& options) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  if (options.hidden) {
    si.dwFlags |= STARTF_USESHOWWINDOW | STARTF_FORCEOFFFEEDBACK;
    si.wShowWindow = SW_HIDE;
  }
  HANDLE out = nullptr;
  BOOL inherit = options.inherit_handles ? TRUE : FALSE;
  if (!options.std_output_path.empty()) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    out = CreateFileA(options.std_output_path.c_str(), GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
      ThrowWin32Error("Opening the standard output", options.std_output_path, GetLastError());
    }
    si.dwFlags |= STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    inherit = TRUE;  // the child reaches its standard handles only by inheritance
  }
  std::string line = command_line;  // CreateProcessA may write into it
  PROCESS_INFORMATION pi{};
  const BOOL ok =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, inherit,
                     options.idle_priority ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS, nullptr,
                     nullptr, &si, &pi);
  const DWORD err = GetLastError();
  if (out != nullptr) CloseHandle(out);
  if (!ok) ThrowWin32Error("Creating the process", command_line, err);
  auto impl = std::make_unique<TImpl>();
  impl->process = pi.hProcess;
  impl->thread = pi.hThread;
  impl->process_id = pi.dwProcessId;
  impl->thread_id = pi.dwThreadId;
  return TProcess(std::move(impl));
}

bool TProcess::IsValid() const { return impl_ != nullptr; }

std::uint32_t TProcess::Id() const { return impl_->process_id; }

ProcessWait TProcess::Wait(std::uint32_t timeout_ms) {
  switch (WaitForSingleObject(impl_->process, timeout_ms)) {
    case WAIT_OBJECT_0:
      return ProcessWait::kSignalled;
    case WAIT_TIMEOUT:
      return ProcessWait::kTimedOut;
    default:
      ThrowWin32Error("Waiting for the process", std::string(), GetLastError());
  }
}

std::optional<std::uint32_t> TProcess::ExitCode() {
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process, &code)) {
    ThrowWin32Error("Reading the exit code", std::string(), GetLastError());
  }
  // STILL_ACTIVE is also a code a process may end with.
  if (code == STILL_ACTIVE && !impl_->Ended()) return std::nullopt;
  return code;
}

bool TProcess::PostQuit() {
  if (impl_->Ended()) return false;
  if (impl_->thread_id == 0) impl_->thread_id = MainThreadOf(impl_->process_id);
  return impl_->thread_id != 0 && PostThreadMessageA(impl_->thread_id, WM_QUIT, 0, 0) != 0;
}

bool TProcess::Terminate(std::uint32_t exit_code) {
  if (impl_->Ended()) return false;
  return TerminateProcess(impl_->process, exit_code) != 0;
}

TProcess ShellStart(const std::string& path, const std::string& verb, const std::string& parameters,
                    const std::string& folder, ShowMode show) {
  SHELLEXECUTEINFOA sei{};
  sei.cbSize = sizeof sei;
  sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  sei.hwnd = GetActiveWindow();
  sei.lpVerb = verb.empty() ? nullptr : verb.c_str();
  sei.lpFile = path.c_str();
  sei.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  sei.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  sei.nShow = ShowCommand(show);
  if (!ShellExecuteExA(&sei)) ThrowWin32Error("Starting the program", path, GetLastError());
  if (sei.hProcess == nullptr) return TProcess();
  auto impl = std::make_unique<TProcess::TImpl>();
  impl->process = sei.hProcess;
  impl->process_id = GetProcessId(sei.hProcess);
  return TProcess(std::move(impl));
}

void AcceptQuitRequests() {
  MSG msg;
  PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the thread's queue
}

bool WaitForQuitRequest(std::uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return true;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    DWORD wait = INFINITE;
    if (timeout_ms != kWaitInfinite) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<DWORD>(left.count());
    }
    if (MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT) == WAIT_TIMEOUT) {
      return false;
    }
  }
}

}  // namespace plat
