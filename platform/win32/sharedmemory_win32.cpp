// Win32 behind platform/sharedmemory.h: a page-file-backed named file mapping.
// Twin: platform/posix/sharedmemory_posix.cpp.
#include <utility>

#include "platform/sharedmemory.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"

namespace plat {

// Shares a block of memory between processes by name. Create and Open both go through Map, which
// makes or opens the section, maps a view of it and checks the view's size before handing over a
// TImpl. The TImpl owns view and handle, so an exception halfway through Map releases whatever was
// obtained by then. A moved-from object answers null, 0 and an empty name.
struct TSharedMemory::TImpl {
  std::string system_name;
  HANDLE mapping = nullptr;
  void* data = nullptr;
  std::size_t size = 0;

  ~TImpl() {
    if (data != nullptr) UnmapViewOfFile(data);
    if (mapping != nullptr) CloseHandle(mapping);
  }
};

std::unique_ptr<TSharedMemory::TImpl> TSharedMemory::Map(const std::string& name,
                                                        std::size_t size, bool create) {
  if (size == 0 || name.empty() || name.find('\\') != std::string::npos) {
    throw EOSError("Invalid shared memory name or size for \"" + name + "\"");
  }
  auto impl = std::make_unique<TImpl>();
  impl->system_name = name;
  // Widened first because shifting a 32-bit size_t by 32 would be undefined. A size of 0x100000010
  // splits into a high part of 1 and a low part of 0x10.
  const auto wide = static_cast<std::uint64_t>(size);
  impl->mapping =
      create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(wide >> 32), static_cast<DWORD>(wide),
                                  name.c_str())
             : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (impl->mapping == nullptr) ThrowWin32Error("Opening the shared memory", name, GetLastError());
  impl->data = MapViewOfFile(impl->mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (impl->data == nullptr) ThrowWin32Error("Mapping the shared memory", name, GetLastError());
  // A view larger than the section fails above; this guards a section that is smaller than the
  // view rounds up to.
  MEMORY_BASIC_INFORMATION info;
  // RegionSize counts whole pages: with 4096-byte pages, a request for 5000 bytes shows 8192 and
  // passes.
  if (VirtualQuery(impl->data, &info, sizeof info) == 0 || info.RegionSize < size) {
    throw EOSError("The shared memory \"" + name + "\" is smaller than " + std::to_string(size) +
                   " bytes");
  }
  impl->size = size;
  return impl;
}

TSharedMemory TSharedMemory::Create(const std::string& name, std::size_t size) {
  return TSharedMemory(Map(name, size, true));
}

TSharedMemory TSharedMemory::Open(const std::string& name, std::size_t size) {
  return TSharedMemory(Map(name, size, false));
}

TSharedMemory::TSharedMemory(std::unique_ptr<TImpl> impl) : impl_(std::move(impl)) {}
TSharedMemory::TSharedMemory(TSharedMemory&& other) noexcept = default;
TSharedMemory& TSharedMemory::operator=(TSharedMemory&& other) noexcept = default;
TSharedMemory::~TSharedMemory() = default;

std::uint8_t* TSharedMemory::Data() const {
  return impl_ ? static_cast<std::uint8_t*>(impl_->data) : nullptr;
}
std::size_t TSharedMemory::Size() const { return impl_ ? impl_->size : 0; }
const std::string& TSharedMemory::SystemName() const {
  // Static, so that the returned reference stays valid when there is no impl_.
  static const std::string kNone;
  return impl_ ? impl_->system_name : kNone;
}

}  // namespace plat
