// Reading interface files: the header, entries of every format version read back lazily,
// split bodies, skipped and duplicated entries, and damaged files.

#include "common/intf/vekIntf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/transport/fastlzw.h"
#include "common/intf/vekIntfIndex.h"
#include "common/intf/vekIntf_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"

namespace till {
namespace {

using test::IntfTest;
using test::ReadFileBytes;
using test::SampleLibrary;
using test::WriteFileBytes;

// ---- the header ------------------------------------------------------------------------------

TEST(IntfHeader, TagDigitsSplitMarkAndEntryCount) {
  struct Case {
    const char* tag;
    int version;
    bool single_file;
  };
  const Case cases[] = {
      {"NYR37", 37, true},  // the current tag
      {"SYR37", 37, false},  // split bodies
      {"NYRS5", 5, true},   // an "S" in byte 3 reads as "0"
      {"SYRS9", 9, false},
      {"NYR0x", -1, true},  // not a number
      {"NYR 7", -1, true},
  };
  for (const Case& c : cases) {
    std::uint8_t bytes[kIntfHeaderSize] = {};
    // Five characters are copied without the NUL, and byte 5 stays zero from the initialiser. The
    // count is stored low byte first, so 34 12 reads as 0x1234.
    std::memcpy(bytes, c.tag, 5);
    bytes[6] = 0x34;
    bytes[7] = 0x12;
    const TIntfFileHeader h = DecodeIntfHeader(bytes);
    // Unreadable digits give -1 and not an exception, while split mark and count are still
    // delivered. A caller therefore has to look at the version before using the rest.
    EXPECT_EQ(h.format_version, c.version) << c.tag;
    EXPECT_EQ(h.single_file, c.single_file) << c.tag;
    EXPECT_EQ(h.entry_count, 0x1234) << c.tag;
  }
}

TEST(IntfNames, SplitAtFirstAndLastDot) {
  struct Case {
    const char* full;
    const char* library;
    const char* group;
    const char* method;
  };
  const Case cases[] = {
      {"varanthus.eventos.lista_vendas", "varanthus", "eventos", "lista_vendas"},
      {"eventos.lista_vendas", "", "eventos", "lista_vendas"},
      {"lib.a.b.metodo", "lib", "a.b", "metodo"},
      {"metodo", "", "", "metodo"},
  };
  for (const Case& c : cases) {
    // With two or more dots the first part is the library, the last the method and everything
    // between them the group, so lib.a.b.metodo has group a.b. A single dot leaves the library
    // empty, and no dot leaves just a method.
    const TIntfName n = SplitIntfName(c.full);
    EXPECT_EQ(n.library, c.library) << c.full;
    EXPECT_EQ(n.group, c.group) << c.full;
    EXPECT_EQ(n.method, c.method) << c.full;
  }
}

// ---- every format version ---------------------------------------------------------------------

class IntfVersionTest : public IntfTest, public ::testing::WithParamInterface<int> {};

// Follows an entry through its two loading stages, header and then definitions. The order of the
// expectations matters, because asking for a value can trigger the next stage.
TEST_P(IntfVersionTest, EntriesReadBackLazilyWithTheFieldsOfTheirVersion) {
  const int v = GetParam();
  Write(SampleLibrary(v), "sample");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_EQ(lib.FormatVersion(), v);
  EXPECT_EQ(lib.IndexVersion(), v >= 36 ? 2 : 1);
  EXPECT_TRUE(lib.SingleFile());
  EXPECT_EQ(lib.Name(), "sample");
  ASSERT_EQ(lib.EntryCount(), 3u);
  EXPECT_EQ(lib.DescriptorName("FILIAIS"), "filiais.descritor");

  TVEKInterface& e = lib.FindEntry("eventos.lista_vendas");
  EXPECT_FALSE(e.HeaderLoaded());
  EXPECT_FALSE(e.DefinitionsLoaded());
  EXPECT_FALSE(e.IsLocal());
  EXPECT_EQ(e.Kind(), kKindRead);
  // The type id is stored from format 6; below that the entry reports 0xFFFF.
  EXPECT_EQ(e.TypeId(), v > 5 ? 101 : 0xFFFF);
  EXPECT_EQ(e.Caption(), v >= 30 ? "Eventos de venda" : "");
  // One of the calls just made has brought in the header, while the definitions are still unread.
  EXPECT_TRUE(e.HeaderLoaded());
  EXPECT_FALSE(e.DefinitionsLoaded());
  EXPECT_EQ(e.CarriedText1(), "first");
  EXPECT_EQ(e.CarriedText2(), v >= 20 ? "second" : "");
  EXPECT_EQ(e.CarriedByte1(), v >= 7 ? 7 : 1);
  // Before format 7 the file has no first carried byte: it reads as 1 and the entry reports itself
  // as changed.
  EXPECT_EQ(e.Changed(), v < 7);
  EXPECT_EQ(e.CarriedByte2(), v > 9 ? 8 : 0);
  EXPECT_EQ(e.CarriedByte4(), v > 20 ? 9 : 0);

  TVEKInterfaceSymbolDefs& result = e.ResultDefs();
  EXPECT_TRUE(e.DefinitionsLoaded());
  ASSERT_EQ(result.Count(), 2);
  EXPECT_EQ(result.Item(0).Name(), "EVENTO");
  EXPECT_EQ(result.Item(0).TypeLetter(), 'N');
  EXPECT_EQ(result.Item(1).Name(), "DESCRICAO");
  EXPECT_EQ(result.Item(1).Size(), 40);
  // The second field starts where the data of the first ends, so the layout has no gap between
  // them.
  EXPECT_EQ(result.Item(1).Offset(), result.Item(0).DataSize());
  EXPECT_EQ(result.IndexOf("descricao"), 1);
  TVEKInterfaceSymbolDefs& params = e.ParamDefs();
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.Item(0).Name(), "ev_tipos");

  // Group names travel in the records from format 3 and as group records from 9; before 3
  // each list links its fields to one unnamed group.
  EXPECT_EQ(result.Item(0).GroupName(), v >= 3 ? "Principal" : "");
  EXPECT_EQ(params.Item(0).GroupName(), v >= 3 ? "Filtro" : "");
  EXPECT_EQ(e.GroupCount(), 2);
  EXPECT_EQ(e.ResultCount(), 2);
  EXPECT_EQ(e.ParamCount(), 1);

  EXPECT_EQ(result.FullName(), "sample.eventos.lista_vendas");
  EXPECT_EQ(result.LibraryName(), "sample");
  EXPECT_EQ(result.FormatVersion(), v);
  EXPECT_EQ(result.Kind(), 0);
  EXPECT_EQ(params.Kind(), 1);
  EXPECT_EQ(result.EntryFlags(), kKindRead);
  EXPECT_EQ(result.IsLocal(), 0);
  // The result layout shows the entry's caption, anything else its full name.
  EXPECT_EQ(result.Caption(), v >= 30 ? "Eventos de venda" : "sample.eventos.lista_vendas");
  EXPECT_EQ(params.Caption(), "sample.eventos.lista_vendas");

  // Lookup ignores case but the entry keeps its stored spelling. This entry has parameters and no
  // results, so an empty side has to load as well.
  TVEKInterface& create = lib.FindEntry("FILIAIS.NOVA");
  EXPECT_EQ(create.Name(), "filiais.nova");
  EXPECT_EQ(create.ParamDefs().Count(), 2);
  EXPECT_EQ(create.ResultDefs().Count(), 0);
  EXPECT_EQ(create.ParamDefs().Item(1).Name(), "UF");
}

INSTANTIATE_TEST_SUITE_P(Formats, IntfVersionTest,
                         ::testing::Values(1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 20,
                                           21, 25, 29, 30, 35, 36, 37));

// ---- libraries ----------------------------------------------------------------------------------

TEST_F(IntfTest, SplitBodiesComeFromTheGroupsBodyFiles) {
  const std::string path = Write(SampleLibrary(37, true), "sample");
  ASSERT_TRUE(plat::FileExists(PathOf("sample.eventos.veko")));
  ASSERT_TRUE(plat::FileExists(PathOf("sample.filiais.veko")));
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_FALSE(lib.SingleFile());
  EXPECT_EQ(lib.FindEntry("eventos.lista_vendas").ResultDefs().Count(), 2);

  // The index stays in the library file; each group's bodies are read from its own file.
  ASSERT_TRUE(plat::RemoveFile(PathOf("sample.filiais.veko")));
  // The entry is still found, because the index is already loaded. The missing file is noticed
  // when definitions are asked for, and the error gives the path of the body file and not of the
  // library.
  EXPECT_THROW_MESSAGE(lib.FindEntry("filiais.nova").ParamDefs(), TVEKInterfaceError,
                       kErrCannotAccessFile + PathOf("sample.filiais.veko"));
  EXPECT_EQ(lib.FindEntry("eventos.lista_vendas").ParamDefs().Count(), 1);
}

TEST_F(IntfTest, AMissingEntryNamesGroupAndMethod) {
  Write(SampleLibrary(37), "sample");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_THROW_MESSAGE(lib.FindEntry("eventos.nenhum"), TVEKInterfaceError,
                       std::string(kErrInterfaceNotFound) + "eventos.nenhum");
  EXPECT_THROW(registry_.FindEntry("sample.eventos.nenhum"), TVEKInterfaceError);
  EXPECT_EQ(registry_.FindEntry("SAMPLE.eventos.lista_vendas").Name(), "eventos.lista_vendas");
  // EntryExists ignores case like FindEntry, but answers false for an absent entry where FindEntry
  // throws.
  EXPECT_TRUE(registry_.EntryExists("sample.EVENTOS.LISTA_VENDAS"));
  EXPECT_FALSE(registry_.EntryExists("sample.eventos.nenhum"));
}

TEST_F(IntfTest, ADuplicatedEntryStopsTheLoadAndTheLibraryIsNotKept) {
  TVekLibraryModel model = SampleLibrary(37);
  model.entries.push_back(model.entries[0]);
  // This is the first entry's name in another spelling. The writer lets it through, and the reader
  // has to treat it as the same name.
  model.entries.back().name = "EVENTOS.Lista_Vendas";
  Write(model, "sample");
  // The handlers check the type as well as the text: a TVEKInterfaceError lands in the first one
  // and fails the test, so the duplicate must be reported as another kind of runtime_error.
  try {
    registry_.GetLibrary("sample");
    FAIL();
  } catch (const TVEKInterfaceError&) {
    FAIL() << "a plain error is expected";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), std::string(kErrDuplicatedInterface) + "EVENTOS.Lista_Vendas");
  }
  EXPECT_EQ(registry_.Count(), 0u);
}

TEST_F(IntfTest, SkippedEntriesAreLeftOutFromFormat17) {
  for (const int v : {16, 17, 37}) {
    TVekLibraryModel model = SampleLibrary(v);
    // Entry 1 is filiais.nova. Format 16 still lists it in spite of the flag, giving three
    // entries; 17 and 37 leave it out, giving two.
    model.entries[1].skip_flag = 1;
    // The name differs for each format because the registry keeps a loaded library under its name
    // and would return the earlier one.
    Write(model, "skip" + std::to_string(v));
    TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("skip" + std::to_string(v));
    EXPECT_EQ(lib.FindKey("filiais.nova") != nullptr, v < 17) << v;
    EXPECT_EQ(lib.EntryCount(), v < 17 ? 3u : 2u) << v;
  }
}

TEST_F(IntfTest, AnEmptyFileIsALibraryWithoutEntries) {
  WriteFileBytes(PathOf("empty.vek"), "");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("empty.vek");
  EXPECT_EQ(lib.EntryCount(), 0u);
  EXPECT_EQ(lib.FormatVersion(), kNewLibraryFormatVersion);
  // Neither case nor the .vek ending makes a difference to the lookup, so these spellings reach
  // the object already loaded and the count stays at one.
  EXPECT_EQ(registry_.GetLibrary("EMPTY"), &lib);
  EXPECT_EQ(registry_.GetLibrary("Empty.VEK"), &lib);
  EXPECT_EQ(registry_.Count(), 1u);
}

TEST_F(IntfTest, ALibraryMissingFromTheProgramFolderIsLookedForInTheCurrentDirectory) {
  const std::string elsewhere = PathOf("elsewhere");
  ASSERT_TRUE(plat::ForceFolders(elsewhere));
  WriteLibraryFile(SampleLibrary(37), plat::JoinPath(elsewhere, "found.vek"));
  // The current directory belongs to the whole process, so it is remembered here and put back
  // before the assertions on lib, which could leave the test early.
  const std::string previous = plat::CurrentDirectory();
  ASSERT_TRUE(plat::ChangeDirectory(elsewhere));
  TVEKInterfaceLib* lib = nullptr;
  // An exception must not skip the step that restores the directory. It is swallowed here, and the
  // failure shows afterwards as a null lib.
  try {
    lib = registry_.GetLibrary("found");
  } catch (...) {
  }
  plat::ChangeDirectory(previous);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->FilePath(), plat::JoinPath(elsewhere, "found.vek"));
  EXPECT_EQ(lib->EntryCount(), 3u);
}

TEST_F(IntfTest, ALibraryThatCannotBeOpenedIsNotRegistered) {
  const std::string path = PathOf("nenhuma.vek");
  // The current directory is tried too, but the error names the path in the program folder.
  EXPECT_THROW_MESSAGE(registry_.GetLibrary("nenhuma"), TVEKInterfaceError,
                       kErrCannotAccessFile + path);
  EXPECT_EQ(registry_.Count(), 0u);
  EXPECT_FALSE(registry_.EntryExists("nenhuma.eventos.lista_vendas"));
  // An empty name is no error for GetLibrary, which returns null; GetLibraryOrFail turns that null
  // into an exception.
  EXPECT_EQ(registry_.GetLibrary(""), nullptr);
  EXPECT_THROW_MESSAGE(registry_.GetLibraryOrFail(""), TVEKInterfaceError, kErrCouldNotGetItem);
}

TEST_F(IntfTest, AGroupDotMethodNameStaysInTheLibraryItIsAskedOf) {
  Write(SampleLibrary(37), "sample");
  Write(SampleLibrary(36), "other");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  EXPECT_EQ(&lib.FindEntry("eventos.lista_vendas").Library(), &lib);
  // With one dot, eventos is read as a group and not as a library name. The count of one shows
  // that the lookup opened no further library, not even the other one on disk.
  EXPECT_EQ(registry_.Count(), 1u);
  EXPECT_EQ(lib.Name(), "sample");
}

TEST_F(IntfTest, AGroupIndexOutsideTheGroupsLeavesTheFieldWithoutGroup) {
  TVekLibraryModel model = SampleLibrary(37);
  // The writer stores an index set by hand unchecked, so this puts a number into the file that
  // lies past the entry's groups.
  model.entries[0].result[1].group_index = 7;
  Write(model, "sample");
  // The capture must exist before ResultDefs is called, because the message comes while the
  // definitions are being loaded.
  test::TDebugCapture debug;
  TVEKInterfaceSymbolDefs& result =
      registry_.FindEntry("sample.eventos.lista_vendas").ResultDefs();
  EXPECT_EQ(result.Item(0).GroupName(), "Principal");
  EXPECT_EQ(result.Item(1).GroupName(), "");
  EXPECT_TRUE(debug.Saw(kDebugGroupOutOfRange));
}

TEST_F(IntfTest, UpToFormat14AGroupOfAKnownNameIsDropped) {
  for (const int v : {14, 15}) {
    TVekLibraryModel model = SampleLibrary(v);
    // PRINCIPAL differs from the existing Principal in case alone. Format 14 drops the second
    // record and ends with one result group; format 15 keeps both.
    model.entries[0].result_groups.push_back({"PRINCIPAL", 3, 0, 0, 0, "", ""});
    Write(model, "groups" + std::to_string(v));
    TVEKInterface& e = registry_.FindEntry("groups" + std::to_string(v) + ".eventos.lista_vendas");
    EXPECT_EQ(e.ResultDefs().GroupCount(), v <= 14 ? 1 : 2) << v;
  }
}

TEST_F(IntfTest, FieldsJoinTheGroupTheirRecordNumbersEvenWhenItIsNamedDadosGerais) {
  // The default group's name is stored as no name when set by name; a group read from a file
  // under that name keeps it and its fields, at every format with group records.
  for (const int v : {12, 37}) {
    TVekLibraryModel model = SampleLibrary(v);
    TVekEntryModel& entry = model.entries[0];
    entry.result_groups.push_back({"Dados Gerais", 5, 0, 0, 0, "", ""});
    // The writer resolves this name to the group just added, behind Principal, so the field's
    // record holds index 1. The reader has to link by that number and not by the name.
    entry.result[0].GroupName = "Dados Gerais";
    const std::string name = "geral" + std::to_string(v);
    Write(model, name);
    TVEKInterfaceSymbolDefs& result =
        registry_.FindEntry(name + ".eventos.lista_vendas").ResultDefs();
    const TVEKGroupDef* group = result.Item(0).Group();
    ASSERT_NE(group, nullptr) << v;
    EXPECT_EQ(group->name, "Dados Gerais") << v;
    // Order 5 comes from the added record, so it shows that the field is linked to the group read
    // from the file.
    EXPECT_EQ(group->order, 5) << v;
    EXPECT_NE(result.FindGroup("Dados Gerais"), nullptr) << v;
  }
}

TEST_F(IntfTest, LibrariesOutsideARegistryByPathAndFromMemory) {
  const std::string path = Write(SampleLibrary(37, false), "sample");
  std::unique_ptr<TVEKInterfaceLib> by_path = TVEKInterfaceLib::OpenPath(path);
  EXPECT_EQ(by_path->Name(), "sample");
  EXPECT_EQ(by_path->FilePath(), path);
  EXPECT_NE(by_path->FileDate(), 0);
  EXPECT_EQ(by_path->FindEntry("eventos.lista_vendas").ResultDefs().Count(), 2);

  std::unique_ptr<TVEKInterfaceLib> image = TVEKInterfaceLib::OpenImage("mem", ReadFileBytes(path));
  EXPECT_EQ(image->Name(), "mem");
  EXPECT_EQ(image->FileDate(), 0);
  TVEKInterface& e = image->FindEntry("filiais.nova");
  EXPECT_EQ(e.ParamDefs().Count(), 2);
  EXPECT_EQ(e.FullName(), "mem.filiais.nova");
  std::vector<std::string> names;
  for (TVEKInterface* entry : image->Entries()) names.push_back(entry->Name());
  // The list is in name order, not file order: filiais.nova is entry 1 of the model but comes last
  // here, at position 2.
  EXPECT_EQ(names, (std::vector<std::string>{"eventos.lista_vendas", "filiais.descritor",
                                             "filiais.nova"}));
  EXPECT_EQ(image->FindKey("FILIAIS.NOVA")->ListPosition(), 2);
}

TEST_F(IntfTest, AddEntryMakesALocalEntryThatReadsNothing) {
  Write(SampleLibrary(37), "sample");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("sample");
  TVEKInterface& added = lib.AddEntry("novo", "metodo");
  EXPECT_TRUE(added.IsLocal());
  EXPECT_EQ(added.CarriedByte1(), 1);
  EXPECT_EQ(added.ResultDefs().Count(), 0);
  EXPECT_EQ(lib.EntryCount(), 4u);
  // The name differs from the added entry in case alone, so it counts as a duplicate; local
  // entries follow the same rule as those read from a file.
  EXPECT_THROW(lib.AddEntry("NOVO", "Metodo"), std::runtime_error);
}

// ---- damaged files ----------------------------------------------------------------------------

// The bytes of the sample library of format 37 in one file.
std::string SampleBytes(int version = 37) {
  return BuildLibraryFiles(SampleLibrary(version)).library;
}

// Where the stored entry i of a version-2 index starts in bytes.
std::size_t IndexEntryAt(const std::string& bytes, int i) {
  // P, the last four bytes, is where entry 0 starts, and entries have a fixed size, so entry i
  // lies i sizes further on. A caller that overwrites P must take positions from here first.
  const auto p = DecodeFixed32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 4);
  return p + std::size_t(i) * kEntrySizeV2;
}

// Overwrites two bytes in place, low byte first. The text must already reach to at + 2, since it
// is not extended.
void PutU16(std::string& bytes, std::size_t at, std::uint16_t v) {
  EncodeFixed16(reinterpret_cast<std::uint8_t*>(&bytes[at]), v);
}

void PutU32(std::string& bytes, std::size_t at, std::uint32_t v) {
  EncodeFixed32(reinterpret_cast<std::uint8_t*>(&bytes[at]), v);
}

// A body of format 37 whose header chunk expands to more than the limit: chunks of 16 runs of
// 4095 bytes each.
std::string OversizedSequence() {
  // A block is the kind byte, two flag bytes and 16 items of four bytes: 1 + 2 + 64 = 67 bytes,
  // which expand to 16 * 4095 = 65520.
  std::string block(1, static_cast<char>(kKindCompressed));
  block += "\xFF\xFF";
  for (int i = 0; i < 16; ++i) block += std::string("\x00\x0F\xEF\x41", 4);
  std::string body;
  // The variable made counts the expanded bytes so far, and chunks are added while it is within
  // the limit. The finished sequence is therefore past the limit, by at most one chunk.
  for (std::size_t made = 0; made <= kMaxExpandedSequence; made += 16 * 4095) {
    // A block of 67 bytes fits into the low length byte, so the high byte can be a fixed zero. A
    // block of 256 bytes or more would need both.
    body += static_cast<char>(block.size());
    body += '\0';
    body += block;
  }
  return body + std::string(2, '\0');
}

// One way to spoil a file and the error it must give. Plain function pointers are enough because
// the lambdas capture nothing and build their own bytes.
struct TDamage {
  const char* what;
  std::string (*damage)();
  // The error's text; kErrDamagedFile + path + ": " is put in front of details.
  std::string message;
  bool detail;
  // Whether the index loads and only the entry's body fails.
  bool at_entry;
};

std::vector<TDamage> Damages() {
  // The two index errors, entry count and index position, are expected without the file's path in
  // front; the other rows set detail and expect it.
  return {
      {"shorter than the header", [] { return SampleBytes().substr(0, 5); }, kErrTruncatedHeader,
       true, false},
      {"no version digits",
       [] {
         std::string b = SampleBytes();
         b[3] = 'x';
         return b;
       },
       kErrBadFormatTag, true, false},
      {"header counts more than the index",
       [] {
         std::string b = SampleBytes();
         PutU16(b, kIntfEntryCountAt, 4);
         return b;
       },
       kErrIndexEntryCount, false, false},
      {"index position outside the file",
       [] {
         std::string b = SampleBytes();
         PutU32(b, b.size() - 4, 0x7FFFFFF0);
         return b;
       },
       kErrIndexPosition, false, false},
      {"entry offset outside the file",
       [] {
         std::string b = SampleBytes();
         // The file's size is the first offset past the end, so it is the smallest value that has
         // to be refused.
         PutU32(b, IndexEntryAt(b, 0) + kV2Offset, std::uint32_t(b.size()));
         return b;
       },
       kErrOffsetOutsideFile, true, true},
      {"chunk longer than the file",
       [] {
         std::string b = SampleBytes();
         // The first body starts right behind the header and begins with a chunk length, which
         // becomes 65520 here.
         PutU16(b, kIntfHeaderSize, 0xFFF0);
         return b;
       },
       kErrTruncatedBody, true, true},
      {"damaged chunk",
       [] {
         std::string b = SampleBytes();
         // A compressed block that only refers back before its start.
         b.replace(kIntfHeaderSize, 6, std::string("\x04\x00\x40\x80\x00\x10", 6));
         return b;
       },
       kErrBadChunk, true, true},
      {"sequence expanding beyond the limit",
       [] {
         std::string b = SampleBytes();
         const std::string body = OversizedSequence();
         // The first entry's body moves to the end; the index follows it.
         // The first entry's body moves to the end of the bodies: the index (no string slots,
         // the slot position S, the entries, P) moves behind it.
         const std::size_t s_at = IndexEntryAt(b, 0) - 4;
         std::string index = b.substr(s_at);
         b.resize(s_at);
         const std::uint32_t offset = std::uint32_t(b.size());
         b += body;
         const std::uint32_t new_s = std::uint32_t(b.size());
         // These positions count from the start of the file, so moving the index makes them stale:
         // S holds its own position and P points four bytes further, to entry 0. The other entries
         // keep their offsets because their bodies stay where they were.
         PutU32(index, 0, new_s);
         PutU32(index, 4 + kV2Offset, offset);
         PutU32(index, index.size() - 4, new_s + 4);
         return b + index;
       },
       kErrSequenceTooLong, true, true},
      {"header names another entry",
       [] {
         // Entry 0 is eventos.lista_vendas; its index name ends in "vendaz" now.
         std::string b = SampleBytes();
         // The 1 steps over the byte in front of the name, and 19 is the last of the 20 characters
         // of eventos.lista_vendas. The name keeps its length, so the rest of the index still
         // reads correctly.
         b[IndexEntryAt(b, 0) + 1 + 19] = 'z';
         return b;
       },
       kErrEntryNameMismatch, true, true},
  };
}

TEST_F(IntfTest, DamagedFilesGiveClearErrors) {
  for (const TDamage& d : Damages()) {
    SCOPED_TRACE(d.what);
    // The rows share one file name. Without this, a library whose index loaded in an earlier row
    // would be returned again and the new bytes never read.
    registry_.Clear();
    const std::string path = PathOf("damaged.vek");
    WriteFileBytes(path, d.damage());
    const std::string expected =
        d.detail ? std::string(kErrDamagedFile) + path + ": " + d.message : d.message;
    // Rows without at_entry must throw in GetLibraryOrFail; if the index loads after all, the
    // inner expectation fails. For the others, asking the entries for results reads their bodies
    // and so reaches the damage.
    EXPECT_THROW_MESSAGE(
        {
          TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("damaged");
          EXPECT_TRUE(d.at_entry) << "the index loaded";
          for (TVEKInterface* e : lib.Entries()) e->ResultDefs();
        },
        TVEKInterfaceError, expected);
  }
}

TEST_F(IntfTest, BadTextLengthsAndCountsInPlainBodies) {
  // Format 5: plain bodies at offset 8, every text with a 4-byte length.
  std::string bytes = SampleBytes(5);
  std::string long_text = bytes;
  // The body starts with the group name, so this replaces the length of the first text. The error
  // expected for it is the bare message, without the file's path.
  PutU32(long_text, kIntfHeaderSize, 0x7FFFFFFF);
  WriteFileBytes(PathOf("longtext.vek"), long_text);
  EXPECT_THROW_MESSAGE(registry_.FindEntry("longtext.eventos.lista_vendas").Caption(),
                       TVEKInterfaceError, kErrBadStringSize);

  // The result count sits after group, method, the skipped text and the first carried text.
  std::string many = bytes;
  std::size_t at = kIntfHeaderSize;
  for (int text = 0; text < 4; ++text) {
    // Steps over the prefix and the text. The group eventos takes 4 + 7 bytes, so the method's
    // length is at 8 + 11 = 19.
    at += 4 + DecodeFixed32(reinterpret_cast<const std::uint8_t*>(many.data()) + at);
  }
  // 65535 results are far more than the file holds, so reading them runs into its end and is
  // reported as a truncated body.
  PutU16(many, at, 0xFFFF);
  WriteFileBytes(PathOf("many.vek"), many);
  EXPECT_THROW_MESSAGE(
      registry_.FindEntry("many.eventos.lista_vendas").ResultDefs(), TVEKInterfaceError,
      std::string(kErrDamagedFile) + PathOf("many.vek") + ": " + kErrTruncatedBody);
}

TEST(IntfChunks, ASequenceExpandsChunkByChunkAndCanBeSkipped) {
  const std::string first = test::Pattern(10000, 3);
  const std::string bytes = EncodeChunkSequence(first) + EncodeChunkSequence("tail");
  TMemoryStream source;
  source.WriteBuffer(bytes.data(), std::int32_t(bytes.size()));
  source.SetPosition(0);
  TMemoryStream out;
  std::vector<std::uint8_t> buffer;
  ExpandChunkSequence(source, out, buffer, "f");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), std::size_t(out.Size())),
            first);
  // Expanding stops behind the closing zero length, where the second sequence starts. Skipping has
  // to arrive at the same place, or a body's definitions could not be found after its header.
  const std::int64_t second = source.Position();
  source.SetPosition(0);
  SkipChunkSequence(source, "f");
  EXPECT_EQ(source.Position(), second);
  ExpandChunkSequence(source, out, buffer, "f");
  // The size is 4 and not 10004: a call replaces what out held before, so one stream can serve for
  // several sequences.
  EXPECT_EQ(out.Size(), 4);

  // A sequence without its closing zero length ends inside the file.
  TMemoryStream cut;
  // Leaving off the two bytes of the closing length keeps the chunks whole, so the reader meets
  // the end of the data just where it looks for the next length.
  cut.WriteBuffer(bytes.data(), std::int32_t(EncodeChunkSequence(first).size() - 2));
  cut.SetPosition(0);
  EXPECT_THROW_MESSAGE(ExpandChunkSequence(cut, out, buffer, "f"), TVEKInterfaceError,
                       std::string(kErrDamagedFile) + "f: " + kErrTruncatedBody);
}

}  // namespace
}  // namespace till
