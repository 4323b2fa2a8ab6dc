// POSIX behind platform/system.h.  Twin: platform/win32/system_win32.cpp.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"
#include "platform/text.h"
// After the platform headers (X11 macros).
#include <FL/fl_ask.H>

#include "platform/posix/fltk_posix.h"

namespace plat {

std::uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

namespace {
std::atomic<TDebugOutputSink> g_debug_sink{nullptr};
}  // namespace

void SetDebugOutputSink(TDebugOutputSink sink) { g_debug_sink.store(sink); }

void DebugOutput(const std::string& text) {
  if (TDebugOutputSink sink = g_debug_sink.load()) {
    sink(text);
    return;
  }
  if (std::getenv("TILL_DEBUG") == nullptr) return;
  std::string line = AnsiToUtf8(text);
  line += '\n';
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

namespace {

// The box does not wrap: lines are broken at blanks before kBoxColumns characters, as a
// Windows message box would wrap them, and CR LF becomes LF.
constexpr std::size_t kBoxColumns = 72;

std::string WrapForBox(const std::string& text) {
  std::string out;
  std::size_t column = 0;
  std::size_t last_blank = std::string::npos;  // in out, on the current line
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      out += '\n';
    } else {
      out += c;
    }
    if (out.back() == '\n') {
      column = 0;
      last_blank = std::string::npos;
      continue;
    }
    if (c == ' ') last_blank = out.size() - 1;
    if (++column > kBoxColumns && last_blank != std::string::npos) {
      out[last_blank] = '\n';
      column = out.size() - 1 - last_blank;
      last_blank = std::string::npos;
    }
  }
  return out;
}

}  // namespace

void ShowMessageBox(const std::string& text, const std::string& caption) {
  if (OpenFltkDisplay()) {
    fl_message_title(AnsiToUtf8(caption).c_str());
    fl_close = "OK";  // the one button, labelled as on Windows
    fl_alert("%s", AnsiToUtf8(WrapForBox(text)).c_str());
    return;
  }
  std::string line = caption.empty() ? AnsiToUtf8(text) : AnsiToUtf8(caption + ": " + text);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

[[noreturn]] void ExitProcessNow(int code) {
  std::fflush(nullptr);
  _exit(code);
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace plat
