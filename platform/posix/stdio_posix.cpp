// POSIX behind platform/stdio.h.  Twin: platform/win32/stdio_win32.cpp.
#include "platform/stdio.h"

namespace plat {

// POSIX streams carry bytes unchanged already.
void SetBinaryStdio() {}

}  // namespace plat
