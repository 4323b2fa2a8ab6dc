// Win32 behind platform/stdio.h.  Twin: platform/posix/stdio_posix.cpp.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/stdio.h"

namespace plat {

void SetBinaryStdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace plat
