#include "common/loader/aDiffMake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/loader/HBCrc.h"
#include "common/loader/aDiff.h"

namespace till {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t U32At(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

Bytes Random(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Program-like bytes: a few hundred "instructions" repeated with variations, so that short
// strings recur all over the file as they do in executables.
Bytes ProgramLike(std::mt19937& rng, std::size_t n) {
  std::vector<Bytes> words;
  for (int i = 0; i < 300; ++i) words.push_back(Random(rng, 2 + rng() % 7));
  Bytes b;
  while (b.size() < n) {
    const Bytes& w = words[rng() % words.size()];
    b.insert(b.end(), w.begin(), w.end());
    if (rng() % 4 == 0) b.push_back(static_cast<std::uint8_t>(rng()));
  }
  b.resize(n);
  return b;
}

Bytes Apply(const Bytes& patch, const Bytes& old) {
  TMemoryStream p, o, out;
  p.WriteBuffer(patch.data(), static_cast<std::int32_t>(patch.size()));
  p.SetPosition(kPatchHeaderSize);
  if (!old.empty()) o.WriteBuffer(old.data(), static_cast<std::int32_t>(old.size()));
  o.SetPosition(0);
  ApplyPatch(p, o, out);
  return Bytes(out.Memory(), out.Memory() + out.Size());
}

// Walks the blocks of a patch and checks every limit of the format against max_block.
void ExpectWithinLimits(const Bytes& patch, std::int64_t max_block) {
  std::size_t at = kPatchHeaderSize;
  for (;;) {
    ASSERT_LE(at + 9, patch.size());
    const std::uint32_t old_len = U32At(patch, at);
    const std::uint8_t kind = patch[at + 4];
    EXPECT_LE(old_len, max_block);
    at += 5;
    if (kind == kLiteralBlock) {
      const std::uint32_t len = U32At(patch, at);
      if (len == 0) {
        EXPECT_EQ(at + 4, patch.size()) << "bytes after the end block";
        return;
      }
      EXPECT_LE(len, max_block);
      at += 8 + len;
      continue;
    }
    ASSERT_EQ(kind, kDeltaBlock);
    const std::uint32_t pool = U32At(patch, at + 8);
    const std::uint32_t control = U32At(patch, at + 12);
    EXPECT_LE(pool, max_block);
    EXPECT_LE(control, max_block);
    EXPECT_EQ(control % kControlRecordSize, 0u);
    at += 16 + pool;
    std::uint32_t out = 0;
    for (std::uint32_t r = 0; r < control / kControlRecordSize; ++r, at += kControlRecordSize) {
      const std::uint32_t len = patch[at] | patch[at + 1] << 8;
      const std::uint32_t source = U32At(patch, at + 2);
      const std::uint32_t target = U32At(patch, at + 6);
      if (len > 0) {
        EXPECT_LE(source - 1 + len, old_len);
      }
      out = target - 1 + len;
    }
    EXPECT_LE(out, max_block);
  }
}

const TPatchMakerOptions kSmallBlocks{4096, 16384};

// Makes a patch with the options, checks the header, the limits and the round trip.
Bytes RoundTrip(const Bytes& old, const Bytes& now, const TPatchMakerOptions& options = {}) {
  const Bytes patch = MakePatch(old, now, options);
  EXPECT_GE(patch.size(), static_cast<std::size_t>(kPatchHeaderSize) + 9);
  EXPECT_EQ(std::memcmp(patch.data(), "UPDF\0\0", 6), 0);
  EXPECT_EQ(patch[6] | patch[7] << 8, kPatchFormatVersion);
  EXPECT_EQ(U32At(patch, 8), static_cast<std::uint32_t>(now.size()));
  EXPECT_EQ(U32At(patch, kPatchChecksumOffset), BufferChecksum(now.data(), now.size()));
  ExpectWithinLimits(patch, options.max_block);
  EXPECT_EQ(Apply(patch, old), now);
  return patch;
}

struct EditCase {
  const char* what;
  std::function<Bytes(std::mt19937&, const Bytes&)> edit;
  // The patch may be at most this many bytes more than the new bytes the edit brought in.
  std::size_t slack;
};

Bytes Insert(Bytes b, std::size_t at, const Bytes& what) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  return b;
}

Bytes Erase(Bytes b, std::size_t at, std::size_t n) {
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
          b.begin() + static_cast<std::ptrdiff_t>(at + n));
  return b;
}

const EditCase kEdits[] = {
    {"identical", [](std::mt19937&, const Bytes& b) { return b; }, 300},
    {"scattered byte changes",
     [](std::mt19937& rng, const Bytes& b) {
       Bytes c = b;
       for (int i = 0; i < 200; ++i) c[rng() % c.size()] ^= 0x5A;
       return c;
     },
     200 * 30},
    {"64 KiB inserted in the middle",
     [](std::mt19937& rng, const Bytes& b) { return Insert(b, b.size() / 2, Random(rng, 65536)); },
     65536 + 600},
    {"64 KiB deleted from the middle",
     [](std::mt19937&, const Bytes& b) { return Erase(b, b.size() / 3, 65536); }, 600},
    {"a tenth of the file moved forward",
     [](std::mt19937&, const Bytes& b) {
       const std::size_t at = b.size() / 10, n = b.size() / 10;
       const Bytes moved(b.begin() + static_cast<std::ptrdiff_t>(at),
                         b.begin() + static_cast<std::ptrdiff_t>(at + n));
       return Insert(Erase(b, at, n), b.size() / 2, moved);
     },
     600},
    {"tail appended",
     [](std::mt19937& rng, const Bytes& b) { return Insert(b, b.size(), Random(rng, 30000)); },
     30000 + 600},
    {"head cut off", [](std::mt19937&, const Bytes& b) { return Erase(b, 0, 12345); }, 600},
    {"truncated",
     [](std::mt19937&, const Bytes& b) {
       return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() * 2 / 3));
     },
     600},
};

TEST(MakePatchTest, EditsRoundTripAndCostAboutTheNewBytes) {
  std::mt19937 rng(20261214);
  for (const bool program_like : {false, true}) {
    const Bytes old = program_like ? ProgramLike(rng, 1 << 20) : Random(rng, 1 << 20);
    for (const EditCase& c : kEdits) {
      SCOPED_TRACE(std::string(c.what) + (program_like ? ", program-like" : ", random"));
      const Bytes now = c.edit(rng, old);
      const Bytes patch = RoundTrip(old, now);
      EXPECT_LE(patch.size(), c.slack) << "patch of " << patch.size() << " bytes";
    }
  }
}

TEST(MakePatchTest, SmallBlocksAndASlidingWindowRespectEveryLimit) {
  // With 4 KiB blocks and a 16 KiB window the same edits span hundreds of blocks and many
  // window moves; a deletion longer than the window leaves only literal bytes behind it.
  std::mt19937 rng(7);
  const Bytes old = ProgramLike(rng, 300000);
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.what);
    RoundTrip(old, c.edit(rng, old), kSmallBlocks);
  }
  Bytes random_edits = old;
  for (int i = 0; i < 50; ++i) {
    const std::size_t at = rng() % random_edits.size();
    switch (rng() % 3) {
      case 0:
        random_edits = Insert(random_edits, at, Random(rng, rng() % 3000));
        break;
      case 1:
        random_edits =
            Erase(random_edits, at, std::min<std::size_t>(rng() % 3000, random_edits.size() - at));
        break;
      default:
        random_edits[at] ^= 0xFF;
    }
  }
  RoundTrip(old, random_edits, kSmallBlocks);
  RoundTrip(old, random_edits);
}

TEST(MakePatchTest, DeletionsBeyondABlocksReachSkipOldBytes) {
  // 4 KiB blocks and a 16 KiB window: 6000 and 12000 deleted bytes lie beyond one block's old
  // stretch but inside the window.  Runs of zeros all over the file (chance matches far
  // ahead) must not pull the old side away from the new one.
  std::mt19937 rng(5);
  Bytes old;
  while (old.size() < 200000) {
    const Bytes part = ProgramLike(rng, 1000 + rng() % 3000);
    old.insert(old.end(), part.begin(), part.end());
    old.insert(old.end(), 64 + rng() % 2000, 0);
  }
  const Bytes now = Erase(Erase(old, 150000, 12000), 50000, 6000);
  const Bytes patch = RoundTrip(old, now, kSmallBlocks);
  // About 60 blocks of one or two records.
  EXPECT_LE(patch.size(), 3000u);
}

TEST(MakePatchTest, EmptyAndUnrelatedFiles) {
  std::mt19937 rng(3);
  const Bytes some = Random(rng, kMaxPatchBlock + 12345);
  // Empty new file: the header and the end block only.
  EXPECT_EQ(RoundTrip(some, {}).size(), static_cast<std::size_t>(kPatchHeaderSize + 9));
  EXPECT_EQ(RoundTrip({}, {}).size(), static_cast<std::size_t>(kPatchHeaderSize + 9));
  // Empty old file, or nothing in common: literal blocks of at most 2 MiB, 13 bytes each
  // beyond their content.
  for (const Bytes& old : {Bytes{}, Random(rng, 1 << 20)}) {
    const Bytes patch = RoundTrip(old, some);
    EXPECT_LE(patch.size(), some.size() + kPatchHeaderSize + 9 + 2 * 13);
  }
  // A one-byte new file and a one-byte old one.
  RoundTrip(Bytes{1}, Bytes{2});
  RoundTrip(Bytes{1}, Bytes{1});
}

TEST(MakePatchTest, LongCopiesAreSplitIntoRecordsOf65535Bytes) {
  std::mt19937 rng(11);
  const Bytes old = Random(rng, 3 * kMaxPatchBlock);
  Bytes now = old;
  now[kMaxPatchBlock + 77] ^= 1;
  const Bytes patch = RoundTrip(old, now);
  // Three blocks: two copy blocks of 2 MiB (33 records each: 32 of 65535 bytes and the rest)
  // around the change; well under one per mille of the file.
  EXPECT_LT(patch.size(), old.size() / 1000);
}

TEST(MakePatchTest, OptionsOutsideTheirLimitsAreRefused) {
  const Bytes none;
  EXPECT_THROW(
      MakePatch(none, none, TPatchMakerOptions{kMaxPatchBlock + 1, 4 * kMaxPatchBlock + 4}),
      std::invalid_argument);
  EXPECT_THROW(MakePatch(none, none, TPatchMakerOptions{4096, 4096}), std::invalid_argument);
}

}  // namespace
}  // namespace till
