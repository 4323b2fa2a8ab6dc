// libFuzzer target for the ZIP reader: the input is read as an archive; every entry's path is
// checked and its bytes are extracted into a sink.  Only EZipError may come out; an entry that
// extracts without error has exactly its declared size and CRC-32, and a path that passes the
// check has no part that could leave the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/loader/aCRC32.h"
#include "common/base/rtlstream.h"
#include "common/loader/unzip.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Gives up after this many bytes: entries may declare up to 4 GiB.
constexpr std::int64_t kSinkLimit = 1 << 22;

struct ESinkFull {};

class TSink : public till::TStream {
 public:
  std::int32_t Read(void*, std::int32_t) override { return 0; }
  std::int32_t Write(const void* buffer, std::int32_t count) override {
    size_ += count;
    if (size_ > kSinkLimit) throw ESinkFull{};
    crc_ = till::ExtendCRC32(crc_, buffer, static_cast<std::size_t>(count));
    return count;
  }
  std::int64_t Seek(std::int64_t, till::TSeekOrigin) override { return size_; }
  std::int64_t size_ = 0;
  std::uint32_t crc_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  till::TMemoryStream archive;
  if (size > 0) archive.WriteBuffer(data, static_cast<std::int32_t>(size));
  std::vector<till::TZipEntry> entries;
  try {
    entries = till::ReadZipDirectory(archive);
  } catch (const till::EZipError&) {
    return 0;
  }
  for (const till::TZipEntry& e : entries) {
    try {
      for (const std::string& part : till::ZipEntryPath(e)) {
        Require(!part.empty() && part != "." && part != ".." &&
                part.find_first_of("/\\:") == std::string::npos);
      }
    } catch (const till::EZipError&) {
    }
    TSink sink;
    try {
      till::ExtractZipEntry(archive, e, sink);
      Require(sink.size_ == e.size && sink.crc_ == e.crc32);
    } catch (const till::EZipError&) {
    } catch (const ESinkFull&) {
    }
  }
  return 0;
}
