// Arbitrary bytes as the server's side of a package conversation.  The first byte picks what
// the client does with the rest:
//   0  reads an answer: signatures (answering keep-alives), then headers with their text,
//      text and recordset sections (compressed ones read through the reader) up to the end tag
//   1  reads a file answer into a memory stream
//   2  reads one compressed recordset section of a header that allows compression (the
//      header section and the tag are put in front of the bytes)
// The second byte sets how many bytes each stream read delivers.  When the bytes run out the
// stream reports a lost connection, so no path waits for a time-out.  Every failure must be one
// of the package's exceptions; nothing may crash or allocate without bound.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/data/vekStream.h"
#include "common/transport/vekpack.h"

namespace {

class TScriptConn : public till::TCustomConn {
 public:
  TScriptConn(const std::uint8_t* data, std::size_t size, std::int32_t piece)
      : data_(data), size_(size), piece_(piece) {}
  std::int32_t Read(void* buffer, std::int32_t count) override {
    if (count <= 0) return 0;
    if (pos_ >= size_) return kConnLost;
    const auto n = static_cast<std::int32_t>(
        std::min<std::size_t>({std::size_t(count), std::size_t(piece_), size_ - pos_}));
    std::memcpy(buffer, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return n;
  }
  std::int32_t Write(const void*, std::int32_t count) override { return count; }
  void Reconnect() override {}
  std::int32_t SetTimeout(std::int32_t) override { return 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::int32_t piece_;
};

void AppendInt(std::basic_string<std::uint8_t>& s, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// Reads the current section to its end (a read that delivers nothing ends it).
void DrainSection(till::TvekPackageReader& reader) {
  char buf[5000];
  for (int reads = 0; reads < 100000; ++reads) {
    if (reader.Read(buf, sizeof buf) <= 0) return;
  }
}

void ReadAnswer(till::TvekPackage& pack, till::TvekPackageReader& reader) {
  std::int32_t sig;
  while ((sig = pack.ReadSignature(0)) == till::kSigKeepAlive) pack.AnswerKeepAlive();
  if (sig != till::kSigRequest) return;
  while (reader.NextHeader()) {
    till::TCallHeader header;
    std::string text;
    reader.ReadHeader(header, text);
    (void)header.MethodName();
    const std::int32_t tag = reader.ReadTag();
    if (tag == till::pack_dt_text) {
      (void)pack.ReadTextBlock();
    } else if (tag == till::pack_dt_recordset || tag == till::pack_dt_zrecordset) {
      reader.BeginSection(tag);
      DrainSection(reader);
      reader.EndSection();
    }
    reader.EndRead();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const std::int32_t piece = 1 + data[1] % 64 * 97;
  std::basic_string<std::uint8_t> script;
  if (mode == 2) {
    till::TCallHeader header;
    header.SetCompress(true);
    AppendInt(script, till::pack_dt_header);
    AppendInt(script, std::int32_t(header.Encode().size()));
    script.append(header.Encode().data(), header.Encode().size());
    AppendInt(script, till::pack_dt_header_text);
    AppendInt(script, 0);
    AppendInt(script, till::pack_dt_zrecordset);
  }
  script.append(data + 2, size - 2);
  TScriptConn conn(script.data(), script.size(), piece);
  till::TPackageTimeouts timeouts;
  timeouts.read = 50;
  timeouts.retry_sleep = 0;
  till::TvekPackage pack(conn, timeouts);
  till::TvekPackageReader reader(pack);
  try {
    switch (mode) {
      case 0:
        ReadAnswer(pack, reader);
        break;
      case 1: {
        till::TMemoryStream dest;
        dest.Write("partial", 7);
        std::int32_t value = 0, file_size = 0;
        std::int32_t last = -1;
        reader.OnProgress = [&](void*, std::int32_t percent, bool&) {
          if (percent < 0 || percent > 100 || percent < last) __builtin_trap();
          last = percent;
        };
        reader.ReceiveFile(dest, value, file_size, true);
        if (dest.Size() != 7 + std::int64_t(file_size)) __builtin_trap();
        break;
      }
      case 2: {
        if (!reader.NextHeader()) __builtin_trap();
        till::TCallHeader header;
        std::string text;
        reader.ReadHeader(header, text);
        reader.BeginRecordsetSection();
        DrainSection(reader);
        reader.EndSection();
        reader.EndRead();
        break;
      }
    }
  } catch (const till::EPackageError&) {
  } catch (const till::ENoConnectionError&) {
  } catch (const till::ERemoteFileError&) {
  } catch (const till::EvekStreamError&) {
  }
  return 0;
}
