// libFuzzer target for the readers of the typed value stream: the length-prefixed string
// readers, the block skip and copy, the null map and DataToVar over every type letter.
//
// Input: byte 0 picks the stream (bit 0: one that knows its size, or one that reports a huge
// size like a network stream); byte 1 picks the field format for DataToVar; the rest is the
// stream content, read again and again by the reader chosen from the low bits of each pass.
// Expected failures are exceptions; a crash, a sanitizer report or an allocation above the
// fuzzer's malloc limit is a finding.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "common/base/rtlstream.h"
#include "common/data/substre.h"
#include "common/data/vekStream.h"
#include "fuzz/fuzz_streams.h"

namespace {

using till::fuzz::TUnknownSizeStream;

const char kLetters[] = {'N', '+', 'A', 'I', 'R', 'B', 'D', 'T', 'H', 'M', 'X'};

till::TvekFieldFormat FormatFrom(std::uint8_t selector) {
  till::TvekFieldFormat field;
  field.type_letter = kLetters[(selector & 0x0F) % sizeof kLetters];
  field.size = (selector & 0x10) != 0 ? 10 : 0;
  field.decimals = (selector & 0x20) != 0 ? 2 : 0;
  return field;
}

void Exercise(till::TvekStream& stream, const till::TvekFieldFormat& field) {
  till::TMemoryStream sink;
  for (int pass = 0; pass < 64; ++pass) {
    try {
      switch (pass % 7) {
        case 0:
          stream.ReadString();
          break;
        case 1:
          stream.ReadDataString();
          break;
        case 2:
          stream.ReadStringWithNullTerm();
          break;
        case 3:
          stream.SkipBlock();
          break;
        case 4:
          stream.CopyBlockTo(sink);
          break;
        case 5: {
          till::TBits bits;
          bits.ReadFrom(stream);
          break;
        }
        case 6: {
          // The rest of the stream as one raw value, as a row buffer would hold it.
          const std::string bytes = stream.ReadDataString();
          const till::Variant value = till::DataToVar(bytes, field);
          till::TMemoryStream out;
          till::VarToData(value, out, field, true);
          break;
        }
      }
    } catch (const std::exception&) {
      // Damaged input is expected to fail; reading goes on from where it stopped.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const till::TvekFieldFormat field = FormatFrom(data[1]);
  const std::uint8_t* content = data + 2;
  const std::size_t length = size - 2;

  // DataToVar straight on the content, every letter.
  for (char letter : kLetters) {
    till::TvekFieldFormat each = field;
    each.type_letter = letter;
    try {
      till::DataToVar(std::string(reinterpret_cast<const char*>(content), length), each);
    } catch (const std::exception&) {
    }
  }

  if ((data[0] & 1) == 0) {
    auto* memory = new till::TMemoryStream();
    memory->WriteBuffer(content, static_cast<std::int32_t>(length));
    memory->SetPosition(0);
    till::TvekStream stream(memory, true);
    Exercise(stream, field);
  } else {
    till::TvekStream stream(new TUnknownSizeStream(content, length), true);
    Exercise(stream, field);
  }
  return 0;
}
