#pragma once
// Named shared memory: a block of bytes that processes of one machine map by name, read and
// write.
//
// Windows: a page-file-backed file mapping (CreateFileMappingA on INVALID_HANDLE_VALUE,
// PAGE_READWRITE) mapped with FILE_MAP_ALL_ACCESS; the block lives while any process holds a
// handle on it.
// POSIX: a shared memory object (shm_open, mode 0600) named "/" + name, mapped with mmap
// MAP_SHARED.  The object that Create made or found is unlinked when that handle closes, as
// close to the Windows lifetime as POSIX comes; handles from Open never unlink.
//
// Names are case-sensitive; the name may not contain "/" (POSIX) or "\" (Windows).
//
// Implemented by platform/posix/sharedmemory_posix.cpp and
// platform/win32/sharedmemory_win32.cpp.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"  // EOSError

namespace plat {

// One mapping of a named block; the destructor unmaps and closes it (and, on POSIX, unlinks
// the name when the handle came from Create).  Movable, not copyable.  The bytes may be read
// and written from any thread and any process; the type adds no locking.
class TSharedMemory {
 public:
  // Creates the block with size bytes (zero-filled), or opens it when it exists, and maps
  // size bytes of it.  Throws EOSError when that fails, also when an existing block is
  // smaller than size.
  static TSharedMemory Create(const std::string& name, std::size_t size);
  // Opens a block that exists and maps size bytes of it.  Throws EOSError when there is no
  // block of that name or it is smaller than size.
  static TSharedMemory Open(const std::string& name, std::size_t size);

  TSharedMemory(TSharedMemory&& other) noexcept;
  TSharedMemory& operator=(TSharedMemory&& other) noexcept;
  TSharedMemory(const TSharedMemory&) = delete;
  TSharedMemory& operator=(const TSharedMemory&) = delete;
  // Never throws.
  ~TSharedMemory();

  std::uint8_t* Data() const;
  std::size_t Size() const;
  // The name given to the system ("/" + name on POSIX, name on Windows).
  const std::string& SystemName() const;

 private:
  struct TImpl;
  explicit TSharedMemory(std::unique_ptr<TImpl> impl);
  // Create (create true) and Open; one per backend.
  static std::unique_ptr<TImpl> Map(const std::string& name, std::size_t size, bool create);
  std::unique_ptr<TImpl> impl_;
};

}  // namespace plat
