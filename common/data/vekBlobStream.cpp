/*
 * Serves one large field value as a read-only stream, either in place from the recordset's data
 * stream or from a private copy. A stream that reads in place registers with its recordset; Detach
 * pulls the value into copy_, unregisters and clears recordset_, and from then on Read uses the
 * copy. Once constructed, the stream is registered exactly while recordset_ is non-null.
 */
#include "common/data/vekBlobStream.h"

#include <algorithm>

#include "common/base/coding.h"
#include "common/data/vekRecordset.h"

namespace till {

TvekBlobStream::TvekBlobStream(TvekRecordset& recordset, std::int64_t length_position)
    : recordset_(&recordset), in_memory_(false) {
  TvekStream& data = recordset.DataStream();
  const std::int64_t saved = data.Position();
  std::uint8_t b[4];
  data.SetPosition(length_position);
  // The data stream belongs to the recordset, so its position is put back before any throw below.
  const bool got = ReadExactly(data, b, 4);
  const std::int64_t data_size = got ? data.Size() : 0;
  data.SetPosition(saved);
  if (!got) throw EReadError(kSReadError);
  const auto length = static_cast<std::int32_t>(DecodeFixed32(b));
  start_ = length_position + 4;
  // With the prefix at 100 and a length of 20 the value is bytes 104 to 123, so the data stream
  // must hold at least 124 bytes.
  if (length < 0 || start_ + length > data_size) {
    throw EvekRecordsetError(std::string(kErrRowEofPrefix) + recordset.TypeName() +
                             kErrRowEofSuffix);
  }
  size_ = length;
  // Registration comes last: a constructor that throws runs no destructor, so registering earlier
  // would leave the recordset holding a dead pointer.
  recordset.RegisterBlob(this);
}

TvekBlobStream::TvekBlobStream(TvekRecordset& recordset, std::int32_t field)
    : recordset_(nullptr), in_memory_(true), field_(field) {
  // The row buffer changes with every edit and every move, so a value already in memory is
  // copied at once: the stream starts detached.
  copy_ = std::make_unique<TMemoryStream>();
  if (!recordset.IsNull(field)) {
    const std::string& raw = recordset.GetRaw(field);
    if (!raw.empty()) copy_->WriteBuffer(raw.data(), static_cast<std::int32_t>(raw.size()));
  }
  size_ = copy_->Size();
}

TvekBlobStream::~TvekBlobStream() {
  if (recordset_ != nullptr) recordset_->UnregisterBlob(this);
}

void TvekBlobStream::SetSize(std::int64_t) { throw EvekBlobStreamError(kErrBlobSetSize); }

std::int32_t TvekBlobStream::Write(const void*, std::int32_t) {
  throw EvekBlobStreamError(kErrBlobWrite);
}

std::int32_t TvekBlobStream::Read(void* buffer, std::int32_t count) {
  // A position past the end or a negative count gives 0; size 10, position 8 and count 5 give 2.
  const auto n = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(size_ - position_, 0, std::max<std::int32_t>(count, 0)));
  if (n == 0) return 0;
  std::int32_t got = 0;
  if (copy_) {
    copy_->SetPosition(position_);
    got = copy_->Read(buffer, n);
  } else {
    TvekStream& data = recordset_->DataStream();
    const std::int64_t saved = data.Position();
    data.SetPosition(start_ + position_);
    got = ReadFully(data, buffer, n);
    data.SetPosition(saved);
  }
  position_ += std::max(got, 0);
  return got;
}

std::int64_t TvekBlobStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      position_ = size_ + offset;
      break;
  }
  // Only the lower side is bounded. A position past the end stays, and Read returns 0 there.
  if (position_ < 0) position_ = 0;
  return position_;
}

void TvekBlobStream::Detach() {
  if (recordset_ == nullptr) return;
  auto copy = std::make_unique<TMemoryStream>();
  copy->SetSize(size_);
  const std::int64_t saved = position_;
  // The loop reads through Read, which takes the data stream branch as long as copy_ is unset;
  // hence the local copy, moved in only afterwards.
  position_ = 0;
  std::int64_t done = 0;
  while (done < size_) {
    const auto want = static_cast<std::int32_t>(std::min<std::int64_t>(size_ - done, 1 << 16));
    const std::int32_t got = Read(copy->Memory() + done, want);
    if (got <= 0) break;
    done += got;
  }
  // A value cut short by a damaged stream keeps what could be read.
  size_ = done;
  copy->SetSize(done);
  position_ = saved;
  copy_ = std::move(copy);
  recordset_->UnregisterBlob(this);
  recordset_ = nullptr;
}

}  // namespace till
