#pragma once
// TPieceStream: a read-only stream over fixed bytes that hands them out at most piece bytes per
// Read, like a connection or the reader of a compressed section; for tests of readers that must
// gather their input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "common/base/rtlstream.h"

namespace till::test {

class TPieceStream : public TStream {
 public:
  TPieceStream(std::string bytes, std::int32_t piece) : bytes_(std::move(bytes)), piece_(piece) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(
        {static_cast<std::size_t>(count), static_cast<std::size_t>(piece_), bytes_.size() - pos_}));
    std::memcpy(buffer, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
  // The bytes not read yet.
  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::string bytes_;
  std::int32_t piece_;
  std::size_t pos_ = 0;
};

}  // namespace till::test
