#pragma once
// Runs the tillkit program built beside the test binary (on Windows under wine with the test)
// and collects what it printed on standard output.  The test target defines TILL_EXE_SUFFIX.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/spawn.h"

namespace till::test {

struct TTillkitRun {
  int exit_code = -1;
  std::vector<std::string> lines;  // stdout, one entry per line, without line ends
  bool captured = false;           // err holds the program's standard error
  std::string err;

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
// (exit_code stays -1).  With err_file, and a shell named by the test target
// (TILL_E2E_SHELL: /bin/sh on POSIX, empty under wine), the program runs through the shell
// with its standard error sent to err_file, and the run carries it.
inline TTillkitRun RunTillkit(const std::vector<std::string>& args,
                              const std::string& err_file = "") {
  plat::TChildProcess child;
  TTillkitRun run;
  std::string shell;
#ifdef TILL_E2E_SHELL
  if (!err_file.empty()) shell = TILL_E2E_SHELL;
#endif
  bool started;
  if (!shell.empty()) {
    std::vector<std::string> wrapped = {"-c", "e=$1; shift; exec \"$@\" 2>\"$e\"", "sh", err_file,
                                        BuiltProgram("tillkit")};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    started = child.Start(shell, wrapped);
    run.captured = true;
  } else {
    started = child.Start(BuiltProgram("tillkit"), args);
  }
  if (!started) {
    ADD_FAILURE() << "tillkit did not start";
    return run;
  }
  std::string line;
  while (child.ReadLine(line, 120000)) run.lines.push_back(line);
  run.exit_code = child.Wait(120000).value_or(-1);
  if (run.captured) {
    try {
      run.err = plat::ReadWholeFile(err_file);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "standard error of tillkit: " << e.what();
    }
  }
  return run;
}

}  // namespace till::test
