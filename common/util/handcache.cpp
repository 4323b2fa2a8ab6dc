/*
 * Shares one handle per key among threads, or among processes through a named mutex. Acquire finds
 * or creates the item and counts a reference under the cache lock, then waits for the item's own
 * lock with the cache lock released. That reference keeps the item alive during the wait. Release
 * works in reverse, unlocking first and then dropping the reference, and erases the item at 0. The
 * two must be paired on the same thread.
 */
#include "common/util/handcache.h"

#include <algorithm>
#include <utility>

#include "platform/namedmutex.h"
#include "platform/system.h"
#include "platform/text.h"

namespace till {

std::string HandleCacheMutexName(std::string_view key) {
  std::string name = kHandleCacheMutexPrefix;
  // A backslash separates the namespace part in Windows names of kernel objects, so one from a
  // path must not remain in the name.
  for (char c : key) name += (c == '\\' || c == ':') ? '.' : c;
  return name;
}

// ---- TCacheItem ------------------------------------------------------------------------------

TCacheItem::TCacheItem(const std::string& key, bool cross_process)
    : key_(key), cross_process_(cross_process) {
  if (cross_process_) mutex_ = std::make_unique<plat::TNamedMutex>(HandleCacheMutexName(key));
}

TCacheItem::~TCacheItem() = default;

std::int32_t TCacheItem::AddRef() { return ++ref_count_; }

std::int32_t TCacheItem::DropRef() { return --ref_count_; }

// The timeout applies only to the cross-process mutex; the in-process branch waits without limit.
void TCacheItem::Lock(std::uint32_t timeout_ms) {
  if (cross_process_) {
    const plat::MutexWait r = mutex_->Wait(timeout_ms);
    // An owner that ended without releasing leaves the mutex to us: the handle is ours to use.
    if (r != plat::MutexWait::kAcquired && r != plat::MutexWait::kAbandoned) {
      throw EHandleCacheError(kCacheItemLockFailed);
    }
    return;
  }
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(lock_);
  // A default-constructed thread id stands for no owner. The owning thread passes at once and only
  // raises depth_, so two Locks need two Unlocks.
  released_.wait(guard, [&] { return owner_ == me || owner_ == std::thread::id(); });
  owner_ = me;
  ++depth_;
}

bool TCacheItem::Unlock() {
  if (cross_process_) return mutex_->Release();
  std::lock_guard<std::mutex> guard(lock_);
  if (owner_ != std::this_thread::get_id()) return false;
  if (--depth_ == 0) {
    owner_ = std::thread::id();
    // One waiter is enough: every waiter is another thread, and any of them can proceed once
    // owner_ is empty.
    released_.notify_one();
  }
  return true;
}

// ---- THandleCache ----------------------------------------------------------------------------

bool THandleCache::TKeyLess::operator()(const std::string& a, const std::string& b) const {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII. Keys of which neither is less
    // count as the same map key, which is how two spellings share one item.
    const unsigned char x = static_cast<unsigned char>(plat::AnsiUpper(a[i]));
    const unsigned char y = static_cast<unsigned char>(plat::AnsiUpper(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

THandleCache::THandleCache(TItemClass item_class, bool cross_process)
    : item_class_(std::move(item_class)), cross_process_(cross_process) {}

THandleCache::~THandleCache() {
  std::lock_guard<std::mutex> guard(lock_);
  items_.clear();
}

std::unique_ptr<TCacheItem> THandleCache::CreateItem(const std::string& key) {
  return item_class_(key, cross_process_);
}

void* THandleCache::Acquire(const std::string& key) {
  TCacheItem* item = nullptr;
  std::uint32_t timeout_ms;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = items_.find(key);
    if (it == items_.end()) {
      std::unique_ptr<TCacheItem> created;
      try {
        // Runs under the cache lock, so two threads asking for the same new key cannot both create
        // an item; other callers wait while the handle is opened.
        created = CreateItem(key);
      } catch (const std::exception&) {
        // The handle cannot be opened (a missing file, no rights): nothing is cached.
        return nullptr;
      }
      if (!created) return nullptr;
      it = items_.emplace(key, std::move(created)).first;
    }
    item = it->second.get();
    // Must happen before the cache lock is given up, or another thread's Release could bring the
    // count to 0 and destroy the item while this thread waits for it.
    item->AddRef();
    timeout_ms = lock_timeout_ms_;
  }
  try {
    item->Lock(timeout_ms);
  } catch (...) {
    // Not acquired: the reference goes back, and with it the item when nobody else holds it.
    std::lock_guard<std::mutex> guard(lock_);
    // The find cannot miss, because this thread's reference has kept the item in the map until
    // now.
    if (item->DropRef() == 0) items_.erase(items_.find(key));
    throw;
  }
  return item->Handle();
}

void THandleCache::Release(const std::string& key, std::int32_t, bool) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = items_.find(key);
  if (it == items_.end()) return;
  TCacheItem& item = *it->second;
  // A thread that does not hold the lock stops here, so it cannot drop a reference that belongs to
  // another.
  if (!item.Unlock()) return;
  item.last_use_ = plat::TickCount();
  // Last step, because erasing destroys the item. Threads waiting in Lock have counted their
  // references already, so 0 means that nobody waits.
  if (item.DropRef() == 0) items_.erase(it);
}

void THandleCache::Purge() {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto it = items_.begin(); it != items_.end();) {
    // erase returns the following iterator; stepping on from an erased one would be invalid.
    it = it->second->RefCount() == 0 ? items_.erase(it) : std::next(it);
  }
}

void THandleCache::SetExpiry(std::int32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  expiry_ = ms;
}

std::int32_t THandleCache::Expiry() const {
  std::lock_guard<std::mutex> guard(lock_);
  return expiry_;
}

void THandleCache::SetLockTimeout(std::uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  lock_timeout_ms_ = ms;
}

std::int32_t THandleCache::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::int32_t>(items_.size());
}

std::int32_t THandleCache::References(const std::string& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = items_.find(key);
  return it == items_.end() ? 0 : it->second->RefCount();
}

}  // namespace till
