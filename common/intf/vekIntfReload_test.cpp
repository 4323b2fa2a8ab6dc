// Reloads: a library file replaced while the program runs is read again at the next lookup
// once the file watcher saw it; replacements with the same date or no bytes are ignored, and
// a deleted file keeps the index loaded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntf_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tests/support/waituntil.h"

namespace till {
namespace {

using test::GrownLibrary;
using test::IntfTest;
using test::SampleLibrary;

class IntfReloadTest : public IntfTest {
 protected:
  void SetUp() override {
    IntfTest::SetUp();
    path_ = Write(SampleLibrary(37), "sample");
    registry_.OnReload = [this](TVEKInterfaceLib&) { ++reloads_; };
  }

  // Writes the grown library beside the file and renames it over, with the given date.
  void Replace(plat::TFileTime date, const TVekLibraryModel& grown = GrownLibrary()) {
    const std::string fresh = PathOf("fresh.vek");
    WriteLibraryFile(grown, fresh);
    ASSERT_TRUE(plat::SetFileWriteTime(fresh, date));
    ASSERT_TRUE(plat::RenameReplace(fresh, path_));
  }

  bool HasNewEntry() { return registry_.EntryExists("sample.novos.metodo"); }

  std::string path_;
  int reloads_ = 0;
};

TEST_F(IntfReloadTest, ANoticedChangeReloadsAtTheNextLookup) {
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  const std::int64_t first_date = lib.FileDate();
  Replace(*plat::FileWriteTime(path_) + std::chrono::seconds(10));
  EXPECT_FALSE(HasNewEntry()) << "nothing noticed yet";
  lib.NoteChange();
  EXPECT_EQ(registry_.FindEntry("sample.novos.metodo").ResultDefs().Count(), 1);
  EXPECT_EQ(lib.ChangeCount(), 0);
  EXPECT_NE(lib.FileDate(), first_date);
  EXPECT_EQ(reloads_, 1);
}

TEST_F(IntfReloadTest, TheSameDateOrAnEmptyFileIsIgnored) {
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  TVEKInterface& e = lib.FindEntry("eventos.lista_vendas");
  e.ResultDefs();
  Replace(*plat::FileWriteTime(path_));
  lib.NoteChange();
  EXPECT_EQ(&registry_.FindEntry("sample.eventos.lista_vendas"), &e);
  EXPECT_FALSE(HasNewEntry());

  test::WriteFileBytes(path_, "");
  ASSERT_TRUE(plat::SetFileWriteTime(path_, *plat::FileWriteTime(path_) + std::chrono::seconds(20)));
  lib.NoteChange();
  // The index and what was loaded stay.
  EXPECT_EQ(&registry_.FindEntry("sample.eventos.lista_vendas"), &e);
  EXPECT_EQ(e.ResultDefs().Count(), 2);
  EXPECT_EQ(lib.EntryCount(), 3u);
  EXPECT_EQ(reloads_, 0);
}

TEST_F(IntfReloadTest, ADeletedFileKeepsTheIndexAndAFileBackInTimeIsRead) {
  registry_.SetReloadWaitMs(300);
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  TVEKInterface& e = lib.FindEntry("filiais.nova");
  ASSERT_TRUE(plat::RemoveFile(path_));
  lib.NoteChange();
  const std::uint32_t start = plat::TickCount();
  EXPECT_EQ(&registry_.FindEntry("sample.filiais.nova"), &e);
  EXPECT_GE(plat::TickCount() - start, 300u);
  EXPECT_EQ(reloads_, 0);

  // The file comes back while the lookup waits for it.
  registry_.SetReloadWaitMs(10000);
  lib.NoteChange();
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Replace(std::chrono::system_clock::now());
  });
  registry_.FindEntry("sample.eventos.lista_vendas");
  writer.join();
  EXPECT_TRUE(HasNewEntry());
  EXPECT_EQ(reloads_, 1);
}

TEST_F(IntfReloadTest, AnEntryLoadingWhenAChangeArrivesKeepsItsLibraryUntilItIsDone) {
  // filho inherits from ler of the same library: loading it looks ler up, which would reload
  // the library under the entry being loaded.
  TVekLibraryModel model = SampleLibrary(37);
  TVekEntryModel& child = model.entries.emplace_back();
  child.name = "eventos.filho";
  child.kind = kKindRead;
  child.ext_target = "eventos.lista_vendas";
  child.ext_mode = kExtendInherit;
  child.result.push_back(test::Field("PROPRIO", 'N', 4));
  Write(model, "sample");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  TVEKInterface& e = registry_.FindEntry("sample.eventos.filho");
  Replace(*plat::FileWriteTime(path_) + std::chrono::seconds(30), GrownLibrary(model));
  lib.NoteChange();
  EXPECT_EQ(e.ResultDefs().Count(), 3);
  EXPECT_EQ(reloads_, 0);
  EXPECT_EQ(lib.ChangeCount(), 1) << "the change waits for the next lookup";
  EXPECT_EQ(registry_.FindEntry("sample.novos.metodo").Name(), "novos.metodo");
  EXPECT_EQ(reloads_, 1);
}

// With the file watcher of the process.
class IntfWatchTest : public IntfReloadTest {
 protected:
  void SetUp() override {
    IntfReloadTest::SetUp();
    registry_.SetWatchFiles(true);
  }
};

TEST_F(IntfWatchTest, AReplacedFileIsReloadedAfterTheWatcherSawIt) {
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  Replace(*plat::FileWriteTime(path_) + std::chrono::seconds(10));
  ASSERT_TRUE(
      test::WaitUntil([&] { return lib.ChangeCount() > 0; }, std::chrono::milliseconds(10000)));
  EXPECT_FALSE(HasNewEntry()) << "the reload waits for a lookup";
  registry_.FindEntry("sample.filiais.nova");
  EXPECT_TRUE(HasNewEntry());
  EXPECT_EQ(reloads_, 1);
}

TEST_F(IntfWatchTest, ADeletedFileSeenByTheWatcherKeepsTheIndex) {
  registry_.SetReloadWaitMs(200);
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  TVEKInterface& e = lib.FindEntry("filiais.nova");
  e.ParamDefs();
  ASSERT_TRUE(plat::RemoveFile(path_));
  ASSERT_TRUE(
      test::WaitUntil([&] { return lib.ChangeCount() > 0; }, std::chrono::milliseconds(10000)));
  EXPECT_EQ(&registry_.FindEntry("sample.filiais.nova"), &e);
  EXPECT_EQ(e.ParamDefs().Count(), 2);
  EXPECT_EQ(lib.EntryCount(), 3u);
  EXPECT_EQ(reloads_, 0);
}

}  // namespace
}  // namespace till
