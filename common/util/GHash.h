#pragma once
// THashList: the system's general map from text keys to pointer-sized values (symbol
// definitions, interface libraries, scanner keywords, expression functions, captions...).
//
// A fixed table of buckets with separate chaining, sized once at construction to a prime about
// 1.2 times the expected number of items; there is no rehashing and no removal of single
// items.  The first item of a bucket lives in the bucket itself; later items of the same bucket
// are chained in arrival order.
//
// Hashes, computed on the key's bytes with 32-bit unsigned arithmetic:
//   case-sensitive keys     SuperFastHash of the bytes (0 for an empty key);
//   case-insensitive keys   OneAtATimeCore of the bytes with a-z mapped to A-Z.
// Bucket index: |(hash as int32) % bucket count| (the remainder takes the dividend's sign).
// Key equality is byte equality, or with case-insensitive keys equality after mapping a-z onto
// A-Z; no other byte folds (the Windows-1252 letters ç and Ç stay different).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace till {

// Paul Hsieh's SuperFastHash of length bytes: initial value length, 16-bit little-endian
// pairs, the published tail (the odd bytes taken as signed chars) and final avalanche.
// Returns 0 for length 0.
std::uint32_t SuperFastHash(const void* data, std::size_t length);

// The core loop of Bob Jenkins' one-at-a-time hash from h = 0 (h += b; h += h << 10;
// h ^= h >> 6 for each byte), without the final mixing.  The bytes are taken as given.
std::uint32_t OneAtATimeCore(const void* data, std::size_t length);

// The smallest prime >= x (2 for any x < 2).  REQUIRES: x <= 2147483647 (itself a prime).
std::int32_t NextPrime(std::int32_t x);

// Raised by THashList: a duplicated key, or a misuse of SetOwnership.
class EHashListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message of a duplicated Add is kDuplicatedItem followed by the key.
inline constexpr char kDuplicatedItem[] = "Duplicated item: ";

// Not thread-safe: users that share a list between threads guard it with their own lock.
class THashList {
 public:
  // capacity is the expected number of items: the list gets NextPrime(round(max(capacity, 50)
  // * 1.2)) buckets (capacity 50 and less: 61; 255: 307).
  explicit THashList(std::int32_t capacity);
  // Releases every value as the ownership mode says.
  ~THashList();
  THashList(const THashList&) = delete;
  THashList& operator=(const THashList&) = delete;

  // The three settings below are made right after construction, before the first Add.
  // Case-insensitive keys fold only the ASCII letters a-z onto A-Z.  Default: false.
  // REQUIRES: Count() == 0.
  void SetCaseInsensitive(bool value);
  // 0 (default): the values are not owned.  1: each value is a block from std::malloc, released
  // with std::free.  2: each value is an object released with destroy.  Values are released by
  // Clear and the destructor, never by Add or Find; null values are skipped.
  // Throws EHashListError for a mode above 2, or mode 2 without destroy.
  void SetOwnership(std::uint8_t ownership, void (*destroy)(void*) = nullptr);
  // 0 (default): adding a present key raises.  1: such an Add is ignored.
  void SetDuplicateMode(std::uint8_t mode);

  // Stores value under key.  A present key raises EHashListError(kDuplicatedItem + key) in
  // duplicate mode 0 and is ignored in mode 1; either way the list keeps its first value and
  // the caller keeps the ownership of the value it passed.
  void Add(std::string_view key, void* value);
  // True and the value when key is present; false (value untouched) otherwise.
  bool Find(std::string_view key, void*& value) const;
  bool Contains(std::string_view key) const;
  // Releases every item; the bucket count stays and the list is usable again.
  void Clear();

  std::int32_t Count() const { return count_; }
  // The number of Adds that found their bucket occupied (duplicates included).
  std::int32_t Collisions() const { return collisions_; }
  std::int32_t BucketCount() const { return bucket_count_; }
  bool CaseInsensitive() const { return case_insensitive_; }
  std::uint8_t Ownership() const { return ownership_; }
  std::uint8_t DuplicateMode() const { return duplicate_mode_; }

  // The bucket index of key under the current case rule (exposed for tests and statistics).
  std::int32_t BucketOf(std::string_view key) const;

 private:
  // One further item of a bucket, allocated on its own.
  struct THashRec {
    std::string key;
    void* value = nullptr;
    std::unique_ptr<THashRec> next;
  };
  // One bucket: its first item, the chain of the others and the links of the order in which
  // buckets were first used.
  struct THashRootRec {
    bool used = false;
    std::string key;
    void* value = nullptr;
    std::unique_ptr<THashRec> next;
    std::int32_t next_root = -1;
    std::int32_t prev_root = -1;
  };

  std::uint32_t HashOf(std::string_view key) const;
  bool KeysEqual(std::string_view a, std::string_view b) const;
  void ReleaseValue(void* value) const;
  // Releases every item and the table.
  void FreeAll();

  std::vector<THashRootRec> buckets_;
  std::int32_t bucket_count_ = 0;
  std::int32_t count_ = 0;
  std::int32_t collisions_ = 0;
  bool case_insensitive_ = false;
  std::uint8_t ownership_ = 0;
  std::uint8_t duplicate_mode_ = 0;
  void (*destroy_)(void*) = nullptr;
  std::int32_t first_root_ = -1;
  std::int32_t last_root_ = -1;
};

}  // namespace till
