#pragma once
// Fixtures of the interface library's tests: a scratch folder with a registry of its own, the
// sample libraries written through the interface-file writer, and a capture of the debugger
// output.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfWriter.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/debugcapture.h"
#include "tests/support/files.h"

namespace till::test {

inline TVekFieldModel Field(std::string name, char letter, std::uint16_t size,
                            std::string group = std::string()) {
  TVekFieldModel f = TVekFieldModel::Make(std::move(name), letter, size);
  f.GroupName = std::move(group);
  return f;
}

// The sample library: a read method with groups on both sides, a create method, and a
// descriptor entry of the group filiais.
inline TVekLibraryModel SampleLibrary(int format_version, bool split_bodies = false) {
  TVekLibraryModel lib;
  lib.format_version = format_version;
  lib.split_bodies = split_bodies;

  TVekEntryModel& read = lib.entries.emplace_back();
  read.name = "eventos.lista_vendas";
  read.kind = kKindRead;
  read.TypeId = 101;
  read.Caption = "Eventos de venda";
  read.header_text1 = "first";
  read.header_text2 = "second";
  read.header_byte1 = 7;
  read.header_byte2 = 8;
  read.header_byte4 = 9;
  read.result_groups.push_back({"Principal", 1, 0, 0, 0, "", ""});
  read.param_groups.push_back({"Filtro", 2, 0, 1, 0, "", ""});
  read.result.push_back(Field("EVENTO", 'N', 10, "Principal"));
  read.result.push_back(Field("DESCRICAO", 'A', 40, "Principal"));
  read.params.push_back(Field("ev_tipos", 'A', 20, "Filtro"));

  TVekEntryModel& create = lib.entries.emplace_back();
  create.name = "filiais.nova";
  create.kind = kKindCreate;
  create.TypeId = 202;
  create.params.push_back(Field("NOME", 'A', 60));
  create.params.push_back(Field("UF", 'A', 2));

  TVekEntryModel& descriptor = lib.entries.emplace_back();
  descriptor.name = "filiais.descritor";
  descriptor.kind = kKindDescriptor;
  descriptor.TypeId = 203;
  descriptor.result.push_back(Field("FILIAL", 'N', 6));
  return lib;
}

// The library with one more entry, "novos.metodo", at the end: the bodies that were there keep
// their places.
inline TVekLibraryModel GrownLibrary(TVekLibraryModel lib = SampleLibrary(37)) {
  TVekEntryModel& e = lib.entries.emplace_back();
  e.name = "novos.metodo";
  e.kind = kKindRead;
  e.result.push_back(Field("NOVO", 'N', 4));
  return lib;
}

// A scratch folder and a registry that looks for libraries there, in a server environment
// (no loader), without watching files.
class IntfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    folder_ = plat::TempDirectory() + "vekintf_test_" + std::to_string(plat::CurrentProcessId()) +
              "_" + std::to_string(counter++);
    ASSERT_TRUE(plat::ForceFolders(folder_));
    registry_.SetProgramFolder(folder_);
    registry_.SetServerEnvironment(true);
    registry_.SetWatchFiles(false);
  }
  void TearDown() override {
    registry_.Clear();
    ClearExtensionFiles();
    plat::RemoveTree(folder_);
  }

  std::string PathOf(const std::string& file) const { return plat::JoinPath(folder_, file); }

  // Writes the library file name + ".vek" (and its bodies) into the folder; returns its path.
  std::string Write(const TVekLibraryModel& model, const std::string& name) {
    const std::string path = PathOf(name + kLibraryExt);
    WriteLibraryFile(model, path);
    return path;
  }

  std::string folder_;
  TVEKInterfaces registry_;
};

}  // namespace till::test
