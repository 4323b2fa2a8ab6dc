// Runs the built tillkit program (beside this test; on Windows under wine with the test) for its
// rs subcommands over the fixtures in testdata/recordsets: build then dump --format tsv gives
// back the rows of the source, the listing shows the file's head, and damaged files, bad sources
// and bad command lines fail with their exit codes.  Where the build gives a shell (POSIX),
// standard error is captured and the messages are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "platform/file.h"
#include "platform/spawn.h"
#include "tests/support/tillkit_run.h"

namespace till {
namespace {

namespace fs = std::filesystem;

// Builds recordset files from text sources with tillkit, dumps them again and compares the output
// with the sources or with fixed lines. SourceParts takes the expected header and rows straight
// from a fixture's text, so the expectations follow the fixture when it is edited. For the failure
// tests a good file is built first and then damaged at offsets worked out from its own block
// lengths. Each test works in its own folder, where standard error is also captured; a message is
// compared only when the run says that it was captured.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fixtures are read from the source tree, so tests write their results elsewhere, through At.
std::string Fixture(const std::string& name) {
  return (fs::path(TILL_SOURCE_DIR) / "testdata" / "recordsets" / name).string();
}

// The lines of text, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    // "a\n\nb" gives "a", "" and "b": blank lines are kept, which matters because a row may be
    // one. A last line without a newline counts as well, while a final newline adds no empty line.
    lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// The header line the fields part of a source gives (the first word of each field line), and
// the lines of its rows part.
void SourceParts(const std::string& source, std::string& header, std::vector<std::string>& rows) {
  enum { kHead, kFields, kRows } part = kHead;
  header.clear();
  rows.clear();
  bool first = true;
  for (const std::string& line : Lines(source)) {
    // Tested first, so that everything after "rows" is taken as it stands, even a line that reads
    // "fields" or starts with '#'.
    if (part == kRows) {
      rows.push_back(line);
    } else if (line == "fields") {
      part = kFields;
    } else if (line == "rows") {
      part = kRows;
    } else if (part == kFields && !line.empty() && line[0] != '#') {
      // "A N" followed by "B A" gives "A\tB", the form of the tsv header. A line without a space
      // is taken whole, since find then returns npos.
      header += (first ? "" : "\t") + line.substr(0, line.find(' '));
      first = false;
    }
  }
}

using TRun = test::TTillkitRun;

class TillkitRsTest : public ::testing::Test {
 protected:
  // The counter separates the folders of one process, the random number those of processes running
  // side by side.
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ =
        fs::path(plat::TempDirectory()) /
        ("tillkit_rs_" + std::to_string(std::random_device{}()) + "_" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  // tillkit with args, its standard error captured where a shell can do it.
  TRun Tillkit(const std::vector<std::string>& args) {
    // Each run names the same file for standard error, so no test may use "stderr.txt" for its own
    // data.
    return test::RunTillkit(args, At("stderr.txt"));
  }

  // Expects dump of path (tsv or the listing) to fail with exit code 1 and, where stderr is
  // captured, exactly this message.
  void ExpectDumpFails(const std::string& path, bool tsv, const std::string& message) {
    std::vector<std::string> args = {"rs", "dump", path};
    if (tsv) args.insert(args.end(), {"--format", "tsv"});
    const TRun run = Tillkit(args);
    EXPECT_EQ(run.exit_code, 1);
    if (run.captured) {
      // The whole text is compared, prefix and newline included, so a second message or a changed
      // path fails too.
      EXPECT_EQ(run.err, "tillkit rs dump: " + path + ": " + message + "\n");
    }
  }

  fs::path dir_;
};

// The rows are compared byte for byte with the source, so a fixture must spell each value the way
// dump prints it.
TEST_F(TillkitRsTest, BuildThenDumpGivesTheRowsBack) {
  for (const char* name : {"alltypes", "compact"}) {
    SCOPED_TRACE(name);
    const std::string source = ReadFile(Fixture(std::string(name) + ".txt"));
    const std::string file = At(std::string(name) + ".rs");
    ASSERT_EQ(Tillkit({"rs", "build", Fixture(std::string(name) + ".txt"), file}).exit_code, 0);
    const TRun tsv = Tillkit({"rs", "dump", "--format", "tsv", file});
    ASSERT_EQ(tsv.exit_code, 0);
    std::string header;
    std::vector<std::string> rows;
    SourceParts(source, header, rows);
    ASSERT_FALSE(rows.empty());
    // One line more than the rows, for the header. It is asserted because the loop below indexes
    // tsv.lines by the number of rows.
    ASSERT_EQ(tsv.lines.size(), rows.size() + 1);
    EXPECT_EQ(tsv.lines[0], header);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(tsv.lines[i + 1], rows[i]) << i;
  }
}

TEST_F(TillkitRsTest, ListingShowsTheHead) {
  const std::string file = At("alltypes.rs");
  ASSERT_EQ(Tillkit({"rs", "build", Fixture("alltypes.txt"), file}).exit_code, 0);
  const TRun run = Tillkit({"rs", "dump", file});
  ASSERT_EQ(run.exit_code, 0);
  // The total is expected to be four less than the file's size: a file of 500 bytes would show
  // 496.
  const std::string total = std::to_string(fs::file_size(file) - 4);
  // 0x13 is 0x10 + 0x02 + 0x01, three bits for the three names; the file without definitions shows
  // 0x02 alone as the total length. The tag's tab and newline are printed as escapes, which keeps
  // each tag on one line. Of the 12 fields the first four are checked.
  const std::vector<std::string> head = {"version 1",
                                         "flags 0x13 (definitions, total length, full definitions)",
                                         "total length " + total,
                                         "tags 2",
                                         "  Nota = duas\\tpartes\\ncom escapes",
                                         "  origem = alltypes.txt",
                                         "fields 12",
                                         "  CODIGO N 10 0",
                                         "  QTD N 12 3",
                                         "  SEQ + 4 0",
                                         "  PRECO M 15 4"};
  // Guards the range below, which would run past the end of a shorter output.
  ASSERT_GT(run.lines.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(run.lines.begin(), run.lines.begin() + head.size()), head);
  // Rows, each field on its line, a null as NULL; the text "NULL" looks the same.
  const std::vector<std::string> lines = run.lines;
  auto row4 = std::find(lines.begin(), lines.end(), "row 4");
  ASSERT_NE(row4, lines.end());
  // A row's fields follow its "row" line, so with 12 fields the first is at +1 and the last at
  // +12.
  EXPECT_EQ(*(row4 + 1), "  CODIGO = NULL");
  EXPECT_EQ(*(row4 + 12), "  SUB = NULL");
  EXPECT_EQ(lines.back(), "  SUB = NULL");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rows 7"), lines.end());
}

TEST_F(TillkitRsTest, FilterKeepsTheRowsTheRecordsetKeeps) {
  const std::string source = ReadFile(Fixture("alltypes.txt"));
  const std::string file = At("alltypes.rs");
  ASSERT_EQ(Tillkit({"rs", "build", Fixture("alltypes.txt"), file}).exit_code, 0);
  std::string header;
  std::vector<std::string> rows;
  SourceParts(source, header, rows);
  // rows[5] is read below, so the fixture needs at least six rows.
  ASSERT_GE(rows.size(), 6u);
  // A number, a text given in UTF-8 and a set; rows 1 and 6 of the source.
  const TRun tsv = Tillkit({"rs", "dump", file, "--format", "tsv", "--filter",
                            "(CODIGO > 0) and (UF in ['SP', 'x']) and (NOME <> 'Jo\xc3\xa3o')"});
  ASSERT_EQ(tsv.exit_code, 0);
  // The header is printed under a filter too, and the kept rows stay in the order of the file.
  EXPECT_EQ(tsv.lines, (std::vector<std::string>{header, rows[0], rows[5]}));
  const TRun listing = Tillkit({"rs", "dump", file, "--filter", "CODIGO = 42"});
  ASSERT_EQ(listing.exit_code, 0);
  const std::vector<std::string>& lines = listing.lines;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rows 1 of 7 kept by the filter"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  CODIGO = 42"), lines.end());
  // One row is kept, so a "row 2" line would mean that a dropped row was printed.
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "row 2"), lines.end());
  const TRun bad = Tillkit({"rs", "dump", file, "--filter", "ZZ > 1"});
  EXPECT_EQ(bad.exit_code, 1);
  // The filter is refused before any output, so not even the header appears.
  EXPECT_TRUE(bad.lines.empty());
  if (bad.captured) {
    EXPECT_EQ(bad.err, "tillkit rs dump: " + file +
                           ": --filter: N\xc3\xa3o existe um campo chamado \"ZZ\" em \n");
  }
}

TEST_F(TillkitRsTest, FileWithoutDefinitions) {
  const std::string file = At("nodefs.rs");
  ASSERT_EQ(Tillkit({"rs", "build", Fixture("nodefs.txt"), file}).exit_code, 0);
  const TRun run = Tillkit({"rs", "dump", file});
  ASSERT_EQ(run.exit_code, 0);
  // The listing still succeeds: the head and the row count can be shown without definitions. The
  // tag's text is split before "es" because 'e' is a hex digit and would otherwise be read as part
  // of the \xb5 escape.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "version 1", "flags 0x02 (total length)",
                           "total length " + std::to_string(fs::file_size(file) - 4), "tags 1",
                           "  origem = sem defini\xc3\xa7\xc3\xb5"
                           "es",
                           "rows 3",
                           "the file holds no field definitions: fields cannot be shown without "
                           "them"}));
  const TRun tsv = Tillkit({"rs", "dump", file, "--format", "tsv"});
  // The tsv form fails where the listing did not: its header is made of the field names, which
  // this file lacks.
  EXPECT_EQ(tsv.exit_code, 1);
  EXPECT_TRUE(tsv.lines.empty());
  if (tsv.captured) {
    EXPECT_EQ(tsv.err, "tillkit rs dump: " + file +
                           ": the file holds no field definitions: fields cannot be shown "
                           "without them\n");
  }
}

TEST_F(TillkitRsTest, DamagedFilesFailWithTheirReason) {
  const std::string good = At("good.rs");
  ASSERT_EQ(Tillkit({"rs", "build", Fixture("compact.txt"), good}).exit_code, 0);
  const std::string bytes = ReadFile(good);  // flags 0x05: no total length
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // After the version and flags bytes come blocks that each start with a four-byte length. If the
  // first length is 20 and the second 50, defs_at is 2 + 4 + 20 = 26 and data_at is 26 + 4 + 50 =
  // 80. This holds because the file has no total length field.
  const std::size_t defs_at = 2 + 4 + static_cast<std::size_t>(DecodeInt32(p + 2));
  const std::size_t data_at = defs_at + 4 + static_cast<std::size_t>(DecodeInt32(p + defs_at));
  // Makes sure that each cut below really shortens the file.
  ASSERT_LT(data_at + 4, bytes.size());

  int n = 0;
  // Writes each damaged copy under a new number, so no case overwrites the file of an earlier one.
  auto file = [&](const std::string& content) {
    const std::string path = At("bad" + std::to_string(n++) + ".rs");
    WriteFile(path, content);
    return path;
  };
  // The cuts fall after the version byte, inside the first block's length, inside the length of
  // the definitions, four bytes into the data, and one byte before the end. All must give the same
  // message, wherever the stream stops.
  for (const std::size_t cut :
       {std::size_t{1}, std::size_t{5}, defs_at + 2, data_at + 4, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    ExpectDumpFails(file(bytes.substr(0, cut)), true, "Recordset stream ends early");
  }
  std::string version2 = bytes;
  version2[0] = 2;
  ExpectDumpFails(file(version2), false, "Unsupported recordset version");
  std::string negative = bytes;
  // Four 0xFF bytes are -1 as a signed 32-bit length, so this must be refused as out of range and
  // not as a stream that ends early.
  negative.replace(2, 4, std::string("\xff\xff\xff\xff", 4));
  ExpectDumpFails(file(negative), true, "Recordset stream block length out of range");
  std::string garbage = bytes;
  // The length field is left as it was and only the block's contents are overwritten, so the
  // reader gets as far as the definitions. With the offsets 26 and 80 that is 50 bytes from offset
  // 30.
  garbage.replace(defs_at + 4, data_at - defs_at - 4, std::string(data_at - defs_at - 4, '\xff'));
  ExpectDumpFails(file(garbage), false, "Invalid symboldef stream");
  // An empty file has a message of its own, unlike one cut after its first byte.
  ExpectDumpFails(file(""), true, "the file is empty");
  ExpectDumpFails(file(bytes + "\n"), true, "1 bytes follow the end of the recordset stream");
  const TRun missing = Tillkit({"rs", "dump", At("missing.rs")});
  EXPECT_EQ(missing.exit_code, 1);
  if (missing.captured) {
    // Just the prefix is compared; the reason after it is left open.
    EXPECT_EQ(missing.err.rfind("tillkit rs dump: " + At("missing.rs") + ": ", 0), 0u)
        << missing.err;
  }

  // A row that cannot be read: the rows before it are printed, then the error.
  std::string unreadable = bytes;
  // The count of 4 is needed because the bytes start with a zero: without it the string would be
  // empty and replace would remove four bytes instead of changing them.
  unreadable.replace(bytes.size() - 8, 4, std::string("\x00\x00\xff\x7f", 4));
  const std::string path = file(unreadable);
  const TRun run = Tillkit({"rs", "dump", path, "--format", "tsv"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.lines.size(), 3u);  // the header and two rows
  if (run.captured) {
    EXPECT_EQ(run.err,
              "tillkit rs dump: " + path + ": row 3: EOF error trying to read a  recordset\n");
  }
}

TEST_F(TillkitRsTest, BadSourcesWriteNothing) {
  // The message is given without the program and source names, which the loop puts in front.
  struct {
    const char* source;
    const char* message;
  } const kCases[] = {
      {"fields\nA N\nrows\n1\nzwei\n",
       "line 5: field A: 'zwei' is not an integer from -2147483648 to 2147483647"},
      {"fields\nA Q\n", "line 2: unknown type letter 'Q' (one of N + A I R B D T H M)"},
      {"fields\nA A\nB A\nrows\nx\n", "line 5: 1 cells, but the recordset has 2 fields"},
      {"tag nome \xe6\x97\xa5\n",
       "line 1: '\xe6\x97\xa5' is not a Windows-1252 character (write other bytes as \\xNN)"},
  };
  const std::string out = At("out.rs");
  WriteFile(out, "old content");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.source);
    const std::string source = At("bad.txt");
    WriteFile(source, c.source);
    const TRun run = Tillkit({"rs", "build", source, out});
    EXPECT_EQ(run.exit_code, 1);
    if (run.captured) {
      EXPECT_EQ(run.err, "tillkit rs build: " + source + ": " + c.message + "\n");
    }
    EXPECT_EQ(ReadFile(out), "old content");
  }
  EXPECT_EQ(Tillkit({"rs", "build", At("missing.txt"), At("new.rs")}).exit_code, 1);
  EXPECT_FALSE(fs::exists(At("new.rs")));
  const std::string self = At("self.txt");
  WriteFile(self, "fields\nA N\n");
  // Source and output are the same file, which is refused as a usage error with code 2, and the
  // source must survive it.
  EXPECT_EQ(Tillkit({"rs", "build", self, self}).exit_code, 2);
  EXPECT_EQ(ReadFile(self), "fields\nA N\n");
}

TEST_F(TillkitRsTest, HelpAndUsage) {
  const TRun help = Tillkit({"rs", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  ASSERT_FALSE(help.lines.empty());
  EXPECT_EQ(help.lines[0], "usage: tillkit rs dump FILE [--format tsv] [--filter EXPRESSION]");
  // Missing operands or option values, an unknown format, a second file and an unknown subcommand.
  // None may print to standard output, where a caller would take the text for data.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"rs"},
                                             {"rs", "dump"},
                                             {"rs", "dump", "x.rs", "--format"},
                                             {"rs", "dump", "x.rs", "--format", "csv"},
                                             {"rs", "dump", "x.rs", "y.rs"},
                                             {"rs", "dump", "x.rs", "--filter"},
                                             {"rs", "build", "only-one"},
                                             {"rs", "show", "x.rs"}}) {
    const TRun run = Tillkit(args);
    EXPECT_EQ(run.exit_code, 2) << args.back();
    EXPECT_TRUE(run.lines.empty()) << args.back();
  }
  const TRun all = Tillkit({"--help"});
  // Looks for a line that begins with "  rs ", so the two letters inside another word do not
  // count.
  EXPECT_NE(std::find_if(all.lines.begin(), all.lines.end(),
                         [](const std::string& l) { return l.rfind("  rs ", 0) == 0; }),
            all.lines.end());
}

}  // namespace
}  // namespace till
