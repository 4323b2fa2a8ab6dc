/*
 * Hashes text keys and keeps their values in a table whose size is settled at construction. Add
 * and Find both go through BucketOf, which reduces HashOf to an index, and then compare with
 * KeysEqual, so hashing and comparison must fold letters alike. Buckets in use are also linked by
 * index in order of first use, and FreeAll walks that list instead of the whole table. The case
 * rule has to be set before the first Add, because stored items are not placed again.
 */
#include "common/util/GHash.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace till {

namespace {

constexpr std::int32_t kMinCapacity = 50;

// Reads byte by byte, so p needs no alignment and the result is little-endian on any machine.
std::uint32_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}

// The tail bytes of SuperFastHash are signed chars, sign-extended to 32 bits.
std::uint32_t SignedByte(std::uint8_t b) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(b)));
}

bool IsPrime(std::int32_t x) {
  if (x < 4) return x > 1;
  // Primes above 3 leave remainder 1 or 5 when divided by 6, so the loop below needs to try only k
  // and k + 2 for k = 5, 11, 17 and so on, up to the root. For 49, r is 7 and the first pass finds
  // the divisor 7 through k + 2.
  if (x % 6 != 1 && x % 6 != 5) return false;
  const auto r = static_cast<std::int32_t>(std::lround(std::sqrt(static_cast<double>(x))));
  for (std::int32_t k = 5; k <= r; k += 6) {
    if (x % k == 0 || x % (k + 2) == 0) return false;
  }
  return true;
}

// round(capacity * 1.2), ties to even, no larger than the largest int32.
std::int32_t ScaledCapacity(std::int32_t capacity) {
  const double scaled = static_cast<double>(capacity) * 1.2;
  double rounded = std::floor(scaled);
  const double fraction = scaled - rounded;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0.0)) rounded += 1.0;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // The clamp comes before the cast, since converting a double outside the int32 range is
  // undefined. The largest int32 is itself prime, so NextPrime stops there instead of overflowing.
  return rounded >= kMax ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(rounded);
}

}  // namespace

std::uint32_t SuperFastHash(const void* data, std::size_t length) {
  if (length == 0 || data == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  auto hash = static_cast<std::uint32_t>(length);
  const std::size_t rem = length & 3;
  // Whole 4-byte blocks go first and leave p at the tail: 11 bytes make two blocks and rem 3.
  for (std::size_t n = length >> 2; n > 0; --n, p += 4) {
    hash += Get16(p);
    const std::uint32_t tmp = (Get16(p + 2) << 11) ^ hash;
    hash = (hash << 16) ^ tmp;
    hash += hash >> 11;
  }
  switch (rem) {
    case 3:
      hash += Get16(p);
      hash ^= hash << 16;
      hash ^= SignedByte(p[2]) << 18;
      hash += hash >> 11;
      break;
    case 2:
      hash += Get16(p);
      hash ^= hash << 11;
      hash += hash >> 17;
      break;
    case 1:
      hash += SignedByte(p[0]);
      hash ^= hash << 10;
      hash += hash >> 1;
      break;
    default:
      break;
  }
  hash ^= hash << 3;
  hash += hash >> 5;
  hash ^= hash << 4;
  hash += hash >> 17;
  hash ^= hash << 25;
  hash += hash >> 6;
  return hash;
}

std::uint32_t OneAtATimeCore(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; ++i) {
    h += p[i];
    h += h << 10;
    h ^= h >> 6;
  }
  return h;
}

std::int32_t NextPrime(std::int32_t x) {
  while (!IsPrime(x)) ++x;
  return x;
}

THashList::THashList(std::int32_t capacity)
    : bucket_count_(NextPrime(ScaledCapacity(std::max(capacity, kMinCapacity)))) {
  // buckets_ is declared before bucket_count_ and so is initialized first; that is why the table
  // gets its size in the body and not in the initializer list.
  buckets_.resize(static_cast<std::size_t>(bucket_count_));
}

THashList::~THashList() { FreeAll(); }

void THashList::SetCaseInsensitive(bool value) { case_insensitive_ = value; }

void THashList::SetOwnership(std::uint8_t ownership, void (*destroy)(void*)) {
  if (ownership > 2) throw EHashListError("Invalid hash list ownership mode");
  if (ownership == 2 && destroy == nullptr) {
    throw EHashListError("Hash list ownership mode 2 needs a destroy function");
  }
  ownership_ = ownership;
  destroy_ = destroy;
}

void THashList::SetDuplicateMode(std::uint8_t mode) { duplicate_mode_ = mode; }

std::uint32_t THashList::HashOf(std::string_view key) const {
  if (!case_insensitive_) return SuperFastHash(key.data(), key.size());
  // Same steps as OneAtATimeCore, folding each byte on the way so that no upper-case copy of the
  // key is needed.
  std::uint32_t h = 0;
  for (char c : key) {
    h += static_cast<std::uint8_t>(plat::UpperAscii(c));
    h += h << 10;
    h ^= h >> 6;
  }
  return h;
}

std::int32_t THashList::BucketOf(std::string_view key) const {
  const auto hash = static_cast<std::int32_t>(HashOf(key));
  // The remainder is taken before the absolute value: std::abs of the smallest int32 would
  // overflow, while the remainder always lies between -bucket_count_ and bucket_count_, both
  // excluded. With 61 buckets a hash of -62 leaves -1 and lands in bucket 1.
  return std::abs(hash % bucket_count_);
}

bool THashList::KeysEqual(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  if (!case_insensitive_) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (plat::UpperAscii(a[i]) != plat::UpperAscii(b[i])) return false;
  }
  return true;
}

void THashList::Add(std::string_view key, void* value) {
  THashRootRec& bucket = buckets_[static_cast<std::size_t>(BucketOf(key))];
  if (!bucket.used) {
    bucket.used = true;
    bucket.key.assign(key);
    bucket.value = value;
    // The position is recovered from the address, which works because the vector is contiguous and
    // Add never resizes it.
    const auto index = static_cast<std::int32_t>(&bucket - buckets_.data());
    bucket.prev_root = last_root_;
    bucket.next_root = -1;
    if (last_root_ >= 0) {
      buckets_[static_cast<std::size_t>(last_root_)].next_root = index;
    } else {
      first_root_ = index;
    }
    last_root_ = index;
    ++count_;
    return;
  }
  // Counted before the keys are compared, so a duplicate raises the collision count but not
  // count_.
  ++collisions_;
  auto duplicate = [&] {
    if (duplicate_mode_ == 1) return;
    throw EHashListError(kDuplicatedItem + std::string(key));
  };
  if (KeysEqual(bucket.key, key)) return duplicate();
  // link points at the owning pointer, not at the record. When the loop ends it is the empty slot
  // at the tail, so the new record is moved in the same way for an empty chain and a long one.
  std::unique_ptr<THashRec>* link = &bucket.next;
  for (; *link; link = &(*link)->next) {
    if (KeysEqual((*link)->key, key)) return duplicate();
  }
  auto rec = std::make_unique<THashRec>();
  rec->key.assign(key);
  rec->value = value;
  *link = std::move(rec);
  ++count_;
}

bool THashList::Find(std::string_view key, void*& value) const {
  if (bucket_count_ <= 0 || buckets_.empty()) return false;
  const THashRootRec& bucket = buckets_[static_cast<std::size_t>(BucketOf(key))];
  // An unused bucket has an empty key, so without this test an empty key could match a bucket that
  // holds nothing.
  if (!bucket.used) return false;
  if (KeysEqual(bucket.key, key)) {
    value = bucket.value;
    return true;
  }
  for (const THashRec* rec = bucket.next.get(); rec != nullptr; rec = rec->next.get()) {
    if (KeysEqual(rec->key, key)) {
      value = rec->value;
      return true;
    }
  }
  return false;
}

bool THashList::Contains(std::string_view key) const {
  void* ignored = nullptr;
  return Find(key, ignored);
}

void THashList::ReleaseValue(void* value) const {
  if (value == nullptr) return;
  if (ownership_ == 1) {
    std::free(value);
  } else if (ownership_ == 2) {
    destroy_(value);
  }
}

void THashList::FreeAll() {
  for (std::int32_t i = first_root_; i >= 0;) {
    THashRootRec& bucket = buckets_[static_cast<std::size_t>(i)];
    ReleaseValue(bucket.value);
    // The chain is freed iteratively: a long chain must not recurse through its destructors.
    std::unique_ptr<THashRec> rec = std::move(bucket.next);
    while (rec) {
      ReleaseValue(rec->value);
      // The next record is moved out before the old one is destroyed, so each destructor finds an
      // empty next and frees a single record.
      rec = std::move(rec->next);
    }
    i = bucket.next_root;
  }
  count_ = 0;
  collisions_ = 0;
  first_root_ = -1;
  last_root_ = -1;
  buckets_.clear();
  buckets_.shrink_to_fit();
}

void THashList::Clear() {
  FreeAll();
  // bucket_count_ outlives FreeAll, so the new table has the old size; the case, ownership and
  // duplicate settings also stay as they were.
  buckets_.resize(static_cast<std::size_t>(bucket_count_));
}

}  // namespace till
