#pragma once
// The call header: the fixed 132-byte record that opens a remote-call request and every group
// of its answer (the pack_dt_header section of the package protocol, common/transport/vekpack.h).
//
// All integers little-endian.
//
// | offset | size  | field      | meaning                                                     |
// |--------|-------|------------|-------------------------------------------------------------|
// | 0      | 4     | CallId     | i32 call identifier, a fresh value for each call            |
// | 4      | 1+100 | MethodName | a length byte, then up to 100 characters (8-bit); a longer  |
// |        |       |            | name is cut to 100; a length byte above 100 reads as 100    |
// | 105    | 3     | (reserved) | carried unchanged                                           |
// | 108    | 4     | TypeId     | i32: the type identifier of the method's definition set    |
// | 112    | 4     | (reserved) | carried unchanged                                           |
// | 116    | 1     | Status     | 0 in a request; in an answer kCallStatus* below             |
// | 117    | 1     | Mode       | kCallModePlain (0) or kCallModePacketSize (3)               |
// | 118    | 2     | (reserved) | carried unchanged                                           |
// | 120    | 4     | PacketSize | i32: records asked for per answer group (mode 3), else 0    |
// | 124    | 4     | Received   | i32: running count of records received                      |
// | 128    | 1     | Compress   | non-zero: the recordset sections may travel compressed      |
// | 129    | 3     | (reserved) | carried unchanged                                           |
//
// TCallHeader holds the 132 bytes themselves: Decode takes them as they arrived, Encode gives
// them back, and every field is read and written in place.  Bytes that no setter touches
// (the reserved ones, the rest of the name field after the name) keep their value, so that a
// header received and sent on carries the other side's values unchanged.
//
// The package layer reads two fields: Compress (whether sections may be compressed) and
// MethodName (the name of a recordset that arrives without one).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace till {

inline constexpr std::size_t kCallHeaderSize = 132;

inline constexpr std::size_t kCallIdOffset = 0;
inline constexpr std::size_t kMethodNameOffset = 4;
inline constexpr std::size_t kMethodNameMax = 100;
inline constexpr std::size_t kTypeIdOffset = 108;
inline constexpr std::size_t kCallStatusOffset = 116;
inline constexpr std::size_t kCallModeOffset = 117;
inline constexpr std::size_t kPacketSizeOffset = 120;
inline constexpr std::size_t kReceivedOffset = 124;
inline constexpr std::size_t kCompressOffset = 128;
static_assert(kMethodNameOffset == kCallIdOffset + 4);
static_assert(kMethodNameOffset + 1 + kMethodNameMax + 3 == kTypeIdOffset);
static_assert(kTypeIdOffset + 4 + 4 == kCallStatusOffset);
static_assert(kCallModeOffset == kCallStatusOffset + 1);
static_assert(kCallModeOffset + 1 + 2 == kPacketSizeOffset);
static_assert(kPacketSizeOffset + 4 == kReceivedOffset);
static_assert(kReceivedOffset + 4 == kCompressOffset);
static_assert(kCompressOffset + 1 + 3 == kCallHeaderSize && kCallHeaderSize == 132);

// Status.  0 is also a request's status; any value other than 2 and 3 in an answer announces
// a result recordset.
inline constexpr std::uint8_t kCallStatusMore = 0;       // a part of the result, more follow
inline constexpr std::uint8_t kCallStatusLast = 1;       // the last part of the result
inline constexpr std::uint8_t kCallStatusErrorText = 2;  // a text section with the error follows
inline constexpr std::uint8_t kCallStatusNothing = 3;    // no section follows

// Mode.
inline constexpr std::uint8_t kCallModePlain = 0;
inline constexpr std::uint8_t kCallModePacketSize = 3;

class TCallHeader {
 public:
  using TBytes = std::array<std::uint8_t, kCallHeaderSize>;

  // 132 zero bytes.
  TCallHeader() = default;

  static TCallHeader Decode(const TBytes& bytes) { return TCallHeader(bytes); }
  const TBytes& Encode() const { return bytes_; }

  std::int32_t CallId() const;
  void SetCallId(std::int32_t value);
  // At most kMethodNameMax characters, also when the length byte says more.
  std::string MethodName() const;
  // Writes the length byte and the characters, cut to kMethodNameMax; the bytes after them
  // keep their value.
  void SetMethodName(std::string_view name);
  std::int32_t TypeId() const;
  void SetTypeId(std::int32_t value);
  std::uint8_t Status() const { return bytes_[kCallStatusOffset]; }
  void SetStatus(std::uint8_t value) { bytes_[kCallStatusOffset] = value; }
  std::uint8_t Mode() const { return bytes_[kCallModeOffset]; }
  void SetMode(std::uint8_t value) { bytes_[kCallModeOffset] = value; }
  std::int32_t PacketSize() const;
  void SetPacketSize(std::int32_t value);
  std::int32_t Received() const;
  void SetReceived(std::int32_t value);
  // Any non-zero byte reads as true; SetCompress writes 1 or 0.
  bool Compress() const { return bytes_[kCompressOffset] != 0; }
  void SetCompress(bool on) { bytes_[kCompressOffset] = on ? 1 : 0; }

  bool operator==(const TCallHeader&) const = default;

 private:
  explicit TCallHeader(const TBytes& bytes) : bytes_(bytes) {}

  TBytes bytes_{};
};

}  // namespace till
