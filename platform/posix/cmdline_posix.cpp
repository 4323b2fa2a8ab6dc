// POSIX behind platform/cmdline.h.  Twin: platform/win32/cmdline_win32.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/cmdline.h"
#include "platform/text.h"
#include "platform/posix/oserror_posix.h"

namespace plat {

// Gives an empty list when /proc cannot be opened. A read error ends the loop as end of file does,
// keeping what was read so far.
std::vector<std::string> ReadNativeCommandLineArgs() {
  std::string raw;
  const int fd = RetryEintr([] { return open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return {};
  char buffer[4096];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return read(fd, buffer, sizeof buffer); });
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // Each argument ends in a NUL.
  std::vector<std::string> args;
  std::size_t start = 0;
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". Bytes after the last NUL still
  // count as an argument.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(Utf8ToAnsi(raw.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

}  // namespace plat
