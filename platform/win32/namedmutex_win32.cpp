// Win32 behind platform/namedmutex.h: a kernel mutex.  Twin: platform/posix/namedmutex_posix.cpp.
#include "platform/namedmutex.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"

namespace plat {

namespace {

// The name as the kernel takes it (see platform/namedmutex.h).
std::string KernelName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = name;
  for (char& c : out) {
    if (c == '\\') c = '_';
  }
  if (out.size() > 200) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a of the whole name
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    std::string digits(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) digits[static_cast<std::size_t>(i)] = kHex[hash & 15];
    out = out.substr(0, 183) + "#" + digits;
  }
  return out;
}

}  // namespace

struct TNamedMutex::TImpl {
  HANDLE handle = nullptr;
  std::string name;
};

TNamedMutex::TNamedMutex(const std::string& name) : impl_(std::make_unique<TImpl>()) {
  impl_->name = KernelName(name);
  impl_->handle = CreateMutexA(nullptr, FALSE, impl_->name.c_str());
  if (impl_->handle == nullptr) ThrowWin32Error("Opening the mutex", impl_->name, GetLastError());
}

TNamedMutex::~TNamedMutex() { CloseHandle(impl_->handle); }

MutexWait TNamedMutex::Wait(std::uint32_t timeout_ms) {
  switch (WaitForSingleObject(impl_->handle, timeout_ms)) {
    case WAIT_OBJECT_0:
      return MutexWait::kAcquired;
    case WAIT_ABANDONED:
      return MutexWait::kAbandoned;
    case WAIT_TIMEOUT:
      return MutexWait::kTimedOut;
    default:
      return MutexWait::kFailed;
  }
}

bool TNamedMutex::Release() { return ReleaseMutex(impl_->handle) != 0; }

const std::string& TNamedMutex::SystemName() const { return impl_->name; }

}  // namespace plat
