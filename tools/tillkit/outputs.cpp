// tillkit's outputs: outputs.h.
#include "tools/tillkit/outputs.h"

#include <algorithm>

namespace till::tillkit {

// Stops at the first input that is the same file. Call it before the output is opened.
void RefuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs) {
    if (plat::SameFile(output, input)) {
      throw EOutputIsInput(output + " is the input " + input + ": give another output");
    }
  }
}

void TOutputFile::SetSize(std::int64_t new_size) {
  plat::File& file = replacement_.Output();
  // The file is cut or extended at its current position, so that position is moved to the new size
  // and then put back. It is limited to the new end: at 9 in a file cut to 4 it becomes 4, at 2 it
  // stays 2.
  const std::int64_t position = file.Seek(0, plat::FileSeek::kCurrent);
  file.Seek(new_size, plat::FileSeek::kBegin);
  file.Truncate();
  file.Seek(std::min(position, new_size), plat::FileSeek::kBegin);
}

std::int32_t TOutputFile::Read(void* buffer, std::int32_t count) {
  return replacement_.Output().Read(buffer, count);
}

std::int32_t TOutputFile::Write(const void* buffer, std::int32_t count) {
  return replacement_.Output().Write(buffer, count);
}

std::int64_t TOutputFile::Seek(std::int64_t offset, TSeekOrigin origin) {
  // Stands for every origin other than the two tested below.
  plat::FileSeek from = plat::FileSeek::kBegin;
  if (origin == TSeekOrigin::soCurrent) from = plat::FileSeek::kCurrent;
  if (origin == TSeekOrigin::soEnd) from = plat::FileSeek::kEnd;
  return replacement_.Output().Seek(offset, from);
}

}  // namespace till::tillkit
