/*
 * Feeds hand-built patch blocks to ApplyPatch and compares the output, the error text or the
 * progress counts with expected values. PatchBuilder and Record lay down the raw bytes field by
 * field, so a test can state exactly one wrong length, CRC or position without going through the
 * patch maker. Apply puts the patch and old file into memory streams and runs the patch, and
 * ApplyError turns the exception of a refused patch into its message. The patches here have no
 * header, because ApplyPatch reads from the stream's current position.
 */
#include "common/loader/aDiff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/loader/aCRC32.h"

namespace till {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The CRC fields of literal blocks, of old stretches and of expected outputs all go through this
// one function, so a delta block whose output differs from what the test announced fails with
// kErrCRC.
std::uint32_t Crc(const Bytes& b) { return CalcCRC32(b.data(), b.size()); }

// Builds the block part of a patch (ApplyPatch starts after the 16-byte header).
class PatchBuilder {
 public:
  // Appends the value least significant byte first, the byte order of every 32-bit field in a
  // block.
  PatchBuilder& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  PatchBuilder& U8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  // Adds the bytes with no length before them; the caller must already have written the matching
  // length field.
  PatchBuilder& Raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // The length and CRC are derived from lit, so the block is consistent by construction; tests
  // that need a wrong one write the fields themselves. old_len counts the old bytes the block
  // passes over, and no CRC covers those.
  PatchBuilder& Literal(std::uint32_t old_len, const Bytes& lit) {
    return U32(old_len)
        .U8(kLiteralBlock)
        .U32(static_cast<std::uint32_t>(lit.size()))
        .U32(Crc(lit))
        .Raw(lit);
  }
  // The end mark is a literal block of length 0 and carries no CRC, so it takes 4 + 1 + 4 = 9
  // bytes.
  PatchBuilder& End(std::uint32_t old_len = 0) { return U32(old_len).U8(kLiteralBlock).U32(0); }
  // A delta block: the caller gives the expected output (for its CRC) and the old stretch.
  PatchBuilder& Delta(const Bytes& old_stretch, const Bytes& output, const Bytes& pool,
                      const Bytes& control) {
    // The field order matters: the CRC of the output comes before that of the old stretch, and
    // both area lengths come before the pool and the control bytes. Without pool and records the
    // block takes 5 + 16 = 21 bytes.
    return U32(static_cast<std::uint32_t>(old_stretch.size()))
        .U8(kDeltaBlock)
        .U32(Crc(output))
        .U32(Crc(old_stretch))
        .U32(static_cast<std::uint32_t>(pool.size()))
        .U32(static_cast<std::uint32_t>(control.size()))
        .Raw(pool)
        .Raw(control);
  }
  // The reference points into the builder, which is often a temporary; it must be copied or used
  // up within the same full expression.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// One 10-byte control record. Source and target count from 1, and the gap between the current
// output position and target is filled from the pool before the copy. Record(4, 1, 3) at the start
// of a block therefore takes 2 pool bytes, then copies old bytes 1 to 4 to output positions 3 to
// 6.
Bytes Record(std::uint16_t len, std::uint32_t source, std::uint32_t target) {
  Bytes r = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8)};
  for (std::uint32_t v : {source, target}) {
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writing leaves the position at the end, so it is set back to 0; otherwise ApplyPatch would find
// nothing to read.
TMemoryStream* Fill(TMemoryStream& s, const Bytes& b) {
  if (!b.empty()) s.WriteBuffer(b.data(), static_cast<std::int32_t>(b.size()));
  s.SetPosition(0);
  return &s;
}

// Takes the whole buffer whatever the stream's position, so the output needs no rewind after
// ApplyPatch.
Bytes Contents(TMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

// Applies patch blocks to old; returns the output or throws.
Bytes Apply(const Bytes& patch, const Bytes& old, std::vector<std::int64_t>* progress = nullptr) {
  TMemoryStream p, o, out;
  Fill(p, patch);
  Fill(o, old);
  TPatchProgress report;
  if (progress) report = [progress](std::int64_t n) { progress->push_back(n); };
  ApplyPatch(p, o, out, report);
  return Contents(out);
}

// Only EPatchError is turned into text; an exception of another type escapes and fails the test. A
// patch that applies gives "no error", which matches none of the expected messages.
std::string ApplyError(const Bytes& patch, const Bytes& old) {
  try {
    Apply(patch, old);
  } catch (const EPatchError& e) {
    return e.what();
  }
  return "no error";
}

const Bytes kOld = B("ABCDEFGHIJKLMNOPQRSTUVWXYZ");

TEST(ApplyPatchTest, SingleEndBlockGivesEmptyOutput) {
  EXPECT_TRUE(Apply(PatchBuilder().End().bytes(), kOld).empty());
  EXPECT_TRUE(Apply(PatchBuilder().End().bytes(), {}).empty());
}

TEST(ApplyPatchTest, LiteralBlockThenEndReproducesTheLiteralAndIgnoresItsOldStretch) {
  const Bytes lit = B("hello, till\0\xff");
  EXPECT_EQ(Apply(PatchBuilder().Literal(0, lit).End().bytes(), kOld), lit);
  // The old stretch of a literal block is consumed: the delta block after it starts at 'E'.
  const Bytes out = Apply(
      PatchBuilder().Literal(4, lit).Delta(B("EFGH"), B("EFGH"), {}, Record(4, 1, 1)).End().bytes(),
      kOld);
  EXPECT_EQ(out, Cat({lit, B("EFGH")}));
}

TEST(ApplyPatchTest, DeltaRecordTakesPoolBytesBeforeItsCopy) {
  const Bytes old = B("ABCDEF");
  const Bytes output = B("xyABCD");
  // The stretch is all 6 old bytes although only 4 are copied: its CRC covers every byte the block
  // consumes, used or not.
  const Bytes patch = PatchBuilder().Delta(old, output, B("xy"), Record(4, 1, 3)).End().bytes();
  EXPECT_EQ(Apply(patch, old), output);
}

TEST(ApplyPatchTest, DeltaBlocksFollowEachOtherThroughTheOldFile) {
  // Block 1 consumes "ABCDEFGHIJ", block 2 "KLMNOPQRST"; each copies from its own stretch,
  // block 2 from its position 1, ends in literal bytes and a zero-length record.
  const Bytes s1 = B("ABCDEFGHIJ"), s2 = B("KLMNOPQRST");
  const Bytes o1 = B("HIJ-ABC"), o2 = B("KLM!!");
  // In block 1 the first record copies "HIJ" to positions 1 to 3, and the second, with target 5,
  // leaves a gap of one that takes "-". In block 2 the last record has target 6 while the output
  // stands at 4, so it takes both "!" and copies nothing.
  const Bytes patch = PatchBuilder()
                          .Delta(s1, o1, B("-"), Cat({Record(3, 8, 1), Record(3, 1, 5)}))
                          .Delta(s2, o2, B("!!"), Cat({Record(3, 1, 1), Record(0, 1, 6)}))
                          .End()
                          .bytes();
  EXPECT_EQ(Apply(patch, kOld), Cat({o1, o2}));
}

TEST(ApplyPatchTest, NegativeGapMovesPoolAndOutputBack) {
  // Record 1 writes "ab" then copies "AB"; record 2's target 4 moves the output and pool
  // positions back by one, so its copy of "C" overwrites the "B"; record 3 then takes the
  // pool's "b" a second time.
  const Bytes old = B("ABCD");
  const Bytes output = B("abACb");
  const Bytes control = Cat({Record(2, 1, 3), Record(1, 3, 4), Record(0, 1, 6)});
  EXPECT_EQ(Apply(PatchBuilder().Delta(old, output, B("ab"), control).End().bytes(), old), output);
}

TEST(ApplyPatchTest, ControlRemainderIsIgnored) {
  const Bytes old = B("ABCD");
  // The control area is 13 bytes long: one full record and 3 bytes too few for another.
  const Bytes control = Cat({Record(4, 1, 1), B("\x07\x07\x07")});
  EXPECT_EQ(Apply(PatchBuilder().Delta(old, old, {}, control).End().bytes(), old), old);
}

TEST(ApplyPatchTest, OldLengthZeroVerifiesAgainstCrcZero) {
  // The fields are written one by one so that the old CRC is a literal 0 and does not depend on
  // what Crc gives for an empty vector.
  const Bytes patch = PatchBuilder()
                          .U32(0)
                          .U8(kDeltaBlock)
                          .U32(Crc(B("zz")))
                          .U32(0)
                          .U32(2)
                          .U32(10)
                          .Raw(B("zz"))
                          .Raw(Record(0, 1, 3))
                          .End()
                          .bytes();
  EXPECT_EQ(Apply(patch, {}), B("zz"));
}

TEST(ApplyPatchTest, FlippedOldByteInsideADeltaStretchIsACrcError) {
  const Bytes patch = PatchBuilder().Delta(kOld, kOld, {}, Record(26, 1, 1)).End().bytes();
  // Shows that the intact patch applies, so the errors below come from the changed old byte alone.
  ASSERT_EQ(Apply(patch, kOld), kOld);
  for (std::size_t i : {std::size_t{0}, std::size_t{13}, kOld.size() - 1}) {
    Bytes old = kOld;
    old[i] ^= 0x01;
    EXPECT_EQ(ApplyError(patch, old), kErrCRC) << i;
  }
  // An old file shorter than the stretch.
  EXPECT_EQ(ApplyError(patch, Bytes(kOld.begin(), kOld.end() - 1)), kErrCRC);
}

TEST(ApplyPatchTest, ProgressCountsPatchBytesSinceThePreviousCall) {
  const Bytes lit = B("abc");
  const Bytes old = B("ABCD");
  const Bytes control = Cat({Record(2, 1, 1), Record(2, 3, 3)});
  const Bytes patch = PatchBuilder().Literal(0, lit).Delta(old, old, {}, control).End().bytes();
  std::vector<std::int64_t> calls;
  Apply(patch, old, &calls);
  // The literal block (5 + 8 + 3 bytes), then the delta head and first record, then the second.
  const std::vector<std::int64_t> expected = {16, 5 + 16 + 10, 10};
  EXPECT_EQ(calls, expected);
}

struct CorruptCase {
  const char* what;
  Bytes patch;
  const char* error;
};

TEST(ApplyPatchTest, DamagedPatchesAreRefused) {
  const Bytes old = B("ABCDEFGH");
  // 40 bytes: 21 of block head, 10 of control and 9 of end block. Cutting at 30 thus loses the
  // last control byte, and dropping the last 9 removes exactly the end block.
  const Bytes good = PatchBuilder().Delta(old, old, {}, Record(8, 1, 1)).End().bytes();
  const Bytes out2 = B("xy");
  const Bytes lit_block = PatchBuilder().Literal(0, B("abcd")).bytes();
  // The position cases carry the right CRC for the old stretch, so that check cannot hide the bad
  // record. Some sit just past a limit: source 2 with length 8 ends at 9 in a stretch of 8, and
  // target 4 asks for 3 bytes of a 2-byte pool. In the last case the first record leaves the
  // output at 11 and the pool at 3; target 1 then moves both back by 10, to a pool position of -7.
  const CorruptCase cases[] = {
      {"empty patch", {}, kErrPatchTruncated},
      {"cut inside a length", Bytes(good.begin(), good.begin() + 3), kErrPatchTruncated},
      {"cut inside the control area", Bytes(good.begin(), good.begin() + 30), kErrPatchTruncated},
      {"no end block", Bytes(good.begin(), good.end() - 9), kErrPatchTruncated},
      {"literal block cut in its bytes", Bytes(lit_block.begin(), lit_block.end() - 1),
       kErrPatchTruncated},
      {"kind 2", PatchBuilder().U32(0).U8(2).U32(0).bytes(), kErrCRC},
      {"kind 255", PatchBuilder().U32(0).U8(255).bytes(), kErrCRC},
      {"literal CRC wrong", PatchBuilder().U32(0).U8(0).U32(1).U32(0).U8('a').End().bytes(),
       kErrCRC},
      {"new CRC wrong", PatchBuilder().Delta(old, B("ABCDEFGX"), {}, Record(8, 1, 1)).End().bytes(),
       kErrCRC},
      {"old length above 2 MiB", PatchBuilder().U32(kMaxPatchBlock + 1).U8(0).U32(0).bytes(),
       kErrPatchLimit},
      {"old length 0xFFFFFFFF", PatchBuilder().U32(0xFFFFFFFFu).U8(0).U32(0).bytes(),
       kErrPatchLimit},
      {"literal length above 2 MiB", PatchBuilder().U32(0).U8(0).U32(kMaxPatchBlock + 1).bytes(),
       kErrPatchLimit},
      {"pool above 2 MiB",
       PatchBuilder().U32(8).U8(1).U32(0).U32(Crc(old)).U32(kMaxPatchBlock + 1).U32(0).bytes(),
       kErrPatchLimit},
      {"control above 2 MiB",
       PatchBuilder().U32(8).U8(1).U32(0).U32(Crc(old)).U32(0).U32(0x80000000u).bytes(),
       kErrPatchLimit},
      {"source 0", PatchBuilder().Delta(old, old, {}, Record(8, 0, 1)).End().bytes(),
       kErrPatchPosition},
      {"copy past the old stretch",
       PatchBuilder().Delta(old, old, {}, Record(8, 2, 1)).End().bytes(), kErrPatchPosition},
      {"source far past the buffers",
       PatchBuilder().Delta(old, old, {}, Record(8, 0xFFFFFFF0u, 1)).End().bytes(),
       kErrPatchPosition},
      {"target 0", PatchBuilder().Delta(old, old, {}, Record(8, 1, 0)).End().bytes(),
       kErrPatchPosition},
      {"gap larger than the pool",
       PatchBuilder().Delta(old, out2, B("xy"), Record(0, 1, 4)).End().bytes(), kErrPatchPosition},
      {"target past the output buffer",
       PatchBuilder().Delta(old, old, {}, Record(1, 1, kMaxPatchBlock + 1)).End().bytes(),
       kErrPatchPosition},
      {"copy runs past the output buffer",
       PatchBuilder()
           .Delta(old, old, Bytes(kMaxPatchBlock - 1, 'p'), Record(2, 1, kMaxPatchBlock))
           .End()
           .bytes(),
       kErrPatchPosition},
      {"pool position driven below 1",
       PatchBuilder()
           .Delta(old, out2, B("xy"), Cat({Record(8, 1, 3), Record(0, 1, 1)}))
           .End()
           .bytes(),
       kErrPatchPosition},
  };
  ASSERT_EQ(Apply(good, old), old);
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ApplyError(c.patch, old), c.error);
  }
}

}  // namespace
}  // namespace till
