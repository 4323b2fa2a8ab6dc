#include "tools/tillkit/rstable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/tillkit/rstext.h"

namespace till::tillkit {
namespace {

std::string Table(const std::string& text) {
  TvekRecordset rs;
  ParseRsText(text, rs);
  std::ostringstream out;
  WriteTable(rs, out);
  return out.str();
}

// Widths in characters (é and ã are two bytes each), numbers to the right, nulls empty, no
// blanks at the ends of lines.
TEST(RsTableTest, ColumnsFitTheirWidestCell) {
  EXPECT_EQ(Table("fields\n"
                  "CODIGO N 10\n"
                  "Descri\xc3\xa7\xc3\xa3o A 40\n"
                  "TOTAL M 15 2\n"
                  "rows\n"
                  "1\tCaf\xc3\xa9\t-0.5\n"
                  "12345678\t\t\n"),
            "  CODIGO  Descri\xc3\xa7\xc3\xa3o    TOTAL\n"
            "--------  ---------  -------\n"
            "       1  Caf\xc3\xa9       -0.5000\n"
            "12345678\n"
            "(2 rows)\n");
}

TEST(RsTableTest, LongCellsAreCutAtACharacter) {
  const std::string long_text(38, 'x');
  const std::string table =
      Table("fields\nNOME A\nrows\n" + long_text + "\xc3\xa9\xc3\xa9\xc3\xa9\n");
  EXPECT_EQ(table,
            "NOME\n" + std::string(40, '-') + "\n" + std::string(37, 'x') + "...\n" + "(1 row)\n");
}

TEST(RsTableTest, NoRows) { EXPECT_EQ(Table("fields\nUF A 2\n"), "UF\n--\n(0 rows)\n"); }

}  // namespace
}  // namespace till::tillkit
