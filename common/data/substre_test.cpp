/*
 * Tests the streams and the bit set over real temporary files and memory streams.
 * TWatchedTempStream counts the calls that make the file, which shows when data leaves the window,
 * and TPlainStream serves as an inner stream that is neither file nor memory and can refuse
 * writes. The model test puts a buffered stream and a memory stream through the same random
 * operations and compares them after each one. ReadAll rewinds a stream and leaves it at its end,
 * so a step that depends on the position has to set it again.
 */
#include "common/data/substre.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"
#include "tests/support/bytes.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Hex;

// Byte i is i * 13 + seed, cut to eight bits: 1, 14, 27 for seed 1. As 13 is odd, the sequence
// repeats only after 256 bytes, so bytes shifted by less than that show up in a comparison.
std::string Pattern(std::size_t n, int seed = 1) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>(i * 13 + static_cast<std::size_t>(seed));
  return bytes;
}

// Reads in chunks of 1000 until a read returns nothing. On a buffered stream this can move the
// window and so flush it.
std::string ReadAll(TStream& stream) {
  stream.SetPosition(0);
  std::string out;
  char buf[1000];
  for (;;) {
    const std::int32_t n = stream.Read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// WriteBuffer throws EWriteError on a short write, so a failed write cannot pass unnoticed.
void WriteAll(TStream& stream, const std::string& bytes) {
  stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// ---- TvekBufferedTempStream ----------------------------------------------------------------

// Makes the creation of the temporary file observable.
class TWatchedTempStream : public TvekBufferedTempStream {
 public:
  using TvekBufferedTempStream::TvekBufferedTempStream;
  int creates = 0;
  // Owned by the stream, so it is valid only while the stream exists; null until the file is made.
  TTempStream* file = nullptr;

 protected:
  TStream* CreateInner() override {
    ++creates;
    // The cast holds because the base version returns a new TTempStream.
    file = static_cast<TTempStream*>(TvekBufferedTempStream::CreateInner());
    return file;
  }
};

// ReadAll takes the 8000 bytes in eight reads, each found in the window. The ninth stops at the
// size without asking for an inner stream.
TEST(BufferedTempStreamTest, DataWithinTheWindowCreatesNoFile) {
  TWatchedTempStream stream(8192);
  const std::string data = Pattern(8000);
  WriteAll(stream, data);
  EXPECT_EQ(stream.Size(), 8000);
  EXPECT_EQ(ReadAll(stream), data);  // read back without a flush
  EXPECT_EQ(stream.creates, 0);
  EXPECT_FALSE(stream.HasInner());
}

// 9000 bytes do not fit even an empty window of 8192, so Write makes the inner stream and hands
// them to it directly.
TEST(BufferedTempStreamTest, OneWriteLargerThanTheWindowGoesToTheFile) {
  TWatchedTempStream stream(8192);
  const std::string data = Pattern(9000);
  WriteAll(stream, data);
  ASSERT_EQ(stream.creates, 1);
  EXPECT_EQ(stream.file->Size(), 9000);  // written through, not held in the window
  EXPECT_EQ(ReadAll(stream), data);
}

// The second write would end at 9000, past 8192. The first 8000 bytes are flushed to the new file
// and the other 1000 start a window at 8000, so the size is 9000 before the file holds that much.
// Reading from 0 then flushes the rest.
TEST(BufferedTempStreamTest, GrowingPastTheWindowSpillsAndKeepsEveryByte) {
  TWatchedTempStream stream(8192);
  const std::string first = Pattern(8000, 1);
  const std::string second = Pattern(1000, 2);
  WriteAll(stream, first);
  WriteAll(stream, second);
  EXPECT_EQ(stream.creates, 1);
  EXPECT_EQ(stream.Size(), 9000);
  EXPECT_EQ(ReadAll(stream), first + second);
}

TEST(BufferedTempStreamTest, SetSizeZeroEmptiesWithoutCreatingAFile) {
  TWatchedTempStream stream(8192);
  WriteAll(stream, Pattern(8000));
  // The window starts at 0 and there is no inner stream, so the cut happens in memory. The
  // position is clipped to 0 as well, which is why abc lands at the start.
  stream.SetSize(0);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  char c;
  EXPECT_EQ(stream.Read(&c, 1), 0);
  WriteAll(stream, "abc");
  EXPECT_EQ(ReadAll(stream), "abc");
  EXPECT_EQ(stream.creates, 0);
}

TEST(BufferedTempStreamTest, SetSizeWithinTheWindowGrowsWithZeros) {
  TWatchedTempStream stream(8192);
  WriteAll(stream, "abcdef");
  // The buffer still holds def after this cut, so growing back to 6 has to overwrite it with
  // zeros.
  stream.SetSize(3);
  stream.SetSize(6);
  EXPECT_EQ(ReadAll(stream), std::string("abc\0\0\0", 6));
  EXPECT_EQ(stream.creates, 0);
}

TEST(BufferedTempStreamTest, SeekPastTheEndThenWriteExtendsWithZeros) {
  TWatchedTempStream stream(8192);
  WriteAll(stream, Pattern(100));
  EXPECT_EQ(stream.Seek(200, TSeekOrigin::soBeginning), 200);
  // Position 200 does not touch the window's end at 100, so this write flushes the window to a new
  // file and starts another at 200. Nothing is written for the gap itself; it reads as zeros once
  // the file extends past it.
  WriteAll(stream, "xyz");
  EXPECT_EQ(stream.Size(), 203);
  EXPECT_EQ(ReadAll(stream), Pattern(100) + std::string(100, '\0') + "xyz");
  stream.Seek(0, TSeekOrigin::soEnd);
  char buf[10];
  EXPECT_EQ(stream.Read(buf, sizeof buf), 0);
  // The end is 203, so three back is 200, and only three of the ten bytes asked for below remain.
  EXPECT_EQ(stream.Seek(-3, TSeekOrigin::soEnd), 200);
  EXPECT_EQ(stream.Read(buf, sizeof buf), 3);
}

TEST(BufferedTempStreamTest, TheTemporaryFileIsGoneWhenTheStreamIsDestroyed) {
  std::string name;
  {
    TWatchedTempStream stream(8192);
    WriteAll(stream, Pattern(20000));
    ASSERT_NE(stream.file, nullptr);
    // Copied, because the file stream is destroyed together with the buffered one.
    name = stream.file->FileName();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(name.rfind(plat::TempDirectory() + "vekSTR" + ProcessTag() + "%", 0), 0u) << name;
    EXPECT_EQ(ReadAll(stream), Pattern(20000));
  }
  EXPECT_FALSE(plat::FileExists(name));
}

// ---- TvekBufferedStream ----------------------------------------------------------------------

// A stream that is neither a file nor memory, over memory, whose writes can fail.
class TPlainStream : public TStream {
 public:
  std::int32_t Read(void* buffer, std::int32_t count) override {
    ++reads;
    return memory.Read(buffer, count);
  }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    ++writes;
    // A count of 0 makes WriteBuffer throw EWriteError, and the memory stays unchanged.
    if (fail_writes) return 0;
    return memory.Write(buffer, count);
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return memory.Seek(offset, origin);
  }
  void SetSize(std::int64_t size) override { memory.SetSize(size); }
  TMemoryStream memory;
  int reads = 0;
  int writes = 0;
  bool fail_writes = false;
};

// A capacity of 100 is raised to 8192 over a plain stream but kept over a file, and 0 is not
// raised at all.
TEST(BufferedStreamTest, WindowSizeDependsOnTheInnerStream) {
  TvekBufferedStream over_memory(new TMemoryStream(), 8192, true);
  EXPECT_EQ(over_memory.Capacity(), 0);  // memory is never buffered twice
  TvekBufferedStream over_plain(new TPlainStream(), 100, true);
  EXPECT_EQ(over_plain.Capacity(), 8192);
  TvekBufferedStream over_file(new TTempStream("", true, fmOpenReadWrite | fmShareDenyNone), 100,
                               true);
  EXPECT_EQ(over_file.Capacity(), 100);
  TvekBufferedStream unbuffered(new TPlainStream(), 0, true);
  EXPECT_EQ(unbuffered.Capacity(), 0);
}

// The requested 8192 is dropped to 0 for a memory stream, so abc arrives there without a flush.
TEST(BufferedStreamTest, WithoutAWindowEveryWriteReachesTheInnerStream) {
  auto* memory = new TMemoryStream();
  TvekBufferedStream stream(memory, 8192, true);
  WriteAll(stream, "abc");
  EXPECT_EQ(memory->Size(), 3);
  EXPECT_EQ(ReadAll(stream), "abc");
}

// The size is taken in the constructor, so the bytes have to be in place first. inner is a local
// object, hence owns_inner is false.
TEST(BufferedStreamTest, TakesTheSizeOfAGivenInnerStream) {
  TPlainStream inner;
  WriteAll(inner.memory, "existing");
  TvekBufferedStream stream(&inner, 8192, false);
  EXPECT_EQ(stream.Size(), 8);
  EXPECT_EQ(ReadAll(stream), "existing");
}

TEST(BufferedStreamTest, OnCreateInnerSuppliesTheStreamWhenTheDataSpills) {
  TPlainStream* made = nullptr;
  TvekBufferedStream stream(nullptr, 8192, true);
  stream.OnCreateInner = [&made](TvekBufferedStream&, TStream*& inner) {
    made = new TPlainStream();
    inner = made;
  };
  WriteAll(stream, "small");
  EXPECT_EQ(made, nullptr);
  // The dirty window forces the inner stream to be made here. The stream's size stays 5, as
  // counted so far, although the new inner stream is empty.
  stream.Flush();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(ReadAll(made->memory), "small");
}

// FlushTo clears the dirty flag only after the write has succeeded, so the second Flush seeks back
// to 0 and writes all seven bytes.
TEST(BufferedStreamTest, AFailedFlushKeepsTheWindowDirty) {
  auto* inner = new TPlainStream();
  TvekBufferedStream stream(inner, 8192, true);
  WriteAll(stream, "pending");
  inner->fail_writes = true;
  EXPECT_THROW(stream.Flush(), EWriteError);
  inner->fail_writes = false;
  stream.Flush();
  EXPECT_EQ(ReadAll(inner->memory), "pending");
}

// The inner size of 0 shows that the bytes are still only in the window when the block ends; the
// destructor writes them. inner outlives the stream, which does not own it.
TEST(BufferedStreamTest, FlushesOnDestroyWhenAsked) {
  TPlainStream inner;
  {
    TvekBufferedStream stream(&inner, 8192, false);
    WriteAll(stream, "kept");
    EXPECT_EQ(inner.memory.Size(), 0);
  }
  EXPECT_EQ(ReadAll(inner.memory), "kept");
}

// Without an inner stream the requested 16 is raised to 8192, so it takes more than that to leave
// the window. Flushing the four bytes of the first write then throws, and the same failure in the
// destructor is swallowed.
TEST(BufferedStreamTest, WithoutAnyInnerStreamSpillingFails) {
  TvekBufferedStream stream(nullptr, 16, true);
  WriteAll(stream, "fits");
  EXPECT_THROW_MESSAGE(WriteAll(stream, Pattern(9000)), EvekStreamError,
                       "TvekBufferedStream has no inner stream");
}

// 7 matches no enumerator. Both failed calls leave the position at 0, so moving by 5 gives 5,
// which is past the end of this empty stream and allowed.
TEST(BufferedStreamTest, SeekRejectsBadOriginsAndNegativePositions) {
  TvekBufferedStream stream(nullptr, 16, true);
  EXPECT_THROW(stream.Seek(0, static_cast<TSeekOrigin>(7)), EvekStreamError);
  EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), EvekStreamError);
  EXPECT_EQ(stream.Seek(5, TSeekOrigin::soCurrent), 5);
}

// Random reads, writes, seeks and resizes against a memory stream with the same history.
struct ModelCase {
  const char* name;
  std::int32_t capacity;
  // Flags for SetCaching: 1 for reads, 2 for writes, 3 for both.
  std::uint32_t caching;
};

class BufferedStreamModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BufferedStreamModelTest, BehavesLikeAPlainStream) {
  const ModelCase& c = GetParam();
  // A file stream keeps small capacities as given. Over a plain stream 64 would become 8192, and
  // over memory 0, so the edges of a small window would not be tested.
  TvekBufferedStream stream(new TTempStream("", true, fmOpenReadWrite | fmShareDenyNone),
                            c.capacity, true);
  stream.SetCaching(c.caching);
  TMemoryStream model;
  // The fixed seed repeats the same operations on every run, so a reported step can be reproduced.
  std::mt19937 random(12345);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The longest transfer is capacity + 80, which is 380 for the largest capacity below.
  std::vector<char> a(400), b(400);
  for (int step = 0; step < 3000; ++step) {
    const std::int64_t size = model.Size();
    switch (pick(10)) {
      case 0:
      case 1:
      case 2: {  // write
        // Lengths run from 1 to capacity + 80, so some fit the window and others have to bypass
        // it.
        const int n = 1 + pick(c.capacity + 80);
        const std::string bytes = Pattern(static_cast<std::size_t>(n), step);
        ASSERT_EQ(stream.Write(bytes.data(), n), model.Write(bytes.data(), n)) << step;
        break;
      }
      case 3:
      case 4:
      case 5: {  // read
        const int n = 1 + pick(c.capacity + 80);
        const std::int32_t got_a = stream.Read(a.data(), n);
        const std::int32_t got_b = model.Read(b.data(), n);
        ASSERT_EQ(got_a, got_b) << step;
        ASSERT_EQ(std::memcmp(a.data(), b.data(), static_cast<std::size_t>(got_a)), 0) << step;
        break;
      }
      case 6:
      case 7:
      case 8: {  // seek, sometimes past the end
        // Up to 39 bytes past the end, so a following read returns 0 and a following write leaves
        // a gap.
        const std::int64_t to = pick(static_cast<int>(size) + 40);
        ASSERT_EQ(stream.Seek(to, TSeekOrigin::soBeginning),
                  model.Seek(to, TSeekOrigin::soBeginning));
        break;
      }
      default: {  // resize
        // From 0 to 99 above the current size, so both cuts and growth occur.
        const std::int64_t to = pick(static_cast<int>(size) + 100);
        stream.SetSize(to);
        model.SetSize(to);
        break;
      }
    }
    // Compared after each step, so a failure names the first operation at which the two streams
    // part.
    ASSERT_EQ(stream.Size(), model.Size()) << step;
    ASSERT_EQ(stream.Position(), model.Position()) << step;
  }
  EXPECT_EQ(ReadAll(stream), ReadAll(model));
}

// NoWindow sets both caching flags, but they have no effect at capacity 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferedStreamModelTest,
    ::testing::Values(ModelCase{"SmallWindow", 64, 3}, ModelCase{"WriteCachingOnly", 64, 2},
                      ModelCase{"ReadCachingOnly", 64, 1}, ModelCase{"NoCaching", 64, 0},
                      ModelCase{"NoWindow", 0, 3}, ModelCase{"LargeWindow", 300, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- TTempStream ---------------------------------------------------------------------------

class TempStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id and the counter keep names apart between processes and between the tests of
    // one process.
    name_ = plat::TempDirectory() + "till_substre_test_" +
            std::to_string(plat::CurrentProcessId()) + "_" + std::to_string(counter++);
    // A file left under this name would be opened with its old content.
    plat::RemoveFile(name_);
  }
  void TearDown() override { plat::RemoveFile(name_); }
  std::string name_;
};

TEST_F(TempStreamTest, OpenAlwaysKeepsExistingContentAndDeletesWhenAsked) {
  {
    TTempStream kept(name_, /*delete_on_close=*/false, fmOpenReadWrite | fmShareDenyNone);
    EXPECT_TRUE(kept.Keep());
    EXPECT_EQ(kept.FileName(), name_);
    WriteAll(kept, "content");
  }
  ASSERT_TRUE(plat::FileExists(name_));
  {
    // Opening does not truncate, so this stream finds the content written by the first. It deletes
    // the file although the first stream was told to keep it.
    TTempStream reader(name_, /*delete_on_close=*/true, fmOpenRead | fmShareDenyNone);
    EXPECT_FALSE(reader.Keep());
    EXPECT_EQ(ReadAll(reader), "content");
  }
  EXPECT_FALSE(plat::FileExists(name_));
}

TEST_F(TempStreamTest, EmptyNameTakesANewTemporaryName) {
  // FileName returns the name that was made, not the empty one passed in.
  TTempStream stream("", true, fmOpenReadWrite | fmShareDenyNone);
  EXPECT_EQ(stream.FileName().rfind(plat::TempDirectory() + "vekSTR", 0), 0u);
}

TEST_F(TempStreamTest, ATemporaryFileCanBeOpenedAgainByItsNameAndGoesWithTheLastStream) {
  std::string name;
  {
    TTempStream writer("", /*delete_on_close=*/true, fmOpenReadWrite | fmShareDenyNone);
    name = writer.FileName();
    WriteAll(writer, Pattern(3000));
    writer.Flush();
    // Opened while writer still has the file open for writing, so each side has to share what the
    // other uses. Being declared later, reader is destroyed first.
    TTempStream reader(name, /*delete_on_close=*/true, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(reader.FileName(), name);
    EXPECT_EQ(ReadAll(reader), Pattern(3000));
  }
  EXPECT_FALSE(plat::FileExists(name));
}

// Position 10 is clipped to the new size 4, while position 2 survives the growth to 6.
TEST_F(TempStreamTest, SetSizeKeepsThePositionWithinTheFile) {
  TTempStream stream(name_, true, fmOpenReadWrite | fmShareDenyNone);
  WriteAll(stream, "0123456789");
  stream.SetSize(4);
  EXPECT_EQ(stream.Position(), 4);
  EXPECT_EQ(stream.Size(), 4);
  stream.SetPosition(2);
  stream.SetSize(6);
  EXPECT_EQ(stream.Position(), 2);
  EXPECT_EQ(ReadAll(stream), std::string("0123\0\0", 6));
}

TEST_F(TempStreamTest, BadModesAndMissingFoldersFail) {
  // The access bits of 0x43 are 3, and the sharing bits of the others are 0x50 and 0xF0; none of
  // these values has a case in OpenTempFile.
  for (std::uint32_t mode : {0x43u, 0x52u, 0xF0u}) {
    SCOPED_TRACE(mode);
    EXPECT_THROW_MESSAGE(TTempStream stream(name_, true, mode), EvekStreamError,
                         "Invalid file open mode");
  }
  // 0x42 is a valid mode, so this failure comes from opening the file itself.
  EXPECT_THROW(TTempStream(name_ + "_missing_folder/file", true, 0x42), plat::EOSError);
}

// ---- TSubStream ----------------------------------------------------------------------------

class SubStreamTest : public ::testing::Test {
 protected:
  // Leaves the source at position 300; the constructor of TSubStream moves it to the start of the
  // window.
  void SetUp() override { WriteAll(source_, Pattern(300)); }
  TMemoryStream source_;
};

TEST_F(SubStreamTest, ReadsAreClippedToTheWindow) {
  // The size comes before the start, so the window covers bytes 100 to 149.
  TSubStream sub(&source_, false, 50, 100);
  EXPECT_EQ(source_.Position(), 100);
  char buf[80];
  EXPECT_EQ(sub.Read(buf, 80), 50);
  EXPECT_EQ(std::string(buf, 50), Pattern(300).substr(100, 50));
  EXPECT_EQ(sub.Read(buf, 80), 0);
}

TEST_F(SubStreamTest, SeeksAreRelativeAndClipped) {
  TSubStream sub(&source_, false, 50, 100);
  struct Case {
    std::int64_t offset;
    TSeekOrigin origin;
    std::int64_t expected;
  };
  // The order matters: a soCurrent row starts where the row before it ended, so -5 goes from 40 to
  // 35. The last row aims at 60 and is clipped to 50.
  const Case cases[] = {
      {200, TSeekOrigin::soBeginning, 50}, {-10, TSeekOrigin::soEnd, 40},
      {-5, TSeekOrigin::soCurrent, 35},    {-500, TSeekOrigin::soCurrent, 0},
      {20, TSeekOrigin::soBeginning, 20},  {10, TSeekOrigin::soEnd, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sub.Seek(c.offset, c.origin), c.expected) << c.offset;
    EXPECT_EQ(source_.Position(), 100 + c.expected) << c.offset;
  }
  EXPECT_THROW_MESSAGE(sub.Seek(0, static_cast<TSeekOrigin>(3)), EvekStreamError,
                       "Invalid Origin in TSubStream.Seek");
}

// The source has 50 bytes left after 250, and its own end stops the read. With no size there is no
// upper limit, so Seek returns 1000 unchanged.
TEST_F(SubStreamTest, SizeZeroReachesTheSourceEnd) {
  TSubStream sub(&source_, false, 0, 250);
  char buf[80];
  EXPECT_EQ(sub.Read(buf, 80), 50);
  EXPECT_EQ(sub.Seek(1000, TSeekOrigin::soBeginning), 1000);
  EXPECT_EQ(sub.Seek(-7, TSeekOrigin::soEnd), 0);  // the end of an open window is its start
}

TEST_F(SubStreamTest, WritesGoToTheSourceAndOwnershipIsHonoured) {
  bool gone = false;
  struct TWatched : TMemoryStream {
    explicit TWatched(bool& flag) : flag_(flag) {}
    // Reports through the flag that the sub stream deleted its source.
    ~TWatched() override { flag_ = true; }
    bool& flag_;
  };
  auto* source = new TWatched(gone);
  {
    // The window covers bytes 2 to 5, but six bytes written from 2 make the source 8 long.
    // SetSize(3) likewise sets the length of the source, not one counted from the start.
    TSubStream sub(source, true, 4, 2);
    WriteAll(sub, "abcdef");  // not clipped
    EXPECT_EQ(source->Size(), 8);
    sub.SetSize(3);
    EXPECT_EQ(source->Size(), 3);
  }
  EXPECT_TRUE(gone);
}

// ---- TBits ---------------------------------------------------------------------------------

TEST(BitsTest, SettingPastTheEndGrowsWithNewWordsAllSet) {
  TBits bits;
  bits.SetSize(3);
  bits.Set(0, false);
  bits.Set(1, true);
  bits.Set(2, false);
  bits.Set(40, true);
  EXPECT_EQ(bits.Size(), 41);
  EXPECT_FALSE(bits.Get(0));
  EXPECT_TRUE(bits.Get(1));
  EXPECT_FALSE(bits.Get(2));
  for (int i = 32; i <= 40; ++i) EXPECT_TRUE(bits.Get(i)) << i;
  TMemoryStream out;
  bits.WriteTo(out);
  EXPECT_EQ(Hex(ReadAll(out)), "08 FA FF FF FF FF FF FF FF");
}

TEST(BitsTest, BadIndexesFail) {
  TBits bits;
  bits.SetSize(41);
  // Get does not grow the set, so 41, the first index past the end, fails here although Set would
  // accept it.
  for (std::int32_t index : {-1, 41, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_THROW_MESSAGE(bits.Get(index), EBitsError, "Bit index out of bounds");
  }
  EXPECT_THROW(bits.Set(-1, true), EBitsError);
  // The byte count is one byte: at most 2016 bits.
  EXPECT_THROW(bits.Set(TBits::kMaxBits, true), EBitsError);
  // Bit 2015 is the last one allowed and needs 63 words, which is 252 bytes.
  bits.Set(TBits::kMaxBits - 1, false);
  TMemoryStream out;
  bits.WriteTo(out);
  EXPECT_EQ(out.Size(), 1 + 252);
  EXPECT_EQ(out.Memory()[0], 252);
}

TEST(BitsTest, ReadsWhatItWritesAndBitOrderIsLittleEndian) {
  TBits bits;
  bits.SetSize(64);
  bits.Fill(false);
  bits.Set(0, true);
  bits.Set(9, true);
  bits.Set(63, true);
  TMemoryStream out;
  bits.WriteTo(out);
  // Bit 9 is bit 1 of the second byte, giving 02, and bit 63 is the top bit of the last byte,
  // giving 80.
  EXPECT_EQ(Hex(ReadAll(out)), "08 01 02 00 00 00 00 00 80");
  // ReadAll left the stream at its end.
  out.SetPosition(0);
  TBits back;
  back.ReadFrom(out);
  EXPECT_EQ(back.Size(), 64);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(back.Get(i), i == 0 || i == 9 || i == 63) << i;
}

TEST(BitsTest, ReadingADamagedCountStaysInBounds) {
  // A byte count that is not a multiple of four: the whole words are kept, every byte is read.
  TMemoryStream in;
  // A count of 5 holds one word, FF 00 00 00, so bits 0 to 7 are set; AA is read and dropped. The
  // position is then 6, where the following data begins. The length is passed because the literal
  // contains zero bytes.
  WriteAll(in, std::string("\x05\xFF\x00\x00\x00\xAA", 6) + "next");
  in.SetPosition(0);
  TBits bits;
  bits.ReadFrom(in);
  EXPECT_EQ(bits.Size(), 32);
  EXPECT_TRUE(bits.Get(7));
  EXPECT_FALSE(bits.Get(8));
  EXPECT_EQ(in.Position(), 6);
  // Fewer bytes than the count.
  TMemoryStream cut;
  // Announces eight bytes but holds two.
  WriteAll(cut, std::string("\x08\x01\x02", 3));
  cut.SetPosition(0);
  EXPECT_THROW(bits.ReadFrom(cut), EReadError);
}

}  // namespace
}  // namespace till
