// tillprep: the sample station program of the demo and of the loader's end-to-end tests.
//
// Prints its version (TILLPREP_VERSION, set by the build), the first line of its data file
// tillprep.dat (a hard dependency published beside it) and its arguments, one per line.  It
// also writes its version and arguments, one per line, to tillprep.args in its own folder, so
// that a test can see how the loader started it.  Exit code 0.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/library.h"

#ifndef TILLPREP_VERSION
#error "the build sets TILLPREP_VERSION"
#endif

int main(int argc, char** argv) {
  const std::string folder = plat::ExecutableDir() + "/";
  std::printf("tillprep %s\n", TILLPREP_VERSION);

  std::ifstream data(folder + "tillprep.dat", std::ios::binary);
  std::string first_line;
  if (std::getline(data, first_line)) {
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    std::printf("  data: %s\n", first_line.c_str());
  } else {
    std::printf("  data: (tillprep.dat is missing)\n");
  }

  std::ofstream record(folder + "tillprep.args", std::ios::binary | std::ios::trunc);
  record << "tillprep " << TILLPREP_VERSION << "\n";
  std::printf("  %d argument(s)\n", argc - 1);
  for (int i = 1; i < argc; ++i) {
    std::printf("  argument %d: [%s]\n", i, argv[i]);
    record << argv[i] << "\n";
  }
  std::fflush(stdout);
  return 0;
}
