#pragma once
// Small services of the operating system: the tick counter, debugger output, the message box
// and ending the process.
// Implemented by platform/posix/system_posix.cpp and platform/win32/system_win32.cpp.

#include <cstdint>
#include <string>

namespace plat {

// Milliseconds since an arbitrary start, wrapping at 2^32 like GetTickCount.
std::uint32_t TickCount();

// One line for the debugger: OutputDebugString on Windows; on POSIX a line on stderr, only
// when the environment variable TILL_DEBUG is set.  text is Windows-1252.
void DebugOutput(const std::string& text);

// Where DebugOutput sends its lines instead of the debugger (tests capture them this way);
// nullptr restores the debugger.  Thread-safe; the sink may be called from any thread and must
// stay callable until it is replaced.
using TDebugOutputSink = void (*)(const std::string& text);
void SetDebugOutputSink(TDebugOutputSink sink);

// A modal message box with a single OK button and no owner window; returns when it is closed.
// On POSIX without a display the text goes to stderr.  Texts are Windows-1252.
void ShowMessageBox(const std::string& text, const std::string& caption);

// Ends the process at once with the exit code, after flushing the C streams.
[[noreturn]] void ExitProcessNow(int code);

// The process id.
std::uint32_t CurrentProcessId();

}  // namespace plat
