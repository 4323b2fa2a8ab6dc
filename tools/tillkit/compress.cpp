// tillkit compress / decompress: the block codec over stdin and stdout.
//
// Stream layout, repeated until the end of the input:
//
// | offset | size        | meaning                                     |
// |--------|-------------|---------------------------------------------|
// | 0      | 4           | block length, 32-bit little-endian          |
// | 4      | that length | one block made from up to 4096 input bytes  |
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/base/coding.h"
#include "common/transport/fastlzw.h"
#include "platform/stdio.h"
#include "tools/tillkit/commands.h"

namespace till::tillkit {
namespace {

constexpr std::size_t kLengthSize = 4;

// Returns true when the caller must stop. Any argument counts, even --help, as both commands take
// none. The name is printed with an explicit length because a string_view need not end in a null
// character.
bool RejectArguments(std::string_view command, std::span<const std::string_view> args) {
  if (args.empty()) return false;
  std::fprintf(stderr, "usage: tillkit %.*s < input > output\n", static_cast<int>(command.size()),
               command.data());
  return true;
}

int Fail(std::string_view command, const std::string& message) {
  std::fprintf(stderr, "tillkit %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               message.c_str());
  return kExitFailure;
}

// A short count from fwrite means an error; a size of 0 counts as success.
bool WriteAll(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size;
}

}  // namespace

int RunCompress(std::span<const std::string_view> args) {
  constexpr std::string_view kName = "compress";
  if (RejectArguments(kName, args)) return kExitUsage;
  // Must come before the first read or write: in text mode Windows would alter line-end bytes
  // inside the binary data.
  plat::SetBinaryStdio();
  uint8_t input[kMaxBlockInput];
  // Room for the length in front of the block lets both go out in one write. The block is made
  // first, behind the gap, since its length is known only afterwards.
  uint8_t block[kLengthSize + kMaxBlockOutput];
  uint16_t table[kHashTableSize];
  for (;;) {
    // fread fills the buffer unless the input ends or fails, so 10000 bytes give chunks of 4096,
    // 4096 and 1808. Input of exactly 4096 bytes gives one block, as the next read returns 0;
    // empty input gives no output.
    const std::size_t count = std::fread(input, 1, sizeof input, stdin);
    if (count == 0) break;
    const uint16_t len = CompressBlock(input, count, block + kLengthSize, table);
    EncodeFixed32(block, len);
    if (!WriteAll(block, kLengthSize + len)) {
      return Fail(kName, "cannot write to standard output");
    }
    if (count < sizeof input) break;
  }
  // Both ways out of the loop can also come from a read error, so end of input is told from
  // failure here.
  if (std::ferror(stdin)) return Fail(kName, "cannot read standard input");
  if (std::fflush(stdout) != 0) return Fail(kName, "cannot write to standard output");
  return kExitOk;
}

int RunDecompress(std::span<const std::string_view> args) {
  constexpr std::string_view kName = "decompress";
  if (RejectArguments(kName, args)) return kExitUsage;
  plat::SetBinaryStdio();
  uint8_t block[kMaxBlockLength];
  uint8_t output[kMaxBlockInput];
  // offset is where the current block's length field starts in the input; it serves the error
  // messages.
  for (uint64_t offset = 0;;) {
    uint8_t prefix[kLengthSize];
    const std::size_t got = std::fread(prefix, 1, kLengthSize, stdin);
    // Between two blocks is the one place where the input may end. A read error with no bytes
    // falls through to the next check.
    if (got == 0 && !std::ferror(stdin)) break;
    if (got < kLengthSize) {
      if (std::ferror(stdin)) return Fail(kName, "cannot read standard input");
      return Fail(kName, "input ends inside a block length at offset " + std::to_string(offset));
    }
    const uint32_t len = DecodeFixed32(prefix);
    // The length comes from the input and must be checked before the read, which would otherwise
    // run past the end of block.
    if (len > kMaxBlockLength) {
      return Fail(kName, "block length " + std::to_string(len) + " at offset " +
                             std::to_string(offset) + " exceeds " +
                             std::to_string(kMaxBlockLength));
    }
    if (std::fread(block, 1, len, stdin) != len) {
      if (std::ferror(stdin)) return Fail(kName, "cannot read standard input");
      return Fail(kName, "input ends inside the block at offset " + std::to_string(offset));
    }
    uint16_t produced;
    try {
      produced = DecompressBlock(block, len, output, sizeof output);
    } catch (const EBlockError& e) {
      return Fail(kName,
                  std::string(e.what()) + " (block at offset " + std::to_string(offset) + ")");
    }
    if (!WriteAll(output, produced)) return Fail(kName, "cannot write to standard output");
    // A block of 100 bytes at offset 0 puts the next length field at 104.
    offset += kLengthSize + len;
  }
  if (std::fflush(stdout) != 0) return Fail(kName, "cannot write to standard output");
  return kExitOk;
}

}  // namespace till::tillkit
