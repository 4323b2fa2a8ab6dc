#pragma once
// The C standard streams of the process.
// Implemented by platform/posix/stdio_posix.cpp and platform/win32/stdio_win32.cpp.

namespace plat {

// Puts stdin and stdout in binary mode, so that bytes pass unchanged (no CR LF translation,
// no end of file at 0x1A). Call before the first read or write on them.
void SetBinaryStdio();

}  // namespace plat
