#include "platform/sharedmemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/system.h"
#include "tests/support/expect_throw.h"

namespace plat {
namespace {

std::string UniqueName(const std::string& what) {
  static int counter = 0;
  return "till_shm_test_" + what + "_" + std::to_string(CurrentProcessId()) + "_" +
         std::to_string(counter++);
}

TEST(SharedMemoryTest, HandlesOfOneNameShareTheBytes) {
  const std::string name = UniqueName("share");
  TSharedMemory made = TSharedMemory::Create(name, 8196);
  ASSERT_EQ(made.Size(), 8196u);
  // A new block starts zero-filled.
  EXPECT_EQ(made.Data()[0], 0);
  EXPECT_EQ(made.Data()[8195], 0);
  std::memcpy(made.Data() + 8190, "abcdef", 6);

  TSharedMemory opened = TSharedMemory::Open(name, 8196);
  EXPECT_NE(opened.Data(), made.Data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.Data()) + 8190, 6), "abcdef");
  opened.Data()[0] = 0x5a;
  EXPECT_EQ(made.Data()[0], 0x5a);
  // Create of a name that exists opens it, content and all.
  TSharedMemory again = TSharedMemory::Create(name, 8196);
  EXPECT_EQ(again.Data()[0], 0x5a);
}

TEST(SharedMemoryTest, OpenFailsWithoutABlockAndAfterTheCreatorClosed) {
  const std::string name = UniqueName("gone");
  EXPECT_THROW(TSharedMemory::Open(name, 16), EOSError);
  { TSharedMemory made = TSharedMemory::Create(name, 16); }
  // The creator's close takes the name away (the last handle on Windows, the unlink on POSIX).
  EXPECT_THROW(TSharedMemory::Open(name, 16), EOSError);
}

TEST(SharedMemoryTest, ABlockSmallerThanAskedIsRefused) {
  const std::string name = UniqueName("small");
  TSharedMemory made = TSharedMemory::Create(name, 100);
  // More than a page larger: mapping it would reach past the block.
  EXPECT_THROW(TSharedMemory::Open(name, 100000), EOSError);
  EXPECT_THROW(TSharedMemory::Create(name, 100000), EOSError);
  // The failed Create did not take the name away from its maker.
  EXPECT_NO_THROW(TSharedMemory::Open(name, 100));
}

TEST(SharedMemoryTest, AMovedHandleKeepsTheMapping) {
  const std::string name = UniqueName("move");
  TSharedMemory made = TSharedMemory::Create(name, 64);
  made.Data()[3] = 7;
  TSharedMemory moved = std::move(made);
  EXPECT_EQ(moved.Data()[3], 7);
  EXPECT_NE(moved.SystemName().find(name), std::string::npos);
  EXPECT_NO_THROW(TSharedMemory::Open(name, 64));
}

}  // namespace
}  // namespace plat
