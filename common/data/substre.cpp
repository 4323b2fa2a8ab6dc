/*
 * Implements the streams that carry recordset bytes and the bit set for null maps.
 * TvekBufferedStream serves Read and Write from one window in memory when it can; otherwise it
 * goes through FlushTo, which writes out dirty bytes before the inner stream is used directly. The
 * inner stream may be made as late as that flush, and its type then decides the window's capacity,
 * so capacity_ can change in the middle of a call. TSubStream has no position of its own and moves
 * that of its source.
 */
#include "common/data/substre.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/base/coding.h"

namespace till {

namespace {

plat::FileSeek ToFileSeek(TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      return plat::FileSeek::kBegin;
    case TSeekOrigin::soCurrent:
      return plat::FileSeek::kCurrent;
    case TSeekOrigin::soEnd:
      return plat::FileSeek::kEnd;
  }
  throw EvekStreamError(kErrSeekOrigin);
}

// Splits mode into access and sharing: 0x42 is read/write with both shared, while 0x43 has no
// valid access and 0x52 no valid sharing, so these two throw before a file is opened.
plat::File OpenTempFile(const std::string& name, bool delete_on_close, std::uint32_t mode) {
  plat::FileOpenOptions options;
  switch (mode & 0x3) {
    case fmOpenRead:
      options.access = plat::FileAccess::kRead;
      break;
    case fmOpenWrite:
      options.access = plat::FileAccess::kWrite;
      break;
    case fmOpenReadWrite:
      options.access = plat::FileAccess::kReadWrite;
      break;
    default:
      throw EvekStreamError(kErrFileMode);
  }
  switch (mode & 0xF0) {
    case fmShareCompat:
    case fmShareExclusive:
      options.share = plat::kShareNone;
      break;
    // The mode names what others are denied, the options what they are allowed, so denying writes
    // leaves read sharing.
    case fmShareDenyWrite:
      options.share = plat::kShareRead;
      break;
    case fmShareDenyRead:
      options.share = plat::kShareWrite;
      break;
    case fmShareDenyNone:
      options.share = plat::kShareRead | plat::kShareWrite;
      break;
    default:
      throw EvekStreamError(kErrFileMode);
  }
  // On Windows, a file opened for deletion on close can be opened again only with delete sharing.
  options.share |= plat::kShareDelete;
  options.disposition = plat::FileDisposition::kOpenAlways;
  options.temporary = true;
  options.delete_on_close = delete_on_close;
  return plat::File::Open(name, options);
}

}  // namespace

// ---- THandleStream -------------------------------------------------------------------------

void THandleStream::SetSize(std::int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size");
  const std::int64_t position = file_.Seek(0, plat::FileSeek::kCurrent);
  // Truncate works at the current position, so the position moves there first and is put back
  // after, clipped: from 10, with a new size of 4, it ends at 4.
  file_.Seek(new_size, plat::FileSeek::kBegin);
  file_.Truncate();
  file_.Seek(std::min(position, new_size), plat::FileSeek::kBegin);
}

std::int32_t THandleStream::Read(void* buffer, std::int32_t count) {
  return file_.Read(buffer, count);
}

std::int32_t THandleStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  return file_.Write(buffer, count);
}

std::int64_t THandleStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  return file_.Seek(offset, ToFileSeek(origin));
}

// ---- TTempStream ---------------------------------------------------------------------------

TTempStream::TTempStream(const std::string& file_name, bool delete_on_close, std::uint32_t mode)
    : TTempStream(delete_on_close, mode, file_name.empty() ? MakeTempFileName() : file_name) {}

// The base class is initialised before the members, so the name opens the file before it is moved
// into file_name_.
TTempStream::TTempStream(bool delete_on_close, std::uint32_t mode, std::string resolved_name)
    : THandleStream(OpenTempFile(resolved_name, delete_on_close, mode)),
      file_name_(std::move(resolved_name)),
      keep_(!delete_on_close) {}

// ---- TvekBufferedStream --------------------------------------------------------------------

TvekBufferedStream::TvekBufferedStream(TStream* inner, std::int32_t capacity, bool owns_inner)
    : owns_inner_(owns_inner), capacity_(std::max(0, capacity)), inner_(inner) {
  // A missing inner stream is not made here: CreateInner is virtual, and a derived override would
  // not be reached from this constructor.
  if (inner_ != nullptr) size_ = inner_->Size();
  AdjustWindow();
}

TvekBufferedStream::~TvekBufferedStream() {
  // Must run before inner_ is deleted. The derived parts are gone by now, so a flush here uses
  // this class's own CreateInner and WriteToInner, not an override.
  if (flush_on_destroy_) {
    try {
      Flush();
    } catch (...) {
      // Destructors never throw; the caller who cares flushes first.
    }
  }
  if (owns_inner_) delete inner_;
}

// Fits capacity_ to the type of the inner stream; 0 stays 0. Without an inner stream both casts
// give null, so a requested 16 becomes 8192, and it stays 8192 if a file stream is made later.
void TvekBufferedStream::AdjustWindow() {
  if (capacity_ == 0) return;
  std::int32_t wanted = capacity_;
  if (dynamic_cast<TMemoryStream*>(inner_) != nullptr) {
    wanted = 0;  // memory is never buffered twice
  } else if (dynamic_cast<THandleStream*>(inner_) == nullptr) {
    wanted = std::max(wanted, kMinStreamWindow);
  }
  // The buffer keeps its bytes: a window dropped here may still hold data to flush.
  if (wanted > 0 && buffer_.size() < static_cast<std::size_t>(wanted)) {
    buffer_.resize(static_cast<std::size_t>(wanted));
  }
  capacity_ = wanted;
}

TStream* TvekBufferedStream::Inner() {
  if (inner_ == nullptr) {
    inner_ = CreateInner();
    if (inner_ != nullptr) {
      // Bytes already counted in the window must not be lost to the size of a new, empty inner
      // stream.
      if (size_ == 0) size_ = inner_->Size();
      AdjustWindow();
    }
  }
  return inner_;
}

TStream& TvekBufferedStream::RequireInner() {
  TStream* inner = Inner();
  if (inner == nullptr) throw EvekStreamError(kErrNoInnerStream);
  return *inner;
}

TStream* TvekBufferedStream::CreateInner() {
  TStream* inner = nullptr;
  if (OnCreateInner) OnCreateInner(*this, inner);
  return inner;
}

void TvekBufferedStream::WriteToInner(const void* buffer, std::int32_t count) {
  inner_->WriteBuffer(buffer, count);
}

std::int32_t TvekBufferedStream::ReadFromInner(void* buffer, std::int32_t count) {
  return inner_->Read(buffer, count);
}

// Empties the window and starts a new one at position, writing the old bytes first if they are
// dirty. A clean window needs no inner stream, so none is made for it. If the write throws, the
// assignments below are skipped, and the window keeps its bytes, its start and the dirty flag for
// another try.
void TvekBufferedStream::FlushTo(std::int64_t position) {
  if (window_length_ > 0 && dirty_) {
    TStream& inner = RequireInner();
    inner.Seek(window_start_, TSeekOrigin::soBeginning);
    WriteToInner(buffer_.data(), window_length_);
  }
  dirty_ = false;
  window_length_ = 0;
  window_start_ = position;
}

std::int32_t TvekBufferedStream::Read(void* buffer, std::int32_t count) {
  const std::int64_t p = position_;
  if (count <= 0 || p >= size_) return 0;
  const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size_ - p));
  // Looks at the members afresh on each call, so the second test below sees the refilled window.
  auto in_window = [&] {
    return capacity_ > 0 && p >= window_start_ && p + n <= window_start_ + window_length_;
  };
  if (capacity_ > 0 && (caching_ & kReadCaching) != 0) {
    // A read larger than the window goes straight to the inner stream.
    if (!in_window() && n <= capacity_) {
      // With capacity 64 and a window over bytes 0 to 63, ten bytes at 60 are not covered: the
      // window is flushed and refilled from 60, and the ten bytes are then its first.
      FlushTo(p);
      TStream& inner = RequireInner();
      // Tested again because a memory stream made just above sets capacity_ to 0.
      if (capacity_ > 0) {
        const std::int64_t length =
            std::min<std::int64_t>(capacity_, std::max<std::int64_t>(0, inner.Size() - p));
        inner.Seek(p, TSeekOrigin::soBeginning);
        const std::int32_t got =
            length > 0 ? ReadFromInner(buffer_.data(), static_cast<std::int32_t>(length)) : 0;
        window_length_ = std::clamp<std::int32_t>(got, 0, static_cast<std::int32_t>(length));
      }
    }
    if (in_window()) {
      std::memcpy(buffer, buffer_.data() + (p - window_start_), static_cast<std::size_t>(n));
      position_ = p + n;
      return n;
    }
  }
  // Dirty bytes must reach the inner stream before it is read directly, or the read would miss
  // them. A refill that came up short also ends here.
  FlushTo(p);
  TStream& inner = RequireInner();
  inner.Seek(p, TSeekOrigin::soBeginning);
  const std::int32_t got = ReadFromInner(buffer, n);
  if (got > 0) position_ = p + got;
  return got;
}

std::int32_t TvekBufferedStream::Write(const void* buffer, std::int32_t count) {
  if (count <= 0) return 0;
  const std::int64_t p = position_;
  if (capacity_ > 0 && (caching_ & kWriteCaching) != 0) {
    // The window grows without gaps, so p may be at most one past its last byte. The last test
    // counts an overwrite as if it added bytes: 20 bytes at 10 in a window holding 50 of 64 give
    // 70 and cause a flush, though they would end at 30.
    const bool fits = p >= window_start_ && p <= window_start_ + window_length_ &&
                      p + count - window_start_ <= capacity_ &&
                      std::int64_t{window_length_} + count <= capacity_;
    if (!fits) FlushTo(p);
    // After a flush the window starts at p, so only count matters against the capacity, which may
    // have dropped to 0 meanwhile.
    if (capacity_ > 0 && p >= window_start_ && p + count - window_start_ <= capacity_) {
      std::memcpy(buffer_.data() + (p - window_start_), buffer, static_cast<std::size_t>(count));
      dirty_ = true;
      window_length_ =
          std::max(window_length_, static_cast<std::int32_t>(p + count - window_start_));
      size_ = std::max(size_, p + count);
      position_ = p + count;
      return count;
    }
  }
  // Older window bytes go out first so that the new ones land on top, and the emptied window
  // cannot serve stale bytes to a later read.
  FlushTo(p);
  TStream& inner = RequireInner();
  inner.Seek(p, TSeekOrigin::soBeginning);
  WriteToInner(buffer, count);
  position_ = p + count;
  size_ = std::max(inner.Size(), size_);
  return count;
}

std::int64_t TvekBufferedStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t base = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = position_;
      break;
    case TSeekOrigin::soEnd:
      base = size_;
      break;
    default:
      throw EvekStreamError(kErrSeekOrigin);
  }
  const std::int64_t position = base + offset;
  if (position < 0) throw EvekStreamError(kErrNegativePosition);
  // May lie past size_: a read there returns 0, and a write extends the stream.
  position_ = position;
  return position_;
}

void TvekBufferedStream::SetSize(std::int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size");
  // A window that does not start at 0 holds only part of the data, so the size cannot be changed
  // in memory alone.
  if (inner_ != nullptr || new_size > capacity_ || window_start_ != 0) {
    // Flushed before the cut, since a dirty window written out later would make the inner stream
    // grow again.
    if (new_size < size_) FlushTo(position_);
    TStream& inner = RequireInner();
    inner.SetSize(new_size);
    size_ = inner.Size();
  } else {
    // Everything fits in a window at 0.  Bytes the size grows over read as zeros.
    const auto length = static_cast<std::int32_t>(new_size);
    // An earlier cut leaves its old bytes in the buffer past window_length_, and growth must not
    // bring them back.
    if (length > window_length_) {
      std::memset(buffer_.data() + window_length_, 0,
                  static_cast<std::size_t>(length - window_length_));
      dirty_ = true;
    }
    window_length_ = length;
    size_ = new_size;
  }
  position_ = std::min(position_, size_);
}

// ---- TvekBufferedTempStream ----------------------------------------------------------------

TvekBufferedTempStream::TvekBufferedTempStream(std::int32_t capacity)
    : TvekBufferedStream(nullptr, capacity, /*owns_inner=*/true) {
  // A final flush would only fill a file that is deleted with the stream.
  SetFlushOnDestroy(false);
}

TStream* TvekBufferedTempStream::CreateInner() {
  return new TTempStream(std::string(), /*delete_on_close=*/true,
                         fmOpenReadWrite | fmShareDenyNone);
}

// ---- TSubStream ----------------------------------------------------------------------------

TSubStream::TSubStream(TStream* source, bool owns_source, std::int64_t size, std::int64_t start)
    : source_(source), start_(start), size_(size), owns_source_(owns_source) {
  source_->Seek(start_, TSeekOrigin::soBeginning);
}

TSubStream::~TSubStream() {
  if (owns_source_) delete source_;
}

std::int32_t TSubStream::Read(void* buffer, std::int32_t count) {
  if (size_ > 0) {
    // The position is the source's, so moving the source moves this stream too. With start 100,
    // size 50 and the source at 100, a request for 80 bytes is cut to 50.
    const std::int64_t left = start_ + size_ - source_->Position();
    count =
        static_cast<std::int32_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(count, left)));
  }
  if (count <= 0) return 0;
  return source_->Read(buffer, count);
}

std::int64_t TSubStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  std::int64_t position = 0;
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position = start_ + offset;
      break;
    case TSeekOrigin::soCurrent:
      position = source_->Position() + offset;
      break;
    case TSeekOrigin::soEnd:
      position = size_ > 0 ? start_ + size_ + offset : start_;
      break;
    default:
      throw EvekStreamError(kErrSubStreamOrigin);
  }
  // With start 100 and size 50, offset 200 from the beginning gives 300, is clipped to 150 and
  // returned as 50. Size 0 sets no upper limit.
  if (position < start_) position = start_;
  if (size_ > 0 && position > start_ + size_) position = start_ + size_;
  source_->Seek(position, TSeekOrigin::soBeginning);
  return position - start_;
}

// ---- TBits ---------------------------------------------------------------------------------

void TBits::SetSize(std::int32_t bits) {
  if (bits < 0) throw EBitsError(kErrBitIndex);
  if (bits > kMaxBits) throw EBitsError(kErrTooManyBits);
  // Rounds up, so 41 bits take two words. Only added words start as ones; bits already in the last
  // word keep their values.
  const auto words = static_cast<std::size_t>((bits + 31) / 32);
  words_.resize(words, 0xFFFFFFFFu);
  size_ = bits;
}

void TBits::Set(std::int32_t index, bool value) {
  if (index < 0) throw EBitsError(kErrBitIndex);
  // Tested before index + 1 is computed, which therefore cannot overflow.
  if (index >= kMaxBits) throw EBitsError(kErrTooManyBits);
  if (index >= size_) SetSize(index + 1);
  // Index 40 is bit 8 of word 1, with mask 0x100.
  const std::uint32_t mask = std::uint32_t{1} << (index % 32);
  std::uint32_t& word = words_[static_cast<std::size_t>(index / 32)];
  word = value ? (word | mask) : (word & ~mask);
}

// Fills whole words, so bits past size_ change too, and WriteTo writes them out.
void TBits::Fill(bool value) { std::fill(words_.begin(), words_.end(), value ? 0xFFFFFFFFu : 0u); }

// The exact bit count is not stored: a set of 41 bits is read back with 64.
void TBits::WriteTo(TStream& stream) const {
  std::vector<std::uint8_t> bytes(1 + words_.size() * 4);
  bytes[0] = static_cast<std::uint8_t>(words_.size() * 4);  // at most 252: see kMaxBits
  for (std::size_t w = 0; w < words_.size(); ++w) EncodeFixed32(&bytes[1 + w * 4], words_[w]);
  stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TBits::ReadFrom(TStream& stream) {
  std::uint8_t count = 0;
  stream.ReadBuffer(&count, 1);
  // A one-byte count cannot exceed 255. The set is changed only after both reads have succeeded,
  // so a short stream leaves it as it was.
  std::uint8_t bytes[255];
  stream.ReadBuffer(bytes, count);
  const std::size_t words = count / 4;
  words_.assign(words, 0);
  for (std::size_t w = 0; w < words; ++w) words_[w] = DecodeFixed32(bytes + w * 4);
  size_ = static_cast<std::int32_t>(words * 32);
}

std::size_t TBits::ReadFrom(const std::uint8_t* bytes, std::size_t available) {
  // The first test keeps bytes[0] from being read when nothing is available. Even an empty map
  // takes one byte, so a result of 0 is unambiguous.
  if (available < 1 || available < 1u + bytes[0]) return 0;
  const std::size_t words = bytes[0] / 4;
  words_.resize(words);
  for (std::size_t w = 0; w < words; ++w) words_[w] = DecodeFixed32(bytes + 1 + w * 4);
  size_ = static_cast<std::int32_t>(words * 32);
  return 1u + bytes[0];
}

void TBits::AppendTo(std::string& out) const {
  const std::size_t at = out.size();
  out.resize(at + 1 + words_.size() * 4);
  // Taken after the resize, which may move the string's storage.
  auto* p = reinterpret_cast<std::uint8_t*>(out.data() + at);
  p[0] = static_cast<std::uint8_t>(words_.size() * 4);
  for (std::size_t w = 0; w < words_.size(); ++w) EncodeFixed32(p + 1 + w * 4, words_[w]);
}

}  // namespace till
