// tillmark: a helper program for the loader's end-to-end tests.  Appends one line with its
// arguments to tillmark.log in its own folder and exits with 0, so that a test can tell that
// (and how often) the loader ran it.
#include <fstream>
#include <string>

#include "platform/library.h"

int main(int argc, char** argv) {
  std::ofstream log(plat::ExecutableDir() + "/tillmark.log", std::ios::binary | std::ios::app);
  log << "ran";
  for (int i = 1; i < argc; ++i) log << ' ' << argv[i];
  log << "\n";
  return 0;
}
