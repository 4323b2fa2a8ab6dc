#include "tools/tillkit/rsdump.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/expect_throw.h"
#include "tools/tillkit/rstext.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

TEST(RsDumpTest, FlagNames) {
  struct {
    std::uint8_t flags;
    const char* text;
  } const kCases[] = {
      {0x00, "0x00"},
      {0x13, "0x13 (definitions, total length, full definitions)"},
      {0x0C, "0x0C (local definitions, file names)"},
      {0xA1, "0xA1 (definitions, 0x20, 0x80)"},
      {0xFF,
       "0xFF (definitions, total length, local definitions, file names, full definitions, 0x20, "
       "0x40, 0x80)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(FlagsText(c.flags), c.text);
}

TRsFileLayout Layout(bool total_length, std::int32_t total, std::uint8_t version,
                     std::uint8_t flags) {
  TRsFileLayout layout;
  layout.total_length = total_length;
  layout.total = total;
  layout.head = TRecordsetHead{version, flags};
  return layout;
}

TEST(RsDumpTest, Listing) {
  TvekRecordset rs;
  ParseRsText(
      "tag origem a\\tb\n"
      "tag Caf\xc3\xa9 \n"
      "fields\n"
      "CODIGO N 10\n"
      "Descri\xc3\xa7\xc3\xa3o A 40\n"
      "TOTAL M 15 2\n"
      "rows\n"
      "1\tx\\\\y\t-0.5\n"
      "\t\t\n",
      rs);
  std::ostringstream out;
  WriteListing(rs, Layout(true, 120, 1, 0x13), out);
  EXPECT_EQ(out.str(),
            "version 1\n"
            "flags 0x13 (definitions, total length, full definitions)\n"
            "total length 120\n"
            "tags 2\n"
            "  Caf\xc3\xa9 = \n"
            "  origem = a\\tb\n"
            "fields 3\n"
            "  CODIGO N 10 0\n"
            "  Descri\xc3\xa7\xc3\xa3o A 40 0\n"
            "  TOTAL M 15 2\n"
            "rows 2\n"
            "row 1\n"
            "  CODIGO = 1\n"
            "  Descri\xc3\xa7\xc3\xa3o = x\\\\y\n"
            "  TOTAL = -0.5000\n"
            "row 2\n"
            "  CODIGO = NULL\n"
            "  Descri\xc3\xa7\xc3\xa3o = NULL\n"
            "  TOTAL = NULL\n");
}

TEST(RsDumpTest, TypeNameAndNoRows) {
  auto defs = std::make_unique<TVEKSymbolDefs>();
  defs->SetFullName("loja.pedidos.item");
  defs->CreateDef("QTD").SetTypeLetter('+');
  defs->ComputeOffsets();
  defs->RebuildIndex();
  TvekRecordset rs;
  rs.SetDefs(std::move(defs));
  std::ostringstream out;
  WriteListing(rs, Layout(false, 0, 0, 0x01), out);
  EXPECT_EQ(out.str(),
            "version 0\n"
            "flags 0x01 (definitions)\n"
            "total length none\n"
            "tags 0\n"
            "type loja.pedidos.item\n"
            "fields 1\n"
            "  QTD + 0 0\n"
            "rows 0\n");
}

TEST(RsDumpTest, WithoutDefinitions) {
  // Rows and tags without the definitions that wrote them.
  TvekRecordset source;
  ParseRsText("tag k v\nfields\nA N\nrows\n1\n2\n", source);
  TvekRecordset copy;
  copy.CopyFrom(source, false, false);
  std::ostringstream out;
  WriteListing(copy, Layout(true, 50, 1, 0x02), out);
  EXPECT_EQ(out.str(),
            "version 1\n"
            "flags 0x02 (total length)\n"
            "total length 50\n"
            "tags 1\n"
            "  k = v\n"
            "rows 2\n"
            "the file holds no field definitions: fields cannot be shown without them\n");
}

TEST(RsDumpTest, ARowThatCannotBeReadEndsTheListing) {
  TvekRecordset rs;
  ParseRsText("fields\nA N\nrows\n1\n2\n", rs);
  rs.DataStream().SetSize(rs.DataStream().Size() - 1);
  std::ostringstream out;
  EXPECT_THROW_MESSAGE(WriteListing(rs, Layout(false, 0, 1, 0x11), out), EvekTsvError,
                       "row 2: EOF error trying to read a  recordset");
  EXPECT_EQ(out.str().substr(out.str().find("rows 2")), "rows 2\nrow 1\n  A = 1\n");
}

}  // namespace
}  // namespace till::tillkit
