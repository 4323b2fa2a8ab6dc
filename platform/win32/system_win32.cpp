// Win32 behind platform/system.h.  Twin: platform/posix/system_posix.cpp.
#include <atomic>
#include <cstdio>

#include "platform/system.h"
#include "platform/win32/win32.h"

namespace plat {

// Wraps basic process and desktop services; the tick count wraps to 0 after about 49.7 days.
std::uint32_t TickCount() { return GetTickCount(); }

namespace {
std::atomic<TDebugOutputSink> g_debug_sink{nullptr};
}  // namespace

void SetDebugOutputSink(TDebugOutputSink sink) { g_debug_sink.store(sink); }

void DebugOutput(const std::string& text) {
  // The sink is loaded once, so a concurrent change cannot make it null between test and call.
  if (TDebugOutputSink sink = g_debug_sink.load()) {
    sink(text);
    return;
  }
  OutputDebugStringA(text.c_str());
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
  MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

[[noreturn]] void ExitProcessNow(int code) {
  // ExitProcess does not flush C streams reliably, so buffered output is written first.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

}  // namespace plat
