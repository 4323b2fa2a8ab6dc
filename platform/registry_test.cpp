/*
 * Exercises the current user's registry store through key handles and the tree deletion: text
 * round trips, case-insensitive lookup, opening without creating, odd key names and parallel
 * writers. The fixture hands a test a root path, and the test appends its subkeys to it. Opening a
 * second handle on the same path is the usual check that a write reached the shared store and not
 * just the handle that made it.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace plat {
namespace {

// Every test works below a key of its own, deleted afterwards.  (On Linux CTest also points
// the store into the build tree.)
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one process: tillkit-test-812-0, then tillkit-test-812-1.
    root_ = "SOFTWARE\\tillkit-test-" + std::to_string(CurrentProcessId()) + "-" +
            std::to_string(counter++);
    // Process ids are reused, so a run that died before TearDown may have left a tree of this
    // name; the tests rely on starting without values.
    DeleteCurrentUserKeyTree(root_);
  }
  void TearDown() override { DeleteCurrentUserKeyTree(root_); }

  std::string root_;
};

TEST_F(RegistryTest, TextValuesRoundTrip) {
  TRegistryKey key = TRegistryKey::OpenCurrentUser(root_ + "\\KORVALD\\NYRA\\CLIENT");
  ASSERT_TRUE(key.IsOpen());
  EXPECT_FALSE(key.ReadString("FORCEADDRESS").has_value());

  const std::vector<std::pair<std::string, std::string>> values = {
      {"FORCEADDRESS", "srv1:6015;srv2:6015"},
      {"EMPTY", ""},
      {"", "the default value"},
      {"name=with=equals", "value=with=equals"},
      {"back\\slash", "C:\\pdv\\"},
      {"lines", "one\r\ntwo\nthree\\n"},
      {"ANSI", "S\xE3o Jos\xE9"},
  };
  for (const auto& [name, value] : values) key.WriteString(name, value);
  // A second handle (and, on Linux, a fresh read of the store) sees the same values.
  TRegistryKey again = TRegistryKey::OpenCurrentUser(root_ + "\\KORVALD\\NYRA\\CLIENT");
  for (const auto& [name, value] : values) {
    EXPECT_EQ(again.ReadString(name), value) << name;
  }
  // The second handle stays open across this write, so the read below fails if a handle serves
  // values it cached earlier.
  key.WriteString("FORCEADDRESS", "changed:1");
  EXPECT_EQ(again.ReadString("FORCEADDRESS"), "changed:1");
}

TEST_F(RegistryTest, KeyPathsAndValueNamesIgnoreCase) {
  TRegistryKey::OpenCurrentUser(root_ + "\\Korvald\\Nyra\\Client").WriteString("Debug", "1");
  TRegistryKey key = TRegistryKey::OpenCurrentUser(root_ + "\\KORVALD\\NYRA\\CLIENT");
  EXPECT_EQ(key.ReadString("DEBUG"), "1");
  key.WriteString("debug", "0");  // the same value, not a second one
  EXPECT_EQ(key.ReadString("Debug"), "0");
  // The result tells whether there was a value to remove. Had the write to "debug" made a second
  // value, the read after this would still find one.
  EXPECT_TRUE(key.DeleteValue("DEBUG"));
  EXPECT_FALSE(key.ReadString("debug").has_value());
  EXPECT_FALSE(key.DeleteValue("debug"));
}

TEST_F(RegistryTest, OpeningAnExistingKeyAndDeletingTheTree) {
  // Must come before the creating open below: it shows that this way of opening reports a missing
  // key and does not create it.
  EXPECT_FALSE(TRegistryKey::OpenCurrentUserExisting(root_ + "\\A\\B").has_value());
  TRegistryKey::OpenCurrentUser(root_ + "\\A\\B").WriteString("v", "1");
  std::optional<TRegistryKey> existing = TRegistryKey::OpenCurrentUserExisting(root_ + "\\a\\b");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->ReadString("V"), "1");
  existing->Close();
  EXPECT_FALSE(existing->IsOpen());

  EXPECT_TRUE(DeleteCurrentUserKeyTree(root_ + "\\A"));
  EXPECT_FALSE(TRegistryKey::OpenCurrentUserExisting(root_ + "\\A\\B").has_value());
  EXPECT_FALSE(TRegistryKey::OpenCurrentUserExisting(root_ + "\\A").has_value());
  EXPECT_FALSE(DeleteCurrentUserKeyTree(root_ + "\\A"));
}

TEST_F(RegistryTest, KeyNamesThatLookLikePathsStayKeys) {
  // Dots and slashes are ordinary characters of a key name.
  TRegistryKey::OpenCurrentUser(root_ + "\\.x\\a/b\\.values").WriteString("x", "deep");
  // A store that took the names for file paths could drop .x or split a/b and so place a key a
  // directly below the root.
  EXPECT_FALSE(TRegistryKey::OpenCurrentUserExisting(root_ + "\\a").has_value());
  EXPECT_EQ(TRegistryKey::OpenCurrentUser(root_ + "\\.x\\a/b\\.values").ReadString("x"), "deep");
  EXPECT_FALSE(TRegistryKey::OpenCurrentUser(root_).ReadString("x").has_value());
}

// Four threads write 25 distinct names each, t0_0 to t3_24, through handles of their own. A store
// that rewrote the key from a stale copy would lose some of the 100 values.
TEST_F(RegistryTest, ConcurrentWritersOfOneKeyKeepEveryValue) {
  constexpr int kThreads = 4;
  constexpr int kValues = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      TRegistryKey key = TRegistryKey::OpenCurrentUser(root_ + "\\Shared");
      for (int i = 0; i < kValues; ++i) {
        key.WriteString("t" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  TRegistryKey key = TRegistryKey::OpenCurrentUser(root_ + "\\Shared");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      EXPECT_EQ(key.ReadString("t" + std::to_string(t) + "_" + std::to_string(i)),
                std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace plat
