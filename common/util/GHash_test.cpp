/*
 * Checks the two hash functions against fixed reference values, then NextPrime and the bucket
 * count, and finally the list's behaviour with keys, duplicates and ownership. List tests mostly
 * ask for capacity 10, which yields 61 buckets, so a few hundred items are enough to force chains.
 * Values are usually addresses of locals, and comparing pointers shows which Add a key's value
 * came from. Tests of ownership mode 2 log each destruction in a vector that outlives the list.
 */
#include "common/util/GHash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/expect_throw.h"

namespace till {
namespace {

// ---- hash functions ------------------------------------------------------------------------

// Expected values computed apart from this code (a short Python transcription of the two
// published algorithms over the same bytes).
struct THashCase {
  // Becomes the suffix of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in the table.
  const char* name;
  std::string bytes;
  std::uint32_t super_fast;
  std::uint32_t one_at_a_time_core;
};

// The lengths cover every tail case of SuperFastHash: 1, 2 and 3 odd bytes without a block, a
// block without a tail, and blocks followed by a tail. The second column can be followed by hand
// for "a": 97 + (97 << 10) is 0x18461, and XOR with its own value shifted right by 6, 0x611, gives
// 0x18270.
const THashCase kHashCases[] = {
    {"one_byte", "a", 0x115ea782u, 0x00018270u},
    {"two_bytes", "ab", 0x516b8b44u, 0x0614f9f9u},
    {"three_bytes", "abc", 0xd2be198au, 0x589993f5u},
    {"one_block", "abcd", 0xdad8b8dbu, 0xbc1153b8u},
    {"block_and_one", "abcde", 0x51ed072eu, 0x01644f3du},
    {"block_and_three", "hello world", 0xa68c6882u, 0x6c8ec688u},
    {"long_text", "The quick brown fox jumps over the lazy dog", 0x05bf7ce3u, 0x964c1cedu},
    // The odd tail bytes of SuperFastHash are signed: 0xFF adds -1 to the length 1.
    {"high_single_byte", "\xff", 0x00000000u, 0x0003f30cu},
    {"high_tail_bytes", "\x80\x81\xfe", 0x48ccfc29u, 0x22b71ddcu},
    {"cp1252_word", "\xe7\xe3o", 0xd62ed4fdu, 0xada95b05u},
};

class HashFunctionTest : public ::testing::TestWithParam<THashCase> {};

TEST_P(HashFunctionTest, MatchesReferenceValue) {
  const THashCase& c = GetParam();
  // Data and size are passed apart, so no terminating zero takes part in the hash.
  EXPECT_EQ(SuperFastHash(c.bytes.data(), c.bytes.size()), c.super_fast);
  EXPECT_EQ(OneAtATimeCore(c.bytes.data(), c.bytes.size()), c.one_at_a_time_core);
}

// The Published prefix also keeps these parameterized tests apart from the plain TEST that uses
// the same suite name.
INSTANTIATE_TEST_SUITE_P(Published, HashFunctionTest, ::testing::ValuesIn(kHashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HashFunctionTest, NoBytesHashToZero) {
  const char byte = 'x';
  // The byte is not zero, so a function that read it despite length 0 would be likely to return
  // something else.
  EXPECT_EQ(SuperFastHash(&byte, 0), 0u);
  EXPECT_EQ(SuperFastHash(nullptr, 0), 0u);
  EXPECT_EQ(OneAtATimeCore(&byte, 0), 0u);
}

// ---- NextPrime and the bucket count --------------------------------------------------------

TEST(NextPrimeTest, SmallestPrimeNotBelow) {
  // 25, 49, 121 and 169 are squares of primes and pass the remainder-by-6 filter, so they are
  // rejected only if the trial division includes the root itself. The last case ends on the
  // largest int32, where one more step would overflow.
  const struct {
    std::int32_t x, prime;
  } cases[] = {
      {-5, 2},
      {0, 2},
      {1, 2},
      {2, 2},
      {3, 3},
      {4, 5},
      {8, 11},
      {24, 29},
      {25, 29},
      {49, 53},
      {121, 127},
      {169, 173},
      {60, 61},
      {307, 307},
      {2147483600, 2147483629},
      {2147483630, 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(NextPrime(c.x), c.prime) << "x = " << c.x;
}

// Capacities up to 50, negative ones too, are raised to 50, giving 60 and then the prime 61. For
// 51 the product 61.2 rounds to 61, already prime; for 100 it is 120, and the next prime is 127.
TEST(HashListTest, BucketCountIsPrimeNearCapacityTimesOnePointTwo) {
  const struct {
    std::int32_t capacity, buckets;
  } cases[] = {
      {-1, 61}, {0, 61}, {10, 61}, {50, 61}, {51, 61}, {100, 127}, {255, 307}, {1000, 1201},
  };
  for (const auto& c : cases) {
    THashList list(c.capacity);
    EXPECT_EQ(list.BucketCount(), c.buckets) << "capacity " << c.capacity;
  }
}

TEST(HashListTest, BucketIsAbsoluteRemainderOfSignedHash) {
  THashList list(50);
  // SuperFastHash("abc") is 0xd2be198a, negative as int32: -759293558 % 61 = -23.
  EXPECT_EQ(list.BucketOf("abc"), 23);
  // The other spelling lands in another bucket, which shows that the default hash does not fold
  // case.
  EXPECT_EQ(list.BucketOf("ABC"), 53);
  THashList folded(50);
  folded.SetCaseInsensitive(true);
  // OneAtATimeCore("ABC") = 0x506fbdb4 = 1349500340, % 61 = 24.
  EXPECT_EQ(folded.BucketOf("abc"), 24);
  EXPECT_EQ(folded.BucketOf("ABC"), 24);
}

// ---- keys ----------------------------------------------------------------------------------

TEST(HashListTest, FindOnEmptyListFindsNothing) {
  THashList list(10);
  // Any non-null address would do here; it lets the test see that a failed Find leaves the output
  // argument alone.
  void* value = &list;
  EXPECT_FALSE(list.Find("abc", value));
  EXPECT_EQ(value, &list);  // untouched
  EXPECT_FALSE(list.Contains(""));
  EXPECT_EQ(list.Count(), 0);
}

// With 61 buckets "abc" and "ABC" fall into buckets 23 and 53, so this covers lookup by separate
// buckets; the chain tests cover key comparison within one bucket.
TEST(HashListTest, CaseSensitiveKeysDiffer) {
  THashList list(10);
  int a = 1, b = 2;
  list.Add("abc", &a);
  list.Add("ABC", &b);
  void* value = nullptr;
  ASSERT_TRUE(list.Find("abc", value));
  EXPECT_EQ(value, &a);
  ASSERT_TRUE(list.Find("ABC", value));
  EXPECT_EQ(value, &b);
  EXPECT_FALSE(list.Contains("Abc"));
  EXPECT_EQ(list.Count(), 2);
}

TEST(HashListTest, CaseInsensitiveFoldsOnlyAsciiLetters) {
  THashList list(10);
  list.SetCaseInsensitive(true);
  EXPECT_TRUE(list.CaseInsensitive());
  int a = 1, c = 2, upper_c = 3;
  list.Add("abc", &a);
  // The hex escape ends before the o because o is not a hex digit; a following letter from a to f
  // would be swallowed by it.
  list.Add("\xe7\xe3o", &c);  // ção
  void* value = nullptr;
  ASSERT_TRUE(list.Find("ABC", value));
  EXPECT_EQ(value, &a);
  ASSERT_TRUE(list.Find("aBc", value));
  EXPECT_EQ(value, &a);
  // Only the o changes case: ç and ã do not fold.
  ASSERT_TRUE(list.Find("\xe7\xe3O", value));
  EXPECT_EQ(value, &c);
  EXPECT_FALSE(list.Contains("\xc7\xc3O"));  // ÇÃO
  list.Add("\xc7\xc3O", &upper_c);           // a key of its own, no duplicate
  ASSERT_TRUE(list.Find("\xc7\xc3o", value));
  EXPECT_EQ(value, &upper_c);
  EXPECT_EQ(list.Count(), 3);
}

TEST(HashListTest, KeysAreWholeByteStrings) {
  THashList list(10);
  int a = 1, b = 2, c = 3;
  // The explicit length matters: built from the pointer alone, the view would stop at the zero
  // byte and both keys would be "a".
  list.Add(std::string_view("a\0b", 3), &a);
  list.Add(std::string_view("a\0c", 3), &b);
  list.Add("", &c);
  void* value = nullptr;
  ASSERT_TRUE(list.Find(std::string_view("a\0c", 3), value));
  EXPECT_EQ(value, &b);
  ASSERT_TRUE(list.Find("", value));
  EXPECT_EQ(value, &c);
  EXPECT_FALSE(list.Contains("a"));
}

// Far more items than buckets: every bucket chains, every key is still found with its value,
// and each add that found its bucket used counts as a collision.
TEST(HashListTest, ChainsHoldEveryItemOfAnUndersizedTable) {
  for (bool folded : {false, true}) {
    THashList list(10);
    list.SetCaseInsensitive(folded);
    // Sized in full before the first Add, since the list stores addresses of elements and a
    // growing vector would move them.
    std::vector<int> values(1000);
    std::set<std::int32_t> used;
    for (int i = 0; i < 1000; ++i) {
      values[i] = i;
      const std::string key = "key" + std::to_string(i);
      // Collects the distinct buckets. The first Add into each of them is no collision and each
      // later one is, which gives the expected total of 1000 minus the set's size.
      used.insert(list.BucketOf(key));
      list.Add(key, &values[i]);
    }
    EXPECT_EQ(list.Count(), 1000);
    EXPECT_EQ(list.Collisions(), 1000 - static_cast<std::int32_t>(used.size()));
    for (int i = 0; i < 1000; ++i) {
      void* value = nullptr;
      // The folded run looks up an upper-case spelling that was never stored, so it passes only if
      // hash and comparison both fold.
      const std::string key = (folded ? "KEY" : "key") + std::to_string(i);
      ASSERT_TRUE(list.Find(key, value)) << key;
      EXPECT_EQ(value, &values[i]) << key;
    }
    EXPECT_FALSE(list.Contains("key1000"));
  }
}

// ---- duplicates ----------------------------------------------------------------------------

TEST(HashListTest, DuplicateRaisesAndKeepsTheFirstValue) {
  THashList list(10);
  list.SetCaseInsensitive(true);
  int first = 1, second = 2;
  list.Add("Chave", &first);
  // The message carries the spelling of the rejected key, not that of the stored "Chave".
  EXPECT_THROW_MESSAGE(list.Add("CHAVE", &second), EHashListError, "Duplicated item: CHAVE");
  void* value = nullptr;
  ASSERT_TRUE(list.Find("chave", value));
  EXPECT_EQ(value, &first);
  EXPECT_EQ(list.Count(), 1);
}

TEST(HashListTest, DuplicateInAChainRaises) {
  THashList list(10);
  std::vector<int> values(200);
  // At most 61 of the 200 items can sit in a bucket itself, so at least 139 are chained.
  for (int i = 0; i < 200; ++i) list.Add("k" + std::to_string(i), &values[i]);
  // k199 sits in a chain or a bucket; either way it is found as a duplicate.
  for (int i : {0, 100, 199}) {
    // The null value plays no part: the key alone decides, before any value is stored.
    EXPECT_THROW(list.Add("k" + std::to_string(i), nullptr), EHashListError);
  }
  EXPECT_EQ(list.Count(), 200);
}

TEST(HashListTest, IgnoredDuplicateKeepsTheFirstValue) {
  THashList list(10);
  list.SetDuplicateMode(1);
  std::vector<int> values(200);
  for (int i = 0; i < 200; ++i) list.Add("k" + std::to_string(i), &values[i]);
  int other = 0;
  // The second round offers each key again with another address, reaching bucket heads and chain
  // records alike; a replaced value would show up as &other below.
  for (int i = 0; i < 200; ++i) list.Add("k" + std::to_string(i), &other);
  EXPECT_EQ(list.Count(), 200);
  for (int i = 0; i < 200; ++i) {
    void* value = nullptr;
    ASSERT_TRUE(list.Find("k" + std::to_string(i), value));
    EXPECT_EQ(value, &values[i]);
  }
}

// ---- ownership and clearing ----------------------------------------------------------------

struct TTracked {
  // Points to a vector of the test, which must outlive the list because the list's destructor
  // still writes to it.
  std::vector<int>* destroyed;
  int id;
};

void DestroyTracked(void* p) {
  auto* item = static_cast<TTracked*>(p);
  // The id is logged before the delete, while the object can still be read.
  item->destroyed->push_back(item->id);
  delete item;
}

TEST(HashListTest, OwnedObjectsAreDestroyedOnceAndNullSkipped) {
  // Declared outside the inner block, so the log can be checked after the list's destructor has
  // run.
  std::vector<int> destroyed;
  {
    THashList list(10);
    list.SetOwnership(2, DestroyTracked);
    // 150 items over 61 buckets: bucket heads and chained items alike.
    for (int i = 0; i < 150; ++i) list.Add("o" + std::to_string(i), new TTracked{&destroyed, i});
    // A null value is an ordinary item for Contains; only the release step passes over it.
    list.Add("null", nullptr);
    EXPECT_TRUE(list.Contains("null"));
    list.Clear();
    // A multiset keeps repeats, so an object released twice would show as a count of 2, where a
    // set would hide it.
    std::multiset<int> ids(destroyed.begin(), destroyed.end());
    ASSERT_EQ(ids.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(ids.count(i), 1u) << i;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Collisions(), 0);
    EXPECT_FALSE(list.Contains("o1"));

    // Cleared, the list works again with the same table; its destructor releases the rest.
    EXPECT_EQ(list.BucketCount(), 61);
    // Empties the log so that the final check sees only what the destructor releases.
    destroyed.clear();
    list.Add("o1", new TTracked{&destroyed, 1});
    list.Add("o2", new TTracked{&destroyed, 2});
    EXPECT_TRUE(destroyed.empty());
  }
  std::multiset<int> ids(destroyed.begin(), destroyed.end());
  EXPECT_EQ(ids, (std::multiset<int>{1, 2}));
}

TEST(HashListTest, OwnedMemoryBlocksAreFreed) {
  // Leaks would show under the address sanitizer.
  THashList list(10);
  list.SetOwnership(1);
  for (int i = 0; i < 100; ++i) {
    void* block = std::malloc(16);
    // Each block is filled with its own number, so reading the last byte of block 7 shows that it
    // is the right one and still allocated.
    std::memset(block, i, 16);
    list.Add("m" + std::to_string(i), block);
  }
  list.Add("null", nullptr);
  void* value = nullptr;
  ASSERT_TRUE(list.Find("m7", value));
  EXPECT_EQ(static_cast<unsigned char*>(value)[15], 7);
  list.Clear();
  // Ownership mode 1 survives Clear, so this block is freed by the destructor.
  list.Add("again", std::malloc(8));
}

TEST(HashListTest, ValuesNotOwnedStayAlive) {
  int value = 5;
  {
    THashList list(10);
    list.Add("v", &value);  // a stack object: releasing it would crash
    list.Clear();
    // The second Add leaves an item for the destructor, so both ways of releasing are tried with
    // mode 0.
    list.Add("v", &value);
  }
  EXPECT_EQ(value, 5);
}

TEST(HashListTest, OwnershipModeIsChecked) {
  THashList list(10);
  EXPECT_THROW(list.SetOwnership(2), EHashListError);
  EXPECT_THROW(list.SetOwnership(3), EHashListError);
  // The mode is checked before it is stored, so a failed call leaves the old one in force.
  EXPECT_EQ(list.Ownership(), 0);
  list.SetOwnership(2, DestroyTracked);
  EXPECT_EQ(list.Ownership(), 2);
}

}  // namespace
}  // namespace till
