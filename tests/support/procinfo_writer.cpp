// procinfo_writer PID TEXT: writes TEXT as the context text into the process-information area
// of process PID, which that process must have created, and ends with exit code 0.  A failure
// prints its message on stderr and ends with exit code 1; wrong arguments with 2.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/remote/vekProcessInfo.h"
#include "platform/cmdline.h"

int main() {
  const std::vector<std::string> args = plat::CommandLineArgs();
  if (args.size() != 3) {
    std::fputs("usage: procinfo_writer PID TEXT\n", stderr);
    return 2;
  }
  try {
    const auto pid = static_cast<std::uint32_t>(std::strtoul(args[1].c_str(), nullptr, 10));
    till::TProcessInfoStream::Open(pid)->SetContextText(args[2]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
