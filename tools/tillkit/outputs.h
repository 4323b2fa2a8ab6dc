#pragma once
// The files tillkit commands write: each one is written to a temporary beside it and put in
// its place only when the command succeeds (plat::TFileReplacement), and a command refuses an
// output that is one of its inputs, whatever name or link reaches it.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"
#include "platform/fileops.h"

namespace till::tillkit {

// An output that is one of the command's inputs.  Commands report it and exit with kExitUsage.
class EOutputIsInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EOutputIsInput("<output> is the input <input>: give another output") when output and
// one of inputs are one file (plat::SameFile); an output that does not exist yet passes.
void RefuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs);

// A new content for the file at path, as a stream: written to a temporary beside it, which
// Commit puts in the file's place (flushed to the disk first).  Destroyed without Commit, it
// removes the temporary and the file at path stays as it was.  Throws plat::EOSError.
class TOutputFile : public TStream {
 public:
  explicit TOutputFile(const std::string& path, bool executable = false)
      : replacement_(path, executable) {}

  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  void Commit() { replacement_.Commit(); }

 private:
  plat::TFileReplacement replacement_;
};

}  // namespace till::tillkit
