#pragma once
// Test helpers for the package protocol: an in-memory connection stream that plays the peer,
// and a builder for expected wire bytes.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/coding.h"
#include "common/transport/fastlzw.h"
#include "common/transport/vekClientConn.h"

namespace till::test {

// A connection stream whose peer is a script.  Reads deliver the queued data at most
// ReadPiece() bytes at a time and never across two Deliver calls; a queued result (kConnTimedOut,
// kConnLost) is returned once in its place; with nothing queued a read waits 1 ms and returns
// IdleResult() (default kConnTimedOut).  Writes are recorded; a queued write result is returned
// once instead of taking the bytes (0: stalled, kConnLost), kAccept takes them.  Used by one
// thread.
class TFakeConn : public TCustomConn {
 public:
  static constexpr std::int32_t kAccept = INT32_MIN;

  void Deliver(std::string_view bytes) { events_.push_back({kAccept, std::string(bytes)}); }
  void DeliverResult(std::int32_t result) { events_.push_back({result, {}}); }
  void SetIdleResult(std::int32_t result) { idle_result_ = result; }
  void SetReadPiece(std::int32_t n) { read_piece_ = n; }
  void SetWritePiece(std::int32_t n) { write_piece_ = n; }
  void QueueWriteResults(std::initializer_list<std::int32_t> results) {
    write_results_.insert(write_results_.end(), results);
  }
  // Every write returns 0 from now on (until Unstall).
  void Stall() { stalled_ = true; }
  void Unstall() { stalled_ = false; }

  const std::string& Written() const { return written_; }
  // The count of each write call that took bytes.
  const std::vector<std::int32_t>& WriteSizes() const { return write_sizes_; }
  int ReconnectCount() const { return reconnects_; }
  const std::vector<std::int32_t>& TimeoutsSet() const { return timeouts_; }
  const std::vector<std::string>& Traces() const { return traces_; }
  bool AllDelivered() const { return events_.empty(); }

  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (count <= 0) return 0;
    if (events_.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return idle_result_;
    }
    Event& e = events_.front();
    if (e.result != kAccept) {
      const std::int32_t r = e.result;
      events_.pop_front();
      return r;
    }
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>({std::size_t(count), std::size_t(read_piece_), e.bytes.size()}));
    std::memcpy(buffer, e.bytes.data(), static_cast<std::size_t>(n));
    e.bytes.erase(0, static_cast<std::size_t>(n));
    if (e.bytes.empty()) events_.pop_front();
    return n;
  }

  std::int32_t Write(const void* buffer, std::int32_t count) override {
    if (!write_results_.empty()) {
      const std::int32_t r = write_results_.front();
      write_results_.pop_front();
      if (r != kAccept) return r;
    } else if (stalled_) {
      return 0;
    }
    const std::int32_t n = std::min(count, write_piece_);
    if (n > 0) {
      written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
      write_sizes_.push_back(n);
    }
    return n;
  }

  void Reconnect() override { ++reconnects_; }
  std::int32_t SetTimeout(std::int32_t milliseconds) override {
    const std::int32_t previous = timeouts_.empty() ? 0 : timeouts_.back();
    timeouts_.push_back(milliseconds);
    return previous;
  }
  void Trace(const std::string& text) override { traces_.push_back(text); }

 private:
  struct Event {
    std::int32_t result;
    std::string bytes;
  };
  std::deque<Event> events_;
  std::int32_t idle_result_ = kConnTimedOut;
  std::int32_t read_piece_ = 3;
  std::int32_t write_piece_ = INT32_MAX;
  std::deque<std::int32_t> write_results_;
  bool stalled_ = false;
  std::string written_;
  std::vector<std::int32_t> write_sizes_;
  int reconnects_ = 0;
  std::vector<std::int32_t> timeouts_;
  std::vector<std::string> traces_;
};

// Wire bytes, built the long way for comparisons: Wire().Sig("VEK1").Int(1002).Text("x").
class Wire {
 public:
  Wire& Raw(std::string_view bytes) {
    s_.append(bytes);
    return *this;
  }
  Wire& Raw(const std::uint8_t* bytes, std::size_t n) {
    s_.append(reinterpret_cast<const char*>(bytes), n);
    return *this;
  }
  Wire& Int(std::int32_t v) {
    std::uint8_t bytes[4];
    EncodeInt32(bytes, v);
    return Raw(bytes, 4);
  }
  // A block: length, then the bytes.
  Wire& Text(std::string_view text) { return Int(std::int32_t(text.size())).Raw(text); }
  // data as compressed blocks of chunk input bytes each.
  Wire& Blocks(std::string_view data, std::size_t chunk = kMaxBlockInput) {
    std::vector<std::uint16_t> table(kHashTableSize);
    std::vector<std::uint8_t> out(kMaxBlockOutput);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const std::size_t n = std::min(chunk, data.size() - at);
      const std::uint16_t len = CompressBlock(
          reinterpret_cast<const std::uint8_t*>(data.data() + at), n, out.data(), table.data());
      Int(len).Raw(out.data(), len);
    }
    return *this;
  }
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }
  operator std::string_view() const { return s_; }

 private:
  std::string s_;
};

// Splits a run of compressed blocks and decompresses each; returns the decompressed sizes and
// appends the data to *data.  Stops at the end of bytes; a damaged run gives an empty result.
inline std::vector<std::size_t> SplitBlocks(std::string_view bytes, std::string* data) {
  std::vector<std::size_t> sizes;
  std::vector<std::uint8_t> out(kMaxBlockOutput);
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::uint32_t len =
        DecodeFixed32(reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
    at += 4;
    if (len > bytes.size() - at) return {};
    const std::uint16_t n = DecompressBlock(
        reinterpret_cast<const std::uint8_t*>(bytes.data() + at), len, out.data(), kMaxBlockInput);
    data->append(reinterpret_cast<const char*>(out.data()), n);
    sizes.push_back(n);
    at += len;
  }
  return at == bytes.size() ? sizes : std::vector<std::size_t>{};
}

}  // namespace till::test
