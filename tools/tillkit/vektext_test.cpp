/*
 * Checks the text form of interface libraries in two ways. Short sources go through ParseVekText,
 * which must yield an exact model or an EvekTextError, and hand-built models go through
 * PrintVekText, which must yield exact text. Then SweepLibrary builds one model per format from 1
 * to 37, and the file test takes it round the full circle: write, load, print, parse, write again,
 * with the models and the bytes compared on the way. That circle closes only if SweepLibrary
 * already returns what the reader would give, so it depends on NormalizeLibrary and SortEntries.
 */
#include "tools/tillkit/vektext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "common/data/vekSymbolDefs.h"
#include "platform/file.h"
#include "tests/support/expect_throw.h"

namespace till::tillkit {
namespace {

// The raw string needs its own delimiter, vek, because the caption contains a parenthesis followed
// by a quote, which would end a plain raw literal. Rawness also hands \" and \x01 to the parser as
// written, so its own escape handling is what gets tested. The entries stand out of key order, and
// NUMERO names its group as principal although the group is Principal.
constexpr char kExample[] = R"vek(# A library with every kind of attribute.
format 37
bodies split

entry pedidos.consulta {
  kind 6
  typeid 4242
  caption "Consulta de pedidos (situação)"
  header text1 "um" text2 "dois" byte1 0 byte2 7 byte4 0x09
  result {
    group Principal order 1
    group "Totais e impostos" order 2 attr 5 byte 6 text1 t1 text2 "t 2"
    field NUMERO N 10 group principal order 3
    field TOTAL M 8 decimals 2 group "Totais e impostos" expr "QTD*PRECO" text8 oito
    field SITUACAO A 1 lookup "list:'A','Aberto';'F','Fechado';" lookup1 p1 text3 tres byte1 9
    field ITENS R 0 {
      record library varanthus name varanthus.pedidos.itens typeid 3
      field PRODUTO N 10
      field QTD N 8 decimals 3 flags 0x0010
    }
  }
  params {
    group Filtro kind 2
    field CLIENTE A 40 group Filtro record varanthus.clientes.cliente
    field DESDE D 0   # a comment after a statement
    field "COD \"X\"\x01" + 4 origin "ext.a.b"
  }
}

entry Alpha.first {
  kind 1
  typeid 0
  skip 1
  extends "varanthus.pedidos.consulta" mode 2
}
)vek";

// Follows kExample attribute by attribute. A new attribute needs a value there that differs from
// its default, otherwise this test passes even when the parser drops it.
TEST(VekTextTest, ParsesEveryAttribute) {
  const TVekLibraryModel lib = ParseVekText(kExample);
  EXPECT_EQ(lib.format_version, 37);
  EXPECT_TRUE(lib.split_bodies);
  // ASSERT instead of EXPECT before indexing: with a wrong count the test must stop here, or the
  // element accesses below would run past the end of the vector.
  ASSERT_EQ(lib.entries.size(), 2u);
  // In key order.
  const TVekEntryModel& a = lib.entries[0];
  EXPECT_EQ(a.name, "Alpha.first");
  EXPECT_EQ(a.skip_flag, 1);
  EXPECT_EQ(a.ext_target, "varanthus.pedidos.consulta");
  EXPECT_EQ(a.ext_mode, 2);
  // Alpha.first has no header statement, so 1 is the default. The other entry writes byte1 0 to
  // show that an explicit zero is kept apart from a value left out.
  EXPECT_EQ(a.header_byte1, 1);

  const TVekEntryModel& e = lib.entries[1];
  EXPECT_EQ(e.kind, 6);
  EXPECT_EQ(e.TypeId, 4242);
  // The UTF-8 pairs C3 A7 and C3 A3 of the source have become the single Windows-1252 bytes E7 and
  // E3.
  EXPECT_EQ(e.Caption, "Consulta de pedidos (situa\xe7\xe3o)");
  EXPECT_EQ(e.header_text1, "um");
  EXPECT_EQ(e.header_text2, "dois");
  EXPECT_EQ(e.header_byte1, 0);
  EXPECT_EQ(e.header_byte2, 7);
  EXPECT_EQ(e.header_byte4, 9);
  ASSERT_EQ(e.result_groups.size(), 2u);
  // The values stand in the order name, order, attribute, kind, byte, text1, text2. The kind is 0
  // because a group of a result has no kind attribute in the text.
  EXPECT_EQ(e.result_groups[1],
            (TVekGroupModel{"Totais e impostos", 2, 5, 0, 6, "t1", "t 2"}));
  ASSERT_EQ(e.param_groups.size(), 1u);
  EXPECT_EQ(e.param_groups[0].kind, 2);
  ASSERT_EQ(e.result.size(), 4u);
  // The match with group Principal ignores case, but the field keeps the spelling it was written
  // with; the parser does not replace it with the group's own.
  EXPECT_EQ(e.result[0].GroupName, "principal");
  EXPECT_EQ(e.result[0].DisplayOrder, 3);
  EXPECT_EQ(e.result[1].Decimals, 2);
  EXPECT_EQ(e.result[1].Expression, "QTD*PRECO");
  EXPECT_EQ(e.result[1].AttrText8, "oito");
  EXPECT_EQ(e.result[2].LookupSource, "list:'A','Aberto';'F','Fechado';");
  EXPECT_EQ(e.result[2].LookupParam1, "p1");
  EXPECT_EQ(e.result[2].AttrByte1, 9);
  ASSERT_TRUE(e.result[3].nested.has_value());
  const TVekRecordModel& r = *e.result[3].nested;
  EXPECT_EQ(r.LibraryName, "varanthus");
  EXPECT_EQ(r.FullName, "varanthus.pedidos.itens");
  EXPECT_EQ(r.TypeId, 3);
  // kExample states neither the kind nor the format version of the nested record, so 2 and 0 are
  // the values the model starts with.
  EXPECT_EQ(r.Kind, 2);
  EXPECT_EQ(r.FormatVersion, 0);
  ASSERT_EQ(r.fields.size(), 2u);
  EXPECT_EQ(r.fields[1].Flags, 0x0010);
  ASSERT_EQ(e.params.size(), 3u);
  EXPECT_EQ(e.params[0].RecordTypeName, "varanthus.clientes.cliente");
  EXPECT_EQ(e.params[1].TypeLetter, 'D');
  EXPECT_EQ(e.params[2].name, std::string("COD \"X\"\x01"));
  // The field has no flags attribute in the source. NormalizeLibrary adds 0x400 for the letter and
  // 0x1000 for the origin, 0x1400 together.
  EXPECT_EQ(e.params[2].TypeLetter, '+');
  // Letter + and an extension origin carry their flags, as a file read back has them.
  EXPECT_EQ(e.params[2].Flags, kFlagAutoIncrement | kFlagExtension);
}

// Comparing models finds whatever the printer leaves out or the parser misreads, provided kExample
// uses it; an attribute missing from kExample is not covered here.
TEST(VekTextTest, PrintAndParseRoundTrip) {
  const TVekLibraryModel lib = ParseVekText(kExample);
  const std::string text = PrintVekText(lib);
  EXPECT_EQ(ParseVekText(text), lib);
  // The printed form is canonical: printing what it parses to gives it again.
  EXPECT_EQ(PrintVekText(ParseVekText(text)), text);
}

// Pins the exact layout. The model is printed as it stands, without being checked or normalized
// first. Bodies and header do not appear because they are at their defaults, the name with a space
// is quoted while g.m is not, and flags are written as four hexadecimal digits.
TEST(VekTextTest, PrintedForm) {
  TVekLibraryModel lib;
  lib.format_version = 12;
  TVekEntryModel& e = lib.entries.emplace_back();
  e.name = "g.m";
  e.kind = 6;
  e.TypeId = 7;
  // Byte 81 has no character in Windows-1252 and must come out as an escape, whereas 80 is the
  // euro sign and must come out as its UTF-8 bytes E2 82 AC.
  e.Caption = "Descri\xe7\xe3o \x81\x80";
  TVekFieldModel f = TVekFieldModel::Make("A B", 'A', 10);
  f.Flags = 0x10;
  f.Constraint = "x\"y\\z";
  e.params.push_back(f);
  EXPECT_EQ(PrintVekText(lib),
            "format 12\n"
            "\n"
            "entry g.m {\n"
            "  kind 6\n"
            "  typeid 7\n"
            "  caption \"Descri\xc3\xa7\xc3\xa3o \\x81\xe2\x82\xac\"\n"
            "  params {\n"
            "    field \"A B\" A 10 flags 0x0010 constraint \"x\\\"y\\\\z\"\n"
            "  }\n"
            "}\n");
}

TEST(VekTextTest, TextsAreWindows1252) {
  const char* source =
      "format 37\nentry g.m {\n  caption \"\xe2\x82\xac \\x00\\x81\\t\xc3\xa9\"\n}\n";
  // The length 6 is needed because the expected text holds a zero byte, at which a plain literal
  // would be cut off. The bytes are 80, 20, 00, 81, 09 and E9.
  EXPECT_EQ(ParseVekText(source).entries[0].Caption, std::string("\x80 \0\x81\t\xe9", 6));
  // A character Windows-1252 does not have, and bytes that are not UTF-8.
  EXPECT_THROW(ParseVekText("entry g.m {\n caption \"\xe6\x97\xa5\"\n}\n"), EvekTextError);
  // E9 is the letter é in Windows-1252, but in UTF-8 it opens a three-byte sequence, which the
  // closing quote breaks off. The source is thus not taken as Windows-1252 when UTF-8 fails.
  EXPECT_THROW(ParseVekText("entry g.m {\n caption \"\xe9\"\n}\n"), EvekTextError);
}

// The names are chosen so that a case-sensitive sort fails: by raw bytes the order would be A.y,
// B.w, a.z, b.x. Upper-cased, the keys are A.Y, A.Z, B.W, B.X.
TEST(VekTextTest, DefaultsAndOrder) {
  const TVekLibraryModel lib =
      ParseVekText("entry b.x {\n}\nentry A.y {\n}\nentry a.z {\n}\nentry B.w {\n}\n");
  EXPECT_EQ(lib.format_version, 37);
  EXPECT_FALSE(lib.split_bodies);
  ASSERT_EQ(lib.entries.size(), 4u);
  EXPECT_EQ(lib.entries[0].name, "A.y");
  EXPECT_EQ(lib.entries[1].name, "a.z");
  EXPECT_EQ(lib.entries[2].name, "B.w");
  EXPECT_EQ(lib.entries[3].name, "b.x");
  EXPECT_EQ(lib.entries[0].kind, 0);
  EXPECT_EQ(lib.entries[0].header_byte1, 1);
}

// The same constraint is parsed at formats 3 and 4 to fix the boundary: at 3 it moves into the
// flag and the text is emptied, at 4 it stays a text.
TEST(VekTextTest, FormatThreeNotNullBecomesAFlag) {
  const TVekLibraryModel lib = ParseVekText(
      "format 3\nentry g.m {\n params {\n  field F A 1 constraint \"NOT NULL\"\n }\n}\n");
  EXPECT_EQ(lib.entries[0].params[0].Flags, kFlagNotNull);
  EXPECT_EQ(lib.entries[0].params[0].Constraint, "");
  EXPECT_EQ(ParseVekText("format 4\nentry g.m {\n params {\n  field F A 1 constraint \"NOT NULL\"\n"
                         " }\n}\n")
                .entries[0]
                .params[0]
                .Constraint,
            "NOT NULL");
}

// One refused source. The text in what becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique within its suite.
struct TBadText {
  const char* what;
  const char* source;
  const char* message;
};

class VekTextErrorTest : public ::testing::TestWithParam<TBadText> {};

// ParseVekText both reads the syntax and runs CheckLibrary, so one test body serves the two suites
// below.
TEST_P(VekTextErrorTest, IsRefusedWithItsReason) {
  EXPECT_THROW_MESSAGE(ParseVekText(GetParam().source), EvekTextError, GetParam().message);
}

// Errors found while reading, reported with a line. An unclosed block is reported at the line that
// opened it, not at the end of the text. Format 0 and format 38 fail differently: 38 is outside
// the range read as a number, while 0 passes that range and is refused by a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Syntax, VekTextErrorTest,
    ::testing::Values(
        TBadText{"UnknownStatement", "format 37\nlibrary x\n",
                 "line 2: unknown statement 'library' (format, bodies or entry)"},
        TBadText{"FormatTooHigh", "format 38\n", "line 1: '38' is not a number from 0 to 37"},
        TBadText{"FormatZero", "format 0\n", "line 1: format versions run from 1 to 37"},
        TBadText{"FormatTwice", "format 37\nformat 36\n", "line 2: 'format' given twice"},
        TBadText{"Bodies", "bodies many\n", "line 1: bodies are 'single' or 'split'"},
        TBadText{"EntryWithoutBlock", "entry g.m\n",
                 "line 1: an entry needs a block: entry NAME {"},
        TBadText{"UnclosedBlock", "entry g.m {\n kind 1\n",
                 "line 1: block without its closing '}'"},
        TBadText{"StrayClose", "}\n", "line 1: '}' without an open block"},
        TBadText{"UnclosedText", "entry g.m {\n caption \"abc\n}\n",
                 "line 2: text without closing quote"},
        TBadText{"BadEscape", "entry g.m {\n caption \"\\q\"\n}\n", "line 2: unknown escape \\q"},
        TBadText{"BadHexEscape", "entry g.m {\n caption \"\\x4\"\n}\n",
                 "line 2: \\x needs two hexadecimal digits"},
        TBadText{"NumberOutOfRange", "entry g.m {\n kind 256\n}\n",
                 "line 2: '256' is not a number from 0 to 255"},
        TBadText{"NotANumber", "entry g.m {\n typeid x12\n}\n",
                 "line 2: 'x12' is not a number from 0 to 65535"},
        TBadText{"UnknownAttribute", "entry g.m {\n result {\n  field F A 1 colour red\n }\n}\n",
                 "line 3: unknown attribute 'colour' of 'field'"},
        TBadText{"AttributeTwice", "entry g.m {\n result {\n  field F A 1 order 1 order 2\n }\n}\n",
                 "line 3: 'order' given twice"},
        TBadText{"AttributeWithoutValue", "entry g.m {\n header byte1\n}\n",
                 "line 2: 'byte1' lacks its value"},
        TBadText{"FieldTooShort", "entry g.m {\n result {\n  field F A\n }\n}\n",
                 "line 3: a field needs: field NAME LETTER SIZE"},
        TBadText{"LongLetter", "entry g.m {\n result {\n  field F AB 1\n }\n}\n",
                 "line 3: the type letter is one character"},
        TBadText{"ResultGroupKind", "entry g.m {\n result {\n  group G kind 1\n }\n}\n",
                 "line 3: unknown attribute 'kind' of 'group'"},
        TBadText{"ParamGroupKindZero", "entry g.m {\n params {\n  group G kind 0\n }\n}\n",
                 "line 3: a parameter group's kind is not 0"},
        TBadText{"RecordOutsideAField", "entry g.m {\n result {\n  record name x\n }\n}\n",
                 "line 3: unknown statement 'record' (group or field)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Errors in a description whose syntax is good, reported by entry and field. Each source should
// break one rule only, or another check may answer first: the format 34 case uses an R field so
// that just the format is at fault. Sources without a format line are checked as format 37. The
// long name has 59 characters, one more than format 35 holds.
INSTANTIATE_TEST_SUITE_P(
    Checks, VekTextErrorTest,
    ::testing::Values(
        TBadText{"NameWithoutGroup", "entry metodo {\n}\n",
                 "entry metodo: the name is not group.method"},
        TBadText{"NameEndsInDot", "entry g. {\n}\n", "entry g.: the name is not group.method"},
        TBadText{"NameTooLongForIndexV1",
                 "format 35\nentry g.a12345678901234567890123456789012345678901234567890123456 {\n}\n",
                 "entry g.a12345678901234567890123456789012345678901234567890123456: the name is "
                 "longer than the 58 characters the index of format 35 holds"},
        TBadText{"DuplicateName", "entry g.m {\n}\nentry G.M {\n}\n",
                 "entry G.M: the name is used twice"},
        TBadText{"TargetBefore36", "format 35\nentry g.m {\n extends a.b.c\n}\n",
                 "entry g.m: extension targets need format 36 or above"},
        TBadText{"ModeAbove2", "entry g.m {\n extends a.b.c mode 3\n}\n",
                 "entry g.m: the extension mode is 0, 1 or 2"},
        TBadText{"UnknownGroup", "entry g.m {\n params {\n  field F A 1 group G\n }\n}\n",
                 "entry g.m: field F of params: no group G in params"},
        TBadText{"GroupOfTheOtherSide",
                 "entry g.m {\n result {\n  group G\n }\n params {\n  field F A 1 group G\n }\n}\n",
                 "entry g.m: field F of params: no group G in params"},
        TBadText{"NestedOnText", "entry g.m {\n result {\n  field F A 1 {\n  }\n }\n}\n",
                 "entry g.m: field F of result: only R fields hold a nested record"},
        TBadText{"NestedWithRecordType",
                 "entry g.m {\n result {\n  field F R 0 record a.b.c {\n  }\n }\n}\n",
                 "entry g.m: field F of result: a field with a record type holds no nested "
                 "record"},
        TBadText{"NestedBefore35", "format 34\nentry g.m {\n result {\n  field F R 0 {\n  }\n }\n}\n",
                 "entry g.m: field F of result: nested records need format 35 or above"},
        TBadText{"ShortRecordType", "entry g.m {\n result {\n  field F R 0 record b.c\n }\n}\n",
                 "entry g.m: field F of result: write the record type in full, "
                 "library.group.name"},
        TBadText{"ShortNestedName",
                 "entry g.m {\n result {\n  field F R 0 {\n   record library L name g.x\n  }\n"
                 " }\n}\n",
                 "entry g.m: field F of result: write the nested record's name in full, "
                 "library.group.name"},
        TBadText{"NestedFieldWithGroup",
                 "entry g.m {\n result {\n  field F R 0 {\n   field N A 1 group G\n  }\n }\n}\n",
                 "entry g.m: field N of field F of result: the fields of this nested record "
                 "have no group"},
        TBadText{"OriginBefore24",
                 "format 23\nentry g.m {\n result {\n  field F A 1 origin x.y.z\n }\n}\n",
                 "entry g.m: field F of result: an extension origin needs format 24 or above"}),
    [](const auto& info) { return std::string(info.param.what); });

// 256 is one more than a one-byte length can express, so the default format 37 refuses the name.
TEST(VekTextTest, TextsLongerThanTheirPrefix) {
  const std::string name(256, 'n');
  EXPECT_THROW(ParseVekText("entry g.m {\n result {\n  field " + name + " A 1\n }\n}\n"),
               EvekTextError);
  // Below format 8 every text has a 4-byte length.
  EXPECT_NO_THROW(
      ParseVekText("format 7\nentry g.m {\n result {\n  field " + name + " A 1\n }\n}\n"));
}

// ---- files read back through the interface library --------------------------------------------

namespace fs = std::filesystem;

// A library of format v using everything v can carry, in the form reading gives back: groups
// of parameters and groups below 9 as linking makes them, attributes a format lacks at the
// values the reader assumes.
TVekLibraryModel SweepLibrary(int v) {
  TVekLibraryModel lib;
  lib.format_version = v;
  // Odd formats are written single and even ones split, so the sweep exercises both layouts
  // without doubling its runs.
  lib.split_bodies = v % 2 == 0;
  const bool groups = v >= 3;          // fields name a group
  const bool group_records = v >= 9;   // ... with group records
  TVekEntryModel e;
  e.name = "pedidos.consulta";
  e.kind = 6;
  // Formats below 6 are expected to load with type id 0xFFFF, so the model must hold that and not
  // 0. The guards that follow work alike: a value set at a format too low for it makes the loaded
  // model differ from this one, and a guard set too high merely loses coverage.
  e.TypeId = v >= 6 ? 4242 : 0xFFFF;
  if (v >= 7) e.header_byte1 = 0;
  if (v >= 10) e.header_byte2 = 2;
  // The one attribute here with an upper bound: the flag is set for formats 11 to 16 and stays at
  // its default after that.
  if (v >= 11 && v <= 16) e.skip_flag = 1;
  if (v >= 20) e.header_text2 = "texto dois";
  if (v >= 21) e.header_byte4 = 4;
  if (v >= 30) e.Caption = "Consulta";
  e.header_text1 = "texto um";
  if (v >= 36) {
    e.ext_target = "outra.pedidos.base";
    e.ext_mode = 1;
  }
  if (groups) {
    TVekGroupModel g{"Principal", 0, 0, 0, 0, "", ""};
    TVekGroupModel h{"Totais", 0, 0, 0, 0, "", ""};
    // Below format 9 the groups arise from the names in the fields, which carry no order, so both
    // orders stay 0.
    if (group_records) {
      g.order = 1;
      h.order = 2;
    }
    if (v >= 13) h.GroupAttr = 5;
    if (v >= 25) {
      h.byte_attr = 6;
      h.text1 = "t1";
      h.text2 = "t2";
    }
    e.result_groups = {g, h};
    // Kind 1 and order 0 are what a parameter group has below format 13. From there on other
    // values, 3 and 7, show that both are really stored.
    TVekGroupModel p{"Filtro", 0, 0, 1, 0, "", ""};
    if (v >= 13) {
      p.kind = 3;
      p.order = 7;
    }
    e.param_groups = {p};
  }
  TVekFieldModel numero = TVekFieldModel::Make("NUMERO", 'N', 10);
  TVekFieldModel total = TVekFieldModel::Make("TOTAL", 'M', 8, 2);
  TVekFieldModel situacao = TVekFieldModel::Make("SITUACAO", 'A', 1);
  TVekFieldModel seq = TVekFieldModel::Make("SEQ", '+', 4);
  numero.Flags = 0x10;
  // At format 3 the constraint stays empty beside flag 0x10, the state in which reading leaves a
  // field whose constraint was NOT NULL.
  numero.Constraint = v == 3 ? "" : "VALOR > 0";
  if (groups) {
    numero.GroupName = "Principal";
    total.GroupName = "Totais";
    situacao.GroupName = "Principal";
    seq.GroupName = "Totais";
    situacao.LookupSource = "list:'A','Aberto';";
    situacao.LookupParam1 = "p1";
    situacao.LookupParam3 = "p3";
    situacao.AttrText1 = "a1";
  }
  // 200 fits in one byte and 300 does not, so the larger order is used only from format 21.
  if (v >= 4) numero.DisplayOrder = 200;
  if (v >= 21) total.DisplayOrder = 300;
  if (v >= 5) {
    total.AttrText2 = "a2";
    total.AttrText3 = "a3";
    total.AttrByte1 = 1;
  }
  if (v >= 12) {
    situacao.AttrText4 = "a4";
    situacao.AttrText5 = "a5";
  }
  if (v >= 18) {
    situacao.AttrText6 = "a6";
    situacao.AttrText7 = "a7";
  }
  if (v >= 19) situacao.AttrByte2 = 2;
  if (v >= 22) total.Expression = "QTD*PRECO";
  if (v >= 23) total.AttrByte3 = 3;
  if (v >= 24) {
    // NormalizeLibrary completes these flags at the end: 0x0210 with 0x400 for the letter and
    // 0x1000 for the origin gives 0x1610. Below format 24 the field has no origin and gains just
    // 0x400.
    seq.Flags = 0x0210;
    seq.ExtensionOrigin = "outra.pedidos.extra";
  }
  if (v >= 37) situacao.AttrText8 = "a8";
  e.result = {numero, total, situacao, seq};
  TVekFieldModel cliente = TVekFieldModel::Make("CLIENTE", 'A', 40);
  if (groups) {
    cliente.GroupName = "Filtro";
    cliente.RecordTypeName = "varanthus.clientes.cliente";
  }
  e.params = {cliente};
  if (v >= 35) {
    TVekFieldModel itens = TVekFieldModel::Make("ITENS", 'R', 0);
    TVekRecordModel r;
    r.LibraryName = "varanthus";
    r.FullName = "varanthus.pedidos.itens";
    r.TypeId = 9;
    r.fields = {TVekFieldModel::Make("PRODUTO", 'N', 10), TVekFieldModel::Make("QTD", 'N', 8, 3)};
    // A record inside a record, so that writing and reading must recurse. Its library and full
    // name are left at their defaults, unlike those of the outer record.
    TVekFieldModel inner = TVekFieldModel::Make("LOTES", 'R', 0);
    inner.nested.emplace();
    inner.nested->fields = {TVekFieldModel::Make("LOTE", 'A', 12)};
    r.fields.push_back(inner);
    itens.nested = r;
    // The outer field belongs to a group like other parameters, but the fields inside the record
    // must name none, or CheckLibrary refuses them when the text is parsed.
    itens.GroupName = "Filtro";
    e.params.push_back(itens);
  }
  TVekEntryModel plain;
  plain.name = "Clientes.Apagar";
  plain.kind = v >= 3 ? 3 : 0;
  plain.TypeId = v >= 6 ? 7 : 0xFFFF;
  plain.params = {TVekFieldModel::Make("CODIGO", 'N', 10)};
  lib.entries = {e, plain};
  // Below 14 the library links every field to the group its name names, making one named ""
  // for the fields without group.
  if (v < 14) {
    // For example, at format 2 no field names a group, so the first entry gains an unnamed group
    // on both sides. At format 12 its fields are all grouped and it gains none, while CODIGO still
    // brings one to the second entry. An empty field list counts as having no ungrouped field, so
    // that entry's result side stays without groups.
    for (TVekEntryModel& entry : lib.entries) {
      auto ungrouped = [](const std::vector<TVekFieldModel>& fields) {
        return std::any_of(fields.begin(), fields.end(),
                           [](const TVekFieldModel& f) { return f.GroupName.empty(); });
      };
      if (ungrouped(entry.result)) entry.result_groups.push_back({"", 0, 0, 0, 0, "", ""});
      if (ungrouped(entry.params)) entry.param_groups.push_back({"", 0, 0, 1, 0, "", ""});
    }
  }
  NormalizeLibrary(lib);
  // LoadLibraryModel returns entries in key order, so Clientes.Apagar has to move ahead of
  // pedidos.consulta before the two models can be compared.
  SortEntries(lib);
  return lib;
}

class VekTextFileTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The random number keeps test processes running at the same time out of each other's
    // directory; the format number tells the cases of one run apart.
    dir_ = fs::path(plat::TempDirectory()) /
           ("vektext_" + std::to_string(std::random_device{}()) + "_" +
            std::to_string(GetParam()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code remove_all reports a failure there instead of throwing, so a leftover
    // file does not fail a test that has passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Binary mode prevents newline translation, which would alter the bytes on Windows. A file that
// cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every format version: the interface library reads what the writer wrote, the text of it
// parses back to it, and writing that again gives the same bytes.
TEST_P(VekTextFileTest, EveryFormatReadsBackAsWritten) {
  const int v = GetParam();
  const TVekLibraryModel lib = SweepLibrary(v);
  const std::string first = At("lib.vek");
  WriteLibraryFile(lib, first);
  const TVekLibraryModel loaded = LoadLibraryModel(first);
  // The texts are compared first because a mismatch there shows as readable lines. The model
  // comparison after it also covers values the text does not show.
  EXPECT_EQ(PrintVekText(loaded), PrintVekText(lib));
  EXPECT_EQ(loaded, lib);

  // Parsing runs CheckLibrary as well, so whatever SweepLibrary builds must also satisfy those
  // checks at its format.
  const TVekLibraryModel parsed = ParseVekText(PrintVekText(loaded));
  EXPECT_EQ(parsed, loaded);
  const std::string second = At("again.vek");
  WriteLibraryFile(parsed, second);
  // EXPECT_TRUE on the comparison keeps a failure from dumping two binary files into the log.
  EXPECT_TRUE(ReadBytes(first) == ReadBytes(second));
}

// The end of Range is exclusive, so this runs formats 1 to 37. A new format needs the bound raised
// and its attributes added to SweepLibrary.
INSTANTIATE_TEST_SUITE_P(Formats, VekTextFileTest, ::testing::Range(1, 38));

}  // namespace
}  // namespace till::tillkit
