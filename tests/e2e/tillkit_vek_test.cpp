// Runs the built tillkit program (beside this test; on Windows under wine with the test) for its
// vek subcommands over the interface files the build made from testdata/vek and tillparams/vek:
// dump prints what the sources say, dump then build gives the same bytes, and the settings
// editor's libraries hold the methods it calls.  Bad sources, files and command lines fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/intf/vekIntf.h"
#include "platform/file.h"
#include "platform/library.h"
#include "platform/spawn.h"
#include "tests/support/tillkit_run.h"
#include "tools/tillkit/vektext.h"

namespace till {
namespace {

namespace fs = std::filesystem;

using TRun = test::TTillkitRun;

// Checks the interface libraries made by the build in two ways: through tillkit, whose dump must
// match the parsed source and build back to the same bytes, and through the library reader, which
// must find the entries and fields listed here. The built files are shared by the tests and just
// read; whatever a test makes goes into its own folder.
TRun Tillkit(const std::vector<std::string>& args) { return test::RunTillkit(args); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct TFixture {
  const char* name;    // the library, built to <name>.vek
  const char* source;  // below the source tree
  // Groups whose bodies are kept in files of their own, named <name>.<group>.veko; empty when
  // there are none to check.
  std::vector<std::string> bodies;
};

// Round-trip cases. A new one must also be built into TILL_VEK_DIR, since the test compares with
// the file found there.
const TFixture kFixtures[] = {
    {"small", "testdata/vek/small.vektxt", {}},
    {"small!loja", "testdata/vek/small!loja.vektxt", {}},
    {"split", "testdata/vek/split.vektxt", {"pedidos", "produtos"}},
    {"nested", "testdata/vek/nested.vektxt", {}},
    {"old12", "testdata/vek/old12.vektxt", {}},
    {"varanthus", "tillparams/vek/varanthus.vektxt", {}},
    {"veksystem", "tillparams/vek/veksystem.vektxt", {}},
};

std::string Built(const std::string& file) { return std::string(TILL_VEK_DIR) + "/" + file; }

class TillkitVekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::path(plat::TempDirectory()) /
           ("tillkit_vek_" + std::to_string(std::random_device{}()) + "_" +
            std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string At(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(TillkitVekTest, DumpThenBuildGivesTheSameFiles) {
  for (const TFixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::string built = Built(std::string(f.name) + ".vek");
    const TRun dump = Tillkit({"vek", "dump", built});
    ASSERT_EQ(dump.exit_code, 0);
    // What the reader finds is what the source says.
    const std::string source = ReadFile(fs::path(TILL_SOURCE_DIR) / f.source);
    // The source is parsed and printed again before the comparison, so it need not be laid out the
    // way dump prints it.
    EXPECT_EQ(dump.Text(), tillkit::PrintVekText(tillkit::ParseVekText(source)));
    WriteFile(At("dumped.vektxt"), dump.Text());
    // Keeps the library's name, because the body files are looked for under it: "split.vek" goes
    // with "split.pedidos.veko" in the same folder.
    const std::string rebuilt = At(std::string(f.name) + ".vek");
    ASSERT_EQ(Tillkit({"vek", "build", At("dumped.vektxt"), rebuilt}).exit_code, 0);
    EXPECT_TRUE(ReadFile(rebuilt) == ReadFile(built));
    for (const std::string& group : f.bodies) {
      const std::string body = std::string(f.name) + "." + group + ".veko";
      // Needed beside the comparison: ReadFile gives an empty string for a missing file, so two
      // missing bodies would compare equal.
      EXPECT_TRUE(fs::exists(Built(body))) << body;
      EXPECT_TRUE(ReadFile(At(body)) == ReadFile(Built(body))) << body;
    }
  }
}

// The fields of an entry's list as "NAME:LETTER:SIZE".
std::vector<std::string> Fields(const TVEKCustomSymbolDefs& defs) {
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < defs.Count(); ++i) {
    const TVEKSymbolDef& d = defs.Item(i);
    // A field UF with type letter A and size 2 becomes "UF:A:2", so one comparison covers the
    // names, types, sizes and order of a whole list.
    out.push_back(d.Name() + ":" + d.TypeLetter() + ":" + std::to_string(d.Size()));
  }
  return out;
}

TEST_F(TillkitVekTest, SettingsEditorLibrariesHoldItsMethods) {
  auto varanthus = TVEKInterfaceLib::OpenPath(Built("varanthus.vek"));
  EXPECT_EQ(varanthus->FormatVersion(), 37);
  TVEKInterface& eventos = varanthus->FindEntry("varanthus.eventos.lista_vendas");
  EXPECT_EQ(Fields(eventos.ParamDefs()), std::vector<std::string>{"ev_tipos:A:10"});
  EXPECT_EQ(Fields(eventos.ResultDefs()),
            (std::vector<std::string>{"EVENTO:N:10", "CODIGO:A:10", "DESCRICAO:A:60"}));
  TVEKInterface& filiais = varanthus->FindEntry("varanthus.filiais.lista_simples");
  ASSERT_EQ(filiais.ParamDefs().Count(), 1);
  // Here the number of parameters and the type are fixed, while the parameter's name and size are
  // left open.
  EXPECT_EQ(filiais.ParamDefs().Item(0).TypeLetter(), 'A');
  EXPECT_EQ(Fields(filiais.ResultDefs()),
            (std::vector<std::string>{"FILIAL:N:10", "COD_FILIAL:A:10", "NOME:A:60"}));
  // Found without regard to case, as the editor spells it.
  TVEKInterface& dados = varanthus->FindEntry("Varanthus.Filiais.DadosParaMovimentacao");
  EXPECT_EQ(Fields(dados.ParamDefs()), std::vector<std::string>{"FILIAL:N:10"});
  // Asserted because element 0 is read next. Only the first result field is checked, so fields may
  // be added after it.
  ASSERT_GE(dados.ResultDefs().Count(), 1);
  EXPECT_EQ(Fields(dados.ResultDefs())[0], "UF:A:2");

  auto veksystem = TVEKInterfaceLib::OpenPath(Built("veksystem.vek"));
  TVEKInterface& cancel = veksystem->FindEntry("veksystem.tasks.cancel");
  EXPECT_EQ(cancel.ParamDefs().Count(), 1);
}

TEST_F(TillkitVekTest, BadInputFails) {
  // The entry's kind is given a word that must not be accepted. The build has to fail without
  // leaving a library behind.
  WriteFile(At("bad.vektxt"), "format 37\nentry g.m {\n  kind many\n}\n");
  EXPECT_EQ(Tillkit({"vek", "build", At("bad.vektxt"), At("bad.vek")}).exit_code, 1);
  EXPECT_FALSE(fs::exists(At("bad.vek")));
  EXPECT_EQ(Tillkit({"vek", "build", At("missing.vektxt"), At("x.vek")}).exit_code, 1);

  // Not a library, a library cut inside its index, a missing file.
  WriteFile(At("text.vek"), "this is not an interface file at all");
  const std::string good = ReadFile(Built("small.vek"));
  // small.vek must be longer than 100 bytes: for a shorter file the unsigned subtraction would
  // wrap round and substr would return it uncut.
  WriteFile(At("cut.vek"), good.substr(0, good.size() - 100));
  for (const char* name : {"text.vek", "cut.vek", "missing.vek"}) {
    const TRun run = Tillkit({"vek", "dump", At(name)});
    EXPECT_EQ(run.exit_code, 1) << name;
    // Nothing may reach standard output, so that a broken library does not yield a partial dump
    // that looks like a source.
    EXPECT_EQ(run.Text(), "") << name;
  }
}

TEST_F(TillkitVekTest, HelpAndUsage) {
  const TRun help = Tillkit({"vek", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.Text().rfind("usage: tillkit vek build SOURCE OUT.vek\n", 0), 0u) << help.Text();
  // No subcommand, a missing output, a missing file and an unknown subcommand, all refused with
  // code 2, unlike the code 1 for bad files above.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"vek"}, {"vek", "build", "only-one"}, {"vek", "dump"}, {"vek", "show", "x.vek"}}) {
    EXPECT_EQ(Tillkit(args).exit_code, 2) << args.back();
  }
  EXPECT_NE(Tillkit({"--help"}).Text().find("  vek "), std::string::npos);
}

}  // namespace
}  // namespace till
