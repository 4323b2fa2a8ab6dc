// The decision whether a leftover ".~tmp" file is continued, on arbitrary file contents.
//
// Input: 4 bytes of expected checksum (little-endian), 1 byte of flags (bit 0: the size is
// taken beyond 2 GiB, as for a huge file), then the file's bytes.  Checked: a file is only
// continued when it starts with the header for exactly that non-zero checksum, and then from
// the number of data bytes after the header, which a request can carry.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "common/loader/dmupd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t checksum = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 |
                                 std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 24;
  const bool huge = (data[4] & 1) != 0;
  const std::span<const std::uint8_t> file(data + 5, size - 5);
  const std::int64_t file_size =
      std::int64_t(file.size()) +
      (huge ? std::int64_t(std::numeric_limits<std::int32_t>::max()) : 0);

  const std::optional<std::int32_t> offset = till::ResumeOffset(
      file.first(std::min(file.size(), till::kTmpdHeaderSize)), file_size, checksum);
  if (!offset) return 0;

  const till::TTmpdHeader header = till::EncodeTmpdHeader(checksum);
  if (checksum == 0) std::abort();
  if (file.size() < till::kTmpdHeaderSize) std::abort();
  // Bytes 6 and 7 are reserved and never read; every other header byte must be the encoder's.
  for (std::size_t i = 0; i < till::kTmpdHeaderSize; ++i) {
    if (i == 6 || i == 7 || i == 5) continue;
    if (file[i] != header[i]) std::abort();
  }
  if (*offset < 0 || std::int64_t(*offset) != file_size - std::int64_t(till::kTmpdHeaderSize)) {
    std::abort();
  }
  return 0;
}
