/*
 * Reads and writes the integer fields and the method name of a call header directly in its byte
 * array, with no cached copy, so a value set is at once part of what Encode returns.
 */
#include "common/transport/callheader.h"

#include <algorithm>

#include "common/base/coding.h"

namespace till {

std::int32_t TCallHeader::CallId() const { return DecodeInt32(bytes_.data() + kCallIdOffset); }

void TCallHeader::SetCallId(std::int32_t value) {
  EncodeInt32(bytes_.data() + kCallIdOffset, value);
}

std::string TCallHeader::MethodName() const {
  // The length byte can say up to 255; without the bound, 255 would read on into the fields after
  // the name.
  const std::size_t length = std::min<std::size_t>(bytes_[kMethodNameOffset], kMethodNameMax);
  const auto* chars = reinterpret_cast<const char*>(bytes_.data() + kMethodNameOffset + 1);
  return std::string(chars, length);
}

void TCallHeader::SetMethodName(std::string_view name) {
  // The cut comes before the narrowing to one byte: a 300-character name stores 100, where an
  // uncut length would wrap to 44.
  const std::size_t length = std::min(name.size(), kMethodNameMax);
  bytes_[kMethodNameOffset] = static_cast<std::uint8_t>(length);
  std::copy_n(name.begin(), length, bytes_.begin() + kMethodNameOffset + 1);
}

std::int32_t TCallHeader::TypeId() const { return DecodeInt32(bytes_.data() + kTypeIdOffset); }

void TCallHeader::SetTypeId(std::int32_t value) {
  EncodeInt32(bytes_.data() + kTypeIdOffset, value);
}

std::int32_t TCallHeader::PacketSize() const {
  return DecodeInt32(bytes_.data() + kPacketSizeOffset);
}

void TCallHeader::SetPacketSize(std::int32_t value) {
  EncodeInt32(bytes_.data() + kPacketSizeOffset, value);
}

std::int32_t TCallHeader::Received() const { return DecodeInt32(bytes_.data() + kReceivedOffset); }

void TCallHeader::SetReceived(std::int32_t value) {
  EncodeInt32(bytes_.data() + kReceivedOffset, value);
}

}  // namespace till
