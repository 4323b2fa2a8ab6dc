// tillkit checksum FILE...: the module loader's checksum of each file, the value update
// descriptors carry in their CheckSum key.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "common/loader/HBCrc.h"
#include "common/data/substre.h"
#include "platform/file.h"
#include "tools/tillkit/commands.h"

namespace till::tillkit {
namespace {

constexpr char kChecksumHelp[] =
    "usage: tillkit checksum FILE...\n"
    "\n"
    "Prints, for each FILE, its checksum as the module loader computes it (the bitwise\n"
    "complement of the standard CRC-32, as update descriptors carry it) as an unsigned decimal\n"
    "number, a blank and the name, one line per file.  A file that cannot be read is reported\n"
    "on standard error; the others are still printed and the exit code is 1.\n";

}  // namespace

// Handles each file on its own: a failure is reported and remembered in result, and the loop goes
// on with the next file. Without arguments the help goes to standard error with the usage code,
// while --help prints it on standard output and succeeds.
int RunChecksum(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kChecksumHelp, stdout);
    return kExitOk;
  }
  if (args.empty()) {
    std::fputs(kChecksumHelp, stderr);
    return kExitUsage;
  }
  int result = kExitOk;
  for (const std::string_view arg : args) {
    const std::string path(arg);
    try {
      THandleStream file(plat::File::Open(
          path, {plat::FileAccess::kRead, plat::kShareRead, plat::FileDisposition::kOpenExisting}));
      const std::uint32_t checksum = StreamChecksum(file);
      // The cast makes the argument match %lu whatever type uint32_t is on the platform.
      std::printf("%lu %s\n", static_cast<unsigned long>(checksum), path.c_str());
    } catch (const std::exception& e) {
      // Pushes out the lines of earlier files first, so that the error appears after them when
      // both streams share a terminal.
      std::fflush(stdout);
      std::fprintf(stderr, "tillkit checksum: %s: %s\n", path.c_str(), e.what());
      result = kExitFailure;
    }
  }
  // The printf results are not looked at, so a failed write is noticed here.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tillkit checksum: cannot write to standard output\n");
    return kExitFailure;
  }
  return result;
}

}  // namespace till::tillkit
