// libFuzzer target for the symbol-definition readers: the collection block (LoadDefs, with
// nested blocks), one definition record of any format version, the group record, and the
// lookup-text parser.
//
// Input: byte 0 picks the reader (bits 0-1), the stream (bit 2: one that knows its size, or one
// that reports a huge size like a network stream), force (bit 3) and the level (bit 4: 1 or
// 2); byte 1 is the format version of a record or group; byte 2 the record mode; the rest is
// the stream content or the lookup text.  Expected failures are exceptions.  Besides crashes,
// sanitizer reports and allocations above the malloc limit, these are findings:
// - a block that loads does not come back the same after a second save and load (but for the
//   qualified names, which lose a leading "." at each load);
// - the text built from a parsed lookup list does not parse to the same keys.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "common/base/rtlstream.h"
#include "common/data/vekSymbolDefs.h"
#include "fuzz/fuzz_streams.h"

namespace {

using till::fuzz::TUnknownSizeStream;

std::string Saved(till::TVEKSymbolDefs& defs, std::uint8_t mode, int level) {
  till::TMemoryStream out;
  defs.SaveDefs(out, mode, level);
  return std::string(reinterpret_cast<const char*>(out.Memory()),
                     static_cast<std::size_t>(out.Size()));
}

// Clears the names that every load qualifies again (a leading "." goes each time), recursively.
void ForgetQualifiedNames(till::TVEKCustomSymbolDefs& defs) {
  defs.SetFullName("");
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    till::TVEKSymbolDef& def = defs.Item(i);
    def.SetRecordTypeName("");
    if (def.CreatedNestedDefs() != nullptr) ForgetQualifiedNames(*def.CreatedNestedDefs());
  }
}

// A loaded block, saved and loaded again, is read whole and keeps every field from then on.
void CheckBlockRoundTrip(till::TVEKSymbolDefs& loaded, std::uint8_t mode, int level) {
  const std::string first = Saved(loaded, mode, level);
  till::TMemoryStream stream;
  stream.WriteBuffer(first.data(), static_cast<std::int32_t>(first.size()));
  stream.SetPosition(0);
  till::TVEKSymbolDefs again;
  again.LoadDefs(stream, true, level);
  if (stream.Position() != stream.Size()) std::abort();
  const std::string second = Saved(again, mode, level);
  till::TMemoryStream stream2;
  stream2.WriteBuffer(second.data(), static_cast<std::int32_t>(second.size()));
  stream2.SetPosition(0);
  till::TVEKSymbolDefs third;
  third.LoadDefs(stream2, true, level);
  ForgetQualifiedNames(again);
  ForgetQualifiedNames(third);
  if (Saved(third, mode, level) != Saved(again, mode, level)) std::abort();
}

void ReadBlock(till::TStream& stream, bool force, int level, bool check) {
  till::TVEKSymbolDefs defs;
  defs.LoadDefs(stream, force, level);
  for (std::int32_t i = 0; i < defs.Count(); ++i) (void)defs.IndexOf(defs.Item(i).Name());
  if (check) {
    // The mode of the loaded block decides how it is saved again.
    stream.SetPosition(0);
    std::uint8_t mode = 0;
    stream.ReadBuffer(&mode, 1);
    CheckBlockRoundTrip(defs, mode == 0 ? till::kModeFull : till::kModeCompact, level);
  }
}

void ParseLookup(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  till::TLookupList list;
  till::ParseLookupText(text, list);
  till::TLookupList again;
  till::ParseLookupText(till::BuildLookupText(list), again);
  if (again.Count() != list.Count()) std::abort();
  for (std::int32_t i = 0; i < list.Count(); ++i) {
    if (again.Item(i).key != list.Item(i).key) std::abort();
  }
  (void)till::MergeLookupText(text, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t selector = data[0];
  const std::uint16_t version = data[1];
  const std::uint8_t mode = data[2];
  const std::uint8_t* body = data + 3;
  const std::size_t body_size = size - 3;
  const bool force = (selector & 0x08) != 0;
  const int level = (selector & 0x10) != 0 ? 2 : 1;

  if ((selector & 0x03) == 3) {
    ParseLookup(body, body_size);
    return 0;
  }
  till::TMemoryStream memory;
  if (body_size > 0) memory.WriteBuffer(body, static_cast<std::int32_t>(body_size));
  memory.SetPosition(0);
  TUnknownSizeStream unknown(body, body_size);
  const bool sized = (selector & 0x04) == 0;
  till::TStream& stream = sized ? static_cast<till::TStream&>(memory) : unknown;
  try {
    switch (selector & 0x03) {
      case 0:
        ReadBlock(stream, force, level, sized);
        break;
      case 1: {
        till::TVEKSymbolDefs owner;
        owner.SetLibraryName("lib");
        auto def = std::make_unique<till::TVEKSymbolDef>(&owner, till::kKindRecord);
        def->LoadRecord(stream, version, mode, level);
        till::TVEKSymbolDef& added = owner.Add(std::move(def));
        owner.ComputeOffsets();
        till::TMemoryStream out;
        added.SaveRecord(out, version, mode == 0 ? till::kModeFull : till::kModeCompact, level);
        break;
      }
      case 2: {
        till::TVEKGroupDef group;
        group.LoadRecord(stream, version);
        till::TMemoryStream out;
        group.SaveRecord(out, version);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
