// The connection library as programs see it: loaded by name at run time, its seven functions
// bound by name.
#include <gtest/gtest.h>

#include <string>

#include "linkpool.h"
#include "platform/library.h"
#include "tests/support/loopback_server.h"

namespace till {
namespace {

using std::chrono::milliseconds;
using test::TLoopbackServer;

// Each test loads the library in SetUp and unloads it in TearDown, so pooled items and the pool
// size set by one test do not reach the next. server_ outlives TearDown and can still receive what
// the pool sends while it is destroyed.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = plat::LoadLibraryByName("linkpool");
    // A fatal failure ends SetUp before any name is looked up; googletest then skips the test body
    // but still runs TearDown.
    ASSERT_NE(lib_, nullptr) << "the linkpool library is not beside the test";
    Bind("UseConn", use_);
    Bind("ReleaseConn", release_);
    Bind("ReadConn", read_);
    Bind("WriteConn", write_);
    Bind("SetConnTimeout", set_timeout_);
    Bind("ConnReconnect", reconnect_);
    Bind("ConnSetPoolSize", set_pool_size_);
  }

  void TearDown() override { Unload(); }

  // Unloading destroys the library's pool.
  void Unload() {
    plat::FreeLibraryHandle(lib_);
    // Cleared so that TearDown, after a test that unloaded by itself, does not free the same
    // handle twice.
    lib_ = nullptr;
  }

  template <typename F>
  void Bind(const char* name, F& slot) {
    // The cast takes the signature from the slot and cannot check it against the library; the
    // static_asserts at the end of exports.cpp tie the two together.
    slot = reinterpret_cast<F>(plat::BindExport(lib_, name));
    EXPECT_NE(slot, nullptr) << name;
  }

  plat::LibraryHandle lib_ = nullptr;
  TUseConnFunc use_ = nullptr;
  TReleaseConnFunc release_ = nullptr;
  TReadConnFunc read_ = nullptr;
  TWriteConnFunc write_ = nullptr;
  TSetConnTimeoutFunc set_timeout_ = nullptr;
  TConnReconnectFunc reconnect_ = nullptr;
  TConnSetPoolSizeFunc set_pool_size_ = nullptr;
  TLoopbackServer server_;
};

TEST_F(ExportsTest, OnlyTheSevenFunctionsAreVisible) {
  // Everything else in the library stays hidden: the pool, the socket classes and their helpers.
  const char* hidden[] = {
      "g_pool",
      "_ZN4till15IsDottedAddressERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      "_ZN4till15TConnectionPool7ReleaseEPNS_15TConnectionItemE",
      "_ZN4till16TCustomWinSocket9SendBytesEPKvi",
  };
  for (const char* name : hidden) EXPECT_EQ(plat::BindExport(lib_, name), nullptr) << name;
}

TEST_F(ExportsTest, TalksThroughAPooledConnection) {
  // Bind reports a missing function without ending the test, so the body must check before it
  // calls through the pointer.
  ASSERT_NE(use_, nullptr);
  TConnHandle conn = use_(server_.Address().c_str(), 0);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(server_.WaitForConnections(1));
  EXPECT_EQ(write_(conn, "VEK1", 4), 4);
  EXPECT_EQ(write_(conn, nullptr, 0), 0);
  EXPECT_TRUE(server_.WaitForBytes(0, 4));
  EXPECT_EQ(server_.Received(0), "VEK1");

  EXPECT_EQ(set_timeout_(conn, 200), 0);
  char buf[8];
  EXPECT_EQ(read_(conn, buf, sizeof buf), kConnTimedOut);
  EXPECT_EQ(read_(conn, nullptr, -1), 0);
  ASSERT_TRUE(server_.Send(0, "RECVOK"));
  EXPECT_EQ(set_timeout_(conn, 5000), 200);
  std::string got;
  // TCP may deliver the six bytes in pieces. A time-out or a lost connection gives a negative
  // result, which ends the test instead of looping forever.
  while (got.size() < 6) {
    std::int32_t n = read_(conn, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, "RECVOK");

  // The handle stays valid across the reconnect; only the connection behind it is replaced, and
  // the server sees a second one.
  reconnect_(conn);
  EXPECT_TRUE(server_.WaitForConnections(2));
  release_(conn);

  // The released connection is handed out again.
  EXPECT_EQ(use_(server_.Address().c_str(), 0), conn);
  release_(conn);
}

TEST_F(ExportsTest, FailuresBecomeNullHandles) {
  // With nothing before the colon, host and address both stay empty and opening fails before any
  // connect.
  std::string no_host = ":";
  no_host += std::to_string(server_.Port());
  EXPECT_EQ(use_(no_host.c_str(), 0), nullptr);
  EXPECT_EQ(use_(nullptr, 0), nullptr);
  TLoopbackServer refusing(test::TServerMode::kCollect, /*listening=*/false);
  EXPECT_EQ(use_(refusing.Address().c_str(), 0), nullptr);
  EXPECT_EQ(use_(refusing.Address().c_str(), 1), nullptr);
  release_(nullptr);  // ignored
}

TEST_F(ExportsTest, PoolSizeZeroClosesAtRelease) {
  set_pool_size_(0);
  TConnHandle conn = use_(server_.Address().c_str(), 0);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(server_.WaitForConnections(1));
  release_(conn);
  EXPECT_TRUE(server_.WaitForPeerClose(0));
  EXPECT_EQ(server_.Received(0), "VEKC");
}

TEST_F(ExportsTest, UnloadingClosesEveryPooledConnection) {
  TConnHandle a = use_(server_.Address().c_str(), 0);
  TConnHandle b = use_(server_.Address().c_str(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  release_(a);
  release_(b);
  ASSERT_TRUE(server_.WaitForConnections(2));
  // Shows that release alone leaves the connection open, so the goodbyes checked below come from
  // the unloading.
  EXPECT_FALSE(server_.WaitForPeerClose(0, milliseconds(100)));
  Unload();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(server_.WaitForPeerClose(i)) << i;
    EXPECT_EQ(server_.Received(i), "VEKC") << i;
  }
}

}  // namespace
}  // namespace till
