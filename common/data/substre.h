#pragma once
// Streams under the recordsets: a write-back window over another stream
// (TvekBufferedStream), the same over a temporary file made only when the data outgrows the
// window (TvekBufferedTempStream), file streams (THandleStream, TTempStream), a window onto a
// byte range of another stream (TSubStream), and the bit set of a row's null map (TBits).
//
// Every stream here belongs to one thread at a time.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base/rtlstream.h"
#include "common/data/vekStream.h"
#include "platform/file.h"

namespace till {

inline constexpr char kErrSubStreamOrigin[] = "Invalid Origin in TSubStream.Seek";
inline constexpr char kErrBitIndex[] = "Bit index out of bounds";
inline constexpr char kErrNoInnerStream[] = "TvekBufferedStream has no inner stream";
inline constexpr char kErrSeekOrigin[] = "Invalid seek origin";
inline constexpr char kErrNegativePosition[] = "Stream position before the beginning";
inline constexpr char kErrFileMode[] = "Invalid file open mode";
inline constexpr char kErrTooManyBits[] = "Bit set too large for its one-byte byte count";

// The platform's file open modes: access in the low two bits, sharing in bits 4 to 7.
inline constexpr std::uint32_t fmOpenRead = 0x0000;
inline constexpr std::uint32_t fmOpenWrite = 0x0001;
inline constexpr std::uint32_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint32_t fmShareCompat = 0x0000;
inline constexpr std::uint32_t fmShareExclusive = 0x0010;
inline constexpr std::uint32_t fmShareDenyWrite = 0x0020;
inline constexpr std::uint32_t fmShareDenyRead = 0x0030;
inline constexpr std::uint32_t fmShareDenyNone = 0x0040;

// The window of recordset storage.
inline constexpr std::int32_t kRecordsetWindow = 8192;
// The least window over a stream that is neither a file nor in memory.
inline constexpr std::int32_t kMinStreamWindow = 8192;

// A stream over an open file handle, which it owns and closes.
class THandleStream : public TStream {
 public:
  explicit THandleStream(plat::File file) : file_(std::move(file)) {}

  // The file grows (with zeros) or is cut; the position stays, clipped to the new size.
  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Throws EvekStreamError kErrSeekOrigin for an origin outside 0 to 2, plat::EOSError for a
  // position before the start.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  // Returns when what was written is on the disk (plat::File::Flush).  Throws plat::EOSError.
  void Flush() { file_.Flush(); }

 protected:
  plat::File& File() { return file_; }

 private:
  plat::File file_;
};

// A file stream on a temporary file.  The file is opened with the open-always disposition (an
// existing file keeps its content) and the temporary attribute; with delete_on_close it is
// deleted when the stream is destroyed, and until then another stream may open it by its
// FileName() (when two such streams share a file, see plat::FileOpenOptions for which one's
// end removes the name).  mode: fmOpen* | fmShare*; on Windows delete sharing is always added
// (every supported Windows is of the NT family).
class TTempStream : public THandleStream {
 public:
  // An empty file_name takes a new MakeTempFileName().  Throws plat::EOSError when the file
  // cannot be opened, EvekStreamError kErrFileMode for a mode outside the table.
  TTempStream(const std::string& file_name, bool delete_on_close, std::uint32_t mode);

  const std::string& FileName() const { return file_name_; }
  // True when the file stays after the stream is destroyed.
  bool Keep() const { return keep_; }

 private:
  TTempStream(bool delete_on_close, std::uint32_t mode, std::string resolved_name);
  std::string file_name_;
  bool keep_;
};

// A single-window write-back cache over an inner stream.  Position and size are its own; the
// size counts bytes still only in the window.  The inner stream is made on first need by
// CreateInner when none was given.
class TvekBufferedStream : public TStream {
 public:
  static constexpr std::uint32_t kReadCaching = 1;
  static constexpr std::uint32_t kWriteCaching = 2;

  // (this stream, inner stream to supply).  Called by the base CreateInner.
  using TCreateInnerEvent = std::function<void(TvekBufferedStream& sender, TStream*& inner)>;

  // inner may be nullptr (made later by CreateInner).  capacity 0: no window, every read and
  // write goes to the inner stream.  owns_inner: the inner stream (given or made) is destroyed
  // with this stream.
  TvekBufferedStream(TStream* inner, std::int32_t capacity, bool owns_inner);
  // Flushes first when FlushOnDestroy (a failure is swallowed: destructors never throw).
  ~TvekBufferedStream() override;

  // Throws EvekStreamError kErrNoInnerStream when the data needs an inner stream and none can
  // be made, and what the inner stream throws.
  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  // Moves the position only.  Throws EvekStreamError kErrSeekOrigin for an origin outside 0 to
  // 2 and kErrNegativePosition for a result below 0.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  // Writes out the dirty window.  A failed flush leaves the window dirty.
  void Flush() { FlushTo(position_); }
  // The inner stream, made when absent; nullptr when none can be made.  Flush first to see
  // every byte in it.
  TStream* InnerStream() { return Inner(); }
  bool HasInner() const { return inner_ != nullptr; }

  std::int32_t Capacity() const { return capacity_; }
  std::uint32_t Caching() const { return caching_; }
  void SetCaching(std::uint32_t flags) { caching_ = flags; }
  bool FlushOnDestroy() const { return flush_on_destroy_; }
  void SetFlushOnDestroy(bool on) { flush_on_destroy_ = on; }

  TCreateInnerEvent OnCreateInner;

 protected:
  // Writes all count bytes at the inner stream's position or throws EWriteError.
  virtual void WriteToInner(const void* buffer, std::int32_t count);
  // Returns the inner stream's read count.
  virtual std::int32_t ReadFromInner(void* buffer, std::int32_t count);
  // A new inner stream (ownership as the constructor's owns_inner says), or nullptr.  The base
  // asks OnCreateInner.  Never called from a constructor.
  virtual TStream* CreateInner();

 private:
  TStream* Inner();
  // Requires a window, throws kErrNoInnerStream without one.
  TStream& RequireInner();
  void AdjustWindow();
  void FlushTo(std::int64_t position);

  bool owns_inner_;
  std::vector<std::uint8_t> buffer_;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  std::int64_t window_start_ = 0;
  std::int32_t capacity_;
  std::int32_t window_length_ = 0;
  bool dirty_ = false;
  std::uint32_t caching_ = kReadCaching | kWriteCaching;
  bool flush_on_destroy_ = true;
  TStream* inner_;
};

// A buffered stream whose inner stream is a temporary file, made only when the data no longer
// fits the window (at the first flush or direct access).  Does not flush on destroy; the file
// is deleted with the stream.
class TvekBufferedTempStream : public TvekBufferedStream {
 public:
  explicit TvekBufferedTempStream(std::int32_t capacity = kRecordsetWindow);

 protected:
  // A TTempStream on MakeTempFileName(), read/write, all sharing, deleted when closed.
  TStream* CreateInner() override;
};

// A window onto bytes [start, start + size) of a source stream (size 0: to the source's end).
// Reads are clipped to the window; writes and SetSize go to the source unchanged.
class TSubStream : public TStream {
 public:
  // Sets the source position to start.  owns_source: the source is destroyed with this
  // stream.
  TSubStream(TStream* source, bool owns_source, std::int64_t size, std::int64_t start);
  ~TSubStream() override;

  void SetSize(std::int64_t new_size) override { source_->SetSize(new_size); }
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    return source_->Write(buffer, count);
  }
  // Positions are relative to start and clipped to the window.  Throws EvekStreamError
  // kErrSubStreamOrigin for an origin outside 0 to 2.
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

 private:
  TStream* source_;
  std::int64_t start_;
  std::int64_t size_;
  bool owns_source_;
};

class EBitsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A set of bits in 32-bit words; bit i is bit (i mod 32) of word (i div 32).  Written as a
// byte count (one byte, 4 x the word count) and the words little-endian, so at most kMaxBits
// bits.
class TBits {
 public:
  static constexpr std::int32_t kMaxBits = 2016;

  std::int32_t Size() const { return size_; }
  // Growing adds words with every bit set.  Throws EBitsError kErrBitIndex for a negative size
  // and kErrTooManyBits above kMaxBits.
  void SetSize(std::int32_t bits);
  // An index at or past the size grows the set to index + 1 bits.  Throws EBitsError
  // kErrBitIndex for a negative index, kErrTooManyBits for one of kMaxBits or more.
  void Set(std::int32_t index, bool value);
  // Throws EBitsError kErrBitIndex for an index outside the set.
  bool Get(std::int32_t index) const {
    if (index < 0 || index >= size_) throw EBitsError(kErrBitIndex);
    return (words_[static_cast<std::size_t>(index / 32)] >> (index % 32) & 1u) != 0;
  }
  void Fill(bool value);
  // One byte n = 4 x the word count, then n bytes.
  void WriteTo(TStream& stream) const;
  // One byte n; the size becomes n / 4 x 32 bits; then exactly n bytes (EReadError when
  // fewer).  Bytes past the last whole word are read and dropped.
  void ReadFrom(TStream& stream);
  // ReadFrom over memory: returns the bytes taken, or 0 when fewer bytes are available than
  // the map needs (the set is then unchanged).
  std::size_t ReadFrom(const std::uint8_t* bytes, std::size_t available);
  // Appends what WriteTo writes.
  void AppendTo(std::string& out) const;

 private:
  std::int32_t size_ = 0;
  std::vector<std::uint32_t> words_;
};

}  // namespace till
