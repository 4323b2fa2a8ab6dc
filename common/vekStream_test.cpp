/*
 * Exercises the bulk copy between streams: which bytes arrive, how large the chunks are, when the
 * transfer hooks run, what progress is reported and how failures surface. Sources are filled from
 * a computed byte pattern and rewound, the copy runs, and the destination's contents are compared
 * with the same pattern. Recording streams stand in for remote ends and note hook calls and chunk
 * sizes, while a source that runs dry and a destination that accepts half of a write provoke the
 * error paths.
 */
#include "common/vekStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace till {
namespace {

// The values step by 7 modulo 256, so they repeat only after 256 bytes. A copy that starts a few
// bytes off therefore yields different contents, not just a different length.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Takes the whole memory whatever the current position is, so it can be called right after a copy
// has left the position at the end.
std::vector<std::uint8_t> Contents(TMemoryStream& stream) {
  return std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

void Fill(TMemoryStream& stream, const std::vector<std::uint8_t>& bytes) {
  stream.SetSize(0);
  stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  // Writing leaves the position at the end. A copy with a nonzero count reads from the current
  // position, so without this rewind it would find nothing.
  stream.SetPosition(0);
}

// A remote stream over memory that records its transfer hooks and the size of every read.
class TRecordingRemoteStream : public TvekRemoteStream {
 public:
  explicit TRecordingRemoteStream(std::int32_t block_size = kDefaultTransferBlockSize)
      : block_size_(block_size) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    reads.push_back(count);
    return memory.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    // Equal counters mean no transfer is open, which holds both before the first BeginTransfer and
    // after the matching EndTransfer.
    if (begins == ends) writes_outside_transfer++;
    writes.push_back(count);
    return memory.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return memory.Seek(offset, origin);
  }
  void BeginTransfer() override { begins++; }
  void EndTransfer() override { ends++; }
  std::int32_t TransferBlockSize() override { return block_size_; }

  TMemoryStream memory;
  std::vector<std::int32_t> reads;
  std::vector<std::int32_t> writes;
  int begins = 0;
  int ends = 0;
  int writes_outside_transfer = 0;

 private:
  std::int32_t block_size_;
};

// A source that claims a size it cannot deliver: it ends after `available` bytes.
class TShortSource : public TStream {
 public:
  TShortSource(std::int64_t claimed, std::int64_t available)
      : claimed_(claimed), available_(available) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Once pos_ reaches available_ the difference is zero or negative, and the clamp turns it into
    // a read of 0 bytes, which CopyStreams takes as the end of the source.
    const auto n = static_cast<std::int32_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(count, available_ - pos_)));
    std::memset(buffer, 0xAB, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soBeginning) pos_ = offset;
    if (origin == TSeekOrigin::soCurrent) pos_ += offset;
    if (origin == TSeekOrigin::soEnd) pos_ = claimed_ + offset;
    return pos_;
  }

 private:
  std::int64_t claimed_;
  std::int64_t available_;
  std::int64_t pos_ = 0;
};

TEST(CopyStreamsTest, CopiesWholeSourceFromStartWhenCountIsZero) {
  TMemoryStream source;
  Fill(source, Pattern(100000));
  source.SetPosition(5000);  // count 0 ignores the position
  TMemoryStream destination;
  // The count becomes 100000, above 65535, so the size check runs too. It passes because the
  // rewind comes first: from position 5000 the check would compare 100000 with 105000 and throw.
  CopyStreams(source, destination, 0);
  EXPECT_EQ(Contents(destination), Pattern(100000));
}

TEST(CopyStreamsTest, CopiesCountBytesFromCurrentPosition) {
  TMemoryStream source;
  const auto bytes = Pattern(300);
  Fill(source, bytes);
  source.SetPosition(10);
  TMemoryStream destination;
  CopyStreams(source, destination, 50);
  EXPECT_EQ(Contents(destination), std::vector<std::uint8_t>(bytes.begin() + 10, bytes.begin() + 60));
  // The buffer is cut to the 50 bytes wanted, so the source stops at 10 + 50 and nothing beyond
  // the range is consumed.
  EXPECT_EQ(source.Position(), 60);
}

TEST(CopyStreamsTest, EmptySourceCallsTransferHooksOnceAndWritesNothing) {
  TMemoryStream source;
  TRecordingRemoteStream destination;
  // The size of 0 leaves the loop without a pass and nothing remaining, so this is a success, not
  // a short copy.
  CopyStreams(source, destination, 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
  EXPECT_EQ(destination.memory.Size(), 0);
}

TEST(CopyStreamsTest, WritesOnlyBetweenBeginAndEndTransfer) {
  TMemoryStream source;
  // 70000 bytes need two chunks, 61440 and 8560, so the hooks must enclose the copy and not the
  // single write.
  Fill(source, Pattern(70000));
  TRecordingRemoteStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
  EXPECT_EQ(destination.writes_outside_transfer, 0);
  EXPECT_EQ(Contents(destination.memory), Pattern(70000));
}

TEST(CopyStreamsTest, SourceEndingEarlyFailsAfterWritingWhatItRead) {
  TShortSource source(/*claimed=*/1000, /*available=*/600);
  TRecordingRemoteStream destination;
  try {
    // The count is too small for the size check, so the shortage shows only while reading: 1000
    // bytes are asked for and 600 come, then 400 are asked for and none come.
    CopyStreams(source, destination, 1000);
    FAIL() << "expected the copy to fail";
  } catch (const EvekStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream copy error at vekStreams.CopyStreams");
  }
  EXPECT_EQ(destination.memory.Size(), 600);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
}

TEST(CopyStreamsTest, LargeCopyPastTheSourceEndFailsBeforeWriting) {
  TMemoryStream source;
  Fill(source, Pattern(70000));
  source.SetPosition(10);
  TRecordingRemoteStream destination;
  // Here 70000 is less than 10 + 70000, so the check throws before the first read. The transfer
  // has already begun by then, hence one call of each hook.
  EXPECT_THROW(CopyStreams(source, destination, 70000), EvekStreamError);
  EXPECT_EQ(destination.memory.Size(), 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
}

TEST(CopyStreamsTest, ShortWriteIsTheWriteErrorAndStillEndsTheTransfer) {
  class TFullDestination : public TRecordingRemoteStream {
   public:
    std::int32_t Write(const void*, std::int32_t count) override { return count / 2; }
  };
  TMemoryStream source;
  Fill(source, Pattern(100));
  TFullDestination destination;
  // The write error passes through CopyStreams unchanged, and the scope object ends the transfer
  // while the stack unwinds.
  EXPECT_THROW(CopyStreams(source, destination, 0), EWriteError);
  EXPECT_EQ(destination.ends, 1);
}

// A memory stream that records the size of every write.
class TWriteRecorder : public TMemoryStream {
 public:
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    writes.push_back(count);
    return TMemoryStream::Write(buffer, count);
  }
  std::vector<std::int32_t> writes;
};

struct BufferCase {
  const char* name;
  std::int64_t count;
  bool source_is_remote;       // block size 100
  bool destination_is_remote;  // block size 300
  // Size of the first write. The last one may be shorter: 4000 bytes in chunks of 300 make 13 full
  // writes and one of 100.
  std::int32_t expected_chunk;
};

class CopyStreamsBufferTest : public ::testing::TestWithParam<BufferCase> {};

// The chunk size shows the buffer chosen: for small copies the remote source's block size wins,
// then the remote destination's; large copies always use 61 440 bytes.
TEST_P(CopyStreamsBufferTest, ChoosesBufferByCountAndRemoteSide) {
  const BufferCase& c = GetParam();
  const auto bytes = Pattern(static_cast<std::size_t>(c.count));
  TRecordingRemoteStream remote_source(100);
  TMemoryStream plain_source;
  Fill(remote_source.memory, bytes);
  Fill(plain_source, bytes);
  TRecordingRemoteStream remote_destination(300);
  TWriteRecorder plain_destination;

  // The casts give both branches of the conditional the common type TStream&; the two stream
  // classes do not convert to each other.
  CopyStreams(c.source_is_remote ? static_cast<TStream&>(remote_source) : plain_source,
              c.destination_is_remote ? static_cast<TStream&>(remote_destination)
                                      : plain_destination,
              c.count);

  const auto& writes =
      c.destination_is_remote ? remote_destination.writes : plain_destination.writes;
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), c.expected_chunk);
  std::int64_t total = 0;
  for (auto w : writes) total += w;
  EXPECT_EQ(total, c.count);
}

// The 4096 and 4097 cases sit on either side of the small-copy limit, which is inclusive. Both fit
// the 61440 buffer, so their first chunk is the whole count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyStreamsBufferTest,
    ::testing::Values(BufferCase{"SmallPlainBoth", 4096, false, false, 4096},
                      BufferCase{"SmallRemoteSource", 4000, true, false, 100},
                      BufferCase{"SmallRemoteDestination", 4000, false, true, 300},
                      BufferCase{"SmallBothRemoteSourceWins", 4000, true, true, 100},
                      BufferCase{"AboveSmallLimitIgnoresBlockSize", 4097, true, true, 4097},
                      BufferCase{"LargeUsesFullBuffer", 150000, true, true, 61440}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CopyStreamsTest, ReportsEachChangedPercentAndIgnoresAbort) {
  TMemoryStream source;
  // Four full buffers, so the percentage moves by exactly 25 with each chunk.
  Fill(source, Pattern(61440 * 4));
  TMemoryStream destination;
  std::vector<std::int32_t> percents;
  int senders = 0;
  bool flag_was_reset = true;
  CopyStreams(source, destination, 0, [&](void* sender, std::int32_t percent, bool& abort) {
    if (sender != nullptr) senders++;
    // The previous call left its flag true, so a true value on entry would mean the flag had been
    // carried over.
    if (abort) flag_was_reset = false;
    abort = true;  // asks to stop: the copy goes on
    percents.push_back(percent);
  });
  EXPECT_EQ(percents, (std::vector<std::int32_t>{25, 50, 75, 100}));
  EXPECT_EQ(senders, 0);
  EXPECT_TRUE(flag_was_reset);
  EXPECT_EQ(Contents(destination), Pattern(61440 * 4));
}

TEST(CopyStreamsTest, ProgressSkipsRepeatedAndInitialZeroPercent) {
  // 1000 one-byte reads: 0 % (after the first byte) is not reported, every later percent once.
  TRecordingRemoteStream source(1);
  Fill(source.memory, Pattern(1000));
  TMemoryStream destination;
  std::vector<std::int32_t> percents;
  CopyStreams(source, destination, 0,
              [&](void*, std::int32_t percent, bool&) { percents.push_back(percent); });
  std::vector<std::int32_t> expected;
  // Each byte adds 0.1 percent, so no whole number is jumped over. After 4 bytes 0.4 rounds to 0,
  // equal to the starting value and unreported; after 6 bytes 0.6 rounds to 1, and the seventh
  // byte repeats it silently.
  for (std::int32_t p = 1; p <= 100; ++p) expected.push_back(p);
  EXPECT_EQ(percents, expected);
}

}  // namespace
}  // namespace till
