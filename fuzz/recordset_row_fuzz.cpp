// libFuzzer target for the recordset's row decoding: the input becomes the data and index
// streams of a recordset with the layout of fuzz/recordset_layout.h, framed as a recordset
// stream (version 1, flags 0, a tags block with no tags, data, index), then read twice: loaded
// with LoadFromStream, and mapped with MapStream over the same bytes.  Every row is read.
//
// Input: byte 0 chooses
//   bit 0  the index: set, bytes 1-2 (u16, little-endian) are the data length, the data
//          follows and the rest is the index; clear, the rest is the data and the index is made
//          here: the rows one after another from offset 0, each as long as its fields (the
//          first one that does not decode takes what is left), then an entry with a
//          negative offset, one of length 0 and one that runs one byte past the data;
//   bit 1  LoadLargeValues.
//
// Besides crashes, sanitizer reports, leaks, allocations above the fuzzer's malloc limit and
// exceptions other than the documented ones, a finding is a row that does not read as this
// target's own reading of the row layout (common/data/vekRecordset.h) says: a row that
// decodes must give each field's null bit and bytes (GetRaw); one that does not must throw
// EvekRecordsetError "EOF error trying to read a ... recordset".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/base/rtlstream.h"
#include "common/data/vekRecordset.h"
#include "fuzz/recordset_layout.h"

namespace {

using till::TvekRecordset;
using till::fuzz::kLayout;
using till::fuzz::kLayoutFields;

// Rows longer than this are decoded from the data stream in place unless large values are
// loaded; shorter ones are read whole first (vekRecordset.cpp).
constexpr std::int64_t kWholeRowLimit = 1 << 20;

struct TEntry {
  std::int32_t offset;
  std::int32_t length;
};

// What reading a row must give.
struct TExpected {
  bool ok = true;
  std::int64_t used = 0;  // bytes of the row the fields take, when ok
  bool null[kLayoutFields] = {};
  std::string raw[kLayoutFields];
};

std::int32_t FixedWidth(const till::fuzz::TLayoutField& f) {
  switch (f.letter) {
    case 'N':
      return f.decimals == 0 ? 4 : 8;
    case 'B':
      return 2;
    case 'A':
    case 'I':
    case 'R':
      return -1;
    default:
      return 8;  // D, H, M
  }
}

// The row at entry e of data, read as the layout says.  A row is read whole (its length
// checked against the data first) when it is short or large values are loaded; a longer one
// is read in place, where each read needs the bytes to be there and within the row, and a
// large value that is passed over needs only to be within the row.
TExpected Expect(const std::string& data, TEntry e, bool large) {
  TExpected x;
  if (e.offset < 0 || e.length < 1) {
    std::fill(std::begin(x.null), std::end(x.null), true);
    return x;
  }
  const auto data_end = static_cast<std::int64_t>(data.size());
  const std::int64_t row_end = static_cast<std::int64_t>(e.offset) + e.length;
  const bool whole = e.length <= kWholeRowLimit || large;
  if (whole && row_end > data_end) {
    x.ok = false;
    return x;
  }
  std::int64_t p = e.offset;
  auto left = [&] { return row_end - p; };
  auto present = [&](std::int64_t n) { return p + n <= data_end; };
  auto bytes_at = [&](std::int64_t n) {
    return data.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(n));
  };
  auto fail = [&x] {
    x.ok = false;
    return x;
  };
  if (left() < 1 || !present(1)) return fail();
  const auto map_bytes = static_cast<std::uint8_t>(data[static_cast<std::size_t>(p)]);
  if (left() < 1 + map_bytes || !present(1 + map_bytes)) return fail();
  const std::int32_t map_bits = map_bytes / 4 * 32;
  const std::string map = bytes_at(1 + map_bytes);
  p += 1 + map_bytes;
  for (std::int32_t i = 0; i < kLayoutFields; ++i) {
    if (i >= map_bits) return fail();
    if ((static_cast<std::uint8_t>(map[1 + i / 8]) >> (i % 8) & 1) != 0) {
      x.null[i] = true;
      continue;
    }
    const till::fuzz::TLayoutField& f = kLayout[i];
    const std::int32_t width = FixedWidth(f);
    if (width >= 0) {
      if (width > left() || !present(width)) return fail();
      x.raw[i] = bytes_at(width);
      p += width;
      continue;
    }
    if (left() < 4 || !present(4)) return fail();
    const std::int32_t length =
        till::DecodeInt32(reinterpret_cast<const std::uint8_t*>(data.data()) + p);
    p += 4;
    if (length < 0 || length > left()) return fail();
    if (f.size > 0) {
      if (length > till::kMaxUncheckedString || !present(length)) return fail();
      x.raw[i] = bytes_at(length) + '\0';
    } else if (large) {
      if (!present(length)) return fail();
      x.raw[i] = bytes_at(length);
    }
    p += length;
  }
  x.used = p - e.offset;
  return x;
}

// The rows of data one after another, each as long as its fields; then the special entries.
std::vector<TEntry> MakeIndex(const std::string& data, bool large) {
  std::vector<TEntry> index;
  const auto size = static_cast<std::int32_t>(data.size());
  std::int32_t at = 0;
  while (at < size && index.size() < 4096) {
    const TExpected x = Expect(data, TEntry{at, size - at}, large);
    if (!x.ok) {
      index.push_back(TEntry{at, size - at});
      break;
    }
    index.push_back(TEntry{at, static_cast<std::int32_t>(x.used)});
    at += static_cast<std::int32_t>(x.used);
  }
  index.push_back(TEntry{-1, 8});
  index.push_back(TEntry{0, 0});
  index.push_back(TEntry{size > 0 ? size - 1 : 0, 2});
  return index;
}

void PutInt32(std::string& out, std::int32_t v) {
  std::uint8_t b[4];
  till::EncodeFixed32(b, static_cast<std::uint32_t>(v));
  out.append(reinterpret_cast<const char*>(b), 4);
}

// The recordset stream: version 1, flags 0, a tags block holding the tag count 0, the data,
// the index.
std::string Frame(const std::string& data, const std::string& index) {
  std::string s("\x01\x00", 2);
  PutInt32(s, 4);
  PutInt32(s, 0);
  PutInt32(s, static_cast<std::int32_t>(data.size()));
  s += data;
  PutInt32(s, static_cast<std::int32_t>(index.size()));
  s += index;
  return s;
}

[[noreturn]] void Finding(const char* how, std::int32_t row, std::int32_t field, TEntry e) {
  std::fprintf(stderr, "%s: row %d (offset %d, length %d), field %d\n", how, row, e.offset,
               e.length, field);
  std::abort();
}

void CheckRow(TvekRecordset& rs, std::int32_t row, TEntry e, const TExpected& x) {
  if (!x.ok) {
    try {
      rs.GetRaw(0);
    } catch (const till::EvekRecordsetError& error) {
      if (std::strncmp(error.what(), till::kErrRowEofPrefix, std::strlen(till::kErrRowEofPrefix))) {
        Finding("a row that does not decode throws another text", row, 0, e);
      }
      return;
    }
    Finding("a row that does not decode reads", row, 0, e);
  }
  for (std::int32_t i = 0; i < kLayoutFields; ++i) {
    bool null = false;
    std::string raw;
    try {
      null = rs.IsNull(i);
      raw = rs.GetRaw(i);
    } catch (const std::exception&) {
      Finding("a row that decodes throws", row, i, e);
    }
    if (null != x.null[i]) Finding("a field's null bit differs", row, i, e);
    if (raw != x.raw[i]) Finding("a field's bytes differ", row, i, e);
  }
  // The conversions of the values read; a value may be out of its kind's range.
  for (std::int32_t i = 0; i < kLayoutFields; ++i) {
    try {
      (void)rs.GetValue(i);
    } catch (const std::exception&) {
    }
  }
  if (!x.null[till::fuzz::kNestedField]) {
    try {
      std::unique_ptr<TvekRecordset> nested =
          rs.NestedRecordset(kLayout[till::fuzz::kNestedField].name);
      for (nested->First(); !nested->Eof(); nested->Next()) {
        for (std::int32_t i = 0; i < nested->FieldCount(); ++i) (void)nested->GetValue(i);
      }
    } catch (const std::exception&) {
    }
  }
}

void ReadAll(TvekRecordset& rs, const std::string& data, const std::vector<TEntry>& index,
             bool large) {
  if (rs.RecordCount() != static_cast<std::int32_t>(index.size())) {
    std::fprintf(stderr, "%d rows read, %zu in the index\n", rs.RecordCount(), index.size());
    std::abort();
  }
  for (std::int32_t r = 0; r < rs.RecordCount(); ++r) {
    rs.GoTo(r);
    const TEntry e = index[static_cast<std::size_t>(r)];
    CheckRow(rs, r, e, Expect(data, e, large));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  const bool given_index = (input[0] & 0x01) != 0;
  const bool large = (input[0] & 0x02) != 0;
  const char* rest = reinterpret_cast<const char*>(input + 1);
  std::size_t rest_size = size - 1;

  std::string data;
  std::vector<TEntry> index;
  if (given_index) {
    if (rest_size < 2) return 0;
    const std::size_t n = std::min<std::size_t>(till::DecodeFixed16(input + 1), rest_size - 2);
    data.assign(rest + 2, n);
    const char* p = rest + 2 + n;
    for (std::size_t left = rest_size - 2 - n; left >= 8; left -= 8, p += 8) {
      const auto* b = reinterpret_cast<const std::uint8_t*>(p);
      index.push_back(TEntry{till::DecodeInt32(b), till::DecodeInt32(b + 4)});
    }
  } else {
    data.assign(rest, rest_size);
    index = MakeIndex(data, large);
  }
  std::string index_bytes;
  for (const TEntry& e : index) {
    PutInt32(index_bytes, e.offset);
    PutInt32(index_bytes, e.length);
  }
  const std::string framed = Frame(data, index_bytes);

  till::TMemoryStream memory;
  memory.WriteBuffer(framed.data(), static_cast<std::int32_t>(framed.size()));

  {
    TvekRecordset loaded;
    loaded.SetFileNameForm(till::TFileNameForm::kRefuse);
    loaded.SetDefs(till::fuzz::MakeLayout());
    loaded.SetLoadLargeValues(large);
    memory.SetPosition(0);
    loaded.LoadFromStream(memory, false);
    ReadAll(loaded, data, index, large);
  }
  {
    TvekRecordset mapped;
    mapped.SetFileNameForm(till::TFileNameForm::kRefuse);
    mapped.SetDefs(till::fuzz::MakeLayout());
    mapped.SetLoadLargeValues(large);
    memory.SetPosition(0);
    mapped.MapStream(memory);
    if (memory.Position() != memory.Size()) {
      std::fprintf(stderr, "MapStream left the stream at %lld of %lld\n",
                   static_cast<long long>(memory.Position()),
                   static_cast<long long>(memory.Size()));
      std::abort();
    }
    ReadAll(mapped, data, index, large);
  }
  return 0;
}
