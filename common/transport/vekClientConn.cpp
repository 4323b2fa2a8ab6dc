/*
 * Presents one pooled connection of the linkpool library as a byte stream. Constructing a stream
 * asks the process-wide binding for its entry points, which loads the library on the first
 * request, and then acquires a handle. Later calls pass that handle to the matching entry point,
 * and the destructor gives it back. All streams share the one binding, and a mutex guards its
 * loading.
 */
#include "common/transport/vekClientConn.h"

#include <mutex>
#include <stdexcept>

#include "platform/library.h"
#include "platform/system.h"

namespace till {

std::int64_t TCustomConn::Seek(std::int64_t, TSeekOrigin) { return 0; }

void TCustomConn::Trace(const std::string&) {}

namespace {

// The process-wide binding.  The library is released at program exit, which closes every
// pooled connection of the process.
class TLinkpoolBinding {
 public:
  ~TLinkpoolBinding() { plat::FreeLibraryHandle(library_); }

  const TLinkpoolEntries& Get() {
    std::lock_guard<std::mutex> guard(lock_);
    // Load sets library_ as its last step, so a non-null value means that the entries have been
    // bound.
    if (library_ == nullptr) Load();
    return entries_;
  }

 private:
  template <typename F>
  static void Bind(plat::LibraryHandle lib, const char* name, F& slot) {
    // The cast takes its type from the slot, so the compiler cannot catch a name paired with the
    // wrong entry.
    slot = reinterpret_cast<F>(plat::BindExport(lib, name));
  }

  void Load() {
    plat::LibraryHandle lib = plat::LoadLibraryByName("linkpool");
    if (lib == nullptr) {
      plat::ShowMessageBox(kCouldNotLoadLinkpool, "");
      plat::ExitProcessNow(1);
    }
    Bind(lib, "UseConn", entries_.UseConn);
    Bind(lib, "ReleaseConn", entries_.ReleaseConn);
    Bind(lib, "WriteConn", entries_.WriteConn);
    Bind(lib, "ReadConn", entries_.ReadConn);
    Bind(lib, "SetConnTimeout", entries_.SetConnTimeout);
    Bind(lib, "ConnReconnect", entries_.ConnReconnect);
    Bind(lib, "ConnSetPoolSize", entries_.ConnSetPoolSize);
    library_ = lib;
  }

  std::mutex lock_;
  plat::LibraryHandle library_ = nullptr;
  TLinkpoolEntries entries_;
};

TLinkpoolBinding& Binding() {
  // Constructed on first use; the language makes concurrent first callers wait for the one
  // construction.
  static TLinkpoolBinding binding;
  return binding;
}

}  // namespace

const TLinkpoolEntries& BindLinkpool() { return Binding().Get(); }

TClientConn::TClientConn(const std::string& address, bool exclusive) : lib_(BindLinkpool()) {
  // A library that lacks an entry point cannot serve a connection: treat it as no connection
  // rather than calling through a null pointer.
  if (lib_.UseConn != nullptr) handle_ = lib_.UseConn(address.c_str(), exclusive ? 1 : 0);
  if (handle_ == nullptr) throw std::runtime_error(kCouldNotConnect + address);
}

TClientConn::~TClientConn() {
  if (handle_ != nullptr && lib_.ReleaseConn != nullptr) lib_.ReleaseConn(handle_);
}

std::int32_t TClientConn::Read(void* buffer, std::int32_t count) {
  // A missing entry point reads as 0 bytes, not as a lost connection.
  if (handle_ == nullptr || lib_.ReadConn == nullptr) return 0;
  return lib_.ReadConn(handle_, buffer, count);
}

std::int32_t TClientConn::Write(const void* buffer, std::int32_t count) {
  if (handle_ == nullptr || lib_.WriteConn == nullptr) return 0;
  return lib_.WriteConn(handle_, buffer, count);
}

void TClientConn::Reconnect() {
  if (handle_ != nullptr && lib_.ConnReconnect != nullptr) lib_.ConnReconnect(handle_);
}

std::int32_t TClientConn::SetTimeout(std::int32_t milliseconds) {
  if (handle_ == nullptr || lib_.SetConnTimeout == nullptr) return 0;
  return lib_.SetConnTimeout(handle_, milliseconds);
}

}  // namespace till
