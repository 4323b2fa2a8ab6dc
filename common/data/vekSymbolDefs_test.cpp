/*
 * Checks how field definitions, their groups and whole collections are laid out in memory and in
 * streams of format versions 1 to 37. Most stream tests compare saved bytes with hand-written hex,
 * or save, rewind and load into a fresh object, then require the position to equal the size so
 * that no byte is left over or read twice. Others damage a valid block at a computed offset.
 * Record-type fields reach their nested collections through a process-wide factory and captions
 * use a process-wide dictionary, so the fixtures install both before a test and remove them after
 * it.
 */
#include "common/data/vekSymbolDefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/util/vekMacroCaption.h"
#include "platform/system.h"
#include "tests/support/bytes.h"
#include "tests/support/debugcapture.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Bytes;
using test::Fill;
using test::Hex;
using test::MemoryText;
using test::TDebugCapture;

// ---- Helpers ------------------------------------------------------------------------------

// ---- Length-prefixed texts ----------------------------------------------------------------

TEST(VekTextTest, WidthsWriteTheirPrefixAndCutLongTexts) {
  struct Case {
    TVekTextWidth width;
    std::size_t length;
    std::size_t written;  // bytes of text after the prefix
    std::string prefix;
  };
  // The count is little-endian: 300 is 0x012C, so a two-byte prefix reads 2C 01, and 70000 is
  // 0x11170, so the four-byte one reads 70 11 01 00. A text too long for its prefix is cut to the
  // largest count the prefix holds, 255 or 65535, and the prefix states the cut length.
  const Case cases[] = {
      {TVekTextWidth::kShort, 3, 3, "03"},
      {TVekTextWidth::kShort, 300, 255, "FF"},
      {TVekTextWidth::kLong, 300, 300, "2C 01"},
      {TVekTextWidth::kLong, 70000, 65535, "FF FF"},
      {TVekTextWidth::kWide, 70000, 70000, "70 11 01 00"},
      {TVekTextWidth::kWide, 0, 0, "00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    TMemoryStream stream;
    WriteVekText(stream, c.width, text);
    const std::string bytes = MemoryText(stream);
    const std::string prefix = Bytes(c.prefix);
    ASSERT_EQ(bytes.size(), prefix.size() + c.written);
    EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
    // Writing leaves the position at the end, so the stream is rewound before it is read back. The
    // text returned is the cut one, as the lost tail can't be recovered.
    stream.SetPosition(0);
    EXPECT_EQ(ReadVekText(stream, c.width), text.substr(0, c.written));
    EXPECT_EQ(stream.Position(), stream.Size());
  }
}

TEST(VekTextTest, DamagedLengthsFailBeforeAnyAllocation) {
  TMemoryStream stream;
  // Negative and above 102400: the damaged-file message ("Bad string size...").
  for (const char* prefix : {"FF FF FF FF", "01 90 01 00"}) {
    SCOPED_TRACE(prefix);
    // Fill replaces the content and leaves the stream ready to be read from its start, so no
    // SetPosition follows it here. The second prefix is 0x19001, or 102401, one above the limit;
    // the first is -1 as a signed 32-bit length.
    Fill(stream, Bytes(prefix) + "abc");
    EXPECT_THROW_MESSAGE(ReadVekText(stream, TVekTextWidth::kWide), TVEKInterfaceError,
                         kErrBadStringSize);
  }
  // Within the limit but beyond the bytes there: a read error.
  Fill(stream, Bytes("00 90 01 00") + "abc");  // 102400
  EXPECT_THROW(ReadVekText(stream, TVekTextWidth::kWide), EReadError);
  // The prefix promises 16 bytes and three are there.
  Fill(stream, Bytes("10") + "abc");
  EXPECT_THROW(ReadVekText(stream, TVekTextWidth::kShort), EReadError);
  // Here the prefix itself is cut: a long text needs two length bytes and the stream holds one.
  Fill(stream, Bytes("00"));
  EXPECT_THROW(ReadVekText(stream, TVekTextWidth::kLong), EReadError);
  // Exactly 102400 bytes present are read.
  Fill(stream, Bytes("00 90 01 00") + std::string(102400, 'y'));
  EXPECT_EQ(ReadVekText(stream, TVekTextWidth::kWide).size(), 102400u);
}

TEST(QualifyNameTest, OneDotGetsTheLibrary) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // A leading dot is dropped first, then the remaining dots decide. With one dot left the library
  // is put in front, while a name with none or two stays as it is. So .grp.Tipo gains lib, but
  // .Tipo just loses its dot.
  const Case cases[] = {
      {"grp.Tipo", "lib.grp.Tipo"},
      {".grp.Tipo", "lib.grp.Tipo"},
      {"outra.grp.Tipo", "outra.grp.Tipo"},
      {".outra.grp.Tipo", "outra.grp.Tipo"},
      {"Tipo", "Tipo"},
      {"", ""},
      {".Tipo", "Tipo"},
  };
  for (const Case& c : cases) EXPECT_EQ(QualifyName(c.name, "lib"), c.expected) << c.name;
}

// ---- One definition -----------------------------------------------------------------------

TEST(SymbolDefTest, DataSizeByLetter) {
  struct Case {
    char letter;
    std::uint16_t size;
    std::uint8_t decimals;
    std::int32_t expected;
  };
  // For N and + the decimals choose the size: none gives a 4-byte integer, some give 8 bytes, and
  // the declared size plays no part. A text takes one byte more than its size, 20 giving 21,
  // except that size 0 takes no room at all. B is 2 bytes whatever size is set, here 9.
  const Case cases[] = {
      {'N', 10, 0, 4},  {'N', 15, 2, 8}, {'+', 8, 0, 4},   {'+', 8, 3, 8},   {'A', 0, 0, 0},
      {'A', 20, 0, 21}, {'I', 0, 0, 0},  {'I', 16, 0, 16}, {'R', 12, 0, 12}, {'B', 9, 0, 2},
      {'D', 0, 0, 8},   {'T', 0, 0, 8},  {'H', 0, 0, 8},   {'M', 0, 4, 8},   {'Z', 7, 0, 7},
  };
  for (const Case& c : cases) {
    // A definition without an owner has no collection whose offsets need recomputing, so its
    // setters act on it alone.
    TVEKSymbolDef def(nullptr, kKindRecord);
    def.SetTypeLetter(c.letter);
    def.SetSize(c.size);
    def.SetDecimals(c.decimals);
    EXPECT_EQ(def.DataSize(), c.expected) << c.letter << " " << c.size;
  }
}

TEST(SymbolDefTest, LetterSizeAndDecimalsRecomputeLaterOffsets) {
  TVEKSymbolDefs defs;
  // The references a to d are used after more definitions are created, so a collection has to keep
  // its definitions at fixed addresses while it grows.
  TVEKSymbolDef& a = defs.CreateDef("A");
  a.SetTypeLetter('N');
  TVEKSymbolDef& b = defs.CreateDef("B");
  b.SetTypeLetter('A');
  b.SetSize(10);
  TVEKSymbolDef& c = defs.CreateDef("C");
  c.SetTypeLetter('D');
  TVEKSymbolDef& d = defs.CreateDef("D");
  d.SetTypeLetter('B');
  // A takes 4 bytes, so B starts at 4. B takes 10 + 1 bytes, which puts C at 15, and the 8 bytes
  // of C put D at 23.
  EXPECT_EQ(b.Offset(), 4);
  EXPECT_EQ(c.Offset(), 15);
  EXPECT_EQ(d.Offset(), 23);

  c.SetTypeLetter('+');  // 4 bytes: only later offsets move
  EXPECT_NE(c.Flags() & kFlagAutoIncrement, 0);
  EXPECT_EQ(a.Offset(), 0);
  EXPECT_EQ(b.Offset(), 4);
  EXPECT_EQ(c.Offset(), 15);
  EXPECT_EQ(d.Offset(), 19);

  // B now takes 31 bytes: C moves to 4 + 31 = 35, and D to 39 since C is 4 bytes wide by now.
  b.SetSize(30);
  EXPECT_EQ(c.Offset(), 35);
  EXPECT_EQ(d.Offset(), 39);

  // Two decimals widen A from 4 to 8 bytes, so all later fields move by 4: B from 4 to 8 and D
  // from 39 to 43.
  a.SetDecimals(2);  // a double now
  EXPECT_EQ(b.Offset(), 8);
  EXPECT_EQ(d.Offset(), 43);
}

TEST(SymbolDefTest, GroupNames) {
  // With no collection to hold a group, a free definition keeps the group's name and attribute
  // itself. The default group's name is turned into an empty one on the way in.
  TVEKSymbolDef free_def(nullptr, kKindRecord);
  free_def.SetGroupName(kDefaultGroupName);
  EXPECT_EQ(free_def.GroupName(), "");
  free_def.SetGroupName("Totais");
  EXPECT_EQ(free_def.GroupName(), "Totais");
  free_def.SetGroupAttr(5);
  EXPECT_EQ(free_def.GroupAttr(), 5);

  // Inside a collection the group is a shared object: setting a name finds an existing group or
  // adds one, and the definition then points to it. An attribute set through one member is
  // therefore seen by the others, as with the 9 set through A and read through B below.
  TVEKSymbolDefs defs(kKindResult);
  TVEKSymbolDef& a = defs.CreateDef("A");
  TVEKSymbolDef& b = defs.CreateDef("B");
  EXPECT_EQ(a.GroupAttr(), 0);  // no group linked
  a.SetGroupName("Totais");
  b.SetGroupName("TOTAIS");  // the same group, found without regard to case
  ASSERT_EQ(defs.GroupCount(), 1);
  EXPECT_EQ(a.Group(), b.Group());
  EXPECT_EQ(b.GroupName(), "Totais");
  EXPECT_EQ(defs.Group(0).kind, kKindRecord);  // the definition's group kind (CreateDef: 1)
  EXPECT_EQ(defs.Group(0).created, 1);
  a.SetGroupAttr(9);
  EXPECT_EQ(b.GroupAttr(), 9);

  // The default name still links B to a real group, one whose name is empty. That is why the count
  // rises to 2 although GroupName returns an empty text.
  b.SetGroupName(kDefaultGroupName);
  EXPECT_EQ(b.GroupName(), "");
  ASSERT_EQ(defs.GroupCount(), 2);
  EXPECT_EQ(defs.Group(1).name, "");
  EXPECT_EQ(defs.GroupIndexOf("totais"), 0);
  EXPECT_EQ(defs.GroupIndexOf("Outro"), -1);

  // Prune keeps the groups that definitions name.
  defs.AddGroup(kKindResult).name = "Vazio";
  defs.PruneGroups();
  ASSERT_EQ(defs.GroupCount(), 2);
  EXPECT_EQ(defs.FindGroup("Vazio"), nullptr);
  // Pruning must not leave a definition pointing at a removed or moved group; A is still linked to
  // the entry at index 0.
  EXPECT_EQ(a.Group(), &defs.Group(0));
}

TEST(SymbolDefTest, LinkGroupsUsesTheNameAFreeDefinitionCarried) {
  TVEKSymbolDefs defs;
  auto def = std::make_unique<TVEKSymbolDef>(nullptr, kKindResult);
  def->SetName("X");
  def->SetGroupName("Impostos");
  TVEKSymbolDef& added = defs.Add(std::move(def));
  // Add takes the definition over but makes no group for the name it carries. LinkGroups does that
  // afterwards, and gives the new group the definition's own group kind, here kKindResult rather
  // than the collection's.
  defs.LinkGroups();
  ASSERT_EQ(defs.GroupCount(), 1);
  EXPECT_EQ(added.GroupName(), "Impostos");
  EXPECT_EQ(defs.Group(0).kind, kKindResult);

  // A definition moved from another collection leaves that collection's group behind.
  TVEKSymbolDefs other;
  other.CreateDef("Y").SetGroupName("Fretes");
  // Taken over by hand, as a caller that moves definitions between layouts would.
  auto moved = std::make_unique<TVEKSymbolDef>(&other, kKindRecord);
  moved->SetName("Y");
  moved->SetGroupName("Fretes");
  TVEKSymbolDef& y = defs.Add(std::move(moved));
  EXPECT_EQ(y.Owner(), &defs);
  // The old link pointed into the other collection and is cleared when the owner changes, so that
  // it can't outlive that group. The name is kept aside, which lets LinkGroups make a Fretes group
  // here.
  EXPECT_EQ(y.Group(), nullptr);
  defs.LinkGroups();
  ASSERT_EQ(defs.GroupCount(), 2);
  EXPECT_EQ(y.Group(), &defs.Group(1));
  EXPECT_EQ(defs.Group(1).name, "Fretes");
}

TEST(SymbolDefTest, LinkAndPruneKeepAGroupNamedDadosGerais) {
  // A group read from a file may carry the default group's name; linking finds it by that name.
  TVEKSymbolDefs defs(kKindRecord);
  TVEKGroupDef& general = defs.AddGroup(kKindRecord);
  general.name = "Dados Gerais";
  general.order = 3;
  TVEKSymbolDef& a = defs.CreateDef("A");
  // SetGroup links by pointer and leaves the name untouched, whereas SetGroupName would turn the
  // default group's name into an empty one.
  a.SetGroup(&general);
  defs.CreateDef("B").SetGroupName("Outros");
  defs.LinkGroups();
  defs.PruneGroups();
  // The count alone would not show a mistake: if linking had moved A to a new group, pruning would
  // have removed the old one and left two as well. The order value 3 and the link to index 0 show
  // that the original group survived.
  ASSERT_EQ(defs.GroupCount(), 2);
  EXPECT_EQ(a.Group(), &defs.Group(0));
  EXPECT_EQ(defs.Group(0).name, "Dados Gerais");
  EXPECT_EQ(defs.Group(0).order, 3);
}

TEST(SymbolDefTest, DisplayNameOrdinalAndFieldFormat) {
  TVEKSymbolDefs defs;
  defs.CreateDef("A");
  TVEKSymbolDef& b = defs.CreateDef("B");
  b.SetTypeLetter('R');
  b.SetSize(12);
  b.SetRecordTypeName("lib.grp.Tipo");
  EXPECT_EQ(b.DisplayName(), "B");
  b.SetAlias("Bonito");
  EXPECT_EQ(b.DisplayName(), "Bonito");
  EXPECT_EQ(b.Ordinal(), 1);
  // A definition outside a collection has no position in one, hence -1.
  EXPECT_EQ(TVEKSymbolDef(nullptr, 1).Ordinal(), -1);
  const TvekFieldFormat f = b.FieldFormat();
  EXPECT_EQ(f.type_letter, 'R');
  EXPECT_EQ(f.size, 12);
  EXPECT_EQ(f.record_type_name, "lib.grp.Tipo");
  // The format also points back at the definition it was made from, so it must not be used after
  // that definition is gone.
  EXPECT_EQ(f.symbol, &b);
}

// ---- Collections: creation, index ---------------------------------------------------------

TEST(SymbolDefsTest, NewCollections) {
  // Without a kind the collection is local from the start. One made for a given kind starts as not
  // local, and creating a definition in it or clearing it turns the mark to 1, so a caller that
  // wants 0 must set it after those steps.
  TVEKSymbolDefs local;
  EXPECT_EQ(local.FormatVersion(), 37);
  EXPECT_EQ(local.Kind(), kKindLocal);
  EXPECT_EQ(local.IsLocal(), 1);
  TVEKSymbolDefs entry(kKindResult);
  EXPECT_EQ(entry.FormatVersion(), 37);
  EXPECT_EQ(entry.Kind(), kKindResult);
  EXPECT_EQ(entry.IsLocal(), 0);
  entry.CreateDef("A");
  EXPECT_EQ(entry.IsLocal(), 1);
  entry.SetIsLocal(0);
  entry.Clear();
  EXPECT_EQ(entry.IsLocal(), 1);
  EXPECT_EQ(entry.Count(), 0);
  EXPECT_THROW(entry.Item(0), TVEKInterfaceError);
}

TEST(SymbolDefsTest, IndexOfIgnoresCaseAndFindsTheFirstOfDuplicates) {
  // The capture has to exist before the first lookup, because that lookup builds the index and
  // reports duplicates while doing so.
  TDebugCapture capture;
  TVEKSymbolDefs defs;
  defs.SetFullName("lib.grp.Pedido");
  defs.CreateDef("CODIGO");
  defs.CreateDef("Valor");
  defs.CreateDef("Valor");
  EXPECT_EQ(defs.IndexOf("codigo"), 0);
  EXPECT_EQ(defs.IndexOf("VALOR"), 1);
  EXPECT_EQ(defs.IndexOf("valor"), 1);
  EXPECT_EQ(defs.IndexOf("Nada"), -1);
  // Four lookups gave a single report: the index is built once and reused. The first of the two
  // entries wins, so Valor is found at 1 and not at 2.
  EXPECT_EQ(capture.Taken(),
            std::vector<std::string>{"Detected duplicated item Valor in lib.grp.Pedido"});

  // Definitions created after the index is built are entered in it.
  defs.CreateDef("Novo");
  EXPECT_EQ(defs.IndexOf("NOVO"), 3);
  // Only a-z fold: an accented letter keeps its case.
  defs.CreateDef("A\xe7\xe3o");
  // The stored name has the bytes E7 and E3 and the lookup has C7 and C3, which don't match. In
  // the next lookup just the plain A differs in case, and that is folded.
  EXPECT_EQ(defs.IndexOf("A\xc7\xc3O"), -1);
  EXPECT_EQ(defs.IndexOf("a\xe7\xe3o"), 4);
  // Renaming drops the index; the next lookup sees the new name.
  defs.Item(0).SetName("Chave");
  EXPECT_EQ(defs.IndexOf("CHAVE"), 0);
  EXPECT_EQ(defs.IndexOf("CODIGO"), -1);
}

// A collection that answers its virtual slots from elsewhere, as the interface library's do.
class TEntryDefs : public TVEKSymbolDefs {
 public:
  TEntryDefs() : TVEKSymbolDefs(kKindResult) {}
  std::string FullName() const override { return "ent.grp.Lista"; }
  std::string LibraryName() const override { return "ent"; }
  std::uint16_t TypeId() const override { return 0x0304; }
  std::uint8_t Kind() const override { return 6; }
};

TEST(SymbolDefsTest, BlockAndDuplicateReportUseTheVirtualSlots) {
  TDebugCapture capture;
  TEntryDefs defs;
  defs.CreateDef("X");
  defs.CreateDef("x");
  // Builds the index at once, which gives the duplicate report without a lookup.
  defs.RebuildIndex();
  EXPECT_EQ(capture.Taken(),
            std::vector<std::string>{"Detected duplicated item x in ent.grp.Lista"});
  // With the definitions gone the block is a header with a count of zero.
  defs.Clear();
  TMemoryStream stream;
  defs.SaveDefs(stream, kModeCompact, 1);
  // In order: mode, library name and full name with four-byte lengths (3 and 13), type id 0x0304,
  // version 37, kind 6, and the count. Numbers are stored low byte first.
  EXPECT_EQ(Hex(MemoryText(stream)), Hex(Bytes("01 03000000 656E74 0D000000") + "ent.grp.Lista" +
                                       Bytes("0403 2500 06 00000000")));
}

// ---- Definition records: hand-written fixtures --------------------------------------------

struct TRecordFixture {
  const char* label;
  std::uint16_t version;
  std::uint8_t mode;
  int level;
  const char* hex;
};

// A definition with every streamed field set, for the version-37 fixture.
void FillV37(TVEKSymbolDef& def) {
  def.SetName("Valor");
  def.SetTypeLetter('N');
  def.SetSize(15);
  def.SetFlags(kFlagNotNull);
  def.SetDecimals(2);
  def.SetConstraint("C");
  def.SetLookupSource("list:");
  def.SetLookupParam1("a");
  def.SetLookupParam3("b");
  def.SetAttrText1("t1");
  def.SetDisplayOrder(0x0102);
  def.SetAttrText2("2");
  def.SetAttrText3("3");
  def.SetAttrByte1(0x11);
  def.SetAttrText4("4");
  def.SetAttrText6("6");
  def.SetAttrByte2(0x22);
  def.SetExpression("E");
  def.SetAttrByte3(0x33);
  def.SetExtensionOrigin("x.e");
  def.SetAttrText8("8");
}

// Text fields don't share one prefix width at this version: the name and lookup parameters have
// one length byte, while the lookup source, expression and ExtensionOrigin have two. Neither can
// be inferred from the text, so a reader that picks the wrong width loses its place for the rest
// of the record.
const char kV37Full[] =
    "05 56616C6F72"     // name
    "4E 0F00 1010 02"   // letter, size, flags (not null, extension), decimals
    "01 43"             // constraint
    "0300"              // group index
    "0500 6C6973743A"   // lookup source
    "01 61 00 01 62"    // lookup parameters
    "02 7431"           // AttrText1
    "00"                // record type name
    "0201"              // display order
    "01 32 0100 33 11"  // AttrText2, AttrText3, AttrByte1
    "0100 34 0000"      // AttrText4, AttrText5
    "0100 36 0000 22"   // AttrText6, AttrText7, AttrByte2
    "0100 45 33"        // expression, AttrByte3
    "00"                // has nested
    "0300 782E65"       // ExtensionOrigin
    "0100 38";          // AttrText8

TEST(DefinitionRecordTest, Version37FullFixture) {
  TVEKSymbolDefs defs;
  TVEKSymbolDef& def = defs.CreateDef("");
  FillV37(def);
  TMemoryStream stream;
  // After the version and mode come the nesting level and the group's index. The record stores
  // that index as given, since the definition has no group of its own here.
  def.SaveRecord(stream, 37, kModeFull, 2, 3);
  EXPECT_EQ(Hex(MemoryText(stream)), Hex(Bytes(kV37Full)));

  TVEKSymbolDefs other;
  TVEKSymbolDef read(&other, kKindRecord);
  Fill(stream, Bytes(kV37Full));
  // The stored group index is handed back to the caller rather than resolved, because the group
  // list isn't part of the record.
  EXPECT_EQ(read.LoadRecord(stream, 37, kModeFull, 2), 3);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.Name(), "Valor");
  // 0x0010 is the not-null flag that was set, and 0x1000 is the extension flag the writer added.
  EXPECT_EQ(read.Flags(), 0x1010);
  EXPECT_EQ(read.Decimals(), 2);
  EXPECT_EQ(read.Constraint(), "C");
  EXPECT_EQ(read.LookupSource(), "list:");
  EXPECT_EQ(read.LookupParam1(), "a");
  EXPECT_EQ(read.LookupParam2(), "");
  EXPECT_EQ(read.LookupParam3(), "b");
  EXPECT_EQ(read.AttrText1(), "t1");
  EXPECT_EQ(read.DisplayOrder(), 0x0102);
  EXPECT_EQ(read.AttrText3(), "3");
  EXPECT_EQ(read.AttrByte1(), 0x11);
  EXPECT_EQ(read.AttrText4(), "4");
  EXPECT_EQ(read.AttrText6(), "6");
  EXPECT_EQ(read.AttrByte2(), 0x22);
  EXPECT_EQ(read.Expression(), "E");
  EXPECT_EQ(read.AttrByte3(), 0x33);
  EXPECT_EQ(read.ExtensionOrigin(), "x.e");
  EXPECT_EQ(read.AttrText8(), "8");
}

TEST(DefinitionRecordTest, ExtensionFlagFollowsExtensionOriginWhenWritten) {
  TVEKSymbolDef def(nullptr, kKindRecord);
  def.SetName("A");
  def.SetFlags(kFlagExtension | kFlagNotNull);  // stale flag, no origin
  TMemoryStream stream;
  def.SaveRecord(stream, 37, kModeCompact, 1);
  // Saving also changes the definition itself: the extension flag is matched to ExtensionOrigin
  // before the flags are written, and here it is cleared.
  EXPECT_EQ(def.Flags(), kFlagNotNull);
  // With the extension flag clear, ExtensionOrigin is left out altogether, without even a zero
  // length. The last 0000 is the empty AttrText8. A reader must look at the flags to know whether
  // that field follows.
  EXPECT_EQ(Hex(MemoryText(stream)), Hex(Bytes("01 41 41 0000 1000 00 00 0000 00 0000")));
}

TEST(DefinitionRecordTest, CompactNumberFixture) {
  // N, size 15, 2 decimals, version 37, compact, level 2.
  const std::string bytes = Bytes("05 546F74616C 4E 0F00 0000 02 00 0000 00 00 0000");
  TVEKSymbolDef def(nullptr, kKindRecord);
  def.SetName("Total");
  def.SetTypeLetter('N');
  def.SetSize(15);
  def.SetDecimals(2);
  def.SetConstraint("ignorado");  // compact records carry no constraint
  def.SetDisplayOrder(4);
  TMemoryStream stream;
  def.SaveRecord(stream, 37, kModeCompact, 2);
  EXPECT_EQ(Hex(MemoryText(stream)), Hex(bytes));

  TVEKSymbolDef read(nullptr, kKindRecord);
  Fill(stream, bytes);
  // Compact records store no group index, so the reader reports that there is none. The display
  // order of 4 is lost in the same way and reads back as 0.
  EXPECT_EQ(read.LoadRecord(stream, 37, kModeCompact, 2), kNoGroupIndex);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.Name(), "Total");
  EXPECT_EQ(read.TypeLetter(), 'N');
  EXPECT_EQ(read.Size(), 15);
  EXPECT_EQ(read.Decimals(), 2);
  EXPECT_EQ(read.DisplayOrder(), 0);
}

TEST(DefinitionRecordTest, Version23HasOneFlagByteAndNoExtension) {
  const std::string bytes = Bytes(
      "01 51 42 0000 10 00"          // name Q, B, size 0, flags (1 byte), decimals
      "00 FFFF 0000 00 00 00 00 00"  // constraint, group index, lookup, params, AttrText1, type
      "0500 00 0000 00 0000 0000 0000 0000 00"  // display order (2 bytes from 21) .. AttrByte2
      "0000 07");                               // expression, AttrByte3
  TVEKSymbolDef def(nullptr, kKindRecord);
  def.SetName("Q");
  def.SetTypeLetter('B');
  // The calculated flag lies above the low byte, so it is lost in a version with one flag byte;
  // the fixture holds 10 and reading gives back kFlagNotNull alone.
  def.SetFlags(kFlagNotNull | kFlagCalculated);
  def.SetDisplayOrder(5);
  def.SetAttrByte3(7);
  def.SetExtensionOrigin("lib.ext.E");  // its flag does not fit one byte: not written
  TMemoryStream stream;
  // No group index is passed, so the record gets FFFF, the value that stands for no group.
  def.SaveRecord(stream, 23, kModeFull, 2);
  EXPECT_EQ(Hex(MemoryText(stream)), Hex(bytes));

  TVEKSymbolDef read(nullptr, kKindRecord);
  Fill(stream, bytes);
  EXPECT_EQ(read.LoadRecord(stream, 23, kModeFull, 2), kNoGroupIndex);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.Flags(), kFlagNotNull);
  EXPECT_EQ(read.DisplayOrder(), 5);
  EXPECT_EQ(read.AttrByte3(), 7);
  EXPECT_EQ(read.ExtensionOrigin(), "");
}

TEST(DefinitionRecordTest, Version8NamesItsGroupAndQualifiesTheRecordType) {
  const std::string bytes = Bytes(
      "03 436F64 41 0A00 00 00"  // name Cod, A, size 10, flags, decimals
      "00 05 476572616C"         // constraint, group name Geral
      "0000 00 00 00 00"         // lookup source, parameters, AttrText1
      "07 6772702E526563"        // record type grp.Rec
      "03 00 0000 09");          // display order (1 byte), AttrText2, AttrText3, AttrByte1
  TVEKSymbolDefs defs;
  defs.SetLibraryName("lib");
  // The owner is needed before loading: its library name completes the record type, grp.Rec
  // becoming lib.grp.Rec, and the group named in the record is created in it. The definition isn't
  // in the collection's list yet.
  auto read = std::make_unique<TVEKSymbolDef>(&defs, kKindResult);
  TMemoryStream stream;
  Fill(stream, bytes);
  EXPECT_EQ(read->LoadRecord(stream, 8, kModeFull, 2), kNoGroupIndex);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read->Name(), "Cod");
  EXPECT_EQ(read->RecordTypeName(), "lib.grp.Rec");
  EXPECT_EQ(read->GroupName(), "Geral");
  ASSERT_EQ(defs.GroupCount(), 1);
  EXPECT_EQ(defs.Group(0).kind, kKindResult);
  EXPECT_EQ(read->DisplayOrder(), 3);
  EXPECT_EQ(read->AttrByte1(), 9);

  // Add takes ownership, so read is empty from here on and the returned reference is used instead.
  TVEKSymbolDef& def = defs.Add(std::move(read));
  // The short form is put back so that the saved bytes can be compared with the fixture, which has
  // no library in the name.
  def.SetRecordTypeName("grp.Rec");
  TMemoryStream out;
  def.SaveRecord(out, 8, kModeFull, 2, 4);  // the index has no place before version 9
  EXPECT_EQ(Hex(MemoryText(out)), Hex(bytes));
}

TEST(DefinitionRecordTest, Version3TextsAreWideAndNotNullBecomesAFlag) {
  // At version 3 texts have four-byte lengths. The constraint is the eight characters NOT NULL,
  // which loading turns into the flag and then clears, although the stored flag byte is 0.
  const std::string bytes = Bytes(
      "01000000 58 4E 0400 00 00"            // name X, N, size 4, flags, decimals
      "08000000 4E4F54204E554C4C"            // constraint NOT NULL
      "00000000 00000000 00000000 00000000"  // group name, lookup source, LookupParam1-2
      "00000000 00000000 00000000");         // LookupParam3, AttrText1, record type
  TVEKSymbolDef read(nullptr, kKindRecord);
  TMemoryStream stream;
  Fill(stream, bytes);
  read.LoadRecord(stream, 3, kModeFull, 2);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.Name(), "X");
  EXPECT_EQ(read.Flags(), kFlagNotNull);
  EXPECT_EQ(read.Constraint(), "");
  EXPECT_EQ(read.DisplayOrder(), 0);

  // The writer keeps the flag in its byte and the constraint as it is.
  TVEKSymbolDef def(nullptr, kKindRecord);
  def.SetName("X");
  def.SetTypeLetter('N');
  def.SetSize(4);
  def.SetConstraint("C");
  def.SetGroupName("G");
  def.SetFlags(kFlagNotNull);
  TMemoryStream out;
  def.SaveRecord(out, 3, kModeFull, 2);
  // The flag byte is 10 and the constraint C follows unchanged, so the conversion of NOT NULL
  // happens on reading and has no counterpart on writing. The group is stored by name, as a free
  // definition can carry it.
  EXPECT_EQ(Hex(MemoryText(out)),
            Hex(Bytes("01000000 58 4E 0400 10 00 01000000 43 01000000 47"
                      "00000000 00000000 00000000 00000000 00000000 00000000")));
  // Another version keeps a "NOT NULL" constraint as text.
  Fill(stream, Bytes("01000000 58 4E 0400 00 00 08000000 4E4F54204E554C4C"
                     "00000000 00000000 00000000 00000000 00000000 00000000 00000000 00"));
  TVEKSymbolDef v4(nullptr, kKindRecord);
  v4.LoadRecord(stream, 4, kModeFull, 2);
  EXPECT_EQ(v4.Constraint(), "NOT NULL");
  EXPECT_EQ(v4.Flags(), 0);
}

TEST(DefinitionRecordTest, Version2SkipsTwoBytesAndHasNoRecordType) {
  // AB CD are the two skipped bytes. The record ends with the length of an empty constraint:
  // group, lookup and record type are not stored at this version.
  const std::string bytes = Bytes("ABCD 02000000 4944 2B 0800 00 00 00000000");
  TVEKSymbolDef read(nullptr, kKindRecord);
  TMemoryStream stream;
  Fill(stream, bytes);
  read.LoadRecord(stream, 2, kModeFull, 2);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.Name(), "ID");
  EXPECT_EQ(read.TypeLetter(), '+');
  EXPECT_EQ(read.Flags(), kFlagAutoIncrement);  // set by the letter after reading
}

// ---- Definition records: every version, both modes ----------------------------------------

// What a record of a version carries, straight from the layout table.
struct TVersionLayout {
  std::uint16_t version;
  bool record_type;   // field 13
  int display_bytes;  // field 14 (full mode)
  bool attrs_5;       // 15-17
  bool attrs_12;      // 18-19
  bool attrs_18;      // 20-21
  bool byte_19;       // 22
  bool expression;    // 23
  bool byte_23;       // 24
  bool nesting;       // 25-26 at level 2
  bool text8;         // 28
};

// The rows stand on both sides of the versions where the layout changes, such as 8 and 9 for the
// group or 23 and 24 for the flags. A field once added stays in all later rows. When a new format
// version changes the record, add a row here.
const TVersionLayout kLayouts[] = {
    {1, false, 0, false, false, false, false, false, false, false, false},
    {2, false, 0, false, false, false, false, false, false, false, false},
    {3, true, 0, false, false, false, false, false, false, false, false},
    {4, true, 1, false, false, false, false, false, false, false, false},
    {5, true, 1, true, false, false, false, false, false, false, false},
    {8, true, 1, true, false, false, false, false, false, false, false},
    {9, true, 1, true, false, false, false, false, false, false, false},
    {11, true, 1, true, false, false, false, false, false, false, false},
    {12, true, 1, true, true, false, false, false, false, false, false},
    {13, true, 1, true, true, false, false, false, false, false, false},
    {14, true, 1, true, true, false, false, false, false, false, false},
    {17, true, 1, true, true, false, false, false, false, false, false},
    {18, true, 1, true, true, true, false, false, false, false, false},
    {19, true, 1, true, true, true, true, false, false, false, false},
    {20, true, 1, true, true, true, true, false, false, false, false},
    {21, true, 2, true, true, true, true, false, false, false, false},
    {22, true, 2, true, true, true, true, true, false, false, false},
    {23, true, 2, true, true, true, true, true, true, false, false},
    {24, true, 2, true, true, true, true, true, true, false, false},
    {25, true, 2, true, true, true, true, true, true, false, false},
    {30, true, 2, true, true, true, true, true, true, false, false},
    {34, true, 2, true, true, true, true, true, true, false, false},
    {35, true, 2, true, true, true, true, true, true, true, false},
    {36, true, 2, true, true, true, true, true, true, true, false},
    {37, true, 2, true, true, true, true, true, true, true, true},
};

// The size and display order are 300 so that a value cut to one byte is noticed. The alias isn't
// part of a record at any version, and the text says so; the round trip expects it to come back
// empty.
void FillAll(TVEKSymbolDef& def) {
  def.SetName("Campo");
  def.SetTypeLetter('R');
  def.SetSize(300);
  def.SetDecimals(2);
  def.SetFlags(kFlagCalculated | kFlagNotNull);
  def.SetConstraint("C>0");
  def.SetGroupName("Grupo");
  def.SetLookupSource("list:'1','Um';");
  def.SetLookupParam1("p1");
  def.SetLookupParam2("p2");
  def.SetLookupParam3("p3");
  def.SetAttrText1("a1");
  def.SetRecordTypeName("lib.grp.Tipo");
  def.SetDisplayOrder(300);
  def.SetAttrText2("a2");
  def.SetAttrText3("a3");
  def.SetAttrByte1(1);
  def.SetAttrText4("a4");
  def.SetAttrText5("a5");
  def.SetAttrText6("a6");
  def.SetAttrText7("a7");
  def.SetAttrByte2(2);
  def.SetExpression("Campo*2");
  def.SetAttrByte3(3);
  def.SetExtensionOrigin("lib.ext.E");
  def.SetAttrText8("a8");
  def.SetAlias("nunca gravado");
}

TEST(DefinitionRecordTest, EveryVersionReadsBackWhatItCarries) {
  for (const TVersionLayout& l : kLayouts) {
    for (std::uint8_t mode : {kModeFull, kModeCompact}) {
      for (int level : {1, 2}) {
        SCOPED_TRACE("version " + std::to_string(l.version) + " mode " + std::to_string(mode) +
                     " level " + std::to_string(level));
        const bool full = mode == kModeFull;
        TVEKSymbolDefs owner;
        owner.SetLibraryName("lib");
        TVEKSymbolDef& def = owner.CreateDef("");
        FillAll(def);
        TMemoryStream stream;
        // The index 7 is independent of the real group Grupo that FillAll made in the owner.
        // Versions up to 8 store the name and later ones the index, so the two can be told apart
        // after loading.
        def.SaveRecord(stream, l.version, mode, level, 7);

        TVEKSymbolDefs target;
        target.SetLibraryName("lib");
        TVEKSymbolDef read(&target, kKindRecord);
        stream.SetPosition(0);
        const std::uint16_t group_index = read.LoadRecord(stream, l.version, mode, level);
        EXPECT_EQ(stream.Position(), stream.Size());

        // Compact records have carried flags since version 36; full records have them at all the
        // versions tested.
        const bool flags_present = full || l.version >= 36;
        const bool wide_flags = l.version >= 24;
        // ExtensionOrigin is announced by a flag in the upper byte, so it can be stored only where
        // the flags are present and two bytes wide.
        const bool extension = flags_present && wide_flags;
        std::uint16_t flags = 0;
        if (flags_present) {
          // In a one-byte field just the not-null flag survives.
          flags = wide_flags ? (kFlagCalculated | kFlagNotNull | kFlagExtension) : kFlagNotNull;
        }
        EXPECT_EQ(read.Name(), "Campo");
        EXPECT_EQ(read.TypeLetter(), 'R');
        EXPECT_EQ(read.Size(), 300);
        EXPECT_EQ(read.Decimals(), 2);
        EXPECT_EQ(read.Flags(), flags);
        EXPECT_EQ(read.Constraint(), full ? "C>0" : "");
        const bool lookup = full && l.version >= 3;
        EXPECT_EQ(group_index, lookup && l.version >= 9 ? 7 : kNoGroupIndex);
        EXPECT_EQ(read.GroupName(), lookup && l.version <= 8 ? "Grupo" : "");
        EXPECT_EQ(read.LookupSource(), lookup ? "list:'1','Um';" : "");
        EXPECT_EQ(read.LookupParam1(), lookup ? "p1" : "");
        EXPECT_EQ(read.LookupParam2(), lookup ? "p2" : "");
        EXPECT_EQ(read.LookupParam3(), lookup ? "p3" : "");
        EXPECT_EQ(read.AttrText1(), lookup ? "a1" : "");
        EXPECT_EQ(read.RecordTypeName(), l.record_type ? "lib.grp.Tipo" : "");
        // One byte keeps the low part of 300, which is 300 - 256 = 44. From version 21 two bytes
        // keep the full value.
        const int display = !full ? 0 : l.display_bytes == 2 ? 300 : l.display_bytes == 1 ? 44 : 0;
        EXPECT_EQ(read.DisplayOrder(), display);
        EXPECT_EQ(read.AttrText2(), full && l.attrs_5 ? "a2" : "");
        EXPECT_EQ(read.AttrText3(), full && l.attrs_5 ? "a3" : "");
        EXPECT_EQ(read.AttrByte1(), full && l.attrs_5 ? 1 : 0);
        EXPECT_EQ(read.AttrText4(), full && l.attrs_12 ? "a4" : "");
        EXPECT_EQ(read.AttrText5(), full && l.attrs_12 ? "a5" : "");
        EXPECT_EQ(read.AttrText6(), full && l.attrs_18 ? "a6" : "");
        EXPECT_EQ(read.AttrText7(), full && l.attrs_18 ? "a7" : "");
        EXPECT_EQ(read.AttrByte2(), full && l.byte_19 ? 2 : 0);
        EXPECT_EQ(read.Expression(), l.expression ? "Campo*2" : "");
        EXPECT_EQ(read.AttrByte3(), l.byte_23 ? 3 : 0);
        EXPECT_EQ(read.ExtensionOrigin(), extension ? "lib.ext.E" : "");
        EXPECT_EQ(read.AttrText8(), l.text8 ? "a8" : "");
        EXPECT_EQ(read.Alias(), "");
        // The field is a record but its type has a name, so no nested collection was created or
        // stored.
        EXPECT_EQ(read.CreatedNestedDefs(), nullptr);
      }
    }
  }
}

TEST(DefinitionRecordTest, TruncatedRecordsFailWithAReadError) {
  TVEKSymbolDef def(nullptr, kKindRecord);
  FillAll(def);
  TMemoryStream stream;
  def.SaveRecord(stream, 37, kModeFull, 2);
  const std::string bytes = MemoryText(stream);
  // Each shorter prefix is tried, from an empty stream to one with a single byte missing. No field
  // at the end is optional: a record that stops before AttrText8 is an error, not a shorter valid
  // form.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    Fill(stream, bytes.substr(0, cut));
    TVEKSymbolDef read(nullptr, kKindRecord);
    EXPECT_THROW(read.LoadRecord(stream, 37, kModeFull, 2), EReadError) << cut;
  }
}

TEST(DefinitionRecordTest, ModesOtherThanFullAndCompactAreNotWritten) {
  TVEKSymbolDef def(nullptr, kKindRecord);
  TMemoryStream stream;
  EXPECT_THROW(def.SaveRecord(stream, 37, 2, 1), TVEKInterfaceError);
  TVEKSymbolDefs defs;
  EXPECT_THROW(defs.SaveDefs(stream, 2, 1), TVEKInterfaceError);
  // The mode is checked before anything is written, so a refused call leaves no partial record or
  // header behind.
  EXPECT_EQ(stream.Size(), 0);
}

// ---- Nesting --------------------------------------------------------------------------------

TVEKSymbolDefs& AddNested(TVEKCustomSymbolDefs& defs, const std::string& name) {
  TVEKSymbolDef& def = defs.CreateDef(name);
  def.SetTypeLetter('R');
  return def.NestedDefs();
}

TEST(NestingTest, NestedCollectionsTravelAtLevelTwo) {
  TVEKSymbolDefs defs;
  defs.SetLibraryName("lib");
  defs.SetFullName("lib.grp.Pedido");
  defs.CreateDef("Numero").SetTypeLetter('N');
  TVEKSymbolDefs& itens = AddNested(defs, "Itens");
  itens.SetFullName("Itens");
  itens.CreateDef("Produto").SetSize(20);
  TVEKSymbolDefs& lotes = AddNested(itens, "Lotes");
  lotes.CreateDef("Lote").SetTypeLetter('D');
  // A named record type travels by name only.
  TVEKSymbolDef& cliente = defs.CreateDef("Cliente");
  cliente.SetTypeLetter('R');
  cliente.SetRecordTypeName("lib.grp.Cliente");

  for (std::uint8_t mode : {kModeFull, kModeCompact}) {
    SCOPED_TRACE(mode);
    TMemoryStream stream;
    // The level is not stored in the block. It decides whether records have a has-nested byte, so
    // the reader must be given the same level as the writer or it loses its place.
    defs.SaveDefs(stream, mode, 2);
    stream.SetPosition(0);
    TVEKSymbolDefs read;
    read.LoadDefs(stream, true, 2);
    EXPECT_EQ(stream.Position(), stream.Size());
    ASSERT_EQ(read.Count(), 3);
    const TVEKSymbolDefs* nested = read.Item(1).CreatedNestedDefs();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->FullName(), "Itens");
    ASSERT_EQ(nested->Count(), 2);
    EXPECT_EQ(nested->Item(0).Name(), "Produto");
    const TVEKSymbolDefs* deeper = nested->Item(1).CreatedNestedDefs();
    ASSERT_NE(deeper, nullptr);
    ASSERT_EQ(deeper->Count(), 1);
    EXPECT_EQ(deeper->Item(0).TypeLetter(), 'D');
    // CreatedNestedDefs reports what already exists and creates nothing. NestedDefs would instead
    // go to the factory for this named type.
    EXPECT_EQ(read.Item(2).CreatedNestedDefs(), nullptr);
    EXPECT_EQ(read.Item(2).RecordTypeName(), "lib.grp.Cliente");
  }

  // At level 1 no nesting is written, and a record carries no has-nested byte.
  TMemoryStream flat;
  defs.SaveDefs(flat, kModeCompact, 1);
  flat.SetPosition(0);
  TVEKSymbolDefs read;
  read.LoadDefs(flat, true, 1);
  EXPECT_EQ(flat.Position(), flat.Size());
  EXPECT_EQ(read.Item(1).CreatedNestedDefs(), nullptr);
}

TEST(NestingTest, HostileNestingIsBounded) {
  // Makes a chain in which each collection holds one record field whose nested collection is the
  // next link. The outermost collection isn't counted in the depth.
  auto build = [](int depth) {
    auto defs = std::make_unique<TVEKSymbolDefs>();
    TVEKCustomSymbolDefs* at = defs.get();
    for (int i = 0; i < depth; ++i) at = &AddNested(*at, "R" + std::to_string(i));
    return defs;
  };
  {
    auto defs = build(kMaxNestingDepth);
    TMemoryStream stream;
    defs->SaveDefs(stream, kModeCompact, 2);
    stream.SetPosition(0);
    TVEKSymbolDefs read;
    EXPECT_NO_THROW(read.LoadDefs(stream, true, 2));
  }
  // Saving has no depth limit, so a chain one level too deep can be written and the refusal comes
  // from the reader.
  auto defs = build(kMaxNestingDepth + 1);
  TMemoryStream stream;
  defs->SaveDefs(stream, kModeCompact, 2);
  stream.SetPosition(0);
  TVEKSymbolDefs read;
  EXPECT_THROW_MESSAGE(read.LoadDefs(stream, true, 2), TVEKInterfaceError, kErrNestingTooDeep);
  // The depth count is back at zero: a legal block reads afterwards.
  auto legal = build(3);
  TMemoryStream again;
  legal->SaveDefs(again, kModeCompact, 2);
  again.SetPosition(0);
  // The same collection is reused after the failure, and force makes it load whatever the failed
  // attempt left in it.
  EXPECT_NO_THROW(read.LoadDefs(again, true, 2));
}

TEST(NestingTest, ANestedBlockOnAFieldThatIsNotARecordFails) {
  TVEKSymbolDefs defs;
  AddNested(defs, "R").CreateDef("X");
  TMemoryStream stream;
  // Both names are empty, so the header has a fixed size and the record starts at offset 18: a
  // length byte, the name R, then the letter at 20. Changing the letter leaves the has-nested byte
  // at 1 with a block behind it.
  defs.SaveDefs(stream, kModeCompact, 2);
  std::string bytes = MemoryText(stream);
  // The block header is 1 + 4 + 4 + 2 + 2 + 1 + 4 bytes; then name "R" and the letter.
  ASSERT_EQ(bytes[18 + 2], 'R');
  bytes[18 + 2] = 'A';
  Fill(stream, bytes);
  TVEKSymbolDefs read;
  EXPECT_THROW_MESSAGE(read.LoadDefs(stream, true, 2), TVEKInterfaceError, kErrNotRecordType);
}

// ---- NestedDefs and CreateForType ---------------------------------------------------------

int g_factory_calls = 0;

// It answers for a single type, asked for with extensions and the record kind, and throws for
// other arguments. A test that gets the collection has thereby also checked what NestedDefs passes
// on.
std::unique_ptr<TVEKSymbolDefs> FakeRegistry(const std::string& type_name, bool use_extensions,
                                             std::uint8_t kind) {
  ++g_factory_calls;
  if (type_name != "lib.grp.Tipo" || !use_extensions || kind != kKindRecord) {
    throw TVEKInterfaceError("Entrada desconhecida: " + type_name);
  }
  auto defs = std::make_unique<TVEKSymbolDefs>(kind);
  defs->SetLibraryName("lib");
  defs->SetFullName("grp.Tipo");  // qualified by CreateForType
  defs->CreateDef("CAMPO");
  return defs;
}

class NestedDefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_factory_calls = 0;
    InstallTypeDefsFactory(&FakeRegistry);
  }
  // The factory is shared by the whole process, so leaving it installed would change how later
  // tests resolve named types.
  void TearDown() override { InstallTypeDefsFactory(nullptr); }
};

TEST_F(NestedDefsTest, OnlyRecordFieldsHaveNestedDefinitions) {
  TVEKSymbolDef def(nullptr, kKindRecord);
  def.SetTypeLetter('A');
  EXPECT_THROW_MESSAGE(def.NestedDefs(), TVEKInterfaceError, kErrNotRecordType);
  def.SetTypeLetter('R');
  // A record field without a type name gets an empty local collection, with no call to the
  // factory. Asking again gives the same object, so definitions added to it are kept.
  TVEKSymbolDefs& nested = def.NestedDefs();
  EXPECT_EQ(nested.Count(), 0);
  EXPECT_EQ(nested.Kind(), kKindLocal);
  EXPECT_EQ(&def.NestedDefs(), &nested);
  EXPECT_EQ(g_factory_calls, 0);
}

TEST_F(NestedDefsTest, ANamedTypeComesFromTheRegistryOnce) {
  TVEKSymbolDefs defs;
  TVEKSymbolDef& def = defs.CreateDef("Item");
  def.SetTypeLetter('R');
  def.SetRecordTypeName("lib.grp.Tipo");
  TVEKSymbolDefs& nested = def.NestedDefs();
  // The factory returned grp.Tipo with library lib; the name is completed before the collection is
  // handed out.
  EXPECT_EQ(nested.FullName(), "lib.grp.Tipo");
  EXPECT_EQ(nested.IndexOf("campo"), 0);
  EXPECT_EQ(&def.NestedDefs(), &nested);
  EXPECT_EQ(g_factory_calls, 1);
}

TEST_F(NestedDefsTest, AFailedLookupIsWrappedAndNotKept) {
  TVEKSymbolDefs defs;
  defs.SetFullName("lib.grp.Pedido");
  TVEKSymbolDef& def = defs.CreateDef("Item");
  def.SetTypeLetter('R');
  def.SetRecordTypeName("lib.grp.Outro");
  // The factory is called again on the second attempt, so a failure is not remembered and a type
  // that becomes available later can still be found. The new message puts the field and its
  // collection in front of the original one.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THROW_MESSAGE(
        def.NestedDefs(), TVEKInterfaceError,
        "Erro lendo estrutura do campo Item em lib.grp.Pedido:Entrada desconhecida: "
        "lib.grp.Outro");
    EXPECT_EQ(g_factory_calls, attempt);
    EXPECT_EQ(def.CreatedNestedDefs(), nullptr);
  }
  // Without a registry the same wrapping carries the seam's own text.
  InstallTypeDefsFactory(nullptr);
  EXPECT_THROW_MESSAGE(def.NestedDefs(), TVEKInterfaceError,
                       std::string("Erro lendo estrutura do campo Item em "
                                   "lib.grp.Pedido:") +
                           kErrNoTypeDefsFactory);
}

// ---- Collection blocks --------------------------------------------------------------------

std::unique_ptr<TVEKSymbolDefs> Sample(const std::string& library, std::uint16_t type_id,
                                       std::uint8_t kind, int count) {
  auto defs = std::make_unique<TVEKSymbolDefs>(kind);
  defs->SetLibraryName(library);
  defs->SetFullName("grp.Lista");
  defs->SetTypeId(type_id);
  // N and A fields alternate, taking 4 and 11 bytes, so expected offsets are easy to add up. The
  // full name is left without its library to show that loading completes it.
  for (int i = 0; i < count; ++i) {
    TVEKSymbolDef& def = defs->CreateDef("F" + std::to_string(i));
    def.SetTypeLetter(i % 2 == 0 ? 'N' : 'A');
    def.SetSize(10);
  }
  return defs;
}

std::string Block(TVEKSymbolDefs& defs, std::uint8_t mode = kModeFull, int level = 1) {
  TMemoryStream stream;
  defs.SaveDefs(stream, mode, level);
  return MemoryText(stream);
}

TEST(CollectionBlockTest, HeaderFixtureAndRoundTrip) {
  TVEKSymbolDefs defs(kKindRecord);
  defs.SetLibraryName("lib");
  defs.SetFullName("grp.Rec");
  defs.SetTypeId(0x0102);
  TVEKSymbolDef& def = defs.CreateDef("A");
  def.SetTypeLetter('B');
  // The full name is written as held, without its library. At level 1 the record has no has-nested
  // byte, so AttrByte3 is followed directly by the empty AttrText8.
  EXPECT_EQ(Hex(Block(defs, kModeCompact, 1)),
            Hex(Bytes("01 03000000 6C6962 07000000 6772702E526563 0201 2500 01 01000000"
                      "01 41 42 0000 0000 00 00 0000 00 0000")));

  auto sample = Sample("lib", 9, kKindResult, 5);
  sample->Item(1).SetGroupName("Grupo");  // groups are not part of the block
  TMemoryStream stream;
  Fill(stream, Block(*sample));
  TVEKSymbolDefs read;
  read.LoadDefs(stream, false, 1);
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(read.LibraryName(), "lib");
  EXPECT_EQ(read.FullName(), "lib.grp.Lista");  // qualified on reading
  EXPECT_EQ(read.TypeId(), 9);
  EXPECT_EQ(read.Kind(), kKindResult);
  EXPECT_EQ(read.FormatVersion(), 37);
  ASSERT_EQ(read.Count(), 5);
  // The four fields before it are N, A, N, A. Loading computes the offsets, since they are not
  // stored in the block.
  EXPECT_EQ(read.Item(4).Offset(), 4 + 11 + 4 + 11);
  // Loaded definitions take their group kind from the block, not from the reading collection,
  // which began as a local one.
  EXPECT_EQ(read.Item(3).GroupKind(), kKindResult);
  EXPECT_EQ(read.IndexOf("f3"), 3);
  EXPECT_EQ(read.GroupCount(), 0);
}

TEST(CollectionBlockTest, TheSameLibraryTypeAndKindWithoutForceKeepsTheDefinitions) {
  auto two = Sample("Lib", 7, kKindRecord, 2);
  auto three = Sample("LIB", 7, kKindRecord, 3);
  auto other_type = Sample("LIB", 8, kKindRecord, 3);
  auto other_kind = Sample("LIB", 7, kKindResult, 3);
  auto other_library = Sample("Outra", 7, kKindRecord, 3);
  struct Case {
    const char* label;
    TVEKSymbolDefs* second;
    bool force;
    std::int32_t expected_count;
  };
  // The library is compared without regard to case, so Lib and LIB count as the same. With equal
  // type id and kind the second block is then skipped unless force is set, and the count stays at
  // 2. A difference in any one of the three loads the new block.
  const Case cases[] = {
      {"same, no force", three.get(), false, 2},        {"same, force", three.get(), true, 3},
      {"other type id", other_type.get(), false, 3},    {"other kind", other_kind.get(), false, 3},
      {"other library", other_library.get(), false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TVEKSymbolDefs defs;
    TMemoryStream stream;
    Fill(stream, Block(*two));
    defs.LoadDefs(stream, false, 1);
    ASSERT_EQ(defs.Count(), 2);
    Fill(stream, Block(*c.second));
    defs.LoadDefs(stream, c.force, 1);
    EXPECT_EQ(defs.Count(), c.expected_count);
  }
  // An empty collection always loads.
  TVEKSymbolDefs empty(kKindRecord);
  empty.SetLibraryName("LIB");
  empty.SetTypeId(7);
  TMemoryStream stream;
  Fill(stream, Block(*three));
  // Library, type id and kind all match the block, yet it is loaded, because there are no
  // definitions to keep.
  empty.LoadDefs(stream, false, 1);
  EXPECT_EQ(empty.Count(), 3);
}

TEST(CollectionBlockTest, StoredVersionZeroMeans25) {
  auto defs = Sample("lib", 1, kKindRecord, 1);
  // The records are written in the layout of version 25, so they can be read properly once the
  // stored 0 is taken as 25.
  defs->SetFormatVersion(25);
  std::string bytes = Block(*defs);
  // mode, "lib", "grp.Lista", type id, then the version.
  const std::size_t at = 1 + 4 + 3 + 4 + 9 + 2;
  ASSERT_EQ(Hex(bytes.substr(at, 2)), "19 00");
  // 25 is 19 00 in the stream, so clearing the low byte is enough to make the version 0.
  bytes[at] = 0;
  TMemoryStream stream;
  Fill(stream, bytes);
  TVEKSymbolDefs read;
  read.LoadDefs(stream, true, 1);
  EXPECT_EQ(read.FormatVersion(), 25);
  EXPECT_EQ(read.Count(), 1);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(CollectionBlockTest, CorruptBlocks) {
  // The count afterwards shows how far loading got: 0 when the header is refused, more when the
  // fault lies behind good records.
  auto expect_invalid = [](const std::string& bytes, std::int32_t count_after) {
    TMemoryStream stream;
    Fill(stream, bytes);
    TVEKSymbolDefs read;
    EXPECT_THROW_MESSAGE(read.LoadDefs(stream, true, 1), TVEKInterfaceError,
                         kErrInvalidSymbolDefStream);
    EXPECT_EQ(read.Count(), count_after);
  };
  // Names longer than 65535 bytes beyond the end; a negative name length.
  expect_invalid(Bytes("00 70110100") + "lib", 0);
  expect_invalid(Bytes("00 00000000 70110100") + "lib", 0);
  expect_invalid(Bytes("00 FFFFFFFF"), 0);
  // A negative count.
  expect_invalid(Bytes("00 00000000 00000000 0000 2500 02 FFFFFFFF"), 0);

  // A count that runs past the end at a multiple of 50: the definitions read so far stay.
  auto fifty = Sample("lib", 1, kKindRecord, 50);
  std::string bytes = Block(*fifty);
  // Mode, the two names with their lengths, type id, version and kind take 26 bytes, so the count
  // starts at offset 26. The offset is used again below, as Sample gives the same names there.
  const std::size_t count_at = 1 + 4 + 3 + 4 + 9 + 2 + 2 + 1;
  bytes[count_at] = 0x40;
  bytes[count_at + 1] = 0x42;
  // The three bytes 40 42 0F give 0x0F4240 with the fourth left at 0. After 50 records the loader
  // checks for the end of the stream itself, so it reports a bad block rather than a read error.
  bytes[count_at + 2] = 0x0F;  // 1000000 definitions
  expect_invalid(bytes, 50);

  // A name beyond the end of a shorter stream: a read error, nothing allocated for it.
  TMemoryStream stream;
  // The length is 16, below 65535, so it isn't refused as absurd; the read fails because three
  // bytes remain.
  Fill(stream, Bytes("00 10000000") + "lib");
  TVEKSymbolDefs read;
  EXPECT_THROW(read.LoadDefs(stream, true, 1), EReadError);
  // A count that runs out elsewhere: the record reader's error; the records read so far stay.
  auto three = Sample("lib", 1, kKindRecord, 3);
  bytes = Block(*three);
  // Seven are announced and three are there. The stream ends away from a multiple of 50, so the
  // fourth record fails inside its own reader.
  bytes[count_at] = 7;
  Fill(stream, bytes);
  TVEKSymbolDefs partial;
  EXPECT_THROW(partial.LoadDefs(stream, true, 1), EReadError);
  EXPECT_EQ(partial.Count(), 3);
  EXPECT_EQ(partial.IndexOf("F2"), 2);  // built on demand
}

TEST(CollectionBlockTest, OldWideTextsWithABadSize) {
  TVEKSymbolDefs defs;
  // Version 5 still writes names with a four-byte length, so the size check for wide texts applies
  // to them.
  defs.SetFormatVersion(5);
  defs.CreateDef("X");
  std::string bytes = Block(defs);
  // The record begins with the wide name length after the 18-byte header and the count.
  const std::size_t name_at = 1 + 4 + 0 + 4 + 0 + 2 + 2 + 1 + 4;
  ASSERT_EQ(Hex(bytes.substr(name_at, 5)), "01 00 00 00 58");
  // The third length byte turns 1 into 1048577, above the limit of 102400, so it is refused as a
  // bad size and not as a read error.
  bytes[name_at + 2] = 0x10;  // 0x100001 bytes
  TMemoryStream stream;
  Fill(stream, bytes);
  TVEKSymbolDefs read;
  EXPECT_THROW_MESSAGE(read.LoadDefs(stream, true, 1), TVEKInterfaceError, kErrBadStringSize);
}

// ---- Group records --------------------------------------------------------------------------

TEST(GroupRecordTest, VersionsAddFields) {
  TVEKGroupDef group;
  group.name = "Totais";
  group.order = 0x0203;
  group.group_attr = 4;
  group.kind = 1;
  group.attr_byte = 5;
  group.attr_text1 = "t";
  group.attr_text2 = "uv";
  struct Case {
    std::uint16_t version;
    const char* hex;
  };
  // The rows stand on both sides of the two changes. Version 13 adds group_attr and kind, and
  // version 25 adds attr_byte and two texts, the first with a one-byte and the second with a
  // two-byte length.
  const Case cases[] = {
      {3, "06 546F74616973 0302"},  // the name is short at every version
      {12, "06 546F74616973 0302"},
      {13, "06 546F74616973 0302 04 01"},
      {24, "06 546F74616973 0302 04 01"},
      {25, "06 546F74616973 0302 04 01 05 01 74 0200 7576"},
      {37, "06 546F74616973 0302 04 01 05 01 74 0200 7576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TMemoryStream stream;
    group.SaveRecord(stream, c.version);
    EXPECT_EQ(Hex(MemoryText(stream)), Hex(Bytes(c.hex)));
    stream.SetPosition(0);
    TVEKGroupDef read;
    read.LoadRecord(stream, c.version);
    EXPECT_EQ(stream.Position(), stream.Size());
    EXPECT_EQ(read.name, "Totais");
    EXPECT_EQ(read.order, 0x0203);
    // Fields a version doesn't store keep the defaults of a new group, zero or an empty text.
    EXPECT_EQ(read.group_attr, c.version >= 13 ? 4 : 0);
    EXPECT_EQ(read.kind, c.version >= 13 ? 1 : 0);
    EXPECT_EQ(read.attr_text2, c.version >= 25 ? "uv" : "");
  }
}

// ---- AssignDefs -----------------------------------------------------------------------------

TEST(AssignDefsTest, CopiesGroupsDefinitionsAndTheEntryFields) {
  TVEKSymbolDefs source(kKindResult);
  source.SetLibraryName("lib");
  source.SetFullName("lib.grp.Lista");
  source.SetTypeId(12);
  source.SetEntryFlags(0x40);
  source.SetCaption("Lista");
  TVEKSymbolDef& a = source.CreateDef("A");
  a.SetTypeLetter('A');
  a.SetSize(9);
  a.SetGroupName("G1");
  a.SetGroupAttr(3);
  source.Group(0).order = 4;
  source.Group(0).attr_text1 = "t1";
  source.Group(0).attr_text2 = "t2";
  source.Group(0).attr_byte = 6;
  TVEKSymbolDef& r = source.CreateDef("R");
  FillAll(r);
  // The type name must go before NestedDefs is called: with a name the collection would be asked
  // of the factory, and none is installed in this test.
  r.SetRecordTypeName("");
  r.NestedDefs().CreateDef("Dentro");
  // This has to come last, since creating definitions sets the mark to 1.
  source.SetIsLocal(0);

  TVEKSymbolDefs copy;  // local: takes the source's kind
  copy.CreateDef("Velho");
  copy.AssignDefs(source);
  EXPECT_EQ(copy.LibraryName(), "lib");
  EXPECT_EQ(copy.FullName(), "lib.grp.Lista");
  EXPECT_EQ(copy.TypeId(), 12);
  EXPECT_EQ(copy.EntryFlags(), 0x40);
  EXPECT_EQ(copy.Caption(), "Lista");
  EXPECT_EQ(copy.Kind(), kKindResult);
  EXPECT_EQ(copy.IsLocal(), 0);
  ASSERT_EQ(copy.Count(), 2);
  // Assigning replaces what the target held and drops its index as well, so the old name can't be
  // found.
  EXPECT_EQ(copy.IndexOf("velho"), -1);
  EXPECT_EQ(copy.IndexOf("campo"), 1);
  // A is a text of size 9 and takes 10 bytes.
  EXPECT_EQ(copy.Item(1).Offset(), 10);
  ASSERT_EQ(copy.GroupCount(), 2);  // G1 and R's Grupo
  const TVEKGroupDef& g = copy.Group(0);
  EXPECT_EQ(g.name, "G1");
  EXPECT_EQ(g.order, 4);
  EXPECT_EQ(g.group_attr, 3);
  EXPECT_EQ(g.attr_text1, "t1");
  EXPECT_EQ(g.attr_text2, "t2");
  EXPECT_EQ(g.attr_byte, 6);
  EXPECT_EQ(g.kind, kKindResult);
  // The copied definition must point at the group in its own collection. A link into the source
  // would dangle once the source is destroyed.
  EXPECT_EQ(copy.Item(0).Group(), &copy.Group(0));

  // Every field of the definition, the nested collection as a copy of its own.
  const TVEKSymbolDef& c = copy.Item(1);
  TMemoryStream expected, actual;
  // Comparing full records at level 2 covers the streamed fields and the nested definitions in one
  // step. The alias is not in the record, so it is checked separately.
  r.SaveRecord(expected, 37, kModeFull, 2);
  copy.Item(1).SaveRecord(actual, 37, kModeFull, 2);
  EXPECT_EQ(Hex(MemoryText(actual)), Hex(MemoryText(expected)));
  EXPECT_EQ(c.Alias(), "nunca gravado");
  ASSERT_NE(c.CreatedNestedDefs(), nullptr);
  // Two definitions must not share one nested collection, because each owns its own.
  EXPECT_NE(c.CreatedNestedDefs(), r.CreatedNestedDefs());
  EXPECT_EQ(c.CreatedNestedDefs()->Item(0).Name(), "Dentro");

  // A collection of an interface entry keeps its kind.
  TVEKSymbolDefs record(kKindRecord);
  record.AssignDefs(source);
  // The target was made for a given kind and keeps it, and its copied groups take that kind
  // instead of the source's kKindResult.
  EXPECT_EQ(record.Kind(), kKindRecord);
  EXPECT_EQ(record.Group(0).kind, kKindRecord);
}

TEST(AssignDefsTest, AssignWithoutNameAndRecompute) {
  TVEKSymbolDefs defs;
  defs.CreateDef("A").SetTypeLetter('N');
  TVEKSymbolDef& b = defs.CreateDef("B");
  defs.CreateDef("C");
  TVEKSymbolDef source(nullptr, kKindRecord);
  source.SetName("Outro");
  source.SetTypeLetter('H');
  source.SetGroupName("Datas");
  // With false the name stays as it was while the other fields are copied. The group travels by
  // name, since the source has no collection that could hold one.
  b.AssignAndRecompute(source, false);
  EXPECT_EQ(b.Name(), "B");
  EXPECT_EQ(b.TypeLetter(), 'H');
  EXPECT_EQ(b.GroupName(), "Datas");
  // A takes 4 bytes and B, now an H, takes 8, so C moves to 12.
  EXPECT_EQ(defs.Item(2).Offset(), 12);
  b.AssignAndRecompute(source, true);
  // Taking the source's name must also drop the index, or the lookup would still know the field as
  // B.
  EXPECT_EQ(defs.IndexOf("OUTRO"), 1);
}

TEST(AssignDefsTest, AssignKeepsTheTargetsNestedCollectionAndDropsItWhenTheSourceHasNone) {
  TVEKSymbolDef source(nullptr, kKindRecord);
  source.SetName("Itens");
  source.SetTypeLetter('R');
  source.NestedDefs().CreateDef("Produto");
  TVEKSymbolDef target(nullptr, kKindRecord);
  target.SetTypeLetter('R');
  TVEKSymbolDefs& held = target.NestedDefs();  // a reference a caller keeps
  held.CreateDef("Velho");
  target.Assign(source, true);
  // The nested collection is refilled in place instead of being replaced, so references that
  // callers hold stay valid. Its old definitions are gone.
  ASSERT_EQ(target.CreatedNestedDefs(), &held);
  ASSERT_EQ(held.Count(), 1);
  EXPECT_EQ(held.Item(0).Name(), "Produto");
  EXPECT_NE(&held, source.CreatedNestedDefs());

  TVEKSymbolDef plain(nullptr, kKindRecord);
  plain.SetTypeLetter('R');
  target.Assign(plain, true);
  // A source without a nested collection makes the target drop its own. From here on held refers
  // to nothing and must not be used.
  EXPECT_EQ(target.CreatedNestedDefs(), nullptr);
}

// ---- Lookup lists ---------------------------------------------------------------------------

TEST(LookupTextTest, Parse) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> items;
  };
  // The scan pairs up quoted texts as key and value and skips what lies between them, so the list:
  // prefix and the semicolons aren't required. An empty quoted text is a valid key.
  const Case cases[] = {
      {"list:'1','Sim';'2','Nao';", {{"1", "Sim"}, {"2", "Nao"}}},
      {"list:'1','Sim';'2'", {{"1", "Sim"}}},          // a last key alone is dropped
      {"list:'1','Sim';'2','Na", {{"1", "Sim"}}},      // an unmatched quote ends the scan
      {"x'a'y'b'z'c' 'd'", {{"a", "b"}, {"c", "d"}}},  // text outside quotes is ignored
      {"list:'','vazio';", {{"", "vazio"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TLookupList list;
    ParseLookupText(c.text, list);
    // Stops the case here when the counts differ, so the loop below doesn't ask for an item that
    // isn't there.
    ASSERT_EQ(list.Count(), static_cast<std::int32_t>(c.items.size()));
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(list.Item(static_cast<std::int32_t>(i)).key, c.items[i].first);
      EXPECT_EQ(list.Item(static_cast<std::int32_t>(i)).value, c.items[i].second);
    }
  }
}

class LookupBuildTest : public ::testing::Test {
 protected:
  // The dictionary is shared by the process: it is loaded here for the caption test and reset
  // afterwards, so that other tests see their values unchanged.
  void SetUp() override { TVekMacroCaption::LoadProcessDictionaryText("SIT;Situa\xe7\xe3o\r\n"); }
  void TearDown() override { TVekMacroCaption::ResetProcessDictionary(); }
};

TEST_F(LookupBuildTest, BuildAndMerge) {
  TLookupList list;
  list.Add("1", "Sim");
  list.Add("2", "Nao");
  EXPECT_EQ(BuildLookupText(list), "list:'1','Sim';'2','Nao';");
  EXPECT_EQ(BuildLookupText(TLookupList()), "list:");
  // Values (not keys) go through the caption macros.
  TLookupList captions;
  captions.Add("sit", "sit ativa");
  // SIT is found in lower case too and replaced within the value. The key stays sit, as it has to
  // match stored data.
  EXPECT_EQ(BuildLookupText(captions), "list:'sit','Situa\xe7\xe3o ativa';");
  // The second list's items follow those of the first, under a single list: prefix.
  EXPECT_EQ(MergeLookupText("list:'1','Sim';", "list:'2','Nao';'3','Talvez';"),
            "list:'1','Sim';'2','Nao';'3','Talvez';");
}

// ---- Record size bound ----------------------------------------------------------------------

// A layout of n text fields of the largest size, 65536 bytes each, built without recomputing
// offsets on the way (free definitions added).
std::unique_ptr<TVEKSymbolDefs> WideLayout(std::int32_t n) {
  auto defs = std::make_unique<TVEKSymbolDefs>(kKindRecord);
  defs->SetLibraryName("lib");
  defs->SetFullName("lib.grp.Wide");
  for (std::int32_t i = 0; i < n; ++i) {
    // The fields are set while the definition is still free. Doing it inside the collection would
    // recompute the offsets on each change and throw as soon as the bound was passed, before the
    // test had its layout.
    auto def = std::make_unique<TVEKSymbolDef>(nullptr, kKindRecord);
    def->SetName("F" + std::to_string(i));
    def->SetTypeLetter('A');
    def->SetSize(0xFFFF);
    defs->Add(std::move(def));
  }
  return defs;
}

// Offsets were summed in 32 bits: 32770 fields of 65536 bytes overflowed and gave negative
// offsets.  Every way of laying out a record refuses one larger than kMaxRecordSize.
TEST(RecordSizeTest, LayoutsLargerThanTheBoundAreRefused) {
  const std::string too_large = std::string(kErrRecordTooLarge) + "lib.grp.Wide";
  const std::int32_t fitting = kMaxRecordSize / 65536;  // exactly the bound
  struct Case {
    const char* label;
    std::int32_t fields;
    bool refused;
  };
  // 32768 fields of 65536 bytes make exactly 2^31, so 32770 pass the range of a signed 32-bit sum.
  // The bound itself is still accepted, and one field more is not.
  const Case cases[] = {
      {"the bound", fitting, false},
      {"one field more", fitting + 1, true},
      {"past 2^31", 32770, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto layout = WideLayout(c.fields);
    const std::int32_t last = c.fields - 1;
    // Saved before the offsets are computed: writing doesn't depend on them, so even a layout that
    // is too large can be turned into a block for the load test.
    const std::string block = Block(*layout, kModeCompact);
    // One check serves both outcomes: returning normally is right for a layout that fits, and the
    // exception with the exact message is right for one that doesn't. The offset test at the end
    // of an action is reached only when nothing was thrown.
    auto expect = [&](const char* how, auto&& action) {
      SCOPED_TRACE(how);
      try {
        action();
        EXPECT_FALSE(c.refused) << "accepted";
      } catch (const TVEKInterfaceError& e) {
        EXPECT_TRUE(c.refused) << e.what();
        EXPECT_EQ(std::string(e.what()), too_large);
      }
    };
    expect("ComputeOffsets", [&] {
      layout->ComputeOffsets();
      // The product is computed in 64 bits, so the expected value can't overflow itself.
      EXPECT_EQ(layout->Item(last).Offset(), std::int64_t{last} * 65536);
    });
    expect("LoadDefs", [&] {
      TMemoryStream stream;
      Fill(stream, block);
      TVEKSymbolDefs read;
      read.LoadDefs(stream, true, 1);
      EXPECT_EQ(read.Item(last).Offset(), std::int64_t{last} * 65536);
    });
    expect("AssignDefs", [&] {
      TVEKSymbolDefs copy;
      copy.AssignDefs(*layout);
      EXPECT_EQ(copy.Item(last).Offset(), std::int64_t{last} * 65536);
    });
  }
}

TEST(RecordSizeTest, AGrowingFieldThatPassesTheBoundKeepsItsOldValue) {
  auto layout = WideLayout(kMaxRecordSize / 65536 - 1);
  // Added definitions have no offsets yet. They are computed here, before the next two fields are
  // placed behind them.
  layout->ComputeOffsets();
  TVEKSymbolDef& filler = layout->CreateDef("Filler");
  filler.SetTypeLetter('A');
  // One whole field is left below the bound, 65536 bytes. The filler takes 65529 + 1 = 65530 of
  // them, and the 4 bytes of Last still fit into the remaining 6.
  filler.SetSize(65529);  // 6 bytes below the bound
  TVEKSymbolDef& last = layout->CreateDef("Last");
  last.SetTypeLetter('N');
  EXPECT_EQ(last.Offset(), kMaxRecordSize - 6);
  // 8 bytes: 2 past the bound.
  EXPECT_THROW_MESSAGE(last.SetDecimals(2), TVEKInterfaceError,
                       std::string(kErrRecordTooLarge) + "lib.grp.Wide");
  // A refused change is undone: the decimals are back at 0 and the field at 4 bytes, so the
  // collection is still a layout that fits.
  EXPECT_EQ(last.Decimals(), 0);
  EXPECT_EQ(last.DataSize(), 4);
}

}  // namespace
}  // namespace till
