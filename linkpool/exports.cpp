// The seven entry points of the connection library.  Each is noexcept and turns every failure
// into its result; all of them work on the one pool of the process, which lives as long as the
// library is loaded.  Unloading the library destroys the pool, and every pooled connection sends
// "VEKC" and closes.

#include <type_traits>

#include "linkpool/connpool.h"

#include "linkpool.h"

namespace {

till::TConnectionPool g_pool;

// A handle is the address of a pooled item.
till::TConnectionItem* Item(TConnHandle conn) {
  return reinterpret_cast<till::TConnectionItem*>(conn);
}

TConnHandle Handle(till::TConnectionItem* item) { return reinterpret_cast<TConnHandle>(item); }

}  // namespace

extern "C" {

TConnHandle UseConn(const char* address, int exclusive) noexcept {
  try {
    if (address == nullptr) return nullptr;
    return Handle(g_pool.Acquire(address, exclusive != 0));
  } catch (...) {
    till::NoteIfOutOfMemory("UseConn");
    return nullptr;
  }
}

void ReleaseConn(TConnHandle conn) noexcept {
  try {
    g_pool.Release(Item(conn));
  } catch (...) {
    till::NoteIfOutOfMemory("ReleaseConn");
  }
}

int32_t ReadConn(TConnHandle conn, void* buffer, int32_t count) noexcept {
  try {
    return Item(conn)->ReadConn(buffer, count);
  } catch (...) {
    till::NoteIfOutOfMemory("ReadConn");
    return kConnLost;
  }
}

int32_t WriteConn(TConnHandle conn, const void* buffer, int32_t count) noexcept {
  try {
    return Item(conn)->WriteConn(buffer, count);
  } catch (...) {
    till::NoteIfOutOfMemory("WriteConn");
    return kConnLost;
  }
}

int32_t SetConnTimeout(TConnHandle conn, int32_t milliseconds) noexcept {
  try {
    return Item(conn)->SetConnTimeout(milliseconds);
  } catch (...) {
    till::NoteIfOutOfMemory("SetConnTimeout");
    return 0;
  }
}

void ConnReconnect(TConnHandle conn) noexcept {
  try {
    Item(conn)->ConnReconnect();
  } catch (...) {
    till::NoteIfOutOfMemory("ConnReconnect");
  }
}

void ConnSetPoolSize(int32_t size) noexcept {
  try {
    g_pool.SetPoolSize(size);
  } catch (...) {
    till::NoteIfOutOfMemory("ConnSetPoolSize");
  }
}

}  // extern "C"

static_assert(std::is_convertible_v<decltype(&UseConn), TUseConnFunc>);
static_assert(std::is_convertible_v<decltype(&ReleaseConn), TReleaseConnFunc>);
static_assert(std::is_convertible_v<decltype(&ReadConn), TReadConnFunc>);
static_assert(std::is_convertible_v<decltype(&WriteConn), TWriteConnFunc>);
static_assert(std::is_convertible_v<decltype(&SetConnTimeout), TSetConnTimeoutFunc>);
static_assert(std::is_convertible_v<decltype(&ConnReconnect), TConnReconnectFunc>);
static_assert(std::is_convertible_v<decltype(&ConnSetPoolSize), TConnSetPoolSizeFunc>);
