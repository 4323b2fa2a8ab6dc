// libFuzzer target for the recordset stream reader: LoadFromStream of the input, then every
// field of every row read (IsNull, GetValue, the blob stream of each variable-size value, the
// nested recordset of each R field, read the same way two levels down), then SaveToStream.
//
// Input: byte 0 chooses
//   bit 0  with definitions: the recordset holds the layout of fuzz/recordset_layout.h and
//          loads without force, so a definitions block in the stream is passed over; without
//          it the recordset has none and takes the stream's (force);
//   bit 1  the stream opens with its total length (field 1), which the fuzzer consumes as a
//          caller does, keeping the bytes it announces;
//   bit 2  the stream reports a huge size, as a connection does;
//   bit 3  LoadLargeValues.
// The rest is the recordset stream.  The recordset refuses the file-name form, as one read
// from a connection does.
//
// Expected failures are exceptions derived from std::exception.  Besides crashes, sanitizer
// reports, leaks, allocations above the fuzzer's malloc limit and other exceptions, these are
// findings:
// - what a loaded recordset saves without definitions does not load again;
// - it loads, but saves different bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "common/base/coding.h"
#include "common/base/rtlstream.h"
#include "common/data/recordsetformat.h"
#include "common/data/vekRecordset.h"
#include "fuzz/fuzz_streams.h"
#include "fuzz/recordset_layout.h"

namespace {

using till::TvekRecordset;
using till::fuzz::TUnknownSizeStream;

constexpr int kMaxNesting = 2;
// Blob bytes read per value at most.
constexpr std::int32_t kMaxBlobRead = 1 << 20;

std::string Bytes(till::TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<std::size_t>(s.Size()));
}

void ReadBlob(TvekRecordset& rs, std::int32_t i) {
  std::unique_ptr<till::TvekBlobStream> blob = rs.OpenBlob(rs.FieldDef(i).Name());
  if (!blob) return;
  const std::int64_t size = blob->Size();
  blob->SetPosition(0);
  char chunk[4096];
  for (std::int64_t done = 0; done < std::min<std::int64_t>(size, kMaxBlobRead);) {
    const std::int32_t got = blob->Read(chunk, sizeof chunk);
    if (got <= 0) break;
    done += got;
  }
}

void ReadRows(TvekRecordset& rs, int depth) {
  const std::int32_t fields = rs.FieldCount();
  for (rs.First(); !rs.Eof(); rs.Next()) {
    for (std::int32_t i = 0; i < fields; ++i) {
      try {
        if (rs.IsNull(i)) continue;
        const till::Variant value = rs.GetValue(i);
        if (value.VarType() == till::TVarKind::kString) (void)value.AsString().size();
        const till::TVEKSymbolDef& def = rs.FieldDef(i);
        const char letter = def.TypeLetter();
        if ((letter == 'A' || letter == 'I' || letter == 'R') && def.Size() == 0) {
          ReadBlob(rs, i);
        }
        if (letter == 'R' && depth < kMaxNesting) {
          std::unique_ptr<TvekRecordset> nested = rs.NestedRecordset(def.Name());
          ReadRows(*nested, depth + 1);
        }
      } catch (const std::exception&) {
        // A row that does not decode fails every field the same way: on to the next row.
        break;
      }
    }
  }
}

// Saved without definitions or total length: tags, then the data and index as they are.  The
// flag 0x04 changes nothing in the layout (flags 0 would mean the stored ones).
std::string SaveBare(TvekRecordset& rs) {
  till::TMemoryStream out;
  rs.SaveToStream(out, till::kRecordsetLocalDefinitions);
  return Bytes(out);
}

void CheckBareRoundTrip(TvekRecordset& loaded) {
  const std::string first = SaveBare(loaded);
  till::TMemoryStream in;
  in.WriteBuffer(first.data(), static_cast<std::int32_t>(first.size()));
  in.SetPosition(0);
  TvekRecordset again;
  again.SetFileNameForm(till::TFileNameForm::kRefuse);
  try {
    again.LoadFromStream(in, true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a saved recordset does not load again: %s\n", e.what());
    std::abort();
  }
  if (again.RecordCount() != loaded.RecordCount() || SaveBare(again) != first) {
    std::fprintf(stderr, "a saved recordset loads as another (%d rows, %d before)\n",
                 again.RecordCount(), loaded.RecordCount());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  const bool with_defs = (selector & 0x01) != 0;
  const bool total_length = (selector & 0x02) != 0;
  const bool unknown_size = (selector & 0x04) != 0;
  const bool large_values = (selector & 0x08) != 0;
  const std::uint8_t* body = data + 1;
  std::size_t body_size = size - 1;
  if (total_length) {
    if (body_size < 4) return 0;
    const std::int32_t total = till::DecodeInt32(body);
    body += 4;
    body_size -= 4;
    if (total >= 0 && static_cast<std::size_t>(total) < body_size) {
      body_size = static_cast<std::size_t>(total);
    }
  }

  till::TMemoryStream memory;
  if (body_size > 0) memory.WriteBuffer(body, static_cast<std::int32_t>(body_size));
  memory.SetPosition(0);
  TUnknownSizeStream unknown(body, body_size);
  till::TStream& stream = unknown_size ? static_cast<till::TStream&>(unknown) : memory;

  TvekRecordset rs;
  rs.SetFileNameForm(till::TFileNameForm::kRefuse);
  if (with_defs) rs.SetDefs(till::fuzz::MakeLayout());
  rs.SetLoadLargeValues(large_values);
  try {
    rs.LoadFromStream(stream, !with_defs);
  } catch (const std::exception&) {
    return 0;
  }
  ReadRows(rs, 0);
  try {
    till::TMemoryStream out;
    rs.SaveToStream(out, 0);
  } catch (const std::exception&) {
    // Definitions read from the stream may not save (a layout past the record limit).
  }
  CheckBareRoundTrip(rs);
  return 0;
}
