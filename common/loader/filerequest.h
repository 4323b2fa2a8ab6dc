#pragma once
// The file request of the module loader's transfer: the 268-byte block a client sends after
// the package signature "VEFT" to ask the server for a file from a start offset on.
//
// All integers little-endian.
//
// | offset | size | field                                                                   |
// |--------|------|-------------------------------------------------------------------------|
// | 0      | 1    | command: kFileCommandSend (2), send a file                              |
// | 1      | 1    | length n of the name (0..255)                                           |
// | 2      | 255  | the name, n bytes in the station's code page ("apps\tillprep.exe"),     |
// |        |      | then zeros                                                              |
// | 257    | 3    | zero                                                                    |
// | 260    | 4    | start offset, i32: the bytes of the file the client already holds       |
// | 264    | 4    | zero                                                                    |
//
// The answer is the package protocol's file answer (common/transport/vekpack.h): pack_dt_file
// and compressed blocks carrying a value, a count and the bytes from the start offset, or
// pack_dt_text with the server's refusal.
//
// The package layer carries the block as it is (TFileRequestBlock); this is the one type that
// writes and reads its fields, for the loader, tillserver and the tests alike.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/transport/vekpack.h"

namespace till {

inline constexpr std::size_t kFileCommandOffset = 0;
inline constexpr std::size_t kFileNameLengthOffset = 1;
inline constexpr std::size_t kFileNameOffset = 2;
inline constexpr std::size_t kFileNameMax = 255;
inline constexpr std::size_t kFileStartOffset = 260;
inline constexpr std::size_t kFileReservedOffset = 264;
static_assert(kFileNameOffset + kFileNameMax + 3 == kFileStartOffset);
static_assert(kFileStartOffset + 4 == kFileReservedOffset);
static_assert(kFileReservedOffset + 4 == kFileRequestSize && kFileRequestSize == 268);

// The one command there is.
inline constexpr std::uint8_t kFileCommandSend = 2;

struct TFileRequest {
  std::uint8_t command = kFileCommandSend;
  // The remote name; Encode cuts it to kFileNameMax bytes.
  std::string name;
  // Bytes of the file the client already holds; the server sends the rest.
  std::int32_t offset = 0;

  // Zeros wherever no field is.
  TFileRequestBlock Encode() const;
  // Takes the fields as they stand: any command and any offset (the server judges them), the
  // name by its length byte; the zero bytes are not looked at.  Never fails.
  static TFileRequest Decode(const TFileRequestBlock& block);
};

}  // namespace till
