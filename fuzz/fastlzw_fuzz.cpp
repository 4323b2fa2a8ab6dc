// libFuzzer target for the block codec.
//  - The input, read as a block, decodes exactly as the plain decoder does (same bytes or
//    same error text), into output buffers of 4096 bytes and of a size the input picks;
//    ASan catches any read past the block or write past the buffer.
//  - The first 4096 input bytes compress to the plain compressor's block and back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/transport/fastlzw.h"
#include "common/transport/fastlzw_reference.h"

namespace {

struct Outcome {
  bool ok = false;
  uint16_t len = 0;
  std::string error;
};

template <typename Fn>
Outcome Decode(Fn fn, const uint8_t* block, std::size_t size, uint8_t* out, std::size_t cap) {
  Outcome o;
  try {
    o.len = fn(block, size, out, cap);
    o.ok = true;
  } catch (const till::EBlockError& e) {
    o.error = e.what();
  }
  return o;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckDecode(const uint8_t* data, std::size_t size, std::size_t cap) {
  // Exactly cap bytes each, so that ASan sees the first byte past the buffer.
  std::unique_ptr<uint8_t[]> fast(new uint8_t[cap]);
  std::unique_ptr<uint8_t[]> plain(new uint8_t[cap]);
  const Outcome a = Decode(till::DecompressBlock, data, size, fast.get(), cap);
  const Outcome b = Decode(till::reference::DecompressBlock, data, size, plain.get(), cap);
  Require(a.ok == b.ok && a.error == b.error);
  if (a.ok) Require(a.len == b.len && std::memcmp(fast.get(), plain.get(), a.len) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  CheckDecode(data, size, till::kMaxBlockInput);
  CheckDecode(data, size, size == 0 ? 0 : data[size - 1] * 17u);

  const std::size_t n = size < till::kMaxBlockInput ? size : till::kMaxBlockInput;
  uint16_t table[till::kHashTableSize];
  std::unique_ptr<uint8_t[]> block(new uint8_t[n + till::kBlockOutputSlack]);
  std::unique_ptr<uint8_t[]> plain(new uint8_t[n + till::kBlockOutputSlack]);
  const uint16_t len = till::CompressBlock(data, n, block.get(), table);
  const uint16_t plain_len = till::reference::CompressBlock(data, n, plain.get(), table);
  Require(len == plain_len && std::memcmp(block.get(), plain.get(), len) == 0);
  std::unique_ptr<uint8_t[]> back(new uint8_t[n]);
  Require(till::DecompressBlock(block.get(), len, back.get(), n) == n);
  Require(std::memcmp(back.get(), data, n) == 0);
  return 0;
}
