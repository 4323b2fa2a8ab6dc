#include "common/vekStream.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace till {

namespace {

// Calls EndTransfer of a remote destination when the copy leaves, by any path.
class TTransferScope {
 public:
  explicit TTransferScope(TvekRemoteStream* remote) : remote_(remote) {
    if (remote_ != nullptr) remote_->BeginTransfer();
  }
  ~TTransferScope() {
    if (remote_ != nullptr) remote_->EndTransfer();
  }
  TTransferScope(const TTransferScope&) = delete;
  TTransferScope& operator=(const TTransferScope&) = delete;

 private:
  TvekRemoteStream* remote_;
};

std::int32_t CopyBufferSize(TStream& source, TStream& destination, std::int64_t count) {
  if (count > kSmallCopyLimit) return kCopyBufferSize;
  std::int32_t size = kCopyBufferSize;
  if (auto* remote = dynamic_cast<TvekRemoteStream*>(&source)) {
    size = remote->TransferBlockSize();
  } else if (auto* remote_dest = dynamic_cast<TvekRemoteStream*>(&destination)) {
    size = remote_dest->TransferBlockSize();
  }
  // A stream that prefers no buffer at all would make the copy fail for nothing.
  return size > 0 ? size : kCopyBufferSize;
}

}  // namespace

void CopyStreams(TStream& source, TStream& destination, std::int64_t count,
                 const TCopyProgressEvent& progress) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  const std::int32_t buffer_size = CopyBufferSize(source, destination, count);
  TTransferScope transfer(dynamic_cast<TvekRemoteStream*>(&destination));

  if (count > 65535) {
    const std::int64_t source_size = source.Size();
    if (source_size > 0 && source_size < source.Position() + count) {
      throw EvekStreamError(kErrStreamCopy);
    }
  }

  // One buffer per copy, never larger than the copy needs.
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(buffer_size, count))));
  std::int64_t remaining = count;
  std::int32_t last_percent = 0;
  while (remaining > 0) {
    const auto want =
        static_cast<std::int32_t>(std::min<std::int64_t>(buffer_size, remaining));
    const std::int32_t got = source.Read(buffer.data(), want);
    if (got <= 0 || got > want) break;
    destination.WriteBuffer(buffer.data(), got);
    remaining -= got;
    if (progress) {
      // Round half to even, as the rest of the stream module rounds.
      const auto percent = static_cast<std::int32_t>(
          std::nearbyint(static_cast<double>(count - remaining) / static_cast<double>(count) * 100.0));
      if (percent != last_percent) {
        last_percent = percent;
        bool abort = false;
        progress(nullptr, percent, abort);
      }
    }
  }
  if (remaining > 0) throw EvekStreamError(kErrStreamCopy);
}

}  // namespace till
