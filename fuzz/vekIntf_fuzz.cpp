// The interface-file reader on arbitrary bytes: the header, the index and every entry body.
//
// Input: one byte that selects the form, then:
// - even: a whole library file, read as a built-in copy is (TVEKInterfaceLib::OpenImage); every
//   entry's header and definitions are loaded.
// - odd: a format version byte (taken modulo 37, plus 1) and one entry body.  The harness reads
//   the body's entry header to learn its name and wraps the body in a library file with a
//   header and an index that name it, so that the definition part behind a damaged or odd
//   header is reached as well.
// Every failure must be a TVEKInterfaceError or another std::exception: a crash, an abort or a
// sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/base/rtlstream.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfIndex.h"

namespace {

void LoadEverything(const std::string& image) {
  std::unique_ptr<till::TVEKInterfaceLib> library;
  try {
    library = till::TVEKInterfaceLib::OpenImage("fuzz", image);
  } catch (const std::exception&) {
    return;
  }
  for (till::TVEKInterface* entry : library->Entries()) {
    try {
      entry->TypeId();
      entry->Caption();
      entry->ResultDefs();
      entry->ParamDefs();
    } catch (const std::exception&) {
    }
  }
}

// The name the body's entry header gives, or nothing readable.
bool BodyName(const std::string& body, int version, std::string& name) {
  try {
    till::TMemoryStream stream;
    stream.WriteBuffer(body.data(), static_cast<std::int32_t>(body.size()));
    stream.SetPosition(0);
    till::TIntfEntryHeader header;
    if (version < till::kFirstChunkedVersion) {
      header = till::ReadEntryHeader(stream, version, "fuzz");
    } else {
      till::TMemoryStream expanded;
      std::vector<std::uint8_t> buffer;
      till::ExpandChunkSequence(stream, expanded, buffer, "fuzz");
      header = till::ReadEntryHeader(expanded, version, "fuzz");
    }
    name = header.full_name;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A library file holding body as its only entry, named name.
std::string WrapBody(const std::string& body, int version, const std::string& name) {
  till::TMemoryStream file;
  std::string head = "NYR00";
  head[3] = static_cast<char>('0' + version / 10);
  head[4] = static_cast<char>('0' + version % 10);
  head += '\0';
  head += '\x01';
  head += '\0';
  file.WriteBuffer(head.data(), static_cast<std::int32_t>(head.size()));
  file.WriteBuffer(body.data(), static_cast<std::int32_t>(body.size()));
  std::unique_ptr<till::TVEKIntfIndex> index =
      till::NewIntfIndex(till::IndexVersionForFormat(version), 1);
  till::TIndexInfo info;
  info.name = name;
  info.offset = static_cast<std::uint32_t>(till::kIntfHeaderSize);
  index->SetEntry(0, info);
  index->WriteIndex(file);
  return std::string(reinterpret_cast<const char*>(file.Memory()),
                     static_cast<std::size_t>(file.Size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    LoadEverything(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
  }
  if (size < 2) return 0;
  const int version = data[1] % 37 + 1;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string name;
  if (!BodyName(body, version, name)) return 0;
  try {
    LoadEverything(WrapBody(body, version, name));
  } catch (const std::exception&) {
    // A name the index cannot hold.
  }
  return 0;
}
