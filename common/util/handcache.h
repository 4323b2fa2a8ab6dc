#pragma once
// THandleCache: system handles kept by a text key, so that several users in a process share
// one open handle and take turns with it.  Each cached item has a reference count and a lock;
// Acquire counts a reference and takes the item's lock for the calling thread, Release gives
// both back, and the Release that brings the count to 0 closes the item.
//
// Keys are compared without regard to case: ASCII letters and the Windows-1252 letters that
// have an upper-case form (à/À ... þ/Þ, š/Š, œ/Œ, ž/Ž, ÿ/Ÿ), as the station's file system does.
//
// Item locks:
//   in-process (default)  a lock owned by the acquiring thread, recursive like a critical
//                         section: the owner may acquire the same key again (each Acquire
//                         needs its Release), other threads wait in Acquire without limit.
//   cross-process         the item's named mutex kHandleCacheMutexPrefix + the key with every
//                         "\" and ":" turned into "." (HandleCacheMutexName), waited for up to
//                         kCacheItemLockTimeoutMs; ownership follows the thread as above, and
//                         other processes using the same key wait in turn.
//
// Thread rules: every operation may be called from any thread.  The cache lock is held only
// while the item list is searched or changed, never while waiting for an item's lock.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace plat {
class TNamedMutex;
}

namespace till {

inline constexpr char kHandleCacheMutexPrefix[] = "varanthus.handcache.";
// How long Acquire waits for a cross-process item's named mutex.
inline constexpr std::uint32_t kCacheItemLockTimeoutMs = 300000;
// The message of EHandleCacheError when a cross-process item's lock is not obtained.
inline constexpr char kCacheItemLockFailed[] =
    "Could not aquire lock in TCacheItem.Lock. Timeout reached (5 mins) or system error.";
// The expiry a cache starts with, in milliseconds.
inline constexpr std::int32_t kDefaultCacheExpiry = 60000;

// A cross-process item lock was not obtained in time (or its wait failed).
class EHandleCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The named mutex of the item for key: "C:\a\b.vek" -> "varanthus.handcache.C..a.b.vek".
std::string HandleCacheMutexName(std::string_view key);

// One cached handle.  Subclasses open their handle in their constructor (throwing when they
// cannot), hand it over with SetHandle and close it in their destructor.  The reference
// count and the last use are changed by the cache under its lock.
class TCacheItem {
 public:
  // With cross_process, opens or creates the item's named mutex (not owned); throws
  // plat::EOSError when that fails.  The base item has no handle (nullptr).
  TCacheItem(const std::string& key, bool cross_process);
  virtual ~TCacheItem();
  TCacheItem(const TCacheItem&) = delete;
  TCacheItem& operator=(const TCacheItem&) = delete;

  // Count one reference more or less; return the new count.
  virtual std::int32_t AddRef();
  virtual std::int32_t DropRef();

  void* Handle() const { return handle_; }
  const std::string& Key() const { return key_; }
  bool CrossProcess() const { return cross_process_; }
  std::int32_t RefCount() const { return ref_count_; }
  // TickCount of the last Release (0 before the first).
  std::uint32_t LastUse() const { return last_use_; }

  // Takes the item's lock for the calling thread (see the header comment).  Throws
  // EHandleCacheError(kCacheItemLockFailed) when a cross-process lock is not obtained within
  // timeout_ms.
  void Lock(std::uint32_t timeout_ms);
  // Gives up one hold of the calling thread; false (nothing changed) when the calling thread
  // does not hold the lock.
  bool Unlock();

 protected:
  void SetHandle(void* handle) { handle_ = handle; }

 private:
  friend class THandleCache;

  void* handle_ = nullptr;
  std::uint32_t last_use_ = 0;
  std::int32_t ref_count_ = 0;
  std::string key_;
  bool cross_process_;
  // The in-process lock: its owner and how often it holds it, guarded by lock_.
  std::mutex lock_;
  std::condition_variable released_;
  std::thread::id owner_;
  std::uint32_t depth_ = 0;
  std::unique_ptr<plat::TNamedMutex> mutex_;
};

class THandleCache {
 public:
  // The item class: makes the item for a key (key, cross-process flag); throws when the item
  // cannot be made.
  using TItemClass =
      std::function<std::unique_ptr<TCacheItem>(const std::string& key, bool cross_process)>;

  THandleCache(TItemClass item_class, bool cross_process);
  // Closes every item, whatever its count.  REQUIRES: no thread is inside Acquire.
  virtual ~THandleCache();
  THandleCache(const THandleCache&) = delete;
  THandleCache& operator=(const THandleCache&) = delete;

  // The handle of the item for key, made when it is not cached, with one reference more and
  // its lock held by the calling thread until the matching Release.  Waits while another
  // thread (or, cross-process, another process) holds the item.  Returns nullptr when the item
  // cannot be made (nothing is cached then).  Throws EHandleCacheError when a cross-process
  // lock is not obtained; the reference is given back then.
  void* Acquire(const std::string& key);
  // Gives back the item's lock and one reference; the item is closed when its count reaches
  // 0.  Nothing happens when key is not cached or the calling thread does not hold its lock.
  // The two last arguments are ignored.
  void Release(const std::string& key, std::int32_t unused = 0, bool unused_flag = false);
  // Closes every item that nobody references.
  void Purge();
  // Stores the expiry; items are closed as soon as they are released, so nothing reads it.
  void SetExpiry(std::int32_t ms);
  std::int32_t Expiry() const;

  bool CrossProcess() const { return cross_process_; }
  // How long Acquire waits for a cross-process item lock (kCacheItemLockTimeoutMs unless
  // changed).  Meant for tests.
  void SetLockTimeout(std::uint32_t ms);
  // The number of cached items.
  std::int32_t Count() const;
  // The reference count of the item for key (0 when not cached).  For tests and diagnostics.
  std::int32_t References(const std::string& key) const;

 protected:
  // Makes a new item for key with the item class.
  virtual std::unique_ptr<TCacheItem> CreateItem(const std::string& key);

 private:
  // Case-insensitive order of keys (see the header comment).
  struct TKeyLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  mutable std::mutex lock_;
  std::map<std::string, std::unique_ptr<TCacheItem>, TKeyLess> items_;
  std::int32_t expiry_ = kDefaultCacheExpiry;
  TItemClass item_class_;
  bool cross_process_;
  std::uint32_t lock_timeout_ms_ = kCacheItemLockTimeoutMs;
};

}  // namespace till
