#pragma once
// Whole files in tests: read all bytes, write all bytes.

#include <fstream>
#include <sstream>
#include <string>

#include "platform/fileops.h"

namespace till::test {

// All bytes of the file; "" when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file with bytes, making its folder first when needed.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  plat::ForceFolders(plat::ExtractFileDir(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace till::test
