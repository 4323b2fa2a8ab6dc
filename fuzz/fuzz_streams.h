#pragma once
// Streams shared by the fuzz targets.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/base/rtlstream.h"

namespace till::fuzz {

// A stream over the input that says it is enormous, as a stream that cannot know its size
// does: the readers must not trust that for their allocations.
class TUnknownSizeStream : public TStream {
 public:
  TUnknownSizeStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (count <= 0 || pos_ >= static_cast<std::int64_t>(size_)) return 0;
    const auto n = static_cast<std::int32_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(size_) - pos_));
    std::memcpy(buffer, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soEnd) return std::int64_t{1} << 40;
    pos_ = origin == TSeekOrigin::soCurrent ? pos_ + offset : offset;
    if (pos_ < 0) pos_ = 0;
    return pos_;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::int64_t pos_ = 0;
};

}  // namespace till::fuzz
