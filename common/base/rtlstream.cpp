/*
 * Builds whole-buffer transfers, copying and skipping on a stream's Read, Write and Seek, and
 * implements those three for a stream held in memory. ReadBuffer and WriteBuffer turn a short
 * transfer into an exception, while ReadFully, ReadExactly and Skip report it by their result. The
 * memory stream's position may lie past the end of its data.
 */
#include "common/base/rtlstream.h"

#include <algorithm>
#include <cstring>

namespace till {

void TStream::SetSize(std::int64_t) { throw EStreamError("Stream cannot change its size"); }

std::int64_t TStream::Size() {
  // The size is found by seeking to the end, so the position is saved first and restored
  // afterwards.
  std::int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  std::int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, std::int32_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError(kSReadError);
}

void TStream::WriteBuffer(const void* buffer, std::int32_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError(kSWriteError);
}

std::int64_t TStream::CopyFrom(TStream& source, std::int64_t count) {
  // A count of 0 means the whole source from its start, whatever its position; an empty source
  // then copies nothing and returns 0.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const std::int64_t total = count;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::int64_t>(count, 61440)));
  while (count > 0) {
    auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, std::int64_t(buf.size())));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    count -= n;
  }
  return total;
}

std::int32_t ReadFully(TStream& stream, void* buffer, std::int32_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    // Read may deliver fewer bytes than asked, so the rest is requested until count is reached or
    // a call returns 0 or less.
    const std::int32_t n = stream.Read(p + got, count - got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

bool ReadExactly(TStream& stream, void* buffer, std::int32_t count) {
  return ReadFully(stream, buffer, count) == count;
}

// Skips by reading, without Seek: 10000 bytes go as 4096, 4096 and 1808. On false, the bytes
// already read stay consumed.
bool Skip(TStream& stream, std::int64_t count) {
  std::uint8_t scratch[4096];
  while (count > 0) {
    const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(count, sizeof scratch));
    if (!ReadExactly(stream, scratch, piece)) return false;
    count -= piece;
  }
  return true;
}

void TMemoryStream::SetSize(std::int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size");
  data_.resize(MemorySize(new_size));
  if (pos_ > new_size) pos_ = new_size;
}

std::int32_t TMemoryStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || pos_ >= std::int64_t(data_.size())) return 0;
  auto n = static_cast<std::int32_t>(
      std::min<std::int64_t>(count, std::int64_t(data_.size()) - pos_));
  std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return n;
}

std::int32_t TMemoryStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  // Compared by subtraction, because pos_ + count itself could overflow.
  if (pos_ > std::numeric_limits<std::int64_t>::max() - count) throw EStreamError(kSMemoryTooLarge);
  const std::int64_t end = pos_ + count;
  if (end > std::int64_t(data_.size())) data_.resize(MemorySize(end));
  std::memcpy(data_.data() + pos_, buffer, static_cast<std::size_t>(count));
  pos_ = end;
  return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning: break;
    case TSeekOrigin::soCurrent: base = pos_; break;
    case TSeekOrigin::soEnd: base = std::int64_t(data_.size()); break;
  }
  // base is never negative, so only a positive offset can pass the 64-bit range.
  std::int64_t pos;
  if (__builtin_add_overflow(base, offset, &pos)) throw EStreamError(kSMemoryTooLarge);
  // A target before the start becomes 0: with 10 bytes, -12 from the end gives 0. A target past
  // the end is kept; Read returns 0 there and Write grows the data to reach it.
  pos_ = pos < 0 ? 0 : pos;
  return pos_;
}

void TMemoryStream::Clear() {
  data_.clear();
  pos_ = 0;
}

}  // namespace till
