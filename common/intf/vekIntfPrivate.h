#pragma once
// What the interface library's own files share and nobody else uses: the lock order, the
// opened-body guard, the streams over cached files and over bytes in memory.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/intf/vekIntf.h"
#include "platform/file.h"

namespace till {

// The registry's lock (when the library has a registry), then the library's.
class TVEKInterfaceLib::TLock {
 public:
  explicit TLock(TVEKInterfaceLib& library);

 private:
  std::unique_lock<std::recursive_mutex> registry_;
  std::unique_lock<std::recursive_mutex> own_;
};

// OpenBody in the constructor, CloseBody in the destructor.
class TVEKInterfaceLib::TBody {
 public:
  TBody(TVEKInterfaceLib& library, std::string group);
  ~TBody();
  TBody(const TBody&) = delete;
  TBody& operator=(const TBody&) = delete;

  TStream& Stream() { return *stream_; }

 private:
  TVEKInterfaceLib& library_;
  std::string group_;
  std::unique_ptr<TStream> stream_;
};

// Counts an entry load in progress, during which the library does not reload its index (the
// entries being loaded would go with it).
class TVEKInterfaceLib::TBusy {
 public:
  explicit TBusy(TVEKInterfaceLib& library) : library_(library) { ++library_.busy_; }
  ~TBusy() { --library_.busy_; }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;

 private:
  TVEKInterfaceLib& library_;
};

// A read-only stream over a file handle of the read cache (not owned), read through a window
// so that the many small fields of a plain entry body do not each cost a system call.  The
// handle's position is shared with other acquirers: every refill positions it first.
class TCachedFileStream : public TStream {
 public:
  // Throws plat::EOSError when the file's size cannot be read.
  TCachedFileStream(plat::File* file, std::string path);

  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Writing is refused: throws EWriteError.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Throws EStreamError for a position before the start.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const std::string& Path() const { return path_; }

 private:
  static constexpr std::int32_t kWindow = 8192;
  plat::File* file_;
  std::string path_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::vector<std::uint8_t> window_;
  std::int64_t window_start_ = 0;
  std::int32_t window_length_ = 0;
};

// A read-only stream over bytes that outlive it (a built-in copy, an image).
class TBytesStream : public TStream {
 public:
  explicit TBytesStream(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::int32_t Read(void* buffer, std::int32_t count) override;
  // Writing is refused: throws EWriteError.
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

// kErrDamagedFile + file + ": " + detail.
TVEKInterfaceError DamagedFile(const std::string& file, const char* detail);

// The name a library is asked for without its ".vek" (any case), unless it has a folder.
std::string BareLibraryName(const std::string& name);

// True when text ends with suffix, ASCII letters compared without regard to case.
bool EndsWithText(std::string_view text, std::string_view suffix);

// The modification time of path in the ticks FileDate() keeps; 0 when it cannot be read.
std::int64_t FileDateTicks(const std::string& path);

// Adds paths to the process-wide extension file list, leaving out those it has (compared
// without regard to case).
void AddExtensionFiles(const std::vector<std::string>& paths);

// The watcher's callback: counts a change of the library.
void NoteLibraryChange(TFileWatcher& watcher, void* library);

}  // namespace till
