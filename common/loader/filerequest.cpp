/*
 * Converts a file request to and from its fixed block, both ways through the same offset
 * constants, so what Encode writes Decode reads back.
 */
#include "common/loader/filerequest.h"

#include <algorithm>

#include "common/base/coding.h"

namespace till {

TFileRequestBlock TFileRequest::Encode() const {
  TFileRequestBlock block{};
  // A name of 300 bytes is cut to 255 without an error, which keeps the length within its single
  // byte and the copy inside the field.
  const std::size_t length = std::min(name.size(), kFileNameMax);
  block[kFileCommandOffset] = command;
  block[kFileNameLengthOffset] = static_cast<std::uint8_t>(length);
  std::copy_n(name.begin(), length, block.begin() + kFileNameOffset);
  EncodeInt32(block.data() + kFileStartOffset, offset);
  return block;
}

// Every length byte stays inside the name field.
static_assert(kFileNameMax == 0xFF);

TFileRequest TFileRequest::Decode(const TFileRequestBlock& block) {
  TFileRequest request;
  request.command = block[kFileCommandOffset];
  const std::size_t length = block[kFileNameLengthOffset];
  request.name.assign(reinterpret_cast<const char*>(block.data() + kFileNameOffset), length);
  request.offset = DecodeInt32(block.data() + kFileStartOffset);
  return request;
}

}  // namespace till
