// The registry: the process's registry behind CreateForType, nested record types, the library
// limit, and copies of definitions taken while other threads reload.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntf_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "platform/fileops.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Field;
using test::IntfTest;
using test::SampleLibrary;

// The process's registry pointed at the test's folder, stopped again afterwards.
class ProcessRegistryTest : public IntfTest {
 protected:
  void SetUp() override {
    IntfTest::SetUp();
    StartInterfaces();
    // Set before any lookup, so that the first library loaded already comes from the test's
    // folder.
    TVEKInterfaces& process = TVEKInterfaces::Instance();
    process.SetProgramFolder(folder_);
    process.SetServerEnvironment(true);
    process.SetWatchFiles(false);
  }
  void TearDown() override {
    // Frees the registry with its libraries and settings, so the next test starts with a new one.
    StopInterfaces();
    IntfTest::TearDown();
  }
};

TEST_F(ProcessRegistryTest, CreateForTypeCopiesAnEntrysDefinitions) {
  Write(SampleLibrary(36), "sample");
  // The last argument picks the side to copy: 0 gives the result fields here, and 1 further down
  // gives the parameters.
  std::unique_ptr<TVEKSymbolDefs> result =
      TVEKSymbolDefs::CreateForType("sample.eventos.lista_vendas", false, 0);
  EXPECT_EQ(result->FullName(), "sample.eventos.lista_vendas");
  EXPECT_EQ(result->LibraryName(), "sample");
  EXPECT_EQ(result->Kind(), 0);
  EXPECT_EQ(result->FormatVersion(), 36);
  EXPECT_EQ(result->TypeId(), 101);
  EXPECT_EQ(result->EntryFlags(), kKindRead);
  EXPECT_EQ(result->Caption(), "Eventos de venda");
  EXPECT_EQ(result->IsLocal(), 0);
  ASSERT_EQ(result->Count(), 2);
  EXPECT_EQ(result->Item(1).Name(), "DESCRICAO");
  EXPECT_EQ(result->Item(1).GroupName(), "Principal");

  // The library is spelled in capitals to show that its name is matched without regard to case.
  std::unique_ptr<TVEKSymbolDefs> params =
      TVEKSymbolDefs::CreateForType("SAMPLE.filiais.nova", true, 1);
  EXPECT_EQ(params->Kind(), 1);
  EXPECT_EQ(params->Count(), 2);
  // The flag passed to CreateForType is set on the registry's own entry, not on the copy, so it
  // can be read back here.
  EXPECT_TRUE(TVEKInterfaces::Instance().FindEntry("sample.filiais.nova").UseExtensions());

  // Two different failures: here the library loads but has no such entry, while below the library
  // file itself is missing and the message gives its full path.
  EXPECT_THROW(TVEKSymbolDefs::CreateForType("sample.eventos.nenhum", false, 0),
               TVEKInterfaceError);
  EXPECT_THROW_MESSAGE(TVEKSymbolDefs::CreateForType("nenhuma.eventos.lista", false, 0),
                       TVEKInterfaceError, kErrCannotAccessFile + PathOf("nenhuma.vek"));
}

TEST_F(ProcessRegistryTest, NestedRecordTypesComeFromTheRegistry) {
  TVekLibraryModel model = SampleLibrary(37);
  TVekFieldModel nested = Field("FILIAL", 'R', 0);
  nested.RecordTypeName = "filiais.nova";  // qualified with the library's name when read
  model.entries[0].result.push_back(nested);
  Write(model, "sample");
  std::unique_ptr<TVEKSymbolDefs> result =
      TVEKSymbolDefs::CreateForType("sample.eventos.lista_vendas", false, 0);
  // The sample entry has two result fields, so the one added above is the third, at index 2.
  TVEKSymbolDef& field = result->Item(2);
  EXPECT_EQ(field.RecordTypeName(), "sample.filiais.nova");
  // The field holds just a type name; its definitions are fetched through the installed factory,
  // which is why this test needs the process's registry.
  TVEKCustomSymbolDefs& record = field.NestedDefs();
  ASSERT_EQ(record.Count(), 2);
  EXPECT_EQ(record.Item(0).Name(), "NOME");
}

TEST_F(ProcessRegistryTest, StoppingUninstallsTheFactory) {
  Write(SampleLibrary(37), "sample");
  StopInterfaces();
  // The file is there, so the error comes from the missing factory and not from the loading.
  EXPECT_THROW(TVEKSymbolDefs::CreateForType("sample.eventos.lista_vendas", false, 0),
               TVEKInterfaceError);
  StartInterfaces();
  // The restarted registry is a new object with default settings, so all three have to be set
  // again.
  TVEKInterfaces::Instance().SetProgramFolder(folder_);
  TVEKInterfaces::Instance().SetServerEnvironment(true);
  TVEKInterfaces::Instance().SetWatchFiles(false);
  EXPECT_EQ(TVEKSymbolDefs::CreateForType("sample.eventos.lista_vendas", false, 0)->Count(), 2);
}

TEST_F(IntfTest, The256thLibraryIsRefused) {
  // Makes one file more than the limit, lib0 to lib255. They are empty, which is enough for
  // GetLibrary to take them.
  for (std::size_t i = 0; i <= kMaxLibraries; ++i) {
    test::WriteFileBytes(PathOf("lib" + std::to_string(i) + ".vek"), "");
  }
  for (std::size_t i = 0; i < kMaxLibraries; ++i) {
    ASSERT_NE(registry_.GetLibrary("lib" + std::to_string(i)), nullptr);
  }
  // lib0 to lib254 fill the 255 places, so lib255 is the 256th library and is refused before its
  // file is opened.
  EXPECT_THROW_MESSAGE(registry_.GetLibrary("lib255"), TVEKInterfaceError,
                       std::string(kErrTooManyLibraries) + "lib255");
  EXPECT_EQ(registry_.Count(), kMaxLibraries);
  // Those loaded are still found.
  EXPECT_EQ(registry_.GetLibrary("LIB7"), &registry_.Library(7));
}

TEST_F(IntfTest, CopiesTakenUnderTheRegistryLockNeverMeetAReload) {
  const std::string path = Write(SampleLibrary(37), "sample");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  std::atomic<bool> stop{false};
  // Another thread keeps reloading the library: a new date, a change noted, a lookup.
  std::thread reloader([&] {
    auto date = *plat::FileWriteTime(path);
    while (!stop) {
      // A file whose date has not changed is not read again, so each round moves the date on by a
      // second.
      date += std::chrono::seconds(1);
      plat::SetFileWriteTime(path, date);
      lib.NoteChange();
      // The lookup is what carries out the reload; NoteChange merely records that one is due.
      registry_.FindEntry("sample.filiais.nova");
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Covers both the lookup and the copy. With the lock taken for the lookup alone, the other
    // thread could reload the library and leave e dangling before AssignDefs reads it.
    std::lock_guard lock(registry_.Mutex());
    TVEKInterface& e = registry_.FindEntry("sample.eventos.lista_vendas");
    TVEKSymbolDefs copy;
    copy.AssignDefs(e.ResultDefs());
    ASSERT_EQ(copy.Count(), 2);
  }
  stop = true;
  reloader.join();
}

}  // namespace
}  // namespace till
