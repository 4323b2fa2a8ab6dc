#pragma once
// The connection pool: every client connection of the process, kept open between requests and
// handed out by address text ("host" or "a.b.c.d", optionally ":port"; port 6015 by default).
//
// Acquire hands out an idle item whose Target equals the address byte for byte, or creates a
// new one; Release puts it back, or destroys it when its key (the address ignoring case) has
// more than PoolSize live items or it is exclusive.  Destroying an item sends "VEKC" and closes
// its socket.  Reads and writes on an item report failures as results (-1 time-out, -2 lost
// connection) and reopen the connection after a socket error.
//
// Thread rules: Acquire, Release and destruction of the pool are serialised by the pool's lock,
// which guards the item list, the address counts and the use counts only.  Blocking socket work
// never runs under it: Acquire connects the item it hands out, and Release says goodbye to and
// closes the item it drops, after leaving the lock, so a slow or unreachable server holds up
// only the thread that talks to it.  The per-item operations (ReadConn, WriteConn,
// SetConnTimeout, ConnReconnect) do not take it: an item belongs to the thread that acquired it
// until it is released.  SetPoolSize may be called from any thread at any time.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linkpool/vekScktComp.h"

namespace till {

inline constexpr int kDefaultServerPort = 6015;
inline constexpr std::int32_t kDefaultPoolSize = 4;
// The close signature of the package protocol, sent before a pooled connection is closed.
inline constexpr char kCloseSignature[] = "VEKC";

// The debugger line of an operation that failed for want of memory, followed by its name.
inline constexpr char kOutOfMemoryIn[] = "linkpool: out of memory in ";

// Called inside a catch (...) that turns every failure into a result (the exports, ReadConn and
// WriteConn): an allocation failure (std::bad_alloc) is written to the debugger output
// (kOutOfMemoryIn + operation), so that it does not pass unnoticed as the null handle or lost
// connection reported.  Other failures are ordinary results and are not written.
// REQUIRES: an exception is being handled.
void NoteIfOutOfMemory(const char* operation) noexcept;

// True when text holds only digits and '.', with exactly three '.'.  A shape test only:
// "999.1..2" passes.
bool IsDottedAddress(const std::string& text);

// The live-item count under one address key.
struct TAddressItems {
  std::int32_t Count = 0;
};

class TConnectionItem {
 public:
  // A new item in use (UseCount 1) with a closed blocking socket configured for target: host or
  // address from the text before the first ':', the port from the decimal number after it (0 when
  // it is not one), 6015 when there is no ':'.  Throws ESocketError when the socket library
  // cannot start.
  TConnectionItem(const std::string& target, bool exclusive);
  // Sends "VEKC" and closes the socket, ignoring failures.
  ~TConnectionItem();

  TConnectionItem(const TConnectionItem&) = delete;
  TConnectionItem& operator=(const TConnectionItem&) = delete;

  const std::string& Target() const { return target_; }
  bool Exclusive() const { return exclusive_; }
  std::int32_t UseCount() const { return use_count_; }
  TClientSocket& Socket() { return socket_; }
  const TClientSocket& Socket() const { return socket_; }

  // Connects the socket unless it is connected already, then turns on TCP_NODELAY and a linger
  // of 0 seconds (close resets).  Throws ESocketError when the connect fails.
  void EnsureOpen();

  // One receive (count -1: the bytes waiting).  Returns the bytes read, -1 on time-out, -2 when
  // not connected or the peer closed, or -2 after a socket error, the connection then reopened.
  std::int32_t ReadConn(void* buffer, std::int32_t count);
  // One send.  Returns the bytes sent (0 for count 0), -1, or -2 as ReadConn.
  std::int32_t WriteConn(const void* buffer, std::int32_t count);
  // Sets the receive time-out in milliseconds (0: none); returns the previous one.
  std::int32_t SetConnTimeout(std::int32_t milliseconds);
  // Closes the socket and opens a new connection to the same place.  Never throws; a failed open
  // leaves the item unconnected.
  void ConnReconnect();

 private:
  friend class TConnectionPool;

  const std::string target_;
  const bool exclusive_;
  std::int32_t use_count_ = 1;  // guarded by the pool's lock
  TClientSocket socket_;
};

class TConnectionPool {
 public:
  TConnectionPool();
  // Destroys every item (each sends "VEKC" and closes); handles still held become invalid.
  ~TConnectionPool();

  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // Hands out an item for address, connected.  Unless exclusive, the first idle, non-exclusive
  // item with exactly this Target is reused.  Throws (ESocketError, std::bad_alloc) when no
  // connection can be had; the item made for the attempt is released first.
  TConnectionItem* Acquire(const std::string& address, bool exclusive);
  // Gives an item back.  Ignores an item that is not in the pool.
  void Release(TConnectionItem* item);

  std::int32_t PoolSize() const { return pool_size_.load(std::memory_order_relaxed); }
  // No validation: 0 or less closes every item at its release.
  void SetPoolSize(std::int32_t size) { pool_size_.store(size, std::memory_order_relaxed); }

  // The live items under an address key (case-insensitive), 0 when none.
  std::int32_t AddressCount(const std::string& key);
  // The live items in creation order (the order of reuse).  A snapshot for inspection.
  std::vector<TConnectionItem*> Items();

 private:
  struct TextLess {
    bool operator()(const std::string& a, const std::string& b) const {
      return AnsiCompareText(a, b) < 0;
    }
  };

  // REQUIRES: lock_ held.
  std::int32_t AddressCountLocked(const std::string& key) const;
  void AddAddress(const std::string& key);
  void DropAddress(const std::string& key);

  std::mutex lock_;
  std::vector<std::unique_ptr<TConnectionItem>> items_;
  std::map<std::string, TAddressItems, TextLess> addresses_;
  std::atomic<std::int32_t> pool_size_{kDefaultPoolSize};
};

}  // namespace till
