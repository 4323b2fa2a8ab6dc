#pragma once
// Requests from outside to end the process: SIGTERM and SIGINT (Ctrl-C) on POSIX; Ctrl-C,
// Ctrl-Break, closing the console window, log-off and shut-down on Windows, and there also
// TChildProcess::RequestTerminate of platform/spawn.h.
// Implemented by platform/posix/signals_posix.cpp and platform/win32/signals_win32.cpp.

namespace plat {

using TerminateCallback = void (*)();

// From now on every terminate request calls callback instead of ending the process (a later
// call replaces the callback).  The callback runs inside a signal handler (POSIX) or on a
// thread of the system's (Windows), so it may only touch lock-free atomics; the program then
// ends itself in its own time.  Returns false when the handlers cannot be installed.
bool OnTerminateRequest(TerminateCallback callback);

}  // namespace plat
