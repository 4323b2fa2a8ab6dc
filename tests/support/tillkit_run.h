#pragma once
// Runs the tillkit program built beside the test binary (on Windows under wine with the test)
// and collects what it printed on standard output.  The test target defines TILL_EXE_SUFFIX.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/spawn.h"

namespace till::test {

struct TTillkitRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // stdout, one entry per line, without line ends

  // The lines again, each ended by "\n".
  std::string Text() const {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
};

// The path of a program built beside the test.
inline std::string BuiltProgram(const char* name) {
  return plat::ExecutableDir() + "/" + name + TILL_EXE_SUFFIX;
}

// Waits up to two minutes for the program; a program that does not start is a test failure
// (exit_code stays -1).
inline TTillkitRun RunTillkit(const std::vector<std::string>& args) {
  plat::TChildProcess child;
  TTillkitRun run;
  if (!child.Start(BuiltProgram("tillkit"), args)) {
    ADD_FAILURE() << "tillkit did not start";
    return run;
  }
  std::string line;
  while (child.ReadLine(line, 120000)) run.lines.push_back(line);
  run.exit_code = child.Wait(120000).value_or(-1);
  return run;
}

}  // namespace till::test
