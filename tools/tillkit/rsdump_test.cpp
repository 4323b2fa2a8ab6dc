/*
 * Checks the listing at two levels. The RsDumpTest cases build a recordset in memory, mostly
 * through ParseRsText, pair it with a hand-made layout and compare the text WriteListing produces,
 * including the cases without rows, without definitions and with a damaged row. The RsDumpFileTest
 * case saves a recordset with calculated and aggregate fields to a temporary file and runs the
 * command on it through RunRs, capturing std::cout. It covers both output formats, --filter and
 * the exit codes.
 */
#include "tools/tillkit/rsdump.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"
#include "platform/file.h"
#include "tests/support/expect_throw.h"
#include "tools/tillkit/commands.h"
#include "tools/tillkit/rstext.h"
#include "tools/tillkit/rstsv.h"

namespace till::tillkit {
namespace {

// The cases cover no bits, named bits only, and bits without a name: 0xA1 is 0x80 + 0x20 + 0x01,
// and only 0x01 has a name.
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

// The listing prints these values as given and does not compare them with the recordset, so the
// tests can pass totals and flags that match no real stream.
TRsFileLayout Layout(bool total_length, std::int32_t total, std::uint8_t version,
                     std::uint8_t flags) {
  TRsFileLayout layout;
  layout.total_length = total_length;
  layout.total = total;
  layout.head = TRecordsetHead{version, flags};
  return layout;
}

// The tags come out in a different order from the source, and the one without a value keeps its
// line with nothing after the equals sign. The tab and the backslash are unescaped by the parser
// and escaped again by the listing. TOTAL declares 2 decimals, yet its M value prints with four,
// -0.5000. Empty cells in the source are read as null.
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
  // With definitions built by hand, the offsets and the index are worked out after the last field
  // is set up and before the recordset takes ownership.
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
  // Leaves the copy with the tags and both rows but no definitions, so the listing stops after the
  // row count.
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
  // Takes the last byte off the row data, which damages row 2 and leaves row 1 readable. The row
  // count is unaffected, so "rows 2" is still printed before the error.
  rs.DataStream().SetSize(rs.DataStream().Size() - 1);
  std::ostringstream out;
  EXPECT_THROW_MESSAGE(WriteListing(rs, Layout(false, 0, 1, 0x11), out), EvekTsvError,
                       "row 2: EOF error trying to read a  recordset");
  EXPECT_EQ(out.str().substr(out.str().find("rows 2")), "rows 2\nrow 1\n  A = 1\n");
}

// tillkit rs dump of a file with calculated and aggregate fields, with and without --filter.
class RsDumpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::path(plat::TempDirectory()) /
             ("rsdump_calc_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              ".rs"))
                .string();
    auto defs = test::Layout(
        {{"QTD", 'N'}, {"PRECO", 'N', 0, 2}, {"UF", 'A'}, {"TOTAL", 'N', 0, 2}, {"POS", 'N'}},
        "loja.pedidos.item");
    // Items 3 and 4 are TOTAL and POS. TOTAL should come out as 2 * 7.5 = 15, 1 * 20 = 20 and 3 *
    // 4 = 12.
    defs->Item(3).SetExpression("QTD * PRECO");
    defs->Item(4).SetExpression("RANK(QTD, [UF])");
    TvekRecordset rs;
    rs.SetDefs(std::move(defs));
    rs.AppendValues({Variant::FromInteger(2), Variant::FromFloat(7.5), Variant::FromString("SP")});
    // The only row that stores a value for POS. The dump shows that 4 here and nothing in the
    // other two rows, so an aggregate field is printed as stored, not ranked again.
    rs.AppendValues({Variant::FromInteger(1), Variant::FromFloat(20), Variant::FromString("RJ"),
                     Variant(), Variant::FromInteger(4)});
    rs.AppendValues({Variant::FromInteger(3), Variant::FromFloat(4), Variant::FromString("SP")});
    // The stream is closed when SetUp returns, so the bytes are on disk before a test opens the
    // path.
    std::ofstream file(path_, std::ios::binary);
    const std::string bytes = test::Saved(rs, 0x11);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a file that cannot be removed does not fail the
    // test.
    std::filesystem::remove(path_, ec);
  }
  // RunRs with standard output captured.
  int Run(std::vector<std::string_view> args, std::string& out) {
    std::ostringstream captured;
    // Only std::cout is redirected; messages on standard error are not captured. The old buffer
    // has to be put back before captured goes out of scope, or std::cout would keep a dangling
    // pointer.
    std::streambuf* const old = std::cout.rdbuf(captured.rdbuf());
    const int code = RunRs(args);
    std::cout.rdbuf(old);
    out = captured.str();
    return code;
  }
  std::string path_;
};

TEST_F(RsDumpFileTest, CalculatedFieldsAndFilters) {
  std::string out;
  ASSERT_EQ(Run({"dump", path_, "--format", "tsv"}, out), 0);
  EXPECT_EQ(out,
            "QTD\tPRECO\tUF\tTOTAL\tPOS\n"
            "2\t7.5\tSP\t15\t\n"
            "1\t20\tRJ\t20\t4\n"
            "3\t4\tSP\t12\t\n");
  // The filter can use a calculated field. Totals 15 and 20 pass the first condition while 12 does
  // not, being equal and not greater; the row with 20 is then dropped because its UF is RJ.
  ASSERT_EQ(
      Run({"dump", path_, "--filter", "(TOTAL > 12) and (UF in ['SP', 'MG'])", "--format", "tsv"},
          out),
      0);
  EXPECT_EQ(out, "QTD\tPRECO\tUF\tTOTAL\tPOS\n2\t7.5\tSP\t15\t\n");
  // Here the options come before the file name. pos counts from 1, so 'J' is at 2 in RJ and only
  // that row stays.
  ASSERT_EQ(Run({"dump", "--filter", "pos('J', UF) = 2", path_}, out), 0);
  EXPECT_EQ(out.substr(out.find("fields")),
            "fields 5\n"
            "  QTD N 0 0\n"
            "  PRECO N 0 2\n"
            "  UF A 0 0\n"
            "  TOTAL N 0 2 calculated QTD * PRECO\n"
            "  POS N 0 0 aggregate RANK(QTD, [UF])\n"
            "rows 1 of 3 kept by the filter\n"
            "row 1\n"
            "  QTD = 1\n"
            "  PRECO = 20\n"
            "  UF = RJ\n"
            "  TOTAL = 20\n"
            "  POS = 4\n");
  // No QTD is above 3, so every row is dropped, but the header line is still printed.
  ASSERT_EQ(Run({"dump", path_, "--filter", "QTD > 5", "--format", "tsv"}, out), 0);
  EXPECT_EQ(out, "QTD\tPRECO\tUF\tTOTAL\tPOS\n");
  // Errors of the expression: exit 1, nothing printed.
  EXPECT_EQ(Run({"dump", path_, "--filter", "CIDADE = 'x'"}, out), kExitFailure);
  EXPECT_EQ(Run({"dump", path_, "--filter", "(QTD > 1"}, out), kExitFailure);
  // Holds the output of the last run only, the one with the unclosed parenthesis.
  EXPECT_EQ(out, "");
  // A wrong command line: exit 2.
  EXPECT_EQ(Run({"dump", path_, "--filter"}, out), kExitUsage);
  // An empty expression is refused like a missing one, instead of being taken as no filter.
  EXPECT_EQ(Run({"dump", path_, "--filter", ""}, out), kExitUsage);
  EXPECT_EQ(Run({"dump", path_, "--filter", "QTD > 1", "--filter", "QTD > 2"}, out), kExitUsage);
}

}  // namespace
}  // namespace till::tillkit
