#include "common/data/recordsetformat.h"

#include <algorithm>

#include "common/base/coding.h"

namespace till {

namespace {

void ReadExactly(TStream& in, void* buffer, std::int32_t count) {
  if (ReadFully(in, buffer, count) != count) throw ERecordsetFormatError(kErrRecordsetTruncated);
}

void Skip(TStream& in, std::int64_t count) {
  std::uint8_t scratch[4096];
  while (count > 0) {
    const auto piece = static_cast<std::int32_t>(std::min<std::int64_t>(count, sizeof scratch));
    ReadExactly(in, scratch, piece);
    count -= piece;
  }
}

void SkipBlock(TStream& in, std::int32_t max_block) {
  std::uint8_t bytes[kRecordsetBlockLengthSize];
  ReadExactly(in, bytes, sizeof bytes);
  const std::int32_t length = DecodeInt32(bytes);
  if (length < 0 || length > max_block) throw ERecordsetFormatError(kErrRecordsetBlockLength);
  Skip(in, length);
}

void SkipFileName(TStream& in) {
  std::uint8_t bytes[kRecordsetNameLengthSize];
  ReadExactly(in, bytes, sizeof bytes);
  Skip(in, DecodeFixed16(bytes));
}

}  // namespace

TRecordsetHead TRecordsetHead::Decode(const std::array<std::uint8_t, kRecordsetHeadSize>& bytes) {
  if (bytes[0] > kRecordsetVersion) throw ERecordsetFormatError(kErrRecordsetVersion);
  return TRecordsetHead{bytes[0], bytes[1]};
}

TRecordsetHead SkipRecordsetStream(TStream& in, std::int32_t max_block) {
  std::array<std::uint8_t, kRecordsetHeadSize> bytes;
  ReadExactly(in, bytes.data(), kRecordsetHeadSize);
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
