/*
 * Runs the stream module against in-memory fakes and compares exact bytes, positions, messages and
 * hook counts. Small stream classes stand in for sources and destinations that end early, claim a
 * wrong size, deliver a few bytes per read or record what is asked of them, so a test can see how
 * a copy or read proceeded as well as its result. Expected bytes come from helpers that build
 * prefixes and hex text apart from the stream's own writers, so a wrong byte order cannot cancel
 * out between writing and reading. Parameter tables hold the boundary cases of string lengths,
 * buffer choice, time stamps and value encodings. The embedded-recordset writers are process-wide
 * state: the fixture installs fakes before a test and removes them after it, and other tests here
 * rely on their absence.
 */
#include "common/data/vekStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Bytes;
using test::Fill;
using test::Hex;

// Byte i is (i * 7 + 3) mod 256, so the run starts 3, 10, 17. As 7 is odd, it repeats only after
// 256 bytes, and a copy that starts up to 255 bytes off cannot compare equal.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// Takes the stream's whole memory, whatever its position, so tests may call it straight after
// writing without a rewind.
std::vector<std::uint8_t> Contents(TMemoryStream& stream) {
  return std::vector<std::uint8_t>(stream.Memory(), stream.Memory() + stream.Size());
}

// Overload of the string Hex for a whole memory stream. It leaves the position alone and converts
// from the first byte, so the prefix shows up in every comparison.
std::string Hex(TMemoryStream& stream) {
  return Hex(std::string(reinterpret_cast<const char*>(stream.Memory()),
                         static_cast<std::size_t>(stream.Size())));
}

// Builds the i32 prefix by hand, low byte first: 70000 is 0x00011170 and becomes 70 11 01 00. It
// does not use WriteInteger, so the readers are tested against bytes that the writer had no part
// in.
std::string LengthPrefix(std::int32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // The shift works on the unsigned value, which gives negative lengths their two's complement
    // bytes: -5 becomes FB FF FF FF.
    out[static_cast<std::size_t>(i)] =
        static_cast<char>(static_cast<std::uint32_t>(length) >> (8 * i));
  }
  return out;
}

// Replaces the content and rewinds. Without SetSize(0) a shorter fill would leave old bytes at the
// end, and without the rewind the next read would start at the end and find nothing.
void Fill(TMemoryStream& stream, const std::vector<std::uint8_t>& bytes) {
  stream.SetSize(0);
  stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
}

// A remote stream over memory that records its transfer hooks and the size of every read.
class TRecordingRemoteStream : public TvekRemoteStream {
 public:
  // As a source or a destination this stream offers block_size to CopyStreams. Tests pass small,
  // unusual sizes such as 100 or 300 so that the chunk seen in writes tells which side's size was
  // taken.
  explicit TRecordingRemoteStream(std::int32_t block_size = kDefaultTransferBlockSize)
      : block_size_(block_size) {}

  std::int32_t Read(void* buffer, std::int32_t count) override {
    // Records the size asked for, which can be larger than what memory then delivers.
    reads.push_back(count);
    return memory.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    // Equal counts mean no transfer is open: 0 and 0 before BeginTransfer, 1 and 1 after
    // EndTransfer. Between the hooks begins is one ahead.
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

  // Public so that tests can fill and inspect the bytes directly. Going through the stream itself
  // would add entries to reads and writes and count as writing outside a transfer.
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
  // claimed is what a seek to the end reports, available is where reading stops. With 1000 and
  // 600, a request for 1000 bytes yields 600 and the next one 0.
  TShortSource(std::int64_t claimed, std::int64_t available)
      : claimed_(claimed), available_(available) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // The outer max keeps n at 0 once the position is past available_. A negative n would turn
    // into a huge count in the memset below.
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
    // The end is measured from claimed_, not available_, so code that finds the size by seeking
    // believes the larger number.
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
  CopyStreams(source, destination, 0);
  EXPECT_EQ(Contents(destination), Pattern(100000));
}

// Bytes 10 to 59 are expected, and the source must stop at 60. A copy that read ahead to fill its
// buffer would leave the source further on and break a caller that goes on reading behind the
// copied part.
TEST(CopyStreamsTest, CopiesCountBytesFromCurrentPosition) {
  TMemoryStream source;
  const auto bytes = Pattern(300);
  Fill(source, bytes);
  source.SetPosition(10);
  TMemoryStream destination;
  CopyStreams(source, destination, 50);
  EXPECT_EQ(Contents(destination),
            std::vector<std::uint8_t>(bytes.begin() + 10, bytes.begin() + 60));
  EXPECT_EQ(source.Position(), 60);
}

// Zero bytes still make one full transfer, so a destination may rely on its hooks coming in a pair
// even when no Write happens between them.
TEST(CopyStreamsTest, EmptySourceCallsTransferHooksOnceAndWritesNothing) {
  TMemoryStream source;
  TRecordingRemoteStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
  EXPECT_EQ(destination.memory.Size(), 0);
}

// 70000 bytes exceed the 61440-byte buffer, so at least two writes are needed. One BeginTransfer
// and one EndTransfer must enclose them all, not one pair per chunk.
TEST(CopyStreamsTest, WritesOnlyBetweenBeginAndEndTransfer) {
  TMemoryStream source;
  Fill(source, Pattern(70000));
  TRecordingRemoteStream destination;
  CopyStreams(source, destination, 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
  EXPECT_EQ(destination.writes_outside_transfer, 0);
  EXPECT_EQ(Contents(destination.memory), Pattern(70000));
}

// With 1000 bytes asked for, the copy falls under kSmallCopyLimit. The 600 bytes that arrive are
// passed on before the shortage shows, and EndTransfer must run although the call throws.
TEST(CopyStreamsTest, SourceEndingEarlyFailsAfterWritingWhatItRead) {
  TShortSource source(/*claimed=*/1000, /*available=*/600);
  TRecordingRemoteStream destination;
  EXPECT_THROW_MESSAGE(CopyStreams(source, destination, 1000), EvekStreamError,
                       "Stream copy error at vekStreams.CopyStreams");
  EXPECT_EQ(destination.memory.Size(), 600);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
}

// From position 10 only 69990 bytes remain of the 70000 asked for. Unlike the small copy that ends
// early, this one must fail with an empty destination, even though a full first buffer of 61440
// bytes could have been read. The hooks are still called once each.
TEST(CopyStreamsTest, LargeCopyPastTheSourceEndFailsBeforeWriting) {
  TMemoryStream source;
  Fill(source, Pattern(70000));
  source.SetPosition(10);
  TRecordingRemoteStream destination;
  EXPECT_THROW(CopyStreams(source, destination, 70000), EvekStreamError);
  EXPECT_EQ(destination.memory.Size(), 0);
  EXPECT_EQ(destination.begins, 1);
  EXPECT_EQ(destination.ends, 1);
}

TEST(CopyStreamsTest, ShortWriteIsTheWriteErrorAndStillEndsTheTransfer) {
  class TFullDestination : public TRecordingRemoteStream {
   public:
    // Accepts half of each request, so the 100-byte write reports 50. It stores nothing and leaves
    // the hook counters of the base class in use.
    std::int32_t Write(const void*, std::int32_t count) override { return count / 2; }
  };
  TMemoryStream source;
  Fill(source, Pattern(100));
  TFullDestination destination;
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

// One choice of transfer buffer: how many bytes are copied, which sides are remote, and the size
// of the first write that must result.
struct BufferCase {
  const char* name;
  std::int64_t count;
  bool source_is_remote;       // block size 100
  bool destination_is_remote;  // block size 300
  std::int32_t expected_chunk;
};

class CopyStreamsBufferTest : public ::testing::TestWithParam<BufferCase> {};

// The chunk size shows the buffer chosen: for small copies the remote source's block size wins,
// then the remote destination's; large copies always use 61 440 bytes.
TEST_P(CopyStreamsBufferTest, ChoosesBufferByCountAndRemoteSide) {
  const BufferCase& c = GetParam();
  const auto bytes = Pattern(static_cast<std::size_t>(c.count));
  // Both kinds of source get the same content and both destinations exist in each case; the flags
  // then pick one of each. Filling goes through memory, so the recorded writes come from the copy
  // alone.
  TRecordingRemoteStream remote_source(100);
  TMemoryStream plain_source;
  Fill(remote_source.memory, bytes);
  Fill(plain_source, bytes);
  TRecordingRemoteStream remote_destination(300);
  TWriteRecorder plain_destination;

  // The cast on one branch makes both branches lvalues of TStream. The two classes are otherwise
  // unrelated siblings, and the conditional operator would find no common type.
  CopyStreams(
      c.source_is_remote ? static_cast<TStream&>(remote_source) : plain_source,
      c.destination_is_remote ? static_cast<TStream&>(remote_destination) : plain_destination,
      c.count);

  const auto& writes =
      c.destination_is_remote ? remote_destination.writes : plain_destination.writes;
  ASSERT_FALSE(writes.empty());
  // Only the first write is compared, since the last one may be shorter: 4000 bytes in chunks of
  // 300 give thirteen full writes and one of 100. The sum below covers the rest.
  EXPECT_EQ(writes.front(), c.expected_chunk);
  std::int64_t total = 0;
  for (auto w : writes) total += w;
  EXPECT_EQ(total, c.count);
}

// 4096 and 4097 sit on either side of kSmallCopyLimit. The 4097-byte copy goes out as a single
// write because it fits the 61440-byte buffer, although both sides offer smaller blocks. 150000
// bytes need that buffer more than once, so the first write shows its full size.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyStreamsBufferTest,
    ::testing::Values(BufferCase{"SmallPlainBoth", 4096, false, false, 4096},
                      BufferCase{"SmallRemoteSource", 4000, true, false, 100},
                      BufferCase{"SmallRemoteDestination", 4000, false, true, 300},
                      BufferCase{"SmallBothRemoteSourceWins", 4000, true, true, 100},
                      BufferCase{"AboveSmallLimitIgnoresBlockSize", 4097, true, true, 4097},
                      BufferCase{"LargeUsesFullBuffer", 150000, true, true, 61440}),
    [](const auto& info) { return std::string(info.param.name); });

// The source is exactly four buffers long, so each chunk adds 61440 of 245760 bytes, or 25
// percent. The callback sets abort every time and also checks on entry that the flag was cleared
// again, which shows both that the request is ignored and that it does not carry over to the next
// call.
TEST(CopyStreamsTest, ReportsEachChangedPercentAndIgnoresAbort) {
  TMemoryStream source;
  Fill(source, Pattern(61440 * 4));
  TMemoryStream destination;
  std::vector<std::int32_t> percents;
  int senders = 0;
  bool flag_was_reset = true;
  CopyStreams(source, destination, 0, [&](void* sender, std::int32_t percent, bool& abort) {
    if (sender != nullptr) senders++;
    if (abort) flag_was_reset = false;
    abort = true;  // asks to stop: the copy goes on
    percents.push_back(percent);
  });
  EXPECT_EQ(percents, (std::vector<std::int32_t>{25, 50, 75, 100}));
  EXPECT_EQ(senders, 0);
  EXPECT_TRUE(flag_was_reset);
  EXPECT_EQ(Contents(destination), Pattern(61440 * 4));
}

// The destination is plain and the copy is small, so the source's block size of 1 sets the chunk.
// Ten bytes make up one percent, which means most chunks leave the percentage unchanged and must
// stay silent.
TEST(CopyStreamsTest, ProgressSkipsRepeatedAndInitialZeroPercent) {
  // 1000 one-byte reads: 0 % (after the first byte) is not reported, every later percent once.
  TRecordingRemoteStream source(1);
  Fill(source.memory, Pattern(1000));
  TMemoryStream destination;
  std::vector<std::int32_t> percents;
  CopyStreams(source, destination, 0,
              [&](void*, std::int32_t percent, bool&) { percents.push_back(percent); });
  std::vector<std::int32_t> expected;
  for (std::int32_t p = 1; p <= 100; ++p) expected.push_back(p);
  EXPECT_EQ(percents, expected);
}

// ---- TvekStream ------------------------------------------------------------------------------

TEST(TvekStreamTest, IntegersAndStringsAreLittleEndianWithLengthPrefix) {
  // The default constructor makes and owns a memory stream, which is why the cast of Inner() to
  // TMemoryStream further down is valid.
  TvekStream stream;
  stream.WriteInteger(0x01020304);
  stream.WriteInteger(-2);
  // An empty string still writes its four zero length bytes, whereas an empty WriteRaw adds
  // nothing. In the hex text the zeros are directly followed by the prefix of "abc".
  stream.WriteString("");
  stream.WriteDataString("abc");
  stream.WriteRaw("");
  stream.WriteRaw("xy");
  auto& memory = static_cast<TMemoryStream&>(stream.Inner());
  EXPECT_EQ(Hex(memory), "04 03 02 01 FE FF FF FF 00 00 00 00 03 00 00 00 61 62 63 78 79");

  stream.SetPosition(0);
  EXPECT_EQ(stream.ReadInteger(), 0x01020304);
  EXPECT_EQ(stream.ReadInteger(), -2);
  EXPECT_EQ(stream.ReadString(), "");
  EXPECT_EQ(stream.ReadDataString(), "abc");
  // 19 is 4 + 4 for the integers, 4 for the empty string and 4 + 3 for "abc". The two raw bytes
  // "xy" are left, since they carry no length of their own.
  EXPECT_EQ(stream.Position(), 19);
}

// Three of the four bytes are there. The error is the base stream's EReadError, not
// EvekStreamError, and callers that tell the two apart depend on that.
TEST(TvekStreamTest, ReadIntegerShortReadIsTheReadError) {
  TvekStream stream;
  stream.WriteRaw(std::string("\x01\x02\x03", 3));
  stream.SetPosition(0);
  EXPECT_THROW_MESSAGE(stream.ReadInteger(), EReadError, "Stream read error");
}

// A memory stream that records the position of every read request and can fail its reads.
class TProbeStream : public TMemoryStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override {
    // The prefix fills bytes 0 to 3, so a read that starts at 4 or later asks for payload. It is
    // counted before the possible throw and before any data is fetched, so even a failed attempt
    // leaves its mark.
    if (Position() >= 4) payload_requests++;
    if (fail_reads_after_prefix && Position() >= 4) throw EReadError("disk on fire");
    return TMemoryStream::Read(buffer, count);
  }
  int payload_requests = 0;
  bool fail_reads_after_prefix = false;
};

// Names the three string readers so that one table can run the same kind of bytes through each and
// show where their limits and messages differ.
enum class Reader { kReadString, kReadDataString, kReadStringWithNullTerm };

struct StringReadCase {
  const char* name;
  Reader reader;
  std::string bytes;
  bool ok;
  std::string expected;         // result when ok, else the message
  bool payload_read_attempted;  // a read was asked for after the length prefix
};

class StringReaderTest : public ::testing::TestWithParam<StringReadCase> {};

// The return after the switch gives the function a value for a Reader outside the three
// enumerators; the listed ones all return inside it.
std::string RunReader(TvekStream& stream, Reader reader) {
  switch (reader) {
    case Reader::kReadString:
      return stream.ReadString();
    case Reader::kReadDataString:
      return stream.ReadDataString();
    case Reader::kReadStringWithNullTerm:
      return stream.ReadStringWithNullTerm();
  }
  return {};
}

// Each row is checked twice over: for the result or message, and for whether payload was requested
// at all. The second check separates a length refused up front from one that was tried and came up
// short, which the message alone would not show for ReadString.
TEST_P(StringReaderTest, EnforcesLengthLimits) {
  const StringReadCase& c = GetParam();
  // The raw pointer is kept to inspect the counter later. The stream owns the probe and destroys
  // it at the end of the test, so the probe must not be deleted here or used after the stream is
  // gone.
  auto* probe = new TProbeStream();
  Fill(*probe, c.bytes);
  TvekStream stream(probe, true);
  std::string result;
  std::string error;
  // Catching std::exception lets one table hold both EReadError and EvekStreamError; only the
  // message is compared, not the type.
  try {
    result = RunReader(stream, c.reader);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (c.ok) {
    // Comparing the empty error first makes an unexpected exception show its text, not merely an
    // empty result.
    EXPECT_EQ(error, "");
    EXPECT_EQ(result, c.expected);
  } else {
    EXPECT_EQ(error, c.expected);
  }
  EXPECT_EQ(probe->payload_requests > 0, c.payload_read_attempted);
}

std::string Payload(std::size_t n) { return std::string(n, 'z'); }

// The text of the base stream's EReadError. ReadDataString lets it through for short reads and
// negative lengths, while ReadString replaces it with its own message.
const char kReadError[] = "Stream read error";

// The limit is 65535. A length of 70000 with 100 bytes behind it is refused without a payload
// read, while 60000 is under the limit, so the read is tried and fails. With all 70000 bytes
// present ReadString accepts them, but the NUL-terminated form refuses 65536 even then. Negative
// lengths split the readers three ways: ReadString gives "", ReadDataString the read error, and
// the NUL-terminated form its own message. Strings with NUL bytes are built with an explicit size,
// as a plain literal would stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringReaderTest,
    ::testing::Values(
        StringReadCase{"ReadStringHugeLengthFailsBeforeReading", Reader::kReadString,
                       LengthPrefix(70000) + Payload(100), false, kErrReadString, false},
        StringReadCase{"ReadDataStringHugeLengthFailsBeforeReading", Reader::kReadDataString,
                       LengthPrefix(70000) + Payload(100), false, kErrReadDataString, false},
        StringReadCase{"ReadStringModestLengthIsAttemptedThenFails", Reader::kReadString,
                       LengthPrefix(60000) + Payload(100), false, kErrReadString, true},
        StringReadCase{"ReadDataStringModestLengthIsAttemptedThenFails", Reader::kReadDataString,
                       LengthPrefix(60000) + Payload(100), false, kReadError, true},
        StringReadCase{"ReadStringHugeLengthPresentIsRead", Reader::kReadString,
                       LengthPrefix(70000) + Payload(70000), true, Payload(70000), true},
        StringReadCase{"ReadStringShortPrefix", Reader::kReadString, std::string("\x05\x00", 2),
                       false, kErrReadString, false},
        StringReadCase{"ReadStringNegativeLengthIsEmpty", Reader::kReadString,
                       LengthPrefix(-5) + "abc", true, "", false},
        StringReadCase{"ReadStringZeroLength", Reader::kReadString, LengthPrefix(0), true, "",
                       false},
        StringReadCase{"ReadDataStringNegativeLength", Reader::kReadDataString,
                       LengthPrefix(-1) + "abc", false, kReadError, false},
        StringReadCase{"ReadDataStringShortPrefix", Reader::kReadDataString, std::string("\x01", 1),
                       false, kReadError, false},
        StringReadCase{"ReadDataStringKeepsNulBytes", Reader::kReadDataString,
                       LengthPrefix(3) + std::string("a\0b", 3), true, std::string("a\0b", 3),
                       true},
        StringReadCase{"NullTermAppendsNul", Reader::kReadStringWithNullTerm,
                       LengthPrefix(3) + "abc", true, std::string("abc\0", 4), true},
        StringReadCase{"NullTermZeroLengthIsOneNul", Reader::kReadStringWithNullTerm,
                       LengthPrefix(0), true, std::string(1, '\0'), false},
        StringReadCase{"NullTermRejectsAbove65535EvenWhenPresent", Reader::kReadStringWithNullTerm,
                       LengthPrefix(65536) + Payload(65536), false, kErrReadStringWithNullTerm,
                       false},
        StringReadCase{"NullTermAccepts65535", Reader::kReadStringWithNullTerm,
                       LengthPrefix(65535) + Payload(65535), true, Payload(65535) + '\0', true},
        StringReadCase{"NullTermRejectsNegative", Reader::kReadStringWithNullTerm,
                       LengthPrefix(-1) + "abc", false, kErrReadStringWithNullTerm, false},
        StringReadCase{"NullTermRejectsPastTheEnd", Reader::kReadStringWithNullTerm,
                       LengthPrefix(200) + Payload(100), false, kErrReadStringWithNullTerm, false},
        StringReadCase{"NullTermShortPrefixUsesReadStringMessage", Reader::kReadStringWithNullTerm,
                       std::string("\x01\x00\x00", 3), false, kErrReadString, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe delivers the prefix and then throws "disk on fire" on the payload read. That text must
// not reach the caller: ReadString reports each failure under its one message and type, so callers
// need a single handler.
TEST(TvekStreamTest, ReadStringRewritesErrorsOfTheInnerStream) {
  auto* probe = new TProbeStream();
  Fill(*probe, LengthPrefix(10) + Payload(10));
  probe->fail_reads_after_prefix = true;
  TvekStream stream(probe, true);
  EXPECT_THROW_MESSAGE(stream.ReadString(), EvekStreamError,
                       "Invalid string size reading string in TvekStream.ReadString");
}

// A stream that cannot tell its size (it says "huge"), like a network stream, and holds
// `available` bytes after a length prefix.
class TBottomlessStream : public TStream {
 public:
  // The prefix may promise far more than available. The size is no help in telling, because the
  // seek to the end answers with a huge number whatever data_ holds.
  TBottomlessStream(std::int32_t length, std::size_t available)
      : data_(LengthPrefix(length) + Payload(available)) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    largest_request = std::max(largest_request, count);
    // Past the end the difference is zero or negative, which the next line turns into a read of 0
    // bytes before memcpy could see it.
    const auto n = static_cast<std::int32_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(data_.size()) - pos_));
    if (n <= 0) return 0;
    std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    // Reports an end near 4.6e18 without moving pos_. Any length check against the size passes, so
    // the readers are left to find the real end by reading.
    if (origin == TSeekOrigin::soEnd) return std::numeric_limits<std::int64_t>::max() / 2;
    if (origin == TSeekOrigin::soCurrent) return pos_ + offset;
    pos_ = offset;
    return pos_;
  }
  std::int32_t largest_request = 0;

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

// A length of 2 000 000 000 from a stream that only says "I am big" must not allocate 2 GB:
// the readers take the bytes in chunks as they arrive.
TEST(TvekStreamTest, HugeLengthOnStreamOfUnknownSizeReadsInBoundedChunks) {
  // The NUL-terminated reader is left out because it refuses any length above 65535 before
  // reading.
  for (Reader reader : {Reader::kReadString, Reader::kReadDataString}) {
    auto* bottomless = new TBottomlessStream(2000000000, 300000);
    TvekStream stream(bottomless, true);
    // The two readers fail with different exception types here, so any exception will do. The
    // 300000 bytes present are more than four chunks, which forces several reads before the stream
    // runs dry.
    EXPECT_ANY_THROW(RunReader(stream, reader));
    // Each request stays within 64 KiB. A reader that sized its buffer from the prefix would ask
    // for far more at once.
    EXPECT_LE(bottomless->largest_request, 65536);
  }
}

// Fill leaves the source at position 0, as WriteStreamBlock needs, since it copies from the
// current position but writes the full size in front. The empty source contributes its four zero
// bytes and nothing else.
TEST(TvekStreamTest, WriteStreamBlockWritesSizeThenBytes) {
  TMemoryStream source;
  Fill(source, std::string("hello"));
  TvekStream stream;
  stream.WriteStreamBlock(source);
  TMemoryStream empty;
  stream.WriteStreamBlock(empty);
  EXPECT_EQ(Hex(static_cast<TMemoryStream&>(stream.Inner())),
            "05 00 00 00 68 65 6C 6C 6F 00 00 00 00");
}

// The three blocks have lengths 3, 0 and -7. The zero is the delicate one: handed on to
// CopyStreams as a count it would mean the whole source from position 0, and the destination would
// grow beyond "abc".
TEST(TvekStreamTest, CopyBlockToCopiesTheBlockAndSkipsEmptyOnes) {
  TvekStream stream;
  stream.WriteRaw(LengthPrefix(3) + "abc" + LengthPrefix(0) + LengthPrefix(-7) + "tail");
  stream.SetPosition(0);
  TMemoryStream destination;
  stream.CopyBlockTo(destination);
  stream.CopyBlockTo(destination);
  stream.CopyBlockTo(destination);
  EXPECT_EQ(Hex(destination), Hex("abc"));
  // 15 is 4 + 3 for the first block and 4 each for the two without bytes, so "tail" stays unread.
  EXPECT_EQ(stream.Position(), 15);
}

// The prefix promises 10 bytes and 3 follow. Those 3 reach the destination before the failure, so
// a caller that catches the error holds a partial block.
TEST(TvekStreamTest, CopyBlockToFailsWhenTheBlockIsCutShort) {
  TvekStream stream;
  stream.WriteRaw(LengthPrefix(10) + "abc");
  stream.SetPosition(0);
  TMemoryStream destination;
  EXPECT_THROW_MESSAGE(stream.CopyBlockTo(destination), EvekStreamError,
                       "Stream copy error at vekStreams.CopyStreams");
  EXPECT_EQ(Hex(destination), Hex("abc"));
}

// The first skip lands on 7, four prefix bytes and three of payload. The second prefix ends at 11,
// and following its -8 would lead back to 3, inside data already passed.
TEST(TvekStreamTest, SkipBlockMovesForwardAndRejectsNegativeLengths) {
  TvekStream stream;
  stream.WriteRaw(LengthPrefix(3) + "abc" + LengthPrefix(-8));
  stream.SetPosition(0);
  stream.SkipBlock();
  EXPECT_EQ(stream.Position(), 7);
  EXPECT_THROW(stream.SkipBlock(), EReadError);
}

TEST(TvekStreamTest, DestroysTheInnerStreamOnlyWhenItOwnsIt) {
  // Reports its destruction through a flag that lives outside it, as the object itself cannot be
  // asked afterwards. The flags are declared before the objects that refer to them and so outlive
  // them.
  struct TWatched : TMemoryStream {
    explicit TWatched(bool& gone) : gone_(gone) {}
    ~TWatched() override { gone_ = true; }
    bool& gone_;
  };
  bool owned_gone = false;
  bool borrowed_gone = false;
  TWatched borrowed(borrowed_gone);
  {
    // The inner scope ends both adapters before the checks. The four bytes found in borrowed
    // afterwards show that it is still usable once its adapter is gone.
    TvekStream owner(new TWatched(owned_gone), true);
    TvekStream borrower(&borrowed, false);
    borrower.WriteInteger(7);
  }
  EXPECT_TRUE(owned_gone);
  EXPECT_FALSE(borrowed_gone);
  EXPECT_EQ(borrowed.Size(), 4);
}

// ---- CopyFromIStream -----------------------------------------------------------------------

// An IStream object over bytes that delivers at most `chunk` bytes per read, and can claim
// more bytes than it has.
class TFakeIStream : public IStreamLike {
 public:
  // chunk caps each read below what was asked, which a caller must answer by looping. A negative
  // claimed means that a seek to the end reports the true size.
  explicit TFakeIStream(std::string data, std::int32_t chunk = 3, std::int64_t claimed = -1)
      : data_(std::move(data)), chunk_(chunk), claimed_(claimed) {}
  void Read(void* buffer, std::int32_t count, std::int32_t& got) override {
    // The least of the request, the chunk and what is left. With ten bytes and a chunk of 3 the
    // reads give 3, 3, 3 and 1, then 0.
    got = static_cast<std::int32_t>(std::min<std::int64_t>(
        std::min(count, chunk_), static_cast<std::int64_t>(data_.size()) - pos_));
    if (got < 0) got = 0;
    std::memcpy(buffer, data_.data() + pos_, static_cast<std::size_t>(got));
    pos_ += got;
    // Only the reported count is inflated; the memcpy above has already run with the bounded one,
    // so the caller's buffer is not overrun by the fake.
    if (overdeliver) got = count + 1;
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    const std::int64_t size = claimed_ >= 0 ? claimed_ : static_cast<std::int64_t>(data_.size());
    if (origin == TSeekOrigin::soBeginning) pos_ = offset;
    if (origin == TSeekOrigin::soCurrent) pos_ += offset;
    if (origin == TSeekOrigin::soEnd) pos_ = size + offset;
    return pos_;
  }
  bool overdeliver = false;

 private:
  std::string data_;
  std::int32_t chunk_;
  std::int64_t claimed_;
  std::int64_t pos_ = 0;
};

// A single short read must not be taken for the end. The prefix 0A 00 00 00 has to be known before
// the first content byte is written, so the size comes from the object and not from counting what
// arrived.
TEST(CopyFromIStreamTest, CopiesWholeObjectThroughShortReads) {
  TFakeIStream source("0123456789", /*chunk=*/3);
  TMemoryStream destination;
  EXPECT_EQ(CopyFromIStream(source, destination, 0, true), 10);
  EXPECT_EQ(Hex(destination), "0A 00 00 00 " + Hex("0123456789"));
}

// A count other than 0 starts at the object's position: from 4, five bytes are "45678", fetched as
// 2, 2 and 1. With write_length false no prefix precedes them.
TEST(CopyFromIStreamTest, CopiesCountBytesFromThePositionWithoutLength) {
  TFakeIStream source("0123456789", /*chunk=*/2);
  source.Seek(4, TSeekOrigin::soBeginning);
  TMemoryStream destination;
  EXPECT_EQ(CopyFromIStream(source, destination, 5, false), 5);
  EXPECT_EQ(Hex(destination), Hex("45678"));
}

// Count 0 takes the claimed size of 10 as the goal. Reads bring 4 and 2 bytes and then none, which
// is the failure; the six bytes are already in the destination.
TEST(CopyFromIStreamTest, ObjectEndingEarlyFailsAfterWritingWhatArrived) {
  TFakeIStream source("012345", /*chunk=*/4, /*claimed=*/10);
  TMemoryStream destination;
  EXPECT_THROW_MESSAGE(CopyFromIStream(source, destination, 0, false), EvekStreamError,
                       "Erro lendo stream em \"CopyStreams\"");
  EXPECT_EQ(Hex(destination), Hex("012345"));
}

// A count larger than the request cannot be true of the buffer handed over. Believing it would
// write bytes that were never read.
TEST(CopyFromIStreamTest, ObjectDeliveringMoreThanAskedFails) {
  TFakeIStream source("0123456789");
  source.overdeliver = true;
  TMemoryStream destination;
  EXPECT_THROW(CopyFromIStream(source, destination, 0, false), EvekStreamError);
}

// ---- Time stamps ---------------------------------------------------------------------------

struct TimeStampCase {
  const char* name;
  double days;
  std::int32_t date;
  std::int32_t time;
  double back;  // TimeStampToDateTime of the stamp
};

class TimeStampTest : public ::testing::TestWithParam<TimeStampCase> {};

// Exact comparison of doubles works because the fractions in the table are halves and quarters,
// which binary holds exactly. The last step goes through the millisecond count and back and must
// return the same day and time.
TEST_P(TimeStampTest, ConvertsBothWays) {
  const TimeStampCase& c = GetParam();
  const TTimeStamp stamp = DateTimeToTimeStamp(c.days);
  EXPECT_EQ(stamp.date, c.date);
  EXPECT_EQ(stamp.time, c.time);
  EXPECT_EQ(TimeStampToDateTime(stamp), c.back);
  const TTimeStamp again = MSecsToTimeStamp(TimeStampToMSecs(stamp));
  EXPECT_EQ(again.date, c.date);
  EXPECT_EQ(again.time, c.time);
}

// -1.25 days is -108000000 ms; its absolute value splits into 1 day and 21600000 ms, giving day
// 693594 - 1 and 06:00. Going back, a day before kDateDelta takes its time backwards, so the
// result is -1.25 again. -0.25 has a day count of 0, whose sign is lost, so it comes back as 0.25.
// The rounding row is 0.4 ms and drops to 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimeStampTest,
    ::testing::Values(TimeStampCase{"Epoch", 0.0, 693594, 0, 0.0},
                      TimeStampCase{"Noon", 0.5, 693594, 43200000, 0.5},
                      TimeStampCase{"NextDay", 1.5, 693595, 43200000, 1.5},
                      // Negative: the day counts back, the time stays positive.
                      TimeStampCase{"DayBeforeAtSix", -1.25, 693593, 21600000, -1.25},
                      TimeStampCase{"ThreeDaysBefore", -2.75, 693592, 64800000, -2.75},
                      // Between -1 and 0 the day is 1899-12-30 itself.
                      TimeStampCase{"NegativeFractionOnly", -0.25, 693594, 21600000, 0.25},
                      TimeStampCase{"RoundsToMillisecond", 1.0 / 86400000 * 0.4, 693594, 0, 0.0},
                      TimeStampCase{"FirstDay", -693593.0, 1, 0, -693593.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeStampTest, RejectsValuesOutsideTheDayRange) {
  // The list holds what cannot be a day number: NaN, infinity, and finite values such as -3e9,
  // which is an ordinary double but lies outside the i32 range.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), 1e300, -3e9}) {
    EXPECT_THROW(DateTimeToTimeStamp(bad), EvekStreamError) << bad;
  }
  // The limit for a millisecond count is 2^53, about 9.0e15, so -1e17 is too large in size even
  // though it is negative.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), 1e300, -1e17}) {
    EXPECT_THROW(MSecsToTimeStamp(bad), EvekStreamError) << bad;
  }
}

// ---- Value encodings -----------------------------------------------------------------------

TvekFieldFormat Field(char letter, std::int32_t size = 0, std::int32_t decimals = 0) {
  // The record type name and the symbol pointer keep their defaults; the plain encodings tested
  // with this helper need neither.
  TvekFieldFormat field;
  field.type_letter = letter;
  field.size = size;
  field.decimals = decimals;
  return field;
}

struct EncodingCase {
  const char* name;
  Variant value;
  TvekFieldFormat field;
  std::string hex;  // with the length prefix
  Variant back;     // DataToVar of the bytes without prefix
};

class ValueEncodingTest : public ::testing::TestWithParam<EncodingCase> {};

// Tells for which letters write_length changes the bytes. The fixed-width forms come out the same
// with or without it.
bool HasLengthPrefix(char letter) { return letter == 'A' || letter == 'I' || letter == 'R'; }

// Encodes the value twice, with and without the prefix, and feeds the raw form to DataToVar, which
// expects no prefix.
TEST_P(ValueEncodingTest, WritesExactBytesAndReadsThemBack) {
  const EncodingCase& c = GetParam();
  TMemoryStream with_length;
  VarToData(c.value, with_length, c.field, true);
  EXPECT_EQ(Hex(with_length), c.hex);

  TMemoryStream raw;
  VarToData(c.value, raw, c.field, false);
  const std::string expected_raw =
      HasLengthPrefix(c.field.type_letter) ? Bytes(c.hex).substr(4) : Bytes(c.hex);
  EXPECT_EQ(Hex(raw), Hex(expected_raw));

  const std::string bytes(reinterpret_cast<const char*>(raw.Memory()),
                          static_cast<std::size_t>(raw.Size()));
  const Variant back = DataToVar(bytes, c.field);
  // The type is checked apart from the value, so the test does not depend on how == treats
  // variants of different types, such as an Integer where a Boolean is due.
  EXPECT_EQ(back.VarType(), c.back.VarType());
  EXPECT_TRUE(back == c.back) << back.AsString() << " vs " << c.back.AsString();
}

Variant Str(const std::string& s) { return Variant::FromString(s); }
Variant Int(std::int32_t i) { return Variant::FromInteger(i); }
Variant Dt(double d) { return Variant::FromDateTime(d); }
Variant Bool(bool b) { return Variant::FromBoolean(b); }

// Many rows lose something on purpose. Day 45351 plus kDateDelta is 738945, or 0x0B4681, stored as
// 81 46 0B 00 with the time dropped. Boolean from Integer depends on the low byte, so 256 is false
// and 257 true; from String, "T" counts as true and "True" does not. A fixed-size text writes all
// its bytes but reads back up to the first NUL, so "ab", NUL, "cd" returns "ab". Money 1.23456 is
// stored as the full double and becomes 12346 ten-thousandths on reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValueEncodingTest,
    ::testing::Values(
        EncodingCase{"NInteger", Int(5), Field('N', 8), "05 00 00 00", Int(5)},
        EncodingCase{"NIntegerFromString", Str(" -2 "), Field('N', 8), "FE FF FF FF", Int(-2)},
        EncodingCase{"AutoIncrementLikeN", Int(258), Field('+', 8), "02 01 00 00", Int(258)},
        EncodingCase{"NIntegerFromFloatRoundsHalfEven", Variant::FromFloat(2.5), Field('N', 8),
                     "02 00 00 00", Int(2)},
        EncodingCase{"NDecimals", Variant::FromFloat(1.5), Field('N', 15, 2),
                     "00 00 00 00 00 00 F8 3F", Variant::FromFloat(1.5)},
        EncodingCase{"NDecimalsFromStringWithComma", Str("1,5"), Field('N', 15, 2),
                     "00 00 00 00 00 00 F8 3F", Variant::FromFloat(1.5)},
        EncodingCase{"AVariable", Str("abc"), Field('A'), "03 00 00 00 61 62 63", Str("abc")},
        EncodingCase{"AVariableEmpty", Str(""), Field('A'), "00 00 00 00", Str("")},
        EncodingCase{"AFixed", Str("abc"), Field('A', 10), "03 00 00 00 61 62 63", Str("abc")},
        EncodingCase{"AFixedFromInteger", Int(42), Field('A', 10), "02 00 00 00 34 32", Str("42")},
        EncodingCase{"AFixedStopsAtNul", Str(std::string("ab\0cd", 5)), Field('A', 10),
                     "05 00 00 00 61 62 00 63 64", Str("ab")},
        EncodingCase{"IVariableKeepsNul", Str(std::string("a\0b", 3)), Field('I'),
                     "03 00 00 00 61 00 62", Str(std::string("a\0b", 3))},
        EncodingCase{"RFixedStopsAtNul", Str(std::string("r\0s", 3)), Field('R', 8),
                     "03 00 00 00 72 00 73", Str("r")},
        EncodingCase{"BFromStringT", Str("T"), Field('B'), "FF FF", Bool(true)},
        EncodingCase{"BFromStringTrue", Str("True"), Field('B'), "00 00", Bool(false)},
        EncodingCase{"BFromInteger256", Int(256), Field('B'), "00 00", Bool(false)},
        EncodingCase{"BFromInteger257", Int(257), Field('B'), "FF FF", Bool(true)},
        EncodingCase{"BFromBoolean", Bool(true), Field('B'), "FF FF", Bool(true)},
        EncodingCase{"BFromFloat", Variant::FromFloat(0.5), Field('B'), "FF FF", Bool(true)},
        EncodingCase{"BFalse", Bool(false), Field('B'), "00 00", Bool(false)},
        EncodingCase{"DEpoch", Dt(0.0), Field('D'), "5A 95 0A 00 00 00 00 00", Dt(0.0)},
        EncodingCase{"DDropsTheTime", Dt(45351.75), Field('D'), "81 46 0B 00 00 00 00 00",
                     Dt(45351.0)},
        EncodingCase{"DFromString", Str("29/02/2024"), Field('D'), "81 46 0B 00 00 00 00 00",
                     Dt(45351.0)},
        EncodingCase{"DNegative", Dt(-1.25), Field('D'), "59 95 0A 00 00 00 00 00", Dt(-1.0)},
        EncodingCase{"TNoon", Dt(0.5), Field('T'), "00 00 00 00 00 2E 93 02", Dt(0.5)},
        EncodingCase{"TDropsTheDate", Dt(45351.5), Field('T'), "00 00 00 00 00 2E 93 02", Dt(0.5)},
        EncodingCase{"TNegativeKeepsPositiveTime", Dt(-1.25), Field('T'), "00 00 00 00 00 97 49 01",
                     Dt(0.25)},
        EncodingCase{"HNoon", Dt(0.5), Field('H'), "00 00 C3 CD 5E 40 CB 42", Dt(0.5)},
        EncodingCase{"HNegative", Dt(-1.25), Field('H'), "00 80 C9 95 5B 40 CB 42", Dt(-1.25)},
        EncodingCase{"MRoundsToFourDecimals", Variant::FromFloat(1.23456), Field('M'),
                     "38 32 8F FC C1 C0 F3 3F", Variant::FromCurrency(TCurrency{12346})},
        EncodingCase{"MFromCurrency", Variant::FromCurrency(TCurrency{125000}), Field('M'),
                     "00 00 00 00 00 00 29 40", Variant::FromCurrency(TCurrency{125000})},
        EncodingCase{"MFromString", Str("12.5"), Field('M'), "00 00 00 00 00 00 29 40",
                     Variant::FromCurrency(TCurrency{125000})}),
    [](const auto& info) { return std::string(info.param.name); });

// VarToData writes -1 or 0, but the reader takes any other non-zero word as true, here 0x8000 and
// 0x0001. The first has a zero low byte, so a test of that byte alone would fail.
TEST(ValueEncodingTest, BooleanReadsAnyNonZeroWord) {
  EXPECT_TRUE(DataToVar(std::string("\x00\x80", 2), Field('B')).AsBoolean());
  EXPECT_TRUE(DataToVar(std::string("\x01\x00", 2), Field('B')).AsBoolean());
  EXPECT_FALSE(DataToVar(std::string("\x00\x00", 2), Field('B')).AsBoolean());
}

struct BadEncodingCase {
  const char* name;
  Variant value;
  TvekFieldFormat field;
  std::string message;
};

class VarToDataErrorTest : public ::testing::TestWithParam<BadEncodingCase> {};

// The failures have several exception types, so std::exception is named as the common base and the
// message identifies which one occurred.
TEST_P(VarToDataErrorTest, FailsWithItsMessage) {
  const BadEncodingCase& c = GetParam();
  TMemoryStream destination;
  EXPECT_THROW_MESSAGE(VarToData(c.value, destination, c.field, true), std::exception, c.message);
}

// An object that is neither a stream nor a dataset. Such an interface has no content to write,
// which leads to the unsupported-interface error.
class TNotAStream : public IUnknownLike {};

// Integers reach text only in the fixed-size form of A; with size 0 the same kind of value is
// refused, and R refuses a Boolean even with a size. The last row sets up no embedded writer, yet
// expects the null-reference message, so the null check must come before the one for a missing
// writer.
INSTANTIATE_TEST_SUITE_P(
    Cases, VarToDataErrorTest,
    ::testing::Values(
        BadEncodingCase{"NFromText", Str("12a"), Field('N'), "'12a' is not a valid integer value"},
        BadEncodingCase{"NDecimalsFromText", Str("1.5x"), Field('N', 15, 2),
                        "'1.5x' is not a valid floating point value"},
        BadEncodingCase{"MFromText", Str("R$ 10"), Field('M'),
                        "'R$ 10' is not a valid floating point value"},
        BadEncodingCase{"BFromOtherInterface",
                        Variant::FromInterface(std::make_shared<TNotAStream>()), Field('B'),
                        "Unsuported interface at vekStream.VarToData."},
        BadEncodingCase{"AFixedFromOtherInterface",
                        Variant::FromInterface(std::make_shared<TNotAStream>()), Field('A', 10),
                        "Unsuported interface at vekStream.VarToData."},
        BadEncodingCase{"IFromOtherInterface",
                        Variant::FromInterface(std::make_shared<TNotAStream>()), Field('I'),
                        "Unsuported interface at vekStream.VarToData."},
        BadEncodingCase{"AVariableFromInteger", Int(5), Field('A'),
                        "Error writing stream at vekStream.VarToData. Could not convert Variant "
                        "to String or Interface"},
        BadEncodingCase{"RFromBoolean", Bool(true), Field('R', 20),
                        "Error writing stream at vekStream.VarToData. Could not convert Variant "
                        "to String or Interface"},
        BadEncodingCase{"UnknownLetter", Int(1), Field('X', 4),
                        "No value encoding for field type 'X' at vekStream.VarToData"},
        BadEncodingCase{"DFromNull", Variant::Null(), Field('D'),
                        "Could not convert variant of type (Null) into type (DateTime)"},
        BadEncodingCase{"HOutOfRange", Variant::FromFloat(1e300), Field('H'),
                        "Date and time out of range in a time stamp conversion"},
        BadEncodingCase{"NullRecordsetRef", Variant::FromRecordset(nullptr), Field('R'),
                        "Null recordset reference at vekStream.VarToData"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadDataCase {
  const char* name;
  std::string bytes;
  TvekFieldFormat field;
  std::string message;
};

class DataToVarErrorTest : public ::testing::TestWithParam<BadDataCase> {};

TEST_P(DataToVarErrorTest, FailsWithItsMessage) {
  const BadDataCase& c = GetParam();
  EXPECT_THROW_MESSAGE(DataToVar(c.bytes, c.field), std::exception, c.message);
}

// Most short rows miss their width by one byte: 3 of 4, 7 of 8, 1 of 2. The two rows with eight
// full bytes pass the size check and fail on the value instead, one a time stamp that is not a
// number, the other an amount beyond Currency.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataToVarErrorTest,
    ::testing::Values(
        BadDataCase{"NShort", "abc", Field('N'), kErrValueSize},
        BadDataCase{"NDecimalsShort", "abcdefg", Field('N', 15, 2), kErrValueSize},
        BadDataCase{"BShort", "a", Field('B'), kErrValueSize},
        BadDataCase{"DShort", "abcdefg", Field('D'), kErrValueSize},
        BadDataCase{"TShort", "abcd", Field('T'), kErrValueSize},
        BadDataCase{"HShort", "", Field('H'), kErrValueSize},
        BadDataCase{"MShort", "1234567", Field('M'), kErrValueSize},
        BadDataCase{"HNotANumber", Bytes("00 00 00 00 00 00 F8 7F"), Field('H'), kErrTimeStamp},
        BadDataCase{"MOutOfCurrencyRange", Bytes("00 00 00 00 00 00 F0 7F"), Field('M'),
                    "Overflow while converting variant of type (Float) into type (Currency)"},
        BadDataCase{"UnknownLetter", "abcd", Field('Q', 4),
                    "No value encoding for field type 'Q' at vekStream.DataToVar"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first byte of the object decides, compared with a capital "T". Trailing bytes are ignored,
// and an empty object is false, not an error.
TEST(ValueEncodingTest, BooleanFromIStreamReadsOneLetter) {
  struct Case {
    std::string content;
    const char* hex;
  };
  for (const Case& c : {Case{"T", "FF FF"}, Case{"Txx", "FF FF"}, Case{"F", "00 00"},
                        Case{"t", "00 00"}, Case{"", "00 00"}}) {
    TMemoryStream destination;
    VarToData(Variant::FromInterface(std::make_shared<TFakeIStream>(c.content)), destination,
              Field('B'), true);
    EXPECT_EQ(Hex(destination), c.hex) << c.content;
  }
}

// The fixed size of 30 neither pads nor changes the seven bytes. The fake hands them over as 3, 3
// and 1, so the prefix of 7 has to describe the whole object and not the first read.
TEST(ValueEncodingTest, IStreamContentIsCopiedForTextAndBinary) {
  for (const TvekFieldFormat& field : {Field('A'), Field('A', 30), Field('I'), Field('R')}) {
    TMemoryStream destination;
    VarToData(Variant::FromInterface(std::make_shared<TFakeIStream>("stream!")), destination, field,
              true);
    EXPECT_EQ(Hex(destination), "07 00 00 00 " + Hex("stream!")) << field.type_letter;
  }
}

// ---- Embedded recordset writers --------------------------------------------------------------

class TFakeDataset : public IDataset, public IStreamLike {
 public:
  // Describes a dataset without fields or rows. The fake writer ignores its content, so the values
  // matter only to satisfy the interface.
  std::int32_t FieldCount() override { return 0; }
  std::int32_t FieldType(std::int32_t) override { return 0; }
  Variant FieldValue(std::int32_t) override { return Variant(); }
  void First() override {}
  std::string FieldName(std::int32_t) override { return {}; }
  std::int32_t FieldIndex(const std::string&) override { return -1; }
  bool Eof() override { return true; }
  void Next() override {}
  std::int32_t FieldSize(std::int32_t) override { return 0; }
  // Taken as a stream, the object would deliver nothing. The "DS" written for it can therefore
  // come only from the dataset path.
  void Read(void*, std::int32_t, std::int32_t& got) override { got = 0; }
  std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
};

// Collects what the fake writers were given, in call order, so that a test can check the routing
// as well as the bytes.
struct TWriterCalls {
  std::vector<std::string> calls;
  TvekRecordset* recordset = nullptr;
};
// Global because the installed writers are plain function pointers and cannot carry state of their
// own.
TWriterCalls g_writer_calls;

// Leaves the marker "RS" in the destination and notes the field's type name, the length flag and
// the recordset's address, which together show that VarToData passed its arguments on unchanged.
void FakeRecordsetWriter(TvekRecordset& recordset, TStream& destination,
                         const TvekFieldFormat& field, bool write_length) {
  g_writer_calls.calls.push_back(std::string("recordset ") + field.record_type_name +
                                 (write_length ? " length" : " raw"));
  g_writer_calls.recordset = &recordset;
  destination.WriteBuffer("RS", 2);
}

// Marks its output with "DS" and notes the type letter in place of a type name; the object itself
// is not recorded.
void FakeDatasetWriter(IDataset&, TStream& destination, const TvekFieldFormat& field,
                       bool write_length) {
  g_writer_calls.calls.push_back(std::string("dataset ") + field.type_letter +
                                 (write_length ? " length" : " raw"));
  destination.WriteBuffer("DS", 2);
}

TvekRecordset* FakeRecordset() {
  // Never dereferenced: the writers under test only pass it on.
  alignas(8) static char storage[8];
  return reinterpret_cast<TvekRecordset*>(storage);
}

class EmbeddedWritersTest : public ::testing::Test {
 protected:
  // Clears the call list because it outlives each test. The recordset pointer needs no reset, as
  // the fake writer overwrites it on its next call.
  void SetUp() override {
    g_writer_calls.calls.clear();
    InstallEmbeddedWriters(FakeRecordsetWriter, FakeDatasetWriter);
  }
  // The installed writers hold for the whole process. Left in place, they would serve the later
  // tests that expect the missing-writer error, and those would then fail depending on run order.
  void TearDown() override { InstallEmbeddedWriters(nullptr, nullptr); }
};

TEST_F(EmbeddedWritersTest, RecordsetRefAndDatasetGoToTheInstalledWriters) {
  TvekRecordset* recordset = FakeRecordset();
  TvekFieldFormat nested = Field('R');
  nested.record_type_name = "loja.itens";
  TMemoryStream destination;
  VarToData(Variant::FromRecordset(recordset), destination, nested, true);
  // An object with both interfaces is written as a dataset.
  VarToData(Variant::FromInterface(std::make_shared<TFakeDataset>()), destination, Field('I'),
            false);
  // The first call asks for a length, yet no prefix precedes "RS". VarToData hands the flag to the
  // writer and adds nothing itself, so writing the length is the writer's task.
  EXPECT_EQ(Hex(destination), Hex("RSDS"));
  EXPECT_EQ(g_writer_calls.calls,
            (std::vector<std::string>{"recordset loja.itens length", "dataset I raw"}));
  EXPECT_EQ(g_writer_calls.recordset, recordset);
}

// Runs outside the fixture, with no writers installed. The fake recordset is a non-null address,
// which gets it past the null check to the point where the writer is missing.
TEST(EmbeddedWritersSeamTest, WithoutWritersBothPathsFailClearly) {
  TMemoryStream destination;
  for (const Variant& value : {Variant::FromRecordset(FakeRecordset()),
                               Variant::FromInterface(std::make_shared<TFakeDataset>())}) {
    EXPECT_THROW_MESSAGE(VarToData(value, destination, Field('R'), true), EvekStreamError,
                         kErrNoEmbeddedWriter);
  }
  // Both calls asked for a length prefix, and the stream is still empty, so the check for a writer
  // comes before the first byte goes out.
  EXPECT_EQ(destination.Size(), 0);
}

struct DatasetFieldCase {
  std::int32_t code;
  bool supported;
  char letter;
  std::int32_t size;
  std::int32_t decimals;
};

TEST(DatasetFieldFormatTest, MapsEveryListedCode) {
  // 40 is the declared size in each call and comes through only for codes 1 and 24; the other
  // supported codes set a size of their own. 0x80 | 3 must behave like 3 because the high bit is
  // masked off.
  const DatasetFieldCase cases[] = {
      {1, true, 'A', 40, 0}, {24, true, 'A', 40, 0},      {2, true, 'N', 8, 0},
      {3, true, 'N', 8, 0},  {14, true, 'N', 8, 0},       {5, true, 'B', 0, 0},
      {6, true, 'N', 15, 7}, {8, true, 'N', 15, 7},       {7, true, 'N', 15, 2},
      {9, true, 'D', 10, 0}, {11, true, 'H', 10, 0},      {15, true, 'I', 0, 0},
      {30, true, 'I', 0, 0}, {16, true, 'A', 0, 0},       {31, true, 'A', 0, 0},
      {29, true, 'R', 0, 0}, {0x80 | 3, true, 'N', 8, 0},  // only the low 7 bits count
      {4, false, 0, 0, 0},   {10, false, 0, 0, 0},        {0, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TvekFieldFormat out;
    // An assertion, since the fields compared below mean nothing when the support flag is already
    // wrong. For unsupported codes the content of out is left unchecked.
    ASSERT_EQ(DatasetFieldFormat(c.code, 40, out), c.supported) << c.code;
    if (!c.supported) continue;
    EXPECT_EQ(out.type_letter, c.letter) << c.code;
    EXPECT_EQ(out.size, c.size) << c.code;
    EXPECT_EQ(out.decimals, c.decimals) << c.code;
  }
}

// ---- Temporary names -------------------------------------------------------------------------

TEST(MakeTempFileNameTest, NamesTheTempFolderProcessTagAndCounter) {
  const std::string tag =
      std::to_string(plat::CurrentProcessId()) + "." + std::to_string(plat::ModuleInstanceHandle());
  EXPECT_EQ(ProcessTag(), tag);
  const std::string prefix = plat::TempDirectory() + "vekSTR" + tag + "%";
  // The difference of exactly one holds because nothing else in the process asks for a name
  // between these two calls. The starting value is not assumed, as earlier tests may have drawn
  // from the same counter.
  const std::string first = MakeTempFileName();
  const std::string second = MakeTempFileName();
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
  ASSERT_EQ(second.compare(0, prefix.size(), prefix), 0) << second;
  EXPECT_EQ(std::stoull(second.substr(prefix.size())),
            std::stoull(first.substr(prefix.size())) + 1);
  // MakeTempFileName hands out text alone; creating the file is up to the caller.
  EXPECT_FALSE(plat::FileExists(first));
}

TEST(IsTempFileNameTest, AcceptsOnlyTheTemporaryFolderAndTheNameScheme) {
  const std::string dir = plat::TempDirectory();
  // Taken from the folder itself, which ends in its separator. The paths below are built by plain
  // joining and depend on that.
  const char sep = dir.back();
  // For a folder "/tmp/" this is "/tmp/../", the sibling further down is "/tmpx/", and up_and_down
  // is "/tmp/../tmp/". The last leads to the right folder but is refused, because the text is
  // compared and no path is resolved.
  const std::string parent = dir + ".." + sep;
  // The same folder again through its parent: not the text MakeTempFileName makes.
  const std::string up_and_down = parent + dir.substr(dir.rfind(sep, dir.size() - 2) + 1);
  const std::string sibling = dir.substr(0, dir.size() - 1) + "x" + sep;
  std::string other_separators = dir;
  // Swaps both characters in a single pass. Two replacements one after the other would turn the
  // first result back again.
  for (char& c : other_separators) c = c == '/' ? '\\' : c == '\\' ? '/' : c;
  const bool windows = plat::kPathSep == '\\';
  // The rows vary one part of the name at a time. The widest numbers are the largest 32-bit and
  // 64-bit unsigned values, so the digits must not be squeezed into a smaller type. The last row
  // has an explicit size of 13, which is the 11 characters of a valid name, a NUL and "x"; a check
  // that went through a C string would stop at the NUL and accept it.
  const struct {
    const char* what;
    std::string path;
    bool accepted;
  } cases[] = {
      {"a fresh name", MakeTempFileName(), true},
      {"another process's name", dir + "vekSTR1.4194304%0", true},
      {"the widest numbers", dir + "vekSTR4294967295.18446744073709551615%18446744073709551615",
       true},
      {"the folder with its separators swapped", other_separators + "vekSTR1.2%3", windows},
      {"empty", "", false},
      {"the folder alone", dir, false},
      {"the name alone", "vekSTR1.2%3", false},
      {"a sibling folder", sibling + "vekSTR1.2%3", false},
      {"a folder inside", dir + "sub" + sep + "vekSTR1.2%3", false},
      {"a doubled separator", dir + sep + "vekSTR1.2%3", false},
      {"the parent folder", parent + "vekSTR1.2%3", false},
      {"up and back down", up_and_down + "vekSTR1.2%3", false},
      {"a slash traversal", dir + "../vekSTR1.2%3", false},
      {"a backslash traversal", dir + "..\\vekSTR1.2%3", false},
      {"the current folder", dir + "." + sep + "vekSTR1.2%3", false},
      {"a path part after it", dir + "vekSTR1.2%3" + sep + "x", false},
      {"a traversal after it", dir + "vekSTR1.2%3/../x", false},
      {"no tag", dir + "vekSTR", false},
      {"no process id", dir + "vekSTR.2%3", false},
      {"no instance handle", dir + "vekSTR1.%3", false},
      {"no dot", dir + "vekSTR12%3", false},
      {"no percent", dir + "vekSTR1.23", false},
      {"no counter", dir + "vekSTR1.2%", false},
      {"a second dot", dir + "vekSTR1.2.3%4", false},
      {"a letter in the process id", dir + "vekSTR1a.2%3", false},
      {"a sign", dir + "vekSTR-1.2%3", false},
      {"a letter in the counter", dir + "vekSTR1.2%x", false},
      {"a space in the counter", dir + "vekSTR1.2% 3", false},
      {"another prefix case", dir + "VEKSTR1.2%3", false},
      {"something before the prefix", dir + "xvekSTR1.2%3", false},
      {"a trailing space", dir + "vekSTR1.2%3 ", false},
      {"a trailing dot", dir + "vekSTR1.2%3.", false},
      {"an extension", dir + "vekSTR1.2%3.tmp", false},
      {"a stream name", dir + "vekSTR1.2%3:data", false},
      {"a NUL and more", dir + std::string("vekSTR1.2%3\0x", 13), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTempFileName(c.path), c.accepted) << c.what << ": " << c.path;
  }
}

// Four threads take 200 names each. A counter that lost an increment would hand out a name twice,
// and the set would then hold fewer than 800.
TEST(MakeTempFileNameTest, NamesAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Sized before the threads start, so no element moves while they run. Each thread appends to its
  // own list, which makes a lock in the test unnecessary and leaves the counter as the point of
  // contention.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes t while earlier threads are still
    // running.
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kEach; ++i)
        names[static_cast<std::size_t>(t)].push_back(MakeTempFileName());
    });
  }
  // The lists may be read only after every thread has been joined.
  for (auto& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace till
