// The process-information area.
#include "common/remote/vekProcessInfo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/base/coding.h"
#include "platform/system.h"

namespace till {

namespace {

// Signed like the stream positions, so that comparisons and differences with pos_ never mix signed
// and unsigned values.
constexpr std::int64_t kBlockSize = static_cast<std::int64_t>(kProcessInfoSize);

// The single holder behind StartProcessInfo, StopProcessInfo and ProcessInfo. It is built on first
// use, so it does not depend on the order of static initialization.
std::unique_ptr<TProcessInfoStream>& Area() {
  static std::unique_ptr<TProcessInfoStream> area;
  return area;
}

}  // namespace

std::string ProcessInfoName(std::uint32_t process_id) {
  return kProcessInfoPrefix + std::to_string(process_id);
}

TProcessInfoStream::TProcessInfoStream(plat::TSharedMemory block) : block_(std::move(block)) {}

std::unique_ptr<TProcessInfoStream> TProcessInfoStream::Create(std::uint32_t process_id) {
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<TProcessInfoStream>(new TProcessInfoStream(
      plat::TSharedMemory::Create(ProcessInfoName(process_id), kProcessInfoSize)));
}

std::unique_ptr<TProcessInfoStream> TProcessInfoStream::Open(std::uint32_t process_id) {
  return std::unique_ptr<TProcessInfoStream>(new TProcessInfoStream(
      plat::TSharedMemory::Open(ProcessInfoName(process_id), kProcessInfoSize)));
}

void TProcessInfoStream::SetSize(std::int64_t new_size) {
  if (new_size != kBlockSize) {
    throw EStreamError("The process information area has a fixed size of " +
                       std::to_string(kProcessInfoSize) + " bytes");
  }
}

std::int32_t TProcessInfoStream::Read(void* buffer, std::int32_t count) {
  if (count <= 0 || pos_ >= kBlockSize) return 0;
  // At position 8190 a request for 16 bytes gives 8196 - 8190 = 6. The check above keeps this
  // difference positive.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, kBlockSize - pos_));
  std::memcpy(buffer, block_.Data() + pos_, static_cast<std::size_t>(n));
  pos_ += n;
  return n;
}

std::int32_t TProcessInfoStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0 || pos_ >= kBlockSize) return 0;
  // A short write is reported through the count and not by an exception, so callers of Write must
  // compare it.
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, kBlockSize - pos_));
  std::memcpy(block_.Data() + pos_, buffer, static_cast<std::size_t>(n));
  pos_ += n;
  return n;
}

std::int64_t TProcessInfoStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  // soBeginning keeps base 0.
  if (origin == TSeekOrigin::soCurrent) base = pos_;
  if (origin == TSeekOrigin::soEnd) base = kBlockSize;
  // Positions stay inside [0, size]: the block never grows.
  pos_ = std::clamp<std::int64_t>(base + offset, 0, kBlockSize);
  return pos_;
}

std::string TProcessInfoStream::ContextText() {
  // The position is shared with Read, Write and Seek, so it is reset here and a caller's own
  // position is lost.
  SetPosition(0);
  std::uint8_t head[kProcessInfoLengthSize];
  ReadBuffer(head, sizeof head);
  // The signed reading matters: stored bytes FF FF FF FF become -1 and then 0, not a huge length.
  const std::int32_t stored = static_cast<std::int32_t>(DecodeFixed32(head));
  // Another process writes the length: one beyond the block is cut to it, a negative one is 0.
  const auto n = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(stored, 0, static_cast<std::int64_t>(kProcessInfoMaxText)));
  std::string text(static_cast<std::size_t>(n), '\0');
  // n is at most 8192, so with the 4 bytes of the length the read ends at 8196 at the latest.
  ReadBuffer(text.data(), n);
  return text;
}

void TProcessInfoStream::SetContextText(const std::string& text) {
  // Limited before the length is encoded, so the stored length always matches the bytes written:
  // 9000 characters are stored as 8192.
  const auto n = static_cast<std::int32_t>(std::min(text.size(), kProcessInfoMaxText));
  std::uint8_t head[kProcessInfoLengthSize];
  EncodeFixed32(head, static_cast<std::uint32_t>(n));
  SetPosition(0);
  WriteBuffer(head, sizeof head);
  WriteBuffer(text.data(), n);
}

void StartProcessInfo() {
  // Replacing a running area would leave pointers obtained from ProcessInfo() dangling.
  if (Area()) throw std::logic_error("The process information area is already started");
  Area() = TProcessInfoStream::Create(plat::CurrentProcessId());
}

void StopProcessInfo() noexcept { Area().reset(); }

TProcessInfoStream* ProcessInfo() { return Area().get(); }

}  // namespace till
