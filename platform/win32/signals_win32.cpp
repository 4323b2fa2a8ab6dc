// Win32 behind platform/signals.h.  Twin: platform/posix/signals_posix.cpp.
//
// Two sources of requests: the console's control events (Ctrl-C, Ctrl-Break, closing the
// window, log-off, shut-down) and the named event of terminate_win32.h, which
// TChildProcess::RequestTerminate sets.
#include <atomic>
#include <thread>

#include "platform/signals.h"
#include "platform/win32/terminate_win32.h"
#include "platform/win32/win32.h"

namespace plat {
namespace {

std::atomic<TerminateCallback> g_callback{nullptr};

void Notify() {
  const TerminateCallback callback = g_callback.load();
  if (callback != nullptr) callback();
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (g_callback.load() == nullptr) return FALSE;
      Notify();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool OnTerminateRequest(TerminateCallback callback) {
  g_callback.store(callback);
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return true;
  // A process started in a new process group begins with Ctrl-C ignored; take it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) return false;
  const HANDLE event =
      CreateEventA(nullptr, TRUE, FALSE, TerminateEventName(GetCurrentProcessId()).c_str());
  if (event == nullptr) return false;
  // Lives as long as the process; the handle is never closed.
  std::thread([event] {
    if (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) Notify();
  }).detach();
  return true;
}

}  // namespace plat
