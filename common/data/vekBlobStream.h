#pragma once
// TvekBlobStream: a read stream over one large (variable-size A, I or R) field value of a
// recordset row, read in place from the recordset's data stream or from its row buffer.

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "common/base/rtlstream.h"

namespace till {

class TvekRecordset;

// A read stream over one variable-size value of a recordset row: from its place in the data
// stream, or from the row buffer.  Before the recordset's storage changes (or the recordset
// goes) the stream takes a private copy of the value and keeps serving it.  SetSize and Write
// throw EvekBlobStreamError.
class EvekBlobStreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr char kErrBlobSetSize[] = "Can not set size of a read only stream!";
inline constexpr char kErrBlobWrite[] = "Can not write to stream!";

class TvekBlobStream : public TStream {
 public:
  // Over the value whose i32 length prefix is at length_position of the data stream.  Throws
  // EReadError when the prefix cannot be read, EvekRecordsetError kErrRowEof* when the length
  // is negative or runs past the data stream.
  TvekBlobStream(TvekRecordset& recordset, std::int64_t length_position);
  // Over field i of the row buffer (size 0 when the field is null): a copy of the bytes, so the
  // stream is detached from the start.
  TvekBlobStream(TvekRecordset& recordset, std::int32_t field);
  ~TvekBlobStream() override;

  void SetSize(std::int64_t new_size) override;
  std::int32_t Read(void* buffer, std::int32_t count) override;
  std::int32_t Write(const void* buffer, std::int32_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

  // Reads the whole value into a private copy and forgets the recordset.
  void Detach();
  bool Detached() const { return recordset_ == nullptr; }

 private:
  TvekRecordset* recordset_;
  bool in_memory_;
  std::int64_t start_ = 0;
  std::int32_t field_ = -1;
  std::int64_t position_ = 0;
  std::int64_t size_ = 0;
  std::unique_ptr<TMemoryStream> copy_;
};

}  // namespace till
