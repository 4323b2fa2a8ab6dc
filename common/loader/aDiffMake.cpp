#include "common/loader/aDiffMake.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/base/coding.h"
#include "common/loader/HBCrc.h"
#include "common/loader/aCRC32.h"

namespace till {
namespace {

// Strings of this many bytes are indexed.
constexpr std::int32_t kHashLen = 8;
// Indexed candidates tried per position, newest first; each is compared over at most
// kCompareCap bytes (longer ones tie and the one nearest the alignment wins) before the chosen
// one is extended in full, so a long run of equal bytes costs the same as any other string.
constexpr std::int32_t kChainDepth = 32;
constexpr std::int32_t kCompareCap = 256;
// A match that is not a continuation of the previous copy's alignment gives way to one that
// is when that one starts at most this many bytes later and reaches further.
constexpr std::int32_t kLazyLook = 8;
constexpr std::int32_t kLazyMax = 64;
// A copy that starts more than max_block / kFarJumpDivisor past the end of the old bytes the
// block uses so far is a jump: taken only when the new bytes ahead follow its alignment
// (sampled every kProbeStep bytes over kProbeSpan bytes) at least half the time and clearly
// better than the current one.  Repeated code and runs of zeros make chance matches far
// ahead, and a jump there would skip old bytes that later copies need.
constexpr std::int32_t kFarJumpDivisor = 32;
constexpr std::int32_t kProbeSpan = 65536;
constexpr std::int32_t kProbeStep = 128;
// A rejected jump's alignment is not probed again for this many new bytes.
constexpr std::int32_t kRejectSpan = 4096;

std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Length of the common prefix of a and b, at most limit bytes.
std::int32_t MatchLength(const std::uint8_t* a, const std::uint8_t* b, std::int32_t limit) {
  std::int32_t n = 0;
  while (n + 8 <= limit) {
    const std::uint64_t x = Load64(a + n) ^ Load64(b + n);
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return n + std::countr_zero(x) / 8;
      } else {
        return n + std::countl_zero(x) / 8;
      }
    }
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Bytes [base, base + size) of the old file, read front to back, with a hash index of every
// kHashLen-byte string in them (runs of one byte value only at their first position).
class TOldWindow {
 public:
  TOldWindow(TStream& source, std::int32_t capacity)
      : source_(source), bytes_(static_cast<std::size_t>(capacity)), prev_(bytes_.size()) {
    hash_bits_ =
        std::max(10, static_cast<int>(std::bit_width(static_cast<std::uint32_t>(capacity))) - 3);
    head_.resize(std::size_t{1} << hash_bits_);
  }

  // Moves the start to `start` (between base and base + size), fills up and reindexes.
  void MoveTo(std::int64_t start) {
    const auto shift = static_cast<std::int32_t>(start - base_);
    std::memmove(bytes_.data(), bytes_.data() + shift, static_cast<std::size_t>(size_ - shift));
    size_ -= shift;
    base_ = start;
    size_ +=
        ReadFully(source_, bytes_.data() + size_, static_cast<std::int32_t>(bytes_.size()) - size_);
    std::fill(head_.begin(), head_.end(), -1);
    for (std::int32_t i = 0; i + kHashLen <= size_; ++i) {
      const std::uint64_t word = Load64(&bytes_[static_cast<std::size_t>(i)]);
      if (i > 0 && word == Load64(&bytes_[static_cast<std::size_t>(i) - 1])) continue;
      const std::uint32_t h = Hash(word);
      prev_[static_cast<std::size_t>(i)] = head_[h];
      head_[h] = i;
    }
  }

  std::uint32_t Hash(std::uint64_t word) const {
    return static_cast<std::uint32_t>((word * 0x9E3779B97F4A7C15ull) >> (64 - hash_bits_));
  }
  std::int32_t Head(std::uint32_t h) const { return head_[h]; }
  std::int32_t Prev(std::int32_t i) const { return prev_[static_cast<std::size_t>(i)]; }
  std::int64_t Base() const { return base_; }
  std::int32_t Size() const { return size_; }
  // True when the window holds the rest of the old file.
  bool AtEnd() const { return at_end_; }
  const std::uint8_t* Data() const { return bytes_.data(); }

 private:
  TStream& source_;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::int32_t> prev_;
  std::vector<std::int32_t> head_;
  int hash_bits_;
  std::int64_t base_ = 0;
  std::int32_t size_ = 0;
  bool at_end_ = false;
};

struct TMatch {
  std::int32_t p = 0;   // in the new buffer
  std::int32_t q = -1;  // in the old window
  std::int32_t len = 0;
  bool continuation = false;
};

// The old window: options.old_window bytes, or the old file's size when that is less (at
// least one byte).
std::int32_t WindowFor(std::int64_t old_size, const TPatchMakerOptions& options) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(old_size, 1, options.old_window));
}

class TPatchMaker {
 public:
  TPatchMaker(TStream& old_file, TStream& new_file, TStream& patch,
              const TPatchMakerOptions& options, std::int64_t old_size, std::int64_t new_size)
      : old_(old_file, WindowFor(old_size, options)),
        new_(new_file),
        patch_(patch),
        max_block_(options.max_block),
        far_jump_(std::max(1, options.max_block / kFarJumpDivisor)),
        slide_after_(std::max(0, WindowFor(old_size, options) - 3 * options.max_block)),
        old_size_(old_size),
        new_size_(new_size),
        nbuf_(static_cast<std::size_t>(options.max_block)) {}

  TPatchStats Run(std::uint32_t new_checksum) {
    std::uint8_t header[kPatchHeaderSize] = {'U', 'P', 'D', 'F', 0, 0};
    EncodeFixed16(header + kPatchSignatureField, kPatchFormatVersion);
    EncodeFixed32(header + 8, static_cast<std::uint32_t>(new_size_));
    EncodeFixed32(header + kPatchChecksumOffset, new_checksum);
    patch_.WriteBuffer(header, kPatchHeaderSize);
    old_.MoveTo(0);
    ConsumeNew(0);
    while (navail_ > 0) {
      if (ob_ - old_.Base() > slide_after_ && !old_.AtEnd()) old_.MoveTo(ob_);
      BuildBlock();
    }
    std::uint8_t end[kBlockStartSize + 4] = {};
    end[4] = kLiteralBlock;
    patch_.WriteBuffer(end, sizeof end);
    return stats_;
  }

 private:
  const std::uint8_t* Old() const { return old_.Data(); }

  std::int32_t Len(std::int32_t p, std::int32_t q) const {
    return MatchLength(nbuf_.data() + p, Old() + q, std::min(navail_ - p, old_.Size() - q));
  }

  // The old position (in the window) that continues the previous copy's alignment, or -1.
  std::int64_t Expected(std::int32_t p) const {
    const std::int64_t q = nb_ + p + delta_ - old_.Base();
    return q >= lo_ && q < old_.Size() ? q : -1;
  }

  // The best candidate at p (compared over kCompareCap bytes) and the best that is no jump.
  struct TFound {
    TMatch best;
    TMatch near;
  };

  bool IsJump(std::int32_t q) const { return q > old_end_ + far_jump_ || q + kMinCopy > reach_; }

  std::int32_t CappedLen(std::int32_t p, std::int32_t q) const {
    return MatchLength(nbuf_.data() + p, Old() + q,
                       std::min({navail_ - p, old_.Size() - q, kCompareCap}));
  }

  TFound Find(std::int32_t p) const {
    TFound found{{p, -1, 0, false}, {p, -1, 0, false}};
    const std::int64_t aim = nb_ + p + delta_ - old_.Base();
    auto consider = [&](std::int32_t q, bool continuation) {
      const std::int32_t len = CappedLen(p, q);
      const TMatch m{p, q, len, continuation};
      auto better = [&](const TMatch& than) {
        return len > than.len ||
               (len == than.len && len > 0 && std::abs(q - aim) < std::abs(than.q - aim));
      };
      if (better(found.best)) found.best = m;
      if (!IsJump(q) && better(found.near)) found.near = m;
    };
    const std::int64_t expect = Expected(p);
    if (expect >= 0) consider(static_cast<std::int32_t>(expect), true);
    if (navail_ - p < kHashLen) return found;
    const std::uint32_t h = old_.Hash(Load64(nbuf_.data() + p));
    std::int32_t depth = 0;
    for (std::int32_t c = old_.Head(h); c >= lo_ && depth < kChainDepth; c = old_.Prev(c)) {
      ++depth;
      if (c != expect) consider(c, false);
    }
    return found;
  }

  // Of the sampled new positions from p on, how many follow the alignment of old position q
  // (which may be out of the window: those count as misses), and how many were sampled.
  std::pair<std::int32_t, std::int32_t> Follow(std::int32_t p, std::int64_t q) const {
    std::int32_t hits = 0, samples = 0;
    for (std::int32_t s = p; s + kHashLen <= navail_ && s - p < kProbeSpan; s += kProbeStep) {
      ++samples;
      const std::int64_t at = q + (s - p);
      if (at >= lo_ && at + kHashLen <= old_.Size() &&
          Load64(nbuf_.data() + s) == Load64(Old() + at)) {
        ++hits;
      }
    }
    return {hits, samples};
  }

  // Whether the jump to m is real rather than chance (see kProbeSpan).  The alignment of the
  // previous copy is real: it was followed or probed before.
  bool JumpIsReal(const TMatch& m) {
    const std::int64_t delta = (old_.Base() + m.q) - (nb_ + m.p);
    if (delta == delta_) return true;
    if (delta == rejected_delta_ && nb_ + m.p < rejected_until_) return false;
    const auto [far_hits, samples] = Follow(m.p, m.q);
    const std::int64_t expect = Expected(m.p);
    const std::int32_t cur_hits = expect >= 0 ? Follow(m.p, expect).first : 0;
    if (2 * far_hits >= samples && far_hits > cur_hits + samples / 8) return true;
    rejected_delta_ = delta;
    rejected_until_ = nb_ + m.p + kRejectSpan;
    return false;
  }

  // True when the alignment of the previous copy resumes within kLazyLook bytes and reaches
  // past the end of m.
  bool ContinuationWinsSoon(const TMatch& m) const {
    for (std::int32_t k = 1; k <= kLazyLook && m.p + k < navail_; ++k) {
      const std::int64_t q = Expected(m.p + k);
      if (q < 0) break;
      const std::int32_t len = Len(m.p + k, static_cast<std::int32_t>(q));
      if (len >= kMinCopy && m.p + k + len > m.p + m.len) return true;
    }
    return false;
  }

  void BuildBlock() {
    lo_ = static_cast<std::int32_t>(ob_ - old_.Base());
    reach_ = std::min(lo_ + max_block_, old_.Size());
    old_end_ = lo_;
    copies_ = 0;
    lit_ = 0;
    pool_.clear();
    control_.clear();
    std::int32_t p = 0;
    while (p < navail_) {
      const TFound found = Find(p);
      TMatch m = found.best;
      if (m.len >= kMinCopy && IsJump(m.q) && !JumpIsReal(m)) m = found.near;
      if (m.len < kMinCopy || (!m.continuation && m.len < kLazyMax && ContinuationWinsSoon(m))) {
        ++p;
        continue;
      }
      m.len = Len(m.p, m.q);
      while (m.p > lit_ && m.q > lo_ && nbuf_[m.p - 1] == Old()[m.q - 1]) {
        --m.p;
        --m.q;
        ++m.len;
      }
      const std::int32_t room = reach_ - m.q;
      if (room < kMinCopy) {
        // A real jump beyond the old stretch this block can reach.
        if (copies_ == 0) {
          SkipOld(m);
        } else {
          CloseBlock(m.p);
        }
        return;
      }
      const std::int32_t len = std::min(m.len, room);
      const std::int64_t records = (len + kMaxCopyLength - 1) / kMaxCopyLength + 1;
      if (static_cast<std::int64_t>(control_.size()) + records * kControlRecordSize > max_block_) {
        CloseBlock(m.p);
        return;
      }
      AddCopy(m.p, m.q, len);
      p = m.p + len;
    }
    CloseBlock(navail_);
  }

  void AddRecord(std::int32_t length, std::int32_t source, std::int32_t target) {
    std::uint8_t rec[kControlRecordSize];
    EncodeFixed16(rec, static_cast<std::uint16_t>(length));
    EncodeFixed32(rec + 2, static_cast<std::uint32_t>(source + 1));
    EncodeFixed32(rec + 6, static_cast<std::uint32_t>(target + 1));
    control_.insert(control_.end(), rec, rec + kControlRecordSize);
    ++stats_.records;
  }

  void AddCopy(std::int32_t p, std::int32_t q, std::int32_t len) {
    pool_.insert(pool_.end(), nbuf_.begin() + lit_, nbuf_.begin() + p);
    for (std::int32_t done = 0; done < len;) {
      const std::int32_t piece = std::min(len - done, kMaxCopyLength);
      AddRecord(piece, q - lo_ + done, p + done);
      done += piece;
    }
    old_end_ = std::max(old_end_, q + len);
    ++copies_;
    lit_ = p + len;
    delta_ = (old_.Base() + q) - (nb_ + p);
    stats_.copied_bytes += len;
  }

  // Ends the block after `end` new bytes.
  void CloseBlock(std::int32_t end) {
    if (copies_ == 0) {
      // Nothing matched: old bytes are consumed only as far as the old file is longer than
      // what is left of the new one, so that an insertion keeps the old bytes for later.
      const std::int64_t surplus = (old_size_ - ob_) - (new_size_ - (nb_ + end));
      const std::int64_t take =
          std::clamp<std::int64_t>(surplus, 0, std::min(end, old_.Size() - lo_));
      WriteLiteral(static_cast<std::int32_t>(take), end);
      Advance(take, end);
      delta_ = ob_ - nb_;
      return;
    }
    if (lit_ < end) {
      pool_.insert(pool_.end(), nbuf_.begin() + lit_, nbuf_.begin() + end);
      AddRecord(0, 0, end);
    }
    const std::int32_t old_len = old_end_ - lo_;
    if (static_cast<std::int64_t>(kDeltaHeadSize) + static_cast<std::int64_t>(pool_.size()) +
            static_cast<std::int64_t>(control_.size()) >=
        kLiteralHeadSize + end) {
      WriteLiteral(old_len, end);
    } else {
      WriteDelta(old_len, end);
    }
    Advance(old_len, end);
  }

  // The match lies past this block's reach and nothing was copied yet: a literal block takes
  // the new bytes before it (at least one) and skips the old bytes up to a little before it.
  void SkipOld(const TMatch& m) {
    const std::int32_t count = std::max(m.p, 1);
    const std::int32_t skip =
        std::clamp(m.q - far_jump_ / 2 - lo_, 0, std::min(max_block_, old_.Size() - lo_));
    const std::int64_t old_at = old_.Base() + m.q;
    const std::int64_t new_at = nb_ + m.p;
    WriteLiteral(skip, count);
    Advance(skip, count);
    delta_ = old_at - new_at;
  }

  void Advance(std::int64_t old_len, std::int32_t new_len) {
    ob_ += old_len;
    nb_ += new_len;
    ConsumeNew(new_len);
  }

  // Drops `used` bytes from the front of the new buffer and fills it up.
  void ConsumeNew(std::int32_t used) {
    std::memmove(nbuf_.data(), nbuf_.data() + used, static_cast<std::size_t>(navail_ - used));
    navail_ -= used;
    navail_ += ReadFully(new_, nbuf_.data() + navail_, max_block_ - navail_);
  }

  void WriteBlockStart(std::int32_t old_len, std::uint8_t kind) {
    std::uint8_t head[kBlockStartSize];
    EncodeFixed32(head, static_cast<std::uint32_t>(old_len));
    head[4] = kind;
    patch_.WriteBuffer(head, kBlockStartSize);
  }

  void WriteLiteral(std::int32_t old_len, std::int32_t count) {
    WriteBlockStart(old_len, kLiteralBlock);
    std::uint8_t head[kLiteralHeadSize];
    EncodeFixed32(head, static_cast<std::uint32_t>(count));
    EncodeFixed32(head + 4, CalcCRC32(nbuf_.data(), static_cast<std::size_t>(count)));
    patch_.WriteBuffer(head, kLiteralHeadSize);
    patch_.WriteBuffer(nbuf_.data(), count);
    ++stats_.literal_blocks;
    stats_.literal_bytes += count;
  }

  void WriteDelta(std::int32_t old_len, std::int32_t count) {
    WriteBlockStart(old_len, kDeltaBlock);
    std::uint8_t head[kDeltaHeadSize];
    EncodeFixed32(head, CalcCRC32(nbuf_.data(), static_cast<std::size_t>(count)));
    EncodeFixed32(head + 4, CalcCRC32(Old() + lo_, static_cast<std::size_t>(old_len)));
    EncodeFixed32(head + 8, static_cast<std::uint32_t>(pool_.size()));
    EncodeFixed32(head + 12, static_cast<std::uint32_t>(control_.size()));
    patch_.WriteBuffer(head, kDeltaHeadSize);
    patch_.WriteBuffer(pool_.data(), static_cast<std::int32_t>(pool_.size()));
    patch_.WriteBuffer(control_.data(), static_cast<std::int32_t>(control_.size()));
    ++stats_.delta_blocks;
    stats_.literal_bytes += static_cast<std::int64_t>(pool_.size());
  }

  TOldWindow old_;
  TStream& new_;
  TStream& patch_;
  const std::int32_t max_block_;
  const std::int32_t far_jump_;
  const std::int32_t slide_after_;
  const std::int64_t old_size_;
  const std::int64_t new_size_;
  TPatchStats stats_;

  // Old and new bytes consumed by the blocks written so far.
  std::int64_t ob_ = 0;
  std::int64_t nb_ = 0;
  // Old position minus new position of the last copy (absolute).
  std::int64_t delta_ = 0;
  // The alignment of the last jump found to be chance, and up to where that holds.
  std::int64_t rejected_delta_ = 0;
  std::int64_t rejected_until_ = -1;
  // New bytes [nb_, nb_ + navail_).
  std::vector<std::uint8_t> nbuf_;
  std::int32_t navail_ = 0;

  // The block being built: its old stretch starts at lo_ in the window and may reach to
  // reach_; old_end_ is the end of the bytes its copies use; lit_ the start of the new bytes
  // not yet in the pool.
  std::int32_t lo_ = 0;
  std::int32_t reach_ = 0;
  std::int32_t old_end_ = 0;
  std::int32_t lit_ = 0;
  std::int32_t copies_ = 0;
  std::vector<std::uint8_t> pool_;
  std::vector<std::uint8_t> control_;
};

// A read-only stream over bytes owned elsewhere.
class TSpanStream : public TStream {
 public:
  explicit TSpanStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    const auto left = static_cast<std::int64_t>(bytes_.size()) - pos_;
    const auto n = static_cast<std::int32_t>(std::clamp<std::int64_t>(left, 0, count));
    if (n > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  std::int32_t Write(const void*, std::int32_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    const std::int64_t from = origin == TSeekOrigin::soBeginning ? 0
                              : origin == TSeekOrigin::soCurrent
                                  ? pos_
                                  : static_cast<std::int64_t>(bytes_.size());
    pos_ = std::max<std::int64_t>(0, from + offset);
    return pos_;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::int64_t pos_ = 0;
};

std::int64_t BytesLeft(TStream& stream) {
  const std::int64_t at = stream.Position();
  const std::int64_t end = stream.Seek(0, TSeekOrigin::soEnd);
  stream.SetPosition(at);
  return std::max<std::int64_t>(0, end - at);
}

}  // namespace

TPatchStats MakePatch(TStream& old_file, TStream& new_file, TStream& patch,
                      const TPatchMakerOptions& options) {
  if (options.max_block < 64 || options.max_block > kMaxPatchBlock ||
      options.old_window / 4 < options.max_block) {
    throw std::invalid_argument("MakePatch: block or window size outside its limits");
  }
  const std::int64_t old_size = BytesLeft(old_file);
  const std::int64_t new_start = new_file.Position();
  const std::uint32_t checksum = StreamChecksum(new_file);
  const std::int64_t new_size = new_file.Position() - new_start;
  new_file.SetPosition(new_start);
  TPatchMaker maker(old_file, new_file, patch, options, old_size, new_size);
  return maker.Run(checksum);
}

std::vector<std::uint8_t> MakePatch(std::span<const std::uint8_t> old_bytes,
                                    std::span<const std::uint8_t> new_bytes,
                                    const TPatchMakerOptions& options) {
  TSpanStream old_file(old_bytes);
  TSpanStream new_file(new_bytes);
  TMemoryStream patch;
  MakePatch(old_file, new_file, patch, options);
  const auto* data = patch.Memory();
  return std::vector<std::uint8_t>(data, data + patch.Size());
}

}  // namespace till
