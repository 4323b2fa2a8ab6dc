// Recordset stream files as tillkit reads them: rsfile.h.
#include "tools/tillkit/rsfile.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/base/coding.h"

namespace till::tillkit {
namespace {

// The file's size bounds every block: a length past it is found as a stream that ends early.
constexpr std::int32_t kMaxBlock = std::numeric_limits<std::int32_t>::max();

// What is wrong with the framing of the stream from start to the end of file; nothing when it
// frames one whole stream ending exactly there.  head gets the stream's head.
std::optional<std::string> FramingError(TStream& file, std::int64_t start, std::int64_t size,
                                        TRecordsetHead& head) {
  file.SetPosition(start);
  try {
    head = SkipRecordsetStream(file, kMaxBlock);
  } catch (const ERecordsetFormatError& e) {
    return std::string(e.what());
  }
  const std::int64_t end = file.Position();
  if (end != size) {
    return std::to_string(size - end) + " bytes follow the end of the recordset stream";
  }
  return std::nullopt;
}

}  // namespace

TRsFileLayout LocateRecordsetStream(TStream& file) {
  const std::int64_t size = file.Size();
  if (size <= 0) throw EvekRsFileError(kErrRsFileEmpty);
  std::uint8_t first[kRecordsetBlockLengthSize + kRecordsetHeadSize] = {};
  file.SetPosition(0);
  const auto have = static_cast<std::size_t>(ReadFully(
      file, first, static_cast<std::int32_t>(std::min<std::int64_t>(size, sizeof first))));

  TRsFileLayout layout;
  const std::int64_t after_length = static_cast<std::int64_t>(kRecordsetBlockLengthSize);
  const std::int64_t total = have >= kRecordsetBlockLengthSize ? DecodeInt32(first) : -1;
  const bool length_fits = total >= 0 && total == size - after_length;
  if (length_fits && !FramingError(file, after_length, size, layout.head)) {
    layout.total_length = true;
    layout.total = static_cast<std::int32_t>(total);
    file.SetPosition(after_length);
    return layout;
  }
  const std::optional<std::string> error = FramingError(file, 0, size, layout.head);
  if (!error) {
    file.SetPosition(0);
    return layout;
  }
  const bool head_after_length =
      have == sizeof first && first[kRecordsetBlockLengthSize] <= kRecordsetVersion &&
      (first[kRecordsetBlockLengthSize + 1] & kRecordsetTotalLength) != 0;
  if (!length_fits && !head_after_length) throw EvekRsFileError(*error);
  TRecordsetHead head;
  const std::optional<std::string> inner = FramingError(file, after_length, size, head);
  if (length_fits) throw EvekRsFileError(*inner);
  const std::string mismatch = "the total length says " + std::to_string(total) +
                               " bytes follow it, the file holds " +
                               std::to_string(size - after_length);
  throw EvekRsFileError(inner ? *inner + " (" + mismatch + ")" : mismatch);
}

TRsFileLayout LoadRecordsetFile(TStream& file, TvekRecordset& rs) {
  const TRsFileLayout layout = LocateRecordsetStream(file);
  // The file-name form would open, and on closing delete, the files it names.
  if (layout.head.FileNames()) throw EvekRsFileError(kErrRsFileNames);
  rs.SetFileNameForm(TFileNameForm::kRefuse);
  rs.SetLoadLargeValues(true);
  rs.LoadFromStream(file, true);
  return layout;
}

}  // namespace till::tillkit
