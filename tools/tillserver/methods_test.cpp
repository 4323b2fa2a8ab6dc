/*
 * Exercises canned method answers end to end: the choice of a file by name and parameter, the
 * reading of interface and recordset files, the reply text with its log note, and the copying of
 * row ranges. The folder tests write small files into a fresh temporary folder, build a
 * TMethodService on it and compare what it returns with tables of expected values. Recordsets are
 * built in memory, turned into stream bytes and put on disk, so the loader reads them back as it
 * would a real answer. Files must exist before the call that looks for them, but may change
 * between two calls on one service.
 */
#include "tools/tillserver/methods.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"
#include "tools/tillserver/connection.h"

namespace till::tillserver {
namespace {
namespace fs = std::filesystem;

using TParams = std::vector<std::pair<std::string, std::string>>;

Variant Int(std::int32_t v) { return Variant::FromInteger(v); }
Variant Str(std::string v) { return Variant::FromString(std::move(v)); }

// A recordset of (CODIGO N, NOME A) with rows 1..n named "Item i"; row 3 (when there) has a
// null NOME.
std::unique_ptr<TvekRecordset> Items(int n) {
  auto rs = std::make_unique<TvekRecordset>();
  rs->SetDefs(test::Layout({{"CODIGO", 'N'}, {"NOME", 'A', 40}}, "t.t.Items"));
  for (int i = 1; i <= n; ++i) {
    rs->AppendValues({Int(i), i == 3 ? Variant::Null() : Str("Item " + std::to_string(i))});
  }
  return rs;
}

// "CODIGO:NOME" per row, "-" for a null.
std::vector<std::string> Rows(TvekRecordset& rs) {
  std::vector<std::string> out;
  // Walking the rows moves the recordset's own cursor and leaves it at the end, hence the
  // non-const reference.
  for (rs.First(); !rs.Eof(); rs.Next()) {
    out.push_back(rs.GetValue(0).AsString() + ":" +
                  (rs.IsNull(1) ? std::string("-") : rs.GetValue(1).AsString()));
  }
  return out;
}

// A methods folder in a fresh temporary folder, removed afterwards.
class MethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests of one process. A folder left behind by an earlier process with the same id is
    // removed before use.
    static std::atomic<int> counter{0};
    base_ = fs::temp_directory_path() /
            ("tillserver_methods_" + std::to_string(plat::CurrentProcessId()) + "_" +
             std::to_string(counter++));
    fs::remove_all(base_);
    // The served folder sits one level below base_, so a test can put a file outside it, as the
    // link test does, and still have TearDown remove it.
    dir_ = base_ / "methods";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, a file that cannot be deleted does not throw and so does not fail a test
    // that has passed.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void Put(const fs::path& path, const std::string& bytes) {
    // Binary mode keeps "\r\n" and stream bytes as given. The temporary stream closes at the end
    // of the statement, so the file is complete before anything reads it.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The default flags 0x13 put the total length ahead of the stream; 0x11 leaves it out, and the
  // file then starts at the version byte.
  void PutRows(const std::string& name, TvekRecordset& rs, std::uint8_t flags = 0x13) {
    Put(dir_ / name, test::Saved(rs, flags));
  }
  // The file name Choose picks, "" for none.
  std::string Chosen(const std::string& method, const TParams& params) {
    // Choose requires a valid method name and this helper does not check it, so callers must pass
    // only names that IsValidMethodName accepts.
    const auto file = TMethodService(dir_).Choose(method, params);
    if (!file) return "";
    // Going through UTF-8 gives the same bytes on each platform, whatever the narrow code page is.
    const std::u8string u = file->filename().u8string();
    return std::string(u.begin(), u.end());
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(MethodsTest, ChoosesByParameterThenByMethodAlone) {
  for (const char* name : {"a.b.c.rs", "A.B.C@FILIAL=2.rs", "a.b.c@filial=3.err",
                           "a.b.c@OTHER=2.rs", "a.b.cd.rs", "x.y.z.rs", "x.y.z.err",
                           "a.b.c@FILIAL=5.txt", "p.p.p@FILIAL=1.rs", "p.p.p@junk.rs"}) {
    // The content is no recordset stream: the choice rests on the name and on being a regular
    // file, so the bytes do not matter here.
    Put(dir_ / name, "x");
  }
  fs::create_directories(dir_ / "d.d.d.rs");  // a folder is no answer
  // In the two-parameter case OTHER comes first in the call, yet the FILIAL file wins: the order
  // of file names decides, not that of the parameters. Likewise x.y.z.err precedes x.y.z.rs
  // because 'e' sorts before 'r'.
  struct TCase {
    const char* what;
    const char* method;
    TParams params;
    const char* chosen;
  } cases[] = {
      {"the method alone", "a.b.c", {}, "a.b.c.rs"},
      {"without regard to case", "A.b.C", {}, "a.b.c.rs"},
      {"by a parameter's value", "a.b.c", {{"FILIAL", "2"}}, "A.B.C@FILIAL=2.rs"},
      {"parameter name in any case", "a.b.c", {{"Filial", "3"}}, "a.b.c@filial=3.err"},
      {"a value without a file", "a.b.c", {{"FILIAL", "4"}}, "a.b.c.rs"},
      {"values compared whole", "a.b.c", {{"FILIAL", "22"}}, "a.b.c.rs"},
      {"two parameters select: name order", "a.b.c", {{"OTHER", "2"}, {"FILIAL", "2"}},
       "A.B.C@FILIAL=2.rs"},
      {"other extensions ignored", "a.b.c", {{"FILIAL", "5"}}, "a.b.c.rs"},
      {"error before rows in name order", "x.y.z", {}, "x.y.z.err"},
      {"a prefix of the method is no match", "a.b", {}, ""},
      {"only selective files and no match", "p.p.p", {{"FILIAL", "2"}}, ""},
      {"a selector without '=' is no match", "p.p.p", {{"junk", ""}}, ""},
      {"unknown", "q.q.q", {}, ""},
      {"a folder", "d.d.d", {}, ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(Chosen(c.method, c.params), c.chosen) << c.what;
}

TEST_F(MethodsTest, LinksOutOfTheFolderAreSkipped) {
  Put(base_ / "outside.rs", "x");
  std::error_code ec;
  fs::create_symlink(base_ / "outside.rs", dir_ / "l.l.l.rs", ec);
  // Creating links can need a privilege the account lacks, as on Windows; the test is then skipped
  // instead of failing.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  Put(dir_ / "inside.rs", "x");
  fs::create_symlink(dir_ / "inside.rs", dir_ / "m.m.m.rs", ec);
  EXPECT_EQ(Chosen("l.l.l", {}), "");
  // The link's name is what matches the method, but the path returned is that of its target, so
  // the file name seen is inside.rs.
  EXPECT_EQ(Chosen("m.m.m", {}), "inside.rs");
}

TEST(MethodNameTest, NamesThatAreNotOnePlainFileNameAreRefused) {
  for (const char* ok : {"varanthus.filiais.lista_simples",
                         "Varanthus.Filiais.DadosParaMovimentacao", "a"}) {
    EXPECT_TRUE(IsValidMethodName(ok)) << ok;
  }
  // Device names are refused with an extension too (NUL.txt, com1.a.b), and so are a trailing dot
  // or space, which Windows drops from a name. The literal holding \x01 is split because "\x01b"
  // would be read as the single byte 0x1B.
  for (const char* bad : {"", ".", "..", "../x", "..\\x", "a/b", "a\\b", "/x", "\\x",
                          "\\\\srv\\x", "C:x", "a:b", "con", "NUL.txt", "com1.a.b", "x.",
                          "x ", "a@FILIAL=2", "a\x01" "b", "a*b", "a?b", "./a"}) {
    EXPECT_FALSE(IsValidMethodName(bad)) << bad;
  }
}

TEST_F(MethodsTest, AnswersRowsErrorsUnknownAndBadNames) {
  auto items = Items(4);
  PutRows("t.t.total.rs", *items, 0x13);   // with the total length, as tillkit writes it
  PutRows("t.t.plain.rs", *items, 0x11);   // from the version byte
  Put(dir_ / "t.t.falha.err", "Falha \xE9 simulada\r\n");
  // An empty .err file is still an answer: the reply is an error with empty text, not the one for
  // an unknown method.
  Put(dir_ / "t.t.vazio.err", "");
  // Three bytes cannot hold the four of a total length, so reading starts at the version byte and
  // runs out of data.
  Put(dir_ / "t.t.ruim.rs", "\x01\x13\x05");
  const TMethodService service(dir_);

  for (const char* method : {"t.t.total", "T.T.PLAIN"}) {
    TMethodAnswer a = service.Answer(method, nullptr);
    // Stops the test on an error answer, whose rows pointer is null and would be dereferenced
    // next.
    ASSERT_EQ(a.kind, TMethodAnswer::TKind::kRows) << method << ": " << a.note;
    EXPECT_EQ(Rows(*a.rows),
              (std::vector<std::string>{"1:Item 1", "2:Item 2", "3:-", "4:Item 4"}));
  }

  struct TCase {
    const char* method;
    std::string text;
  } errors[] = {
      {"t.t.falha", "Falha \xE9 simulada\r\n"},
      {"t.t.vazio", ""},
      {"t.t.nada", CallErrorText("t.t.nada")},
      {"../t.t.falha", std::string(kCallErrorPrefix) + "../t.t.falha" + kCallBadMethodName},
      {"t.t.ruim", std::string(kCallErrorPrefix) + "t.t.ruim" + kCallBadAnswerFile + "t.t.ruim.rs"},
  };
  for (const TCase& c : errors) {
    const TMethodAnswer a = service.Answer(c.method, nullptr);
    EXPECT_EQ(a.kind, TMethodAnswer::TKind::kError) << c.method;
    EXPECT_FALSE(a.rows) << c.method;
    EXPECT_EQ(a.error_text, c.text) << c.method;
  }
  // The cause of the failure goes only into the note for the log; the reply text checked above
  // names just the file.
  EXPECT_EQ(service.Answer("t.t.ruim", nullptr).note,
            "t.t.ruim.rs cannot be read: Recordset stream ends early");
}

// The interface file of library t (written in another case than the calls name it): method
// t.t.Items with the result of Items() and the parameter record (LOJA N, NOME A 20).
TVekFieldModel Field(const char* name, char letter, std::uint16_t size) {
  TVekFieldModel field;
  field.name = name;
  field.TypeLetter = letter;
  field.Size = size;
  return field;
}

void PutLibrary(const fs::path& path) {
  TVekEntryModel entry;
  // The entry name leaves out the library: for t.t.Items the first part selects the file t.vek and
  // the rest, t.Items, is looked up in it.
  entry.name = "t.Items";
  entry.kind = 6;
  // These fields must stay equal to the layout Items() builds (N 10, A 40), or the answer meant to
  // fit would be refused.
  entry.result = {Field("CODIGO", 'N', 10), Field("NOME", 'A', 40)};
  // NOME is 20 here and 40 in the result, so a mix-up of the two kinds of definitions shows in the
  // size.
  entry.params = {Field("LOJA", 'N', 10), Field("NOME", 'A', 20)};
  TVekLibraryModel model;
  model.entries = {entry};
  WriteLibraryFile(model, path.string());
}

TEST_F(MethodsTest, DefinitionsComeFromTheLibraryFileInTheFolder) {
  // The file is T.vek and the call below says t.T.items, so both the library and the entry must be
  // found without regard to case.
  PutLibrary(dir_ / "T.vek");
  const TMethodService service(dir_);
  const auto params = service.Definitions("t.T.items", kKindRecord);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->Count(), 2);
  EXPECT_EQ(params->Item(0).Name(), "LOJA");
  EXPECT_EQ(params->Item(1).Size(), 20);
  const auto result = service.Definitions("t.t.Items", kKindResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Item(1).Name(), "NOME");
  // In turn: an entry the library lacks, a library without a file, a name whose rest is "Items"
  // and not "t.Items", and a name that leaves the folder.
  for (const char* absent : {"t.t.outro", "u.t.Items", "t.Items", "../t.t.Items"}) {
    EXPECT_FALSE(service.Definitions(absent, kKindRecord)) << absent;
  }
  // A file that exists but does not read gives null like an absent one, without an exception.
  Put(dir_ / "ruim.vek", "NYR37\x05");
  EXPECT_FALSE(service.Definitions("ruim.t.Items", kKindRecord));
}

// An answer is sent only when its fields are the method's result layout: the client reads the
// rows with its own definitions.
TEST_F(MethodsTest, AnswersThatDoNotFitTheResultLayoutAreRefused) {
  PutLibrary(dir_ / "t.vek");
  auto items = Items(2);
  PutRows("t.t.Items.rs", *items);
  const TMethodService service(dir_);
  TMethodAnswer fits = service.Answer("t.t.Items", nullptr);
  ASSERT_EQ(fits.kind, TMethodAnswer::TKind::kRows) << fits.note;
  EXPECT_EQ(Rows(*fits.rows), (std::vector<std::string>{"1:Item 1", "2:Item 2"}));

  // Each layout departs from the method's in one respect: size, decimals, name, a field too few, a
  // field too many.
  struct TCase {
    std::unique_ptr<TVEKSymbolDefs> layout;
    std::string note;
  } cases[] = {
      {test::Layout({{"CODIGO", 'N'}, {"NOME", 'A', 60}}),
       "field NOME A 60 0 where the method has NOME A 40 0"},
      {test::Layout({{"CODIGO", 'N', 10, 2}, {"NOME", 'A', 40}}),
       "field CODIGO N 10 2 where the method has CODIGO N 10 0"},
      {test::Layout({{"CODIGO", 'N'}, {"DESCR", 'A', 40}}),
       "field DESCR A 40 0 where the method has NOME A 40 0"},
      {test::Layout({{"CODIGO", 'N'}}), "field NOME A 40 0 missing"},
      {test::Layout({{"CODIGO", 'N'}, {"NOME", 'A', 40}, {"UF", 'A', 2}}),
       "field UF A 2 0 in excess"},
  };
  for (TCase& c : cases) {
    // No rows are added, so the refusal comes from the definitions alone.
    TvekRecordset other;
    other.SetDefs(std::move(c.layout));
    // Overwrites the answer while the service lives; the next call must see the new file because
    // nothing of the old one is kept.
    PutRows("t.t.Items.rs", other);
    const TMethodAnswer a = service.Answer("t.t.Items", nullptr);
    EXPECT_EQ(a.kind, TMethodAnswer::TKind::kError) << c.note;
    EXPECT_EQ(a.error_text,
              std::string(kCallErrorPrefix) + "t.t.Items" + kCallAnswerLayout + "t.t.Items.rs");
    EXPECT_EQ(a.note, "t.t.Items.rs does not fit the method's result layout: " + c.note);
  }
}

TEST_F(MethodsTest, SelectionReadsTheParameterRecordsetsFirstRow) {
  Put(dir_ / "m.m.m@FILIAL=2.err", "dois");
  // The station's code page in the call, Unicode on disk.
  Put(dir_ / fs::path(u8"m.m.m@NOME=Jos\u00e9.err"), "jose");
  Put(dir_ / "m.m.m.err", "nenhum");
  const TMethodService service(dir_);
  TvekRecordset params;
  // The recordset brings its own definitions, so its values can be read although the folder has no
  // interface file.
  params.SetDefs(test::Layout({{"FILIAL", 'N'}, {"NOME", 'A'}}, "m.m.m"));
  EXPECT_EQ(service.Answer("m.m.m", &params).error_text, "nenhum");  // no rows
  params.AppendValues({Int(2), Str("x")});
  // A second row with other values shows that only the first is used: FILIAL stays 2 although 7
  // was appended last.
  params.AppendValues({Int(7), Str("y")});
  EXPECT_EQ(service.Answer("m.m.m", &params).error_text, "dois");
  EXPECT_EQ(ParameterValues(&params), (TParams{{"FILIAL", "2"}, {"NOME", "x"}}));

  TvekRecordset by_name;
  by_name.SetDefs(test::Layout({{"FILIAL", 'N'}, {"NOME", 'A'}}, "m.m.m"));
  by_name.AppendValues({Variant::Null(), Str("Jos\xE9")});
  // A null field is kept as a pair with empty text, not left out; as no file matches an empty
  // FILIAL, NOME decides the answer.
  EXPECT_EQ(ParameterValues(&by_name), (TParams{{"FILIAL", ""}, {"NOME", "Jos\xE9"}}));
  EXPECT_EQ(service.Answer("m.m.m", &by_name).error_text, "jose");
}

TEST_F(MethodsTest, AnswerFileMustHoldOneStreamAndNothingElse) {
  auto items = Items(2);
  const std::string stream = test::Saved(*items, 0x11);
  Put(dir_ / "trailing.rs", stream + "abc");
  Put(dir_ / "empty.rs", "");
  // The explicit length 10 keeps the zero bytes, at the first of which a plain C string would end.
  // The first four bytes, low byte first, make 2049 and not 10 - 4 = 6, so they are not taken as a
  // total length.
  Put(dir_ / "names.rs", std::string("\x01\x08\x00\x00\x00\x00\x00\x00\x00\x00", 10));
  TvekRecordset rs;
  EXPECT_THROW_MESSAGE(LoadAnswerFile(dir_ / "trailing.rs", rs), std::runtime_error,
                       "3 bytes follow the end of the recordset stream");
  EXPECT_THROW_MESSAGE(LoadAnswerFile(dir_ / "empty.rs", rs), std::runtime_error,
                       "the file is empty");
  TvekRecordset named;
  EXPECT_THROW_MESSAGE(LoadAnswerFile(dir_ / "names.rs", named), std::runtime_error,
                       kErrFileNamesRefused);
}

TEST(CopyRowRangeTest, GroupsCarryTheirRowsNullsAndTheDefinitions) {
  auto items = Items(5);
  items->SetName("t.t.Items");
  items->Tags().SetTag("origem", "teste");
  // first counts from 0, so {2, 2} gives the rows with CODIGO 3 and 4. A range past the end is
  // cut, {4, 2} to one row and {5, 2} to none, and even the empty part must carry the fields, name
  // and tag.
  struct TCase {
    std::int32_t first, count;
    std::vector<std::string> rows;
  } cases[] = {
      {0, 2, {"1:Item 1", "2:Item 2"}},
      {2, 2, {"3:-", "4:Item 4"}},
      {4, 2, {"5:Item 5"}},
      {5, 2, {}},
      {0, 100, {"1:Item 1", "2:Item 2", "3:-", "4:Item 4", "5:Item 5"}},
  };
  for (const TCase& c : cases) {
    auto part = CopyRowRange(*items, c.first, c.count);
    EXPECT_EQ(Rows(*part), c.rows) << c.first;
    EXPECT_EQ(part->FieldCount(), 2);
    EXPECT_EQ(part->Name(), "t.t.Items");
    // Find returns null for an absent tag, so this must stop the test before the dereference
    // below.
    ASSERT_NE(part->Tags().Find("origem"), nullptr);
    EXPECT_EQ(*part->Tags().Find("origem"), "teste");
  }
}

}  // namespace
}  // namespace till::tillserver
