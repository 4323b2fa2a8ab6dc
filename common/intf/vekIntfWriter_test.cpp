/*
 * Builds interface models, encodes them with the vekIntfWriter functions and checks the bytes,
 * first part by part and then as whole files. RichEntry supplies a model with many optional parts
 * filled; Load puts encoded bytes into a memory stream, and U16, Expand or the record classes take
 * them back out. The reads share one stream position, so they must follow the order of writing:
 * header before definitions, result groups before parameter groups, groups before fields. ReadBack
 * does the same for a finished file through its index, and the last test goes through the disk.
 */
#include "common/intf/vekIntfWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/transport/fastlzw.h"
#include "common/base/rtlstream.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntfIndex.h"
#include "common/data/vekSymbolDefs.h"
#include "platform/file.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"
#include "tests/support/bytes.h"

namespace till {
namespace {

namespace fs = std::filesystem;

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  // The element has to be unsigned: where char is signed, a byte from 80 hex up would be negative
  // and the shift would index before kDigits.
  for (unsigned char b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// Replaces the stream's contents and rewinds it. Without the first step a shorter text would keep
// the tail of a longer one, and without the last the next read would start at the end.
void Load(TMemoryStream& s, const std::string& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s.SetPosition(0);
}

std::uint16_t U16(TStream& s) {
  std::uint8_t b[2];
  s.ReadBuffer(b, 2);
  return DecodeFixed16(b);
}

// Expands one chunk sequence from the stream's position.
std::string Expand(TStream& s) {
  // The closing zero length is consumed before returning, so a second call starts at the next
  // sequence. The body test relies on this to read header and definitions in turn.
  std::string out;
  std::vector<std::uint8_t> block;
  // The expanded size of a block comes back as a 16-bit number, so 65535 bytes hold the largest
  // size that can be reported.
  std::vector<std::uint8_t> plain(65535);
  for (;;) {
    const std::uint16_t len = U16(s);
    if (len == 0) return out;
    block.resize(len);
    s.ReadBuffer(block.data(), len);
    const std::uint16_t n = DecompressBlock(block.data(), len, plain.data(), plain.size());
    out.append(reinterpret_cast<const char*>(plain.data()), n);
  }
}

TVekEntryModel Entry(std::string name) {
  TVekEntryModel e;
  e.name = std::move(name);
  return e;
}

// An entry with groups on both sides, a field in each group, one without group, lookups,
// attributes and (from format 35) a nested record.
TVekEntryModel RichEntry(int version) {
  TVekEntryModel e = Entry("pedidos.consulta");
  e.kind = 6;
  e.TypeId = 4242;
  e.Caption = "Consulta de pedidos";
  TVekGroupModel g1;
  g1.name = "Principal";
  g1.order = 1;
  TVekGroupModel g2;
  g2.name = "Totais";
  g2.order = 2;
  g2.GroupAttr = 5;
  g2.byte_attr = 6;
  g2.text1 = "t1";
  g2.text2 = "t2";
  e.result_groups = {g1, g2};
  TVekGroupModel p1;
  p1.name = "Filtro";
  p1.kind = 1;
  e.param_groups = {p1};

  TVekFieldModel numero = TVekFieldModel::Make("NUMERO", 'N', 10);
  // The group is called Principal, so from format 9 this field gets index 0 only if names are
  // compared without regard to case. Below 9 the name itself is stored, in this spelling.
  numero.GroupName = "principal";  // any case
  numero.DisplayOrder = 3;
  TVekFieldModel total = TVekFieldModel::Make("TOTAL", 'M', 8, 2);
  total.GroupName = "Totais";
  total.Expression = "QTD*PRECO";
  total.AttrText8 = "oito";
  TVekFieldModel situacao = TVekFieldModel::Make("SITUACAO", 'A', 1);
  situacao.LookupSource = "list:'A','Aberto';'F','Fechado';";
  situacao.LookupParam1 = "p1";
  situacao.AttrText3 = "tres";
  situacao.AttrByte1 = 9;
  e.result = {numero, total, situacao};
  // The nested field becomes result[3], ahead of the parameters, so from format 35 the expected
  // group indexes have one element more.
  if (version >= 35) {
    TVekFieldModel itens = TVekFieldModel::Make("ITENS", 'R', 0);
    TVekRecordModel r;
    r.LibraryName = "varanthus";
    r.FullName = "varanthus.pedidos.itens";
    r.fields = {TVekFieldModel::Make("PRODUTO", 'N', 10), TVekFieldModel::Make("QTD", 'N', 8, 3)};
    itens.nested = r;
    e.result.push_back(itens);
  }
  TVekFieldModel cliente = TVekFieldModel::Make("CLIENTE", 'A', 40);
  // Filtro is the first parameter group, but two result groups are written before it, so its index
  // in the file is 2.
  cliente.GroupName = "Filtro";
  cliente.RecordTypeName = "varanthus.clientes.cliente";
  e.params = {cliente, TVekFieldModel::Make("DESDE", 'D', 0)};
  return e;
}

// ---- tag, header, chunks ----------------------------------------------------------------------

TEST(IntfWriterTest, FormatTags) {
  // The tag is six bytes with a closing NUL, so the literals need an explicit length; a plain
  // conversion would stop after five. N marks a single file, S split bodies, and the version is
  // padded to two digits.
  EXPECT_EQ(FormatTag(37, false), std::string("NYR37\0", 6));
  EXPECT_EQ(FormatTag(37, true), std::string("SYR37\0", 6));
  EXPECT_EQ(FormatTag(5, false), std::string("NYR05\0", 6));
  EXPECT_EQ(FormatTag(13, true), std::string("SYR13\0", 6));
  for (int bad : {0, 38, -1}) {
    EXPECT_THROW(FormatTag(bad, false), EvekIntfWriteError) << bad;
  }
}

// One row pairs a format version with the header bytes expected for it. The first member also
// names the generated test, so it must be unique and hold no spaces or punctuation.
struct THeaderCase {
  const char* what;
  int version;
  const char* hex;
};

class IntfWriterHeaderTest : public ::testing::TestWithParam<THeaderCase> {};

TEST_P(IntfWriterHeaderTest, EntryHeaderBytes) {
  TVekEntryModel e = Entry("g.m");
  e.kind = 6;
  e.TypeId = 0x0102;
  // In the V11 row this flag is the final 01, behind the second carried byte 02. The 01 before
  // that 02 is the first carried byte, which is not set here.
  e.skip_flag = 1;
  e.header_text1 = "x";
  e.header_text2 = "t";
  e.header_byte2 = 2;
  e.header_byte4 = 4;
  e.Caption = "C";
  // One result, two parameters and one result group give the counts 0100 0200 0100. Results and
  // parameters differ in number so that a swap would show; before format 9 the third count is
  // 0000.
  e.result.push_back(TVekFieldModel::Make("A", 'A', 1));
  e.result_groups.push_back(TVekGroupModel{});
  e.params.push_back(TVekFieldModel::Make("B", 'A', 1));
  e.params.push_back(TVekFieldModel::Make("C", 'A', 1));
  EXPECT_EQ(ToHex(EncodeEntryHeader(e, GetParam().version)), ToHex(test::Bytes(GetParam().hex)));
}

// The rows sit at formats where the header changes, and 16 and 17 lie on either side of the point
// where the skip flag leaves it. Row V9 covers the changes of both 8 and 9.
INSTANTIATE_TEST_SUITE_P(
    Versions, IntfWriterHeaderTest,
    ::testing::Values(
        // A zero byte and the full name; 4-byte texts; no kind; no groups before 9.
        THeaderCase{"V1", 1,
                    "00 03000000 672E6D 01000000 67 01000000 6D 00000000 01000000 78"
                    " 0100 0200 0000"},
        // Kind from 3.
        THeaderCase{"V3", 3,
                    "01000000 67 01000000 6D 00000000 01000000 78 0100 0200 0000 06"},
        // TypeId from 6.
        THeaderCase{"V6", 6,
                    "01000000 67 01000000 6D 00000000 01000000 78 0100 0200 0000 06 0201"},
        // The first carried byte from 7.
        THeaderCase{"V7", 7,
                    "01000000 67 01000000 6D 00000000 01000000 78 0100 0200 0000 06 0201 01"},
        // One-byte texts from 8 (the skipped text keeps its 4-byte prefix); groups from 9.
        THeaderCase{"V9", 9, "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01"},
        // The second carried byte from 10; the skip flag in the header for 11 to 16.
        THeaderCase{"V11", 11, "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02 01"},
        THeaderCase{"V16", 16, "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02 01"},
        THeaderCase{"V17", 17, "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02"},
        // The second carried text (2-byte prefix) from 20, the fourth byte from 21.
        THeaderCase{"V20", 20,
                    "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02 0100 74"},
        THeaderCase{"V21", 21,
                    "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02 0100 74 04"},
        // The caption from 30.
        THeaderCase{"V37", 37,
                    "01 67 01 6D 00000000 01 78 0100 0200 0100 06 0201 01 02 0100 74 04"
                    " 0100 43"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(IntfWriterTest, ChunkSequences) {
  EXPECT_EQ(ToHex(EncodeChunkSequence("")), "00 00");
  // The length 4 counts the kind byte 80 and the three literal bytes, not the two length bytes
  // themselves.
  EXPECT_EQ(ToHex(EncodeChunkSequence("abc")), "04 00 80 61 62 63 00 00");
  // 10000 bytes: three chunks of at most 4096 input bytes each, then the zero length.
  const std::string data = test::Pattern(10000, 7) + std::string(3000, 'z');
  const std::string seq = EncodeChunkSequence(data);
  TMemoryStream s;
  Load(s, seq);
  int chunks = 0;
  std::vector<std::uint8_t> plain(65535);
  std::string expanded;
  for (;;) {
    const std::uint16_t len = U16(s);
    if (len == 0) break;
    ++chunks;
    std::vector<std::uint8_t> block(len);
    s.ReadBuffer(block.data(), len);
    const std::uint16_t n = DecompressBlock(block.data(), len, plain.data(), plain.size());
    EXPECT_LE(n, kMaxBlockInput);
    expanded.append(reinterpret_cast<const char*>(plain.data()), n);
  }
  // The input is 10000 + 3000 = 13000 bytes: three full chunks of 4096 take 12288 and the fourth
  // takes the remaining 712.
  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(s.Position(), s.Size());
  EXPECT_EQ(expanded, data);
}

TEST(IntfWriterTest, BodiesArePlainBelow13AndTwoChunkSequencesFrom13) {
  for (int v : {9, 12, 13, 37}) {
    SCOPED_TRACE(v);
    const TVekEntryModel e = RichEntry(v);
    const std::string header = EncodeEntryHeader(e, v);
    const std::string defs = EncodeDefinitionPart(e, v);
    const std::string body = EncodeEntryBody(e, v);
    if (v < 13) {
      EXPECT_EQ(body, header + defs);
      continue;
    }
    TMemoryStream s;
    Load(s, body);
    // Nothing in the bytes tells the two sequences apart, so the order of these calls matters: the
    // first yields the header, the second the definitions.
    EXPECT_EQ(Expand(s), header);
    EXPECT_EQ(Expand(s), defs);
    EXPECT_EQ(s.Position(), s.Size());
  }
}

// ---- definitions through the symbol-definition records ----------------------------------------

class IntfWriterDefinitionsTest : public ::testing::TestWithParam<int> {};

// Reads the definition part with the record classes instead of comparing bytes. A member written
// with the wrong length shifts what follows, so a mistake may surface in a later record or in the
// final stream position.
TEST_P(IntfWriterDefinitionsTest, ReadBackAsWritten) {
  const int v = GetParam();
  const TVekEntryModel e = RichEntry(v);
  TMemoryStream s;
  Load(s, EncodeDefinitionPart(e, v));
  const auto version = static_cast<std::uint16_t>(v);

  // The stream holds definitions alone, without the counts from the header, so the number of
  // records comes from the model: two result groups and one parameter group.
  std::vector<TVEKGroupDef> groups(v >= 9 ? 3 : 0);
  for (TVEKGroupDef& g : groups) g.LoadRecord(s, version);
  if (v >= 9) {
    EXPECT_EQ(groups[0].name, "Principal");
    EXPECT_EQ(groups[0].order, 1);
    EXPECT_EQ(groups[1].name, "Totais");
    EXPECT_EQ(groups[2].name, "Filtro");
    if (v >= 13) {
      EXPECT_EQ(groups[1].group_attr, 5);
      EXPECT_EQ(groups[2].kind, 1);
    }
    if (v >= 25) {
      EXPECT_EQ(groups[1].attr_byte, 6);
      EXPECT_EQ(groups[1].attr_text1, "t1");
      EXPECT_EQ(groups[1].attr_text2, "t2");
    }
  }
  TVEKSymbolDefs owner(kKindResult);
  owner.SetLibraryName("varanthus");
  std::vector<std::uint16_t> group_index;
  const std::size_t total = e.result.size() + e.params.size();
  for (std::size_t i = 0; i < total; ++i) {
    // Add takes over the definition, so it must be loaded before it is moved; def is empty
    // afterwards.
    auto def = std::make_unique<TVEKSymbolDef>(&owner, kKindResult);
    group_index.push_back(def->LoadRecord(s, version, kModeFull, 2));
    owner.Add(std::move(def));
  }
  // Ending exactly at the last byte shows that writer and reader agree on record lengths,
  // including members that are not compared below.
  EXPECT_EQ(s.Position(), s.Size());

  const std::vector<TVekFieldModel>& result = e.result;
  for (std::size_t i = 0; i < total; ++i) {
    // Results and parameters lie in one list. From format 35 there are four results, so i = 4 is
    // params[0], CLIENTE; below 35 there are three and CLIENTE is at i = 3.
    const TVekFieldModel& want = i < result.size() ? result[i] : e.params[i - result.size()];
    const TVEKSymbolDef& got = owner.Item(static_cast<std::int32_t>(i));
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.Name(), want.name);
    EXPECT_EQ(got.TypeLetter(), want.TypeLetter);
    EXPECT_EQ(got.Size(), want.Size);
    EXPECT_EQ(got.Decimals(), want.Decimals);
    // The model holds these values at every version, but a format that does not store a member
    // cannot give it back, so the comparisons start at the format that introduced it.
    if (v >= 22) {
      EXPECT_EQ(got.Expression(), want.Expression);
    }
    if (v >= 37) {
      EXPECT_EQ(got.AttrText8(), want.AttrText8);
    }
    if (v >= 5) {
      EXPECT_EQ(got.AttrText3(), want.AttrText3);
    }
    if (v >= 3) {
      EXPECT_EQ(got.LookupSource(), want.LookupSource);
    }
  }
  if (v >= 9) {
    // Indexes into the groups as written: results' groups first, then the parameters'.
    const std::vector<std::uint16_t> want = v >= 35
                                                ? std::vector<std::uint16_t>{0, 1, 0xFFFF, 0xFFFF, 2, 0xFFFF}
                                                : std::vector<std::uint16_t>{0, 1, 0xFFFF, 2, 0xFFFF};
    // At format 35 this reads NUMERO 0, TOTAL 1, SITUACAO and ITENS without group, CLIENTE 2,
    // DESDE without group; 0xFFFF stands for no group.
    EXPECT_EQ(group_index, want);
  } else if (v >= 3) {
    EXPECT_EQ(owner.Item(0).GroupName(), "principal");
  }
  if (v >= 35) {
    const TVEKSymbolDefs* nested = owner.Item(3).CreatedNestedDefs();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->FullName(), "varanthus.pedidos.itens");
    EXPECT_EQ(nested->FormatVersion(), v);
    ASSERT_EQ(nested->Count(), 2);
    EXPECT_EQ(nested->Item(1).Name(), "QTD");
    EXPECT_EQ(nested->Item(1).Decimals(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, IntfWriterDefinitionsTest,
                         ::testing::Values(1, 3, 8, 9, 13, 22, 25, 35, 36, 37));

TEST(IntfWriterTest, GroupIndexOverrideIsWrittenAsGiven) {
  TVekEntryModel e = Entry("g.m");
  TVekFieldModel f = TVekFieldModel::Make("F", 'A', 1);
  // The entry has no groups, so 77 cannot come from a lookup: an index set by hand goes into the
  // record without being checked against the groups.
  f.group_index = 77;
  e.result.push_back(f);
  TMemoryStream s;
  Load(s, EncodeDefinitionPart(e, 37));
  TVEKSymbolDef def(nullptr, kKindResult);
  EXPECT_EQ(def.LoadRecord(s, 37, kModeFull, 2), 77);
}

TEST(IntfWriterTest, ModelsTheWriterCannotEncode) {
  TVekEntryModel unknown_group = Entry("g.m");
  TVekFieldModel f = TVekFieldModel::Make("F", 'A', 1);
  // From format 9 a field stores an index, which needs a matching group record, so an unknown name
  // cannot be written. The error gives the group, the field and the entry.
  f.GroupName = "Nenhum";
  unknown_group.result.push_back(f);
  EXPECT_THROW_MESSAGE(EncodeDefinitionPart(unknown_group, 37), EvekIntfWriteError,
                       std::string(kErrWriteNoGroup) + "Nenhum" + kErrWriteNoGroupIn + "F in g.m");
  // A field's group is looked up on its own side only.
  unknown_group.param_groups.push_back(TVekGroupModel{"Nenhum", 0, 0, 1, 0, "", ""});
  EXPECT_THROW(EncodeDefinitionPart(unknown_group, 37), EvekIntfWriteError);
  // Below 9 groups travel by name and need no record.
  EXPECT_NO_THROW(EncodeDefinitionPart(unknown_group, 8));

  TVekEntryModel nested_on_text = Entry("g.m");
  TVekFieldModel n = TVekFieldModel::Make("N", 'A', 1);
  // Even an empty nested record is refused on a field of type A; RichEntry puts its nested record
  // on type R.
  n.nested.emplace();
  nested_on_text.result.push_back(n);
  EXPECT_THROW(EncodeDefinitionPart(nested_on_text, 37), EvekIntfWriteError);

  TVekLibraryModel lib;
  lib.format_version = 38;
  EXPECT_THROW(BuildLibraryFiles(lib), EvekIntfWriteError);
  lib.format_version = 37;
  // 65536 entries are one more than the header's two-byte count can hold. The version went back to
  // 37 first, so it is not the cause of this error.
  lib.entries.resize(65536, Entry("g.m"));
  EXPECT_THROW(BuildLibraryFiles(lib), EvekIntfWriteError);
}

// ---- whole files ------------------------------------------------------------------------------

struct TReadBack {
  std::string tag;
  std::uint16_t count = 0;
  std::vector<TIndexInfo> entries;
  std::int32_t index_version = 0;
  std::size_t index_start = 0;  // P
};

// Takes header and index from a finished file and leaves the bodies alone. The format must be the
// one the file was written in, because it selects the index layout.
TReadBack ReadBack(const std::string& file, int format) {
  TReadBack r;
  r.tag = file.substr(0, 6);
  r.count = DecodeFixed16(reinterpret_cast<const std::uint8_t*>(file.data()) + 6);
  TMemoryStream s;
  Load(s, file);
  auto index = NewIntfIndex(IndexVersionForFormat(format), 0);
  index->ReadIndex(s);
  index->RequireEntries(r.count);
  r.index_version = index->IndexVersion();
  r.entries.resize(static_cast<std::size_t>(index->Count()));
  for (std::int32_t i = 0; i < index->Count(); ++i) index->GetEntry(i, r.entries[i]);
  // The last four bytes hold the position of the first index entry, so it can be found from the
  // end without knowing how long the bodies are.
  r.index_start =
      DecodeFixed32(reinterpret_cast<const std::uint8_t*>(file.data()) + file.size() - 4);
  return r;
}

TEST(IntfWriterTest, VersionOneFileWithThreeEntries) {
  TVekLibraryModel lib;
  lib.format_version = 1;
  lib.entries = {Entry("a.um"), Entry("a.dois"), Entry("b.tres")};
  lib.entries[1].kind = 2;
  lib.entries[2].result.push_back(TVekFieldModel::Make("X", 'N', 4));
  const TVekLibraryFiles files = BuildLibraryFiles(lib);
  EXPECT_TRUE(files.bodies.empty());
  const std::string& file = files.library;

  std::size_t end_of_bodies = 8;
  for (const TVekEntryModel& e : lib.entries) end_of_bodies += EncodeEntryBody(e, 1).size();
  // A version 1 index takes 68 bytes for an entry, so three entries and the closing position add
  // 208 bytes to header and bodies.
  ASSERT_EQ(file.size(), end_of_bodies + 3 * 68 + 4);

  const TReadBack r = ReadBack(file, 1);
  EXPECT_EQ(r.tag, std::string("NYR01\0", 6));
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.index_version, 1);
  EXPECT_EQ(r.index_start, end_of_bodies);
  ASSERT_EQ(r.entries.size(), 3u);
  // Offsets count from the start of the file, so the first is 8, behind the tag and the count. The
  // bodies follow in model order without gaps.
  std::size_t offset = 8;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.entries[i].name, lib.entries[i].name);
    EXPECT_EQ(r.entries[i].kind, lib.entries[i].kind);
    EXPECT_EQ(r.entries[i].offset, offset);
    const std::string body = EncodeEntryBody(lib.entries[i], 1);
    EXPECT_EQ(file.substr(offset, body.size()), body);
    offset += body.size();
  }
  // The first body starts right after the header, with a zero byte and the full name.
  EXPECT_EQ(ToHex(file.substr(8, 13)), "00 04 00 00 00 61 2E 75 6D 01 00 00 00");
}

TEST(IntfWriterTest, IndexVersionFollowsTheFormatAndCarriesTheEntryAttributes) {
  for (int v : {35, 36, 37}) {
    SCOPED_TRACE(v);
    TVekLibraryModel lib;
    lib.format_version = v;
    TVekEntryModel e = RichEntry(v);
    e.skip_flag = 1;
    e.ext_target = "varanthus.pedidos.base";
    e.ext_mode = 2;
    lib.entries = {e};
    const TReadBack r = ReadBack(BuildLibraryFiles(lib).library, v);
    ASSERT_EQ(r.entries.size(), 1u);
    const TIndexInfo& got = r.entries[0];
    EXPECT_EQ(got.name, "pedidos.consulta");
    EXPECT_EQ(got.skip_flag, 1);
    EXPECT_EQ(got.kind, 6);
    EXPECT_EQ(got.offset, 8u);
    if (v < 36) {
      EXPECT_EQ(r.index_version, 1);
      // The version 1 index does not carry these attributes, so the 4242 and the target set in the
      // model come back as defaults.
      EXPECT_EQ(got.TypeId, kNoTypeId);
      EXPECT_EQ(got.ext_target, "");
    } else {
      EXPECT_EQ(r.index_version, 2);
      EXPECT_EQ(got.TypeId, 4242);
      EXPECT_EQ(got.ext_target, "varanthus.pedidos.base");
      EXPECT_EQ(got.ext_mode, 2);
    }
  }
}

TEST(IntfWriterTest, SplitBodiesGoToOneFilePerGroup) {
  TVekLibraryModel lib;
  lib.split_bodies = true;
  lib.entries = {Entry("filiais.lista_simples"), Entry("eventos.lista_vendas"),
                 Entry("Filiais.DadosParaMovimentacao"), Entry("a.b.c")};
  lib.entries[0].result.push_back(TVekFieldModel::Make("FILIAL", 'N', 10));
  const TVekLibraryFiles files = BuildLibraryFiles(lib);

  // Header and index only: no string slots, S, four entries, P.
  const TReadBack r = ReadBack(files.library, 37);
  EXPECT_EQ(r.tag, std::string("SYR37\0", 6));
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(r.index_start, 8u + 4);
  // Header 8, S 4, four entries of 139 and P 4 make 572 bytes; a body left in the library file
  // would make it longer.
  EXPECT_EQ(files.library.size(), 8u + 4 * 139 + 4 + 4);

  // Groups differing only in case share the file named after the first; a group may hold dots.
  ASSERT_EQ(files.bodies.size(), 3u);
  EXPECT_EQ(files.bodies[0].first, "filiais");
  EXPECT_EQ(files.bodies[1].first, "eventos");
  EXPECT_EQ(files.bodies[2].first, "a.b");
  const std::string b0 = EncodeEntryBody(lib.entries[0], 37);
  const std::string b2 = EncodeEntryBody(lib.entries[2], 37);
  // Bodies keep model order inside a group's file, so entry 2 directly follows entry 0 although an
  // entry of another group stands between them in the model.
  EXPECT_EQ(files.bodies[0].second, b0 + b2);
  EXPECT_EQ(r.entries[0].offset, 0u);
  EXPECT_EQ(r.entries[1].offset, 0u);
  // With split bodies an offset counts from the start of the body file, which has no header of its
  // own. That is why the first body in each file is at 0.
  EXPECT_EQ(r.entries[2].offset, b0.size());
  EXPECT_EQ(r.entries[3].offset, 0u);
  EXPECT_EQ(files.bodies[1].second, EncodeEntryBody(lib.entries[1], 37));
}

TEST(IntfWriterTest, BodyFilePaths) {
  EXPECT_EQ(BodyFilePath("varanthus.vek", "filiais"), "varanthus.filiais.veko");
  EXPECT_EQ(BodyFilePath("/x/y.z/varanthus.vek", "g"), "/x/y.z/varanthus.g.veko");
  // The dot in the folder a.b must not be taken for the start of an extension, so the search for
  // one has to stop at a separator, backslash included.
  EXPECT_EQ(BodyFilePath("C:\\a.b\\lib", "g"), "C:\\a.b\\lib.g.veko");
  EXPECT_EQ(BodyFilePath("dir/varanthus!loja.vek", "a.b"), "dir/varanthus!loja.a.b.veko");
}

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps line-end bytes as they are. A file that cannot be opened gives an empty
  // text, so a missing file shows as a failed comparison.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IntfWriterTest, WriteLibraryFileWritesTheLibraryAndItsBodyFiles) {
  const fs::path dir = fs::path(plat::TempDirectory()) /
                       ("intfwriter_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  TVekLibraryModel lib;
  lib.split_bodies = true;
  lib.entries = {Entry("g1.a"), Entry("g2.b"), Entry("G1.c")};
  lib.entries[2].params.push_back(TVekFieldModel::Make("P", 'A', 3));
  const std::string path = (dir / "lib.vek").string();
  // An older, longer file at the name is replaced, not overwritten in part.
  std::ofstream(path, std::ios::binary) << std::string(5000, 'x');
  WriteLibraryFile(lib, path);
  const TVekLibraryFiles files = BuildLibraryFiles(lib);
  EXPECT_EQ(ReadFile(path), files.library);
  EXPECT_EQ(ReadFile(dir / "lib.g1.veko"), files.bodies[0].second);
  EXPECT_EQ(ReadFile(dir / "lib.g2.veko"), files.bodies[1].second);
  // The group spelled another way finds the same body file under its own spelling.
  EXPECT_EQ(ReadFile(dir / "lib.G1.veko"), files.bodies[0].second);
  // G1.c is the second body in its file, so reading it back also proves that a nonzero offset into
  // a body file works.
  auto read = TVEKInterfaceLib::OpenPath(path);
  TVEKInterface& c = read->FindEntry("G1.c");
  EXPECT_EQ(c.ParamDefs().Count(), 1);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace till
