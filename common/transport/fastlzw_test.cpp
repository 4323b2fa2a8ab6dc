/*
 * Checks that the block codec produces exact bytes, by holding it against hand-written blocks and
 * against the plain codec in till::reference. Generated inputs go through both compressors and
 * must give identical blocks that decode back to the input. Hand-made and damaged blocks go
 * through a wrapper that turns bytes or an exception into one comparable value, so success and
 * failure are checked the same way. Each random test seeds its own generator with a constant, so a
 * failure repeats on the next run.
 */
#include "common/transport/fastlzw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/transport/fastlzw_reference.h"

namespace till {
namespace {

using Bytes = std::vector<uint8_t>;

// Pairs up hex digits and skips every other character, so spaces can group the digits freely. hi
// is -1 while no first digit is waiting; an unpaired last digit is dropped.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Blocks are compared in this form so that a failed assertion prints them as readable hex.
std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// The parentheses select the count-and-value constructor; braces would ask for a list of two
// elements.
Bytes Repeat(uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The buffer includes the slack because the codec may write past the input size before it falls
// back to a stored block. The resize then cuts it to the returned length. The table is passed
// uninitialised, as CompressBlock accepts whatever it holds.
Bytes Compress(const Bytes& input) {
  Bytes out(input.size() + kBlockOutputSlack);
  uint16_t table[kHashTableSize];
  out.resize(CompressBlock(input.data(), input.size(), out.data(), table));
  return out;
}

Bytes CompressReference(const Bytes& input) {
  Bytes out(input.size() + kBlockOutputSlack);
  uint16_t table[kHashTableSize];
  out.resize(reference::CompressBlock(input.data(), input.size(), out.data(), table));
  return out;
}

// Lets EBlockError escape, so it suits blocks expected to be intact; DecodeFast is the choice
// where an error is a possible result.
Bytes Decompress(const Bytes& block, std::size_t capacity = kMaxBlockInput) {
  Bytes out(capacity);
  out.resize(DecompressBlock(block.data(), block.size(), out.data(), capacity));
  return out;
}

// Outcome of decoding one block: the bytes, or the error text.
struct Decoded {
  bool ok;
  Bytes bytes;
  std::string error;
  // Compares the error text as well as the bytes, so two decoders agree only if they fail for the
  // same stated reason.
  bool operator==(const Decoded&) const = default;
};

// Decodes into a buffer with a guard zone after capacity that must stay untouched.
template <typename Fn>
Decoded DecodeWith(Fn fn, const Bytes& block, std::size_t capacity) {
  constexpr std::size_t kGuard = 64;
  Bytes out(capacity + kGuard, 0xEE);
  Decoded result;
  try {
    // fn is told only capacity, not the real buffer size, so the guard bytes lie outside what it
    // may write.
    const std::size_t len = fn(block.data(), block.size(), out.data(), capacity);
    result = {true, Bytes(out.begin(), out.begin() + len), ""};
  } catch (const EBlockError& e) {
    result = {false, {}, e.what()};
  }
  // Runs after a throw too, so a decoder that overruns and then reports an error is still caught.
  // EXPECT is needed here because the ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_EQ(std::count(out.end() - kGuard, out.end(), 0xEE), kGuard)
      << "wrote past capacity " << capacity << " decoding " << ToHex(block);
  return result;
}

Decoded DecodeFast(const Bytes& block, std::size_t capacity) {
  return DecodeWith(DecompressBlock, block, capacity);
}

Decoded DecodeReference(const Bytes& block, std::size_t capacity) {
  return DecodeWith(reference::DecompressBlock, block, capacity);
}

// Compresses with both codecs, requires identical blocks and a round trip.
void ExpectSameAndRoundTrip(const Bytes& input) {
  // A failed ASSERT leaves only this helper, so the calling loop goes on to its next input.
  const Bytes block = Compress(input);
  ASSERT_EQ(ToHex(block), ToHex(CompressReference(input))) << "input size " << input.size();
  ASSERT_LE(block.size(), input.size() + 1);
  ASSERT_EQ(Decompress(block), input);
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  ASSERT_EQ(DecodeReference(block, kMaxBlockInput), (Decoded{true, input, ""}));
}

// --- Byte-exact blocks -----------------------------------------------------

struct ExactCase {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  Bytes input;
  const char* block;
};

// Values wrap after 255, so inputs longer than 256 bytes start to repeat at distance 256.
Bytes Counting(std::size_t count, uint8_t first = 0) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<uint8_t>(first + i);
  }
  return out;
}

// In LiteralsThenBackRef the match starts at position 3 with distance 3 and length 6, giving 3 *
// 16 + (6 - 3) = 0x33. The capped run stores 4095 - 16 = 0x0FEF and leaves the last byte as a
// literal. The case that stays compressed has 8 bytes on both sides: kind, control word, three
// literals and one back-reference; only a longer result is stored.
const ExactCase kExactCases[] = {
    {"Empty", {}, "80"},
    {"OneByte", FromHex("41"), "80 41"},
    {"ThreeBytesLongerCompressedAreStored", FromHex("616263"), "80 61 62 63"},
    {"LiteralsThenBackRef", FromHex("616263 616263 616263"), "40 10 00 61 62 63 00 33"},
    {"TwentyEqualBytesAreOneRun", Repeat(0x41, 20), "40 80 00 00 00 04 41"},
    {"RunCappedAt4095ThenLiteral", Repeat(0x78, 4096), "40 80 00 00 0F EF 78 78"},
    {"SixteenEqualBytesAreShortestRun", Repeat(0x41, 16), "40 80 00 00 00 00 41"},
    {"FifteenEqualBytesAreLiteralAndOverlappingBackRef", Repeat(0x41, 15), "40 40 00 41 00 1B"},
    {"CompressedAsLongAsInputStaysCompressed", FromHex("6162636162636162"),
     "40 10 00 61 62 63 00 32"},
    {"FullGroupThenRunStartsSecondGroup", Concat({Counting(16), Repeat(0x41, 20)}),
     "40 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
     " 80 00 00 00 04 41"},
    {"SeventeenDistinctBytesAreStored", Counting(17, 0x30),
     "80 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40"},
};

class ExactBlockTest : public testing::TestWithParam<ExactCase> {};

// The table's text passes through FromHex and ToHex to bring it to one spelling. Decoding starts
// from the table's block rather than from the compressor's output, so a fault shared by both
// directions cannot hide.
TEST_P(ExactBlockTest, CompressesToExactBytesAndBack) {
  const ExactCase& c = GetParam();
  EXPECT_EQ(ToHex(Compress(c.input)), ToHex(FromHex(c.block)));
  EXPECT_EQ(ToHex(CompressReference(c.input)), ToHex(FromHex(c.block)));
  EXPECT_EQ(Decompress(FromHex(c.block)), c.input);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExactBlockTest, testing::ValuesIn(kExactCases),
                         [](const auto& info) { return info.param.name; });

// --- Decoding hand-made blocks ----------------------------------------------

struct DecodeCase {
  const char* name;
  // A std::string rather than a pointer, because some cases are built by appending to
  // kSixteenLiteralsBlock.
  std::string block;
  std::size_t capacity;
  Bytes expected;     // when error is empty
  const char* error;  // exact EBlockError text, or ""
};

// These constants must stay above kDecodeCases: objects in one source file are initialised in
// order of definition, and the table copies them while it is being built.
const Bytes kAbc3 = FromHex("616263 616263 616263");
const Bytes kSixteenLiterals = Counting(16, 0x61);
// Fills the first group exactly, so whatever a case appends is read as a new control word.
const std::string kSixteenLiteralsBlock =
    "40 00 00 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F 70";

// In SecondGroupAfterFullFirst, 0x0045 means distance 4 and length 8, which writes the last four
// letters twice. A first control word with nothing after it decodes to no bytes, since the loop
// over items never starts. A later control word is read only when input remains after a full
// group, so there a missing item is an error.
const DecodeCase kDecodeCases[] = {
    {"NoBytes", "", 16, {}, ""},
    {"OnlyKindCompressed", "40", 16, {}, ""},
    {"OnlyKindStored", "80", 16, {}, ""},
    {"HalfFirstControlWord", "40 00", 16, {}, ""},
    {"FirstControlWordWithoutItems", "40 FF FF", 16, {}, ""},
    {"StoredByte", "80 41", 16, FromHex("41"), ""},
    {"UnknownKindReadAsCompressed", "07 10 00 61 62 63 00 33", 16, kAbc3, ""},
    {"DistanceOneLength18RepeatsLastByte", "40 40 00 41 00 1F", 32, Repeat(0x41, 19), ""},
    {"DistanceTwoRepeatsPair", "40 20 00 61 62 00 2F", 32,
     FromHex("6162 6162 6162 6162 6162 6162 6162 6162 6162 6162"), ""},
    {"LongestEncodableRun", "40 80 00 00 0F FF 5A", 4111, Repeat(0x5A, 4111), ""},
    {"SecondGroupAfterFullFirst", kSixteenLiteralsBlock + " 80 00 00 45", 64,
     Concat({kSixteenLiterals, FromHex("6d6e6f70 6d6e6f70")}), ""},
    {"ExactCapacity", "40 10 00 61 62 63 00 33", 9, kAbc3, ""},

    {"StoredLargerThanCapacity", "80 61 62 63", 2, {}, kErrBlockOutputOverflow},
    {"LiteralsPastCapacity", "40 10 00 61 62 63 00 33", 2, {}, kErrBlockOutputOverflow},
    {"BackRefPastCapacity", "40 10 00 61 62 63 00 33", 8, {}, kErrBlockOutputOverflow},
    {"OversizedRun", "40 80 00 00 0F FF 5A", 4096, {}, kErrBlockOutputOverflow},
    {"RunPastCapacity", "40 80 00 00 00 04 41", 19, {}, kErrBlockOutputOverflow},
    {"BackRefAtStart", "40 80 00 00 13", 64, {}, kErrBlockBeforeStart},
    {"BackRefOneBeforeStart", "40 10 00 61 62 63 00 43", 64, {}, kErrBlockBeforeStart},
    {"FarBackRef", "40 10 00 61 62 63 FF F0", 64, {}, kErrBlockBeforeStart},
    {"BackRefCutAfterFirstByte", "40 10 00 61 62 63 00", 64, {}, kErrBlockItemTruncated},
    {"RunCutAfterOneByte", "40 80 00 00", 64, {}, kErrBlockItemTruncated},
    {"RunCutBeforeValue", "40 80 00 00 00 04", 64, {}, kErrBlockItemTruncated},
    {"ControlWordCut", kSixteenLiteralsBlock + " 00", 64, {}, kErrBlockControlTruncated},
    {"ControlWordWithoutItem", kSixteenLiteralsBlock + " 00 00", 64, {}, kErrBlockItemTruncated},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ProducesBytesOrExactError) {
  const DecodeCase& c = GetParam();
  const Bytes block = FromHex(c.block);
  // An empty error text marks a case that must succeed, possibly with no bytes, as in NoBytes.
  const Decoded expected = *c.error ? Decoded{false, {}, c.error} : Decoded{true, c.expected, ""};
  EXPECT_EQ(DecodeFast(block, c.capacity), expected);
  // Running the plain decoder on the same table ties it to the written layout too, which the
  // comparisons further down rely on.
  EXPECT_EQ(DecodeReference(block, c.capacity), expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.name; });

// For every output capacity a block decodes fully or reports the overflow, and never
// touches a byte past the capacity, even with its word-sized copies (DecodeWith checks).
TEST(DecompressBlock, NeverWritesPastCapacity) {
  // Four byte values make short repeats frequent, so this input is rich in back-references, while
  // with_runs covers long and near-shortest runs between literals.
  std::mt19937 rng(7);
  Bytes small_alphabet(1000);
  for (auto& b : small_alphabet) b = static_cast<uint8_t>(rng() % 4);
  const Bytes with_runs = Concat(
      {Counting(100), Repeat(0x41, 300), Counting(200, 7), Repeat(0x42, 17), Counting(100, 3)});
  for (const Bytes& input : {small_alphabet, with_runs}) {
    const Bytes block = Compress(input);
    // A stored block would be refused by a single size check, and the capacities below would not
    // cut through items.
    ASSERT_EQ(block[0], kKindCompressed);
    // Capacities past the input size matter as well: there the decoder must succeed with different
    // amounts of spare room behind the last item.
    for (std::size_t cap = 0; cap <= input.size() + 40; ++cap) {
      const Decoded expected = cap >= input.size() ? Decoded{true, input, ""}
                                                   : Decoded{false, {}, kErrBlockOutputOverflow};
      ASSERT_EQ(DecodeFast(block, cap), expected) << "capacity " << cap;
    }
  }
}

// The produced length is a 16-bit value, whatever room the caller offers.
TEST(DecompressBlock, ProducesAtMost65535Bytes) {
  Bytes stored = {kKindStored};
  // The resize keeps the kind byte and appends 65535 content bytes, the largest length the return
  // type can hold.
  stored.resize(1 + 65535, 0x33);
  EXPECT_EQ(DecodeFast(stored, 70000), (Decoded{true, Bytes(65535, 0x33), ""}));
  stored.push_back(0x33);
  EXPECT_EQ(DecodeFast(stored, 70000), (Decoded{false, {}, kErrBlockOutputOverflow}));

  // Fifteen and sixteen runs of the longest encodable length: 61665 and 65776 bytes.
  std::string fifteen = "40 FF FE", sixteen = "40 FF FF";
  // 0xFFFE marks fifteen runs and leaves the last bit unused, while 0xFFFF marks sixteen. The
  // sixteenth run would take the output past 65535, so it must fail although the buffer has room
  // for 70000 bytes.
  for (int i = 0; i < 16; ++i) {
    if (i < 15) fifteen += " 00 0F FF 5A";
    sixteen += " 00 0F FF 5A";
  }
  EXPECT_EQ(DecodeFast(FromHex(fifteen), 70000), (Decoded{true, Bytes(15 * 4111, 0x5A), ""}));
  EXPECT_EQ(DecodeFast(FromHex(sixteen), 70000), (Decoded{false, {}, kErrBlockOutputOverflow}));
}

// Callers that catch std::runtime_error therefore receive damaged-block errors too.
static_assert(std::is_base_of_v<std::runtime_error, EBlockError>);

// --- Round trips against the plain codec ----------------------------------

// Data made of literals, copies from earlier bytes and runs, so that every
// item kind and group boundary turns up.
Bytes Mixed(std::mt19937& rng, std::size_t size) {
  Bytes out;
  while (out.size() < size) {
    // Of eight values, three choose literals, four a copy and one a run. Literals are forced until
    // four bytes exist, so the copy branch never takes a remainder by zero.
    const unsigned kind = rng() % 8;
    if (kind < 3 || out.size() < 4) {
      const std::size_t k = 1 + rng() % 12;
      for (std::size_t i = 0; i < k; ++i) out.push_back(rng() % 256);
    } else if (kind < 7) {
      const std::size_t dist = 1 + rng() % std::min<std::size_t>(out.size(), 4095);
      // Gives 2 to 25 bytes, which goes below the shortest match of 3 and above the longest of 18.
      const std::size_t len = 2 + rng() % 24;
      for (std::size_t i = 0; i < len; ++i) {
        // out.size() grows with each push, so the source moves along at a fixed distance and a
        // copy longer than dist repeats its own start.
        out.push_back(out[out.size() - dist]);
      }
    } else {
      // Half of the runs have 12 to 19 bytes, on both sides of the 16-byte minimum; the others may
      // go past the 4095-byte maximum.
      const std::size_t len = rng() % 2 ? 12 + rng() % 8 : 1 + rng() % 5000;
      out.insert(out.end(), len, static_cast<uint8_t>(rng()));
    }
  }
  // The last piece may overshoot, so the result is trimmed to the exact size.
  out.resize(size);
  return out;
}

// Uniform bytes offer hardly any matches, which drives larger inputs to the stored form.
Bytes Random(std::mt19937& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Three letters form only 27 different triples, so matches are plentiful and hash slots are
// overwritten often.
Bytes SmallAlphabet(std::mt19937& rng, std::size_t size) {
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>('a' + rng() % 3);
  return out;
}

// Past the first copy of the text the input repeats at a fixed distance, so matches can run up to
// the 18-byte limit.
Bytes Text(std::size_t size) {
  static const std::string kText =
      "    if (count > limit) {\n        return Status::Corruption(\"bad "
      "record length\");\n    }\n";
  Bytes out;
  while (out.size() < size) out.insert(out.end(), kText.begin(), kText.end());
  out.resize(size);
  return out;
}

// Stepping through every size moves the end of the block across all positions within a group, and
// size 0 covers the empty input.
TEST(CompressBlock, EverySizeUpTo300MatchesPlainCodec) {
  std::mt19937 rng(1);
  for (std::size_t size = 0; size <= 300; ++size) {
    ExpectSameAndRoundTrip(Mixed(rng, size));
    ExpectSameAndRoundTrip(Random(rng, size));
    ExpectSameAndRoundTrip(SmallAlphabet(rng, size));
    ExpectSameAndRoundTrip(Text(size));
    ExpectSameAndRoundTrip(Repeat(0, size));
    ExpectSameAndRoundTrip(Counting(size));
  }
}

TEST(CompressBlock, FullBlocksMatchPlainCodec) {
  std::mt19937 rng(2);
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = i % 3 == 0 ? kMaxBlockInput : 1 + rng() % 4096;
    ExpectSameAndRoundTrip(Mixed(rng, size));
  }
  ExpectSameAndRoundTrip(Random(rng, kMaxBlockInput));
  ExpectSameAndRoundTrip(SmallAlphabet(rng, kMaxBlockInput));
  ExpectSameAndRoundTrip(Text(kMaxBlockInput));
  // Sixteen copies of the 256 byte values fill a block exactly, with repeats at distance 256 and
  // no runs.
  Bytes all;
  for (int i = 0; i < 16; ++i) {
    const Bytes c = Counting(256);
    all.insert(all.end(), c.begin(), c.end());
  }
  ExpectSameAndRoundTrip(all);
}

// Runs just below, at and above the shortest run and at the longest one,
// placed at the start, in the middle and at the end of blocks of every
// alignment against the fast path's tail.
TEST(CompressBlock, RunLengthsAroundLimits) {
  std::mt19937 rng(3);
  for (std::size_t run : {2, 3, 15, 16, 17, 18, 31, 32, 33, 4094, 4095, 4096}) {
    for (std::size_t before : {0, 1, 5, 40}) {
      for (std::size_t after : {0, 1, 2, 3, 17, 31, 32, 33, 60}) {
        // Only the smallest surroundings fit beside the longest runs: 4096 is tried alone, and
        // 4095 with at most one extra byte.
        if (before + run + after > kMaxBlockInput) continue;
        const Bytes input = Concat({Random(rng, before), Repeat(0x5A, run), Random(rng, after)});
        ExpectSameAndRoundTrip(input);
      }
    }
  }
}

// Matches that the end of the block cuts short, for each distance to the end.
TEST(CompressBlock, MatchesCutByEndOfBlock) {
  std::mt19937 rng(4);
  // Random bytes make the copied start of head the likely source of each match. With a tail of 20,
  // a match of 18 leaves two bytes, too few to hash, which become literals.
  const Bytes head = Random(rng, 40);
  for (std::size_t tail = 0; tail <= 40; ++tail) {
    const Bytes input = Concat({head, Bytes(head.begin(), head.begin() + tail)});
    ExpectSameAndRoundTrip(input);
  }
}

// The farthest a match can reach in a full block: the first three bytes
// found again at position 4093, with nothing in between taking their hash
// slot.
TEST(CompressBlock, FarthestBackRef) {
  // Repeats the hash of reference::FindMatch and must change together with it; otherwise the check
  // below proves nothing about the slots really used.
  const auto hash = [](uint8_t a, uint8_t b, uint8_t c) {
    return ((((((a * 16u) ^ b) * 16u) ^ c) * 40543u) >> 4) & 0x0FFF;
  };
  const Bytes key = FromHex("FE FD FC");
  const Bytes cycle = FromHex("00 01 02 03 04 05 06 07 08 09");
  // Holds each kind of three-byte window that the long input has: key into cycle, cycle into its
  // next copy, and cycle into key. Checking these few windows therefore covers the whole block.
  const Bytes probe = Concat({key, cycle, cycle, key});
  // Every window but the first and the last.
  for (std::size_t i = 1; i + 3 < probe.size(); ++i) {
    ASSERT_NE(hash(probe[i], probe[i + 1], probe[i + 2]), hash(key[0], key[1], key[2]))
        << "window " << i;
  }
  // The filler occupies positions 3 to 4092, which is 409 whole cycles, so it ends on the same
  // byte as in probe.
  Bytes input = key;
  while (input.size() < 4093) input.push_back(cycle[(input.size() - 3) % 10]);
  input.insert(input.end(), key.begin(), key.end());
  ASSERT_EQ(input.size(), kMaxBlockInput);
  // The closing match encodes as 4093 * 16 + 0 = 0xFFD0.
  const Bytes block = Compress(input);
  ASSERT_EQ(block[0], kKindCompressed);
  // distance 4093, length 3
  EXPECT_EQ(ToHex(Bytes(block.end() - 2, block.end())), "FF D0");
  ExpectSameAndRoundTrip(input);
}

TEST(CompressBlock, IgnoresLeftoversInHashTable) {
  std::mt19937 rng(5);
  const Bytes input = Mixed(rng, 3000);
  uint16_t table[kHashTableSize];
  // Many random entries look like valid earlier positions, so a codec that did not clear the table
  // could pick false candidates and produce another block.
  for (auto& e : table) e = static_cast<uint16_t>(rng());
  Bytes out(input.size() + kBlockOutputSlack);
  out.resize(CompressBlock(input.data(), input.size(), out.data(), table));
  EXPECT_EQ(ToHex(out), ToHex(CompressReference(input)));
}

TEST(CompressBlock, RejectsMoreThan4096Bytes) {
  Bytes input(kMaxBlockInput + 1);
  // Sized for the oversized input, so the count is the only precondition this call breaks.
  Bytes out(input.size() + kBlockOutputSlack);
  uint16_t table[kHashTableSize];
  EXPECT_THROW(CompressBlock(input.data(), input.size(), out.data(), table), std::invalid_argument);
}

// --- Damaged blocks ---------------------------------------------------------

std::vector<Bytes> SampleBlocks() {
  // The constant seed gives each test that calls this the same blocks.
  std::mt19937 rng(6);
  std::vector<Bytes> blocks;
  for (std::size_t size : {40, 300, 4096}) {
    blocks.push_back(Compress(Mixed(rng, size)));
    blocks.push_back(Compress(SmallAlphabet(rng, size)));
  }
  return blocks;
}

// Every prefix of a block either decodes to a prefix of the block's content
// (it ends between items) or is reported as cut.
TEST(DamagedBlock, TruncatedDecodesToPrefixOrReportsCut) {
  for (const Bytes& block : SampleBlocks()) {
    // The expectations below belong to groups of items; a cut stored block would simply yield
    // fewer bytes.
    ASSERT_EQ(block[0], kKindCompressed);
    const Bytes full = Decompress(block);
    for (std::size_t len = 0; len < block.size(); ++len) {
      const Bytes cut(block.begin(), block.begin() + len);
      // A prefix cannot produce more than the full content, so overflow is ruled out and only the
      // two cut errors remain acceptable.
      const Decoded d = DecodeFast(cut, kMaxBlockInput);
      ASSERT_EQ(d, DecodeReference(cut, kMaxBlockInput)) << "length " << len;
      if (d.ok) {
        ASSERT_LE(d.bytes.size(), full.size());
        ASSERT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), full.begin()));
      } else {
        ASSERT_TRUE(d.error == kErrBlockItemTruncated || d.error == kErrBlockControlTruncated)
            << d.error;
      }
    }
  }
}

// A flipped bit anywhere gives the same bytes or error as the plain decoder,
// with output room just large enough for the undamaged block.
TEST(DamagedBlock, FlippedBitsDecodeLikePlainDecoder) {
  int errors = 0;
  for (const Bytes& block : SampleBlocks()) {
    // With no spare room, a flip that lengthens an item or turns a literal into a run tends to
    // show up as overflow.
    const std::size_t capacity = Decompress(block).size();
    for (std::size_t i = 0; i < block.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes bad = block;
        // Flipping one bit of 0x40 never gives 0x80, so a compressed sample with a damaged kind
        // byte is still decoded as groups.
        bad[i] ^= static_cast<uint8_t>(1 << bit);
        const Decoded d = DecodeFast(bad, capacity);
        ASSERT_EQ(d, DecodeReference(bad, capacity)) << "byte " << i << " bit " << bit;
        errors += !d.ok;
      }
    }
  }
  // Flips of control bits and distances must be caught somewhere.
  EXPECT_GT(errors, 0);
}

// Random garbage: equal outcome to the plain decoder, each error text named.
TEST(DamagedBlock, GarbageDecodesLikePlainDecoder) {
  std::mt19937 rng(8);
  for (int i = 0; i < 3000; ++i) {
    Bytes bad = Random(rng, rng() % 64);
    // An empty vector has no first byte to set, and it stays in the test as the zero-length block.
    if (!bad.empty()) bad[0] = kKindCompressed;
    // At most 299 bytes, while a single run item can ask for 4111, so random runs often hit the
    // overflow check.
    const std::size_t capacity = rng() % 300;
    const Decoded d = DecodeFast(bad, capacity);
    ASSERT_EQ(d, DecodeReference(bad, capacity)) << ToHex(bad);
    if (!d.ok) {
      ASSERT_TRUE(d.error == kErrBlockItemTruncated || d.error == kErrBlockControlTruncated ||
                  d.error == kErrBlockBeforeStart || d.error == kErrBlockOutputOverflow)
          << d.error;
    }
  }
}

}  // namespace
}  // namespace till
