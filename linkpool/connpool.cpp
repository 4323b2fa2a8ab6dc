#include "linkpool/connpool.h"

#include <algorithm>
#include <new>

#include "platform/system.h"

namespace till {
namespace {

// The decimal number in text, or 0 when text is not one (empty, other characters) or does not
// fit a port: a larger number would wrap to some other port.
int PortFromText(const std::string& text) {
  if (text.empty()) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 0xFFFF) return 0;
  }
  return value;
}

}  // namespace

void NoteIfOutOfMemory(const char* operation) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    try {
      plat::DebugOutput(std::string(kOutOfMemoryIn) + operation);
    } catch (...) {
      // Not even the line could be had; the result still tells the caller that it failed.
    }
  } catch (...) {
  }
}

bool IsDottedAddress(const std::string& text) {
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// --- TConnectionItem -------------------------------------------------------------------------

TConnectionItem::TConnectionItem(const std::string& target, bool exclusive)
    : target_(target), exclusive_(exclusive) {
  socket_.SetClientType(ctBlocking);
  int port = kDefaultServerPort;
  std::string host = target;
  std::size_t colon = target.find(':');
  if (colon != std::string::npos) {
    port = PortFromText(target.substr(colon + 1));
    host = target.substr(0, colon);
  }
  socket_.SetPort(port);
  if (IsDottedAddress(host)) {
    socket_.SetAddress(host);
  } else {
    socket_.SetHost(host);
  }
}

TConnectionItem::~TConnectionItem() {
  try {
    socket_.Socket().SendBytes(kCloseSignature, 4);
  } catch (...) {
    // The connection is going away; a failed goodbye changes nothing.
  }
  try {
    socket_.SetActive(false);
  } catch (...) {
  }
}

void TConnectionItem::EnsureOpen() {
  TClientWinSocket& s = socket_.Socket();
  if (s.Connected()) return;
  socket_.SetActive(true);
  // Small requests leave at once, and a close resets instead of lingering.  Best effort.
  plat::SetNoDelay(s.SocketHandle(), true);
  plat::SetLinger(s.SocketHandle(), 0xFFFF, 0);
}

std::int32_t TConnectionItem::ReadConn(void* buffer, std::int32_t count) {
  try {
    return socket_.Socket().ReceiveBytes(buffer, count);
  } catch (...) {
    NoteIfOutOfMemory("ReadConn");
    ConnReconnect();
    return kConnLost;
  }
}

std::int32_t TConnectionItem::WriteConn(const void* buffer, std::int32_t count) {
  try {
    return socket_.Socket().SendBytes(buffer, count);
  } catch (...) {
    NoteIfOutOfMemory("WriteConn");
    ConnReconnect();
    return kConnLost;
  }
}

std::int32_t TConnectionItem::SetConnTimeout(std::int32_t milliseconds) {
  std::int32_t previous = socket_.Socket().ReadTimeout();
  socket_.Socket().SetReadTimeout(milliseconds);
  return previous;
}

void TConnectionItem::ConnReconnect() {
  try {
    socket_.SetActive(false);
  } catch (...) {
  }
  try {
    socket_.SetActive(true);
  } catch (...) {
  }
}

// --- TConnectionPool -------------------------------------------------------------------------

TConnectionPool::TConnectionPool() = default;

TConnectionPool::~TConnectionPool() {
  std::lock_guard<std::mutex> guard(lock_);
  items_.clear();
  addresses_.clear();
}

TConnectionItem* TConnectionPool::Acquire(const std::string& address, bool exclusive) {
  TConnectionItem* item = nullptr;
  try {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!exclusive) {
        for (const std::unique_ptr<TConnectionItem>& candidate : items_) {
          if (candidate->exclusive_ || candidate->use_count_ != 0 || candidate->target_ != address)
            continue;
          item = candidate.get();
          item->use_count_ = 1;
          break;
        }
      }
      if (item == nullptr) {
        auto created = std::make_unique<TConnectionItem>(address, exclusive);
        items_.reserve(items_.size() + 1);
        AddAddress(address);
        item = created.get();
        items_.push_back(std::move(created));
      }
    }
    // Connecting can take as long as the server lets it: outside the lock, so that other
    // threads keep acquiring and releasing.  The item is handed out to this thread now.
    item->EnsureOpen();
    return item;
  } catch (...) {
    if (item != nullptr) Release(item);
    throw;
  }
}

void TConnectionPool::Release(TConnectionItem* item) {
  std::unique_ptr<TConnectionItem> doomed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it =
        std::find_if(items_.begin(), items_.end(),
                     [item](const std::unique_ptr<TConnectionItem>& p) { return p.get() == item; });
    // A handle that is not pooled, or not handed out (a second release), changes nothing.
    if (it == items_.end() || item->use_count_ <= 0) return;
    if (--item->use_count_ > 0) return;
    std::int32_t live = AddressCountLocked(item->target_);
    if (live > PoolSize() || item->exclusive_) {
      DropAddress(item->target_);
      doomed = std::move(*it);
      items_.erase(it);
    }
  }
  // Out of the pool, the item belongs to this thread alone: its goodbye ("VEKC") and close
  // happen outside the lock.
  doomed.reset();
}

std::int32_t TConnectionPool::AddressCount(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  return AddressCountLocked(key);
}

std::vector<TConnectionItem*> TConnectionPool::Items() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<TConnectionItem*> out;
  out.reserve(items_.size());
  for (const std::unique_ptr<TConnectionItem>& p : items_) out.push_back(p.get());
  return out;
}

std::int32_t TConnectionPool::AddressCountLocked(const std::string& key) const {
  auto it = addresses_.find(key);
  return it == addresses_.end() ? 0 : it->second.Count;
}

void TConnectionPool::AddAddress(const std::string& key) { ++addresses_[key].Count; }

void TConnectionPool::DropAddress(const std::string& key) {
  auto it = addresses_.find(key);
  if (it == addresses_.end()) return;
  if (--it->second.Count <= 0) addresses_.erase(it);
}

}  // namespace till
