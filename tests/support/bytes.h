#pragma once
// Bytes in tests: hex forms for byte-exact expectations, and memory streams filled from text.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/base/rtlstream.h"

namespace till::test {

// "05 00 FF": upper-case hex digits, one blank between bytes.
inline std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
    out += buf;
  }
  return out;
}

// The bytes of a hex text; every character that is not a hex digit is skipped, so "05 00 FF",
// "0500FF" and "05-00-ff" give the same three bytes.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char ch : hex) {
    const int v = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                           : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// What the memory stream holds, whatever its position.
inline std::string MemoryText(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()),
                     static_cast<std::size_t>(stream.Size()));
}

// Replaces the stream's content with bytes and moves to its start.
inline void Fill(TMemoryStream& stream, std::string_view bytes) {
  stream.SetSize(0);
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  stream.SetPosition(0);
}

}  // namespace till::test
