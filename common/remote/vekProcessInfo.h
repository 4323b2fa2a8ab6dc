#pragma once
// The process-information area: a named shared memory block per process from which every
// remote call takes its context text, and the stream over it.
//
// Layout of the block (8196 bytes, named kProcessInfoPrefix + the process id in decimal):
//
//   offset  size  meaning
//   0       4     n, the length of the context text, i32 little-endian
//   4       n     the context text (Windows-1252, no terminator)
//   4 + n   ...   unused
//
// Whoever writes the context text is outside the client library; it only reads.  A length
// that is negative reads as 0, one beyond the block as the rest of the block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/rtlstream.h"
#include "platform/sharedmemory.h"

namespace till {

inline constexpr char kProcessInfoPrefix[] = "VARANTHUS_GLOBAL_PROCESS_INFO_";
inline constexpr std::size_t kProcessInfoSize = 8196;
inline constexpr std::size_t kProcessInfoLengthSize = 4;
inline constexpr std::size_t kProcessInfoMaxText = kProcessInfoSize - kProcessInfoLengthSize;
static_assert(kProcessInfoLengthSize + kProcessInfoMaxText == kProcessInfoSize);

// The block's name for a process id.
std::string ProcessInfoName(std::uint32_t process_id);

// A memory stream whose storage is the block: its size is always kProcessInfoSize.  Reads and
// writes stop at the end of the block (a write returns how many bytes fitted); SetSize to any
// other size throws EStreamError.  One thread at a time.
class TProcessInfoStream : public TStream {
 public:
  // Creates (or opens, when something made it first) the block of the process.  Throws
  // plat::EOSError when the system refuses.
  static std::unique_ptr<TProcessInfoStream> Create(std::uint32_t process_id);
  // Opens the block another process made; throws plat::EOSError when it does not exist.
  static std::unique_ptr<TProcessInfoStream> Open(std::uint32_t process_id);

  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  // The context text, read from position 0 (the position is left after the text).
  std::string ContextText();
  // Writes the length and the text from position 0; a text longer than the block holds is
  // cut to kProcessInfoMaxText bytes.  For the programs that fill the area.
  void SetContextText(const std::string& text);

  const std::string& BlockName() const { return block_.SystemName(); }

 private:
  explicit TProcessInfoStream(plat::TSharedMemory block);
  plat::TSharedMemory block_;
  std::int64_t pos_ = 0;
};

// Creates the area of this process.  REQUIRES: not started; not concurrent with ProcessInfo()
// or StopProcessInfo().  Throws plat::EOSError when the block cannot be made.
void StartProcessInfo();
// Unmaps and closes it; does nothing when it is not started.  Never throws.
void StopProcessInfo() noexcept;
// The area, nullptr when it is not started.  Valid until StopProcessInfo.
TProcessInfoStream* ProcessInfo();

}  // namespace till
