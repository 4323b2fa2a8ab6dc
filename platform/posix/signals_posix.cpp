// POSIX behind platform/signals.h.  Twin: platform/win32/signals_win32.cpp.
#include <signal.h>

#include <atomic>

#include "platform/signals.h"

namespace plat {
namespace {

// Calls one process-wide callback when SIGTERM or SIGINT arrives.
std::atomic<TerminateCallback> g_callback{nullptr};

extern "C" void OnSignal(int) {
  const TerminateCallback callback = g_callback.load();
  // Runs inside the signal handler, so the callback is limited to async-signal-safe calls.
  if (callback != nullptr) callback();
}

}  // namespace

bool OnTerminateRequest(TerminateCallback callback) {
  // Stored before the handlers are installed, so that the first signal already finds it.
  g_callback.store(callback);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace plat
