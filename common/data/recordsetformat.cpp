/*
 * Reads past one recordset stream by its framing and returns its head, leaving the input just
 * behind the last field. The flags decide which fields follow, so the head is decoded before
 * anything is skipped.
 */
#include "common/data/recordsetformat.h"

#include "common/base/coding.h"

namespace till {

namespace {

void ReadOrFail(TStream& in, void* buffer, std::int32_t count) {
  if (!ReadExactly(in, buffer, count)) throw ERecordsetFormatError(kErrRecordsetTruncated);
}

void SkipOrFail(TStream& in, std::int64_t count) {
  if (!Skip(in, count)) throw ERecordsetFormatError(kErrRecordsetTruncated);
}

void SkipBlock(TStream& in, std::int32_t max_block) {
  std::uint8_t bytes[kRecordsetBlockLengthSize];
  ReadOrFail(in, bytes, sizeof bytes);
  const std::int32_t length = DecodeInt32(bytes);
  // The length is signed: the bytes FF FF FF FF decode to -1 and are refused before any skipping.
  if (length < 0 || length > max_block) throw ERecordsetFormatError(kErrRecordsetBlockLength);
  SkipOrFail(in, length);
}

void SkipFileName(TStream& in) {
  std::uint8_t bytes[kRecordsetNameLengthSize];
  ReadOrFail(in, bytes, sizeof bytes);
  // This length is an unsigned 16-bit number, 65535 at most, so it cannot be negative and is not
  // held against max_block.
  SkipOrFail(in, DecodeFixed16(bytes));
}

}  // namespace

TRecordsetHead TRecordsetHead::Decode(const std::array<std::uint8_t, kRecordsetHeadSize>& bytes) {
  if (bytes[0] > kRecordsetVersion) throw ERecordsetFormatError(kErrRecordsetVersion);
  return TRecordsetHead{bytes[0], bytes[1]};
}

TRecordsetHead SkipRecordsetStream(TStream& in, std::int32_t max_block) {
  std::array<std::uint8_t, kRecordsetHeadSize> bytes;
  ReadOrFail(in, bytes.data(), kRecordsetHeadSize);
  const TRecordsetHead head = TRecordsetHead::Decode(bytes);
  SkipBlock(in, max_block);  // tags
  if (head.HasDefinitions()) SkipBlock(in, max_block);
  if (head.FileNames()) {
    SkipFileName(in);  // data
    SkipFileName(in);  // index
  } else {
    SkipBlock(in, max_block);  // data
    SkipBlock(in, max_block);  // index
  }
  return head;
}

}  // namespace till
