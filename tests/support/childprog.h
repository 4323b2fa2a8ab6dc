#pragma once
// Where the tests find childprog (tests/support/childprog.cpp): beside their own executable.

#include <string>

#include "platform/cmdline.h"
#include "platform/fileops.h"

namespace till_test {

inline std::string ChildProgPath() {
  const char* suffix = plat::kPathSep == '\\' ? ".exe" : "";
  return plat::ExtractFilePath(plat::ExecutablePath()) + "childprog" + suffix;
}

}  // namespace till_test
