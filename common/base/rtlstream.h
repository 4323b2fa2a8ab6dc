#pragma once
// The byte stream base class of the framework and the memory stream.
//
// TStream has four virtual operations in this order: SetSize, Read, Write, Seek.  Read and
// Write move up to count bytes and return how many moved (derived streams may document other
// results, e.g. the connection stream's -1 and -2).  The non-virtual helpers ReadBuffer,
// WriteBuffer and CopyFrom insist on the whole count and throw EReadError / EWriteError.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace till {

enum class TSeekOrigin { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class EStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

inline constexpr char kSReadError[] = "Stream read error";
inline constexpr char kSWriteError[] = "Stream write error";
inline constexpr char kSMemoryTooLarge[] = "Stream size or position too large for memory";

// n as the size of a block of memory on a platform whose size type is Size (std::size_t here;
// tests pass std::uint32_t for an i686 build).  Throws EStreamError(kSMemoryTooLarge) when n
// passes the largest object Size can describe (the signed maximum, ptrdiff_t's limit), where a
// plain conversion would cut the size short.
// REQUIRES: n >= 0.
template <typename Size = std::size_t>
Size MemorySize(std::int64_t n) {
  static_assert(std::is_unsigned_v<Size>);
  constexpr std::uint64_t kLargest = std::numeric_limits<std::make_signed_t<Size>>::max();
  if (static_cast<std::uint64_t>(n) > kLargest) throw EStreamError(kSMemoryTooLarge);
  return static_cast<Size>(n);
}

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Changes the size; the base stream cannot be resized and throws EStreamError.
  virtual void SetSize(std::int64_t new_size);
  virtual std::int32_t Read(void* buffer, std::int32_t count) = 0;
  virtual std::int32_t Write(const void* buffer, std::int32_t count) = 0;
  // Returns the new position.
  virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

  std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  // Size by seeking to the end and back.
  std::int64_t Size();

  // Reads or writes exactly count bytes, else throws EReadError / EWriteError.
  void ReadBuffer(void* buffer, std::int32_t count);
  void WriteBuffer(const void* buffer, std::int32_t count);
  // Copies count bytes from source's position (count 0: the whole source from its start).
  // Returns the number of bytes copied; throws as ReadBuffer / WriteBuffer.
  std::int64_t CopyFrom(TStream& source, std::int64_t count);
};

// Reads until count bytes have arrived or the stream has no more (a read of 0 or less);
// returns how many arrived.
std::int32_t ReadFully(TStream& stream, void* buffer, std::int32_t count);
// ReadFully of exactly count bytes: false when the stream ends first.  The caller throws its
// own error for a short stream.
bool ReadExactly(TStream& stream, void* buffer, std::int32_t count);
// Reads and discards count bytes (for streams that cannot seek, such as a connection): false
// when the stream ends first.
bool Skip(TStream& stream, std::int64_t count);

// A stream over a growable block of memory.
class TMemoryStream : public TStream {
 public:
  // SetSize, and Write at a position, throw EStreamError(kSMemoryTooLarge) for a size that no
  // block of memory can have (MemorySize), std::bad_alloc when there is not that much memory.
  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  const std::uint8_t* Memory() const { return data_.data(); }
  std::uint8_t* Memory() { return data_.data(); }
  void Clear();

 private:
  std::vector<std::uint8_t> data_;
  std::int64_t pos_ = 0;
};

}  // namespace till
