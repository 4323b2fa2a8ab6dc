// Writes the seed inputs of vekpack_fuzz into a folder, made by the package writer itself
// playing the server.  Not part of the build; from the source root, after a native build:
//
//   c++ -std=c++20 -I. -Iinclude fuzz/vekpack_seeds.cpp build/linux/libtillcommon.a
//       build/linux/libtillplatform.a -o build/vekpack_seeds
//   build/vekpack_seeds fuzz/corpus/vekpack
//
// Each seed is the mode byte and the read-size byte of vekpack_fuzz, then the server's bytes.

#include <cstdio>
#include <string>

#include "common/base/rtlstream.h"
#include "common/transport/vekpack.h"

namespace {

using till::TMemoryStream;
using till::TvekPackage;
using till::TvekPackageWriter;

std::string Bytes(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), std::size_t(s.Size()));
}

std::string Payload(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "linha " + std::to_string(i % 97) + ";";
  s.resize(n);
  return s;
}

till::TCallHeader Header(const std::string& name, bool compress) {
  till::TCallHeader h;
  h.SetMethodName(name);
  h.SetCompress(compress);
  return h;
}

// An answer: a keep-alive, a header with a text section, a header with a compressed recordset
// section, the end tag.
std::string Answer() {
  TMemoryStream out;
  TvekPackage pack(out);
  TvekPackageWriter writer(pack);
  pack.SendKeepAlive();
  writer.WriteHeader(Header("varanthus.eventos.lista_vendas", false), "ctx");
  writer.WriteText("V;1;Venda");
  writer.EndWrite();
  writer.WriteHeader(Header("resultado", true), "");
  writer.BeginRecordsetSection();
  const std::string rows = Payload(6000);
  writer.Write(rows.data(), std::int32_t(rows.size()));
  writer.EndSection();
  writer.EndWrite();
  pack.WriteInt(till::pack_dt_eof);
  pack.Flush(0);
  return Bytes(out);
}

// Compressed recordset blocks alone: what follows the section tag.
std::string Blocks() {
  TMemoryStream out;
  TvekPackage pack(out);
  TvekPackageWriter writer(pack);
  writer.WriteHeader(Header("r", true), "");
  const std::size_t before = std::size_t(out.Size()) + 8 + till::kCallHeaderSize + 8 + 4;
  writer.BeginRecordsetSection();
  const std::string rows = Payload(9000);
  writer.Write(rows.data(), 10);
  writer.Write(rows.data(), std::int32_t(rows.size()));
  writer.EndSection();
  writer.EndWrite();
  pack.Flush(0);
  return Bytes(out).substr(before);
}

std::string FileAnswer() {
  TMemoryStream file;
  const std::string content = Payload(5000) + std::string(3000, 'x');
  file.Write(content.data(), std::int32_t(content.size()));
  file.SetPosition(0);
  TMemoryStream out;
  TvekPackage pack(out);
  TvekPackageWriter(pack).WriteFileAnswer(1, file, std::int32_t(content.size()));
  return Bytes(out);
}

std::string FileRefusal() {
  TMemoryStream out;
  TvekPackage pack(out);
  TvekPackageWriter(pack).WriteFileRefusal("Arquivo n\xE3o encontrado");
  return Bytes(out);
}

bool Save(const std::string& dir, const char* name, char mode, const std::string& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const std::string data = std::string{mode, '\x10'} + bytes;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vekpack_seeds FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bool ok = Save(dir, "answer", 0, Answer()) && Save(dir, "file", 1, FileAnswer()) &&
                  Save(dir, "refusal", 1, FileRefusal()) && Save(dir, "blocks", 2, Blocks());
  if (!ok) std::fprintf(stderr, "could not write the seeds into %s\n", argv[1]);
  return ok ? 0 : 1;
}
