// Extensions: entries that add fields to others (modes 0 and 2, the kind keys) or inherit them
// (mode 1), found in the library itself and, in a server environment, in the extension files
// beside it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/loader/dmupd.h"
#include "common/intf/vekIntf.h"
#include "common/intf/vekIntf_testing.h"
#include "common/intf/vekIntfWriter.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

using test::Field;
using test::IntfTest;

TVekEntryModel Entry(std::string name, std::uint8_t kind, std::vector<TVekFieldModel> result,
                     std::string target = std::string(), std::uint8_t mode = 0) {
  TVekEntryModel e;
  e.name = std::move(name);
  e.kind = kind;
  e.result = std::move(result);
  e.ext_target = std::move(target);
  e.ext_mode = mode;
  return e;
}

// base.vek: two read entries, a create entry, an entry that inherits from a read entry, and an
// entry that extends the create entry with the qualified target (mode 2).
TVekLibraryModel BaseLibrary() {
  TVekLibraryModel lib;
  lib.entries.push_back(Entry("vendas.ler", kKindRead, {Field("CODIGO", 'N', 10)}));
  lib.entries.push_back(Entry("vendas.outra_leitura", kKindRead, {Field("ID", 'N', 10)}));
  lib.entries.push_back(Entry("vendas.criar", kKindCreate, {Field("NOVO", 'N', 10)}));
  lib.entries.push_back(
      Entry("vendas.filho", kKindCreate, {Field("PROPRIO", 'A', 5)}, "vendas.ler", kExtendInherit));
  lib.entries.push_back(Entry("vendas.extra", 0, {Field("EXTRA", 'A', 8)}, "base.vendas.criar",
                              kExtendAddQualified));
  return lib;
}

// base!cli.vek: extensions of base.
TVekLibraryModel ClientExtensions() {
  TVekLibraryModel lib;
  TVekFieldModel looked_up = Field("COM_LOOKUP", 'A', 10);
  looked_up.LookupSource = "cli.tabela";
  TVekFieldModel known = Field("COM_ENTRADA", 'A', 10);
  known.LookupSource = "base.vendas.criar";
  lib.entries.push_back(
      Entry("cli.ler_mais", 0, {Field("MAIS", 'A', 3), looked_up, known}, "vendas.ler", kExtendAdd));
  lib.entries.push_back(Entry("cli.todas_leituras", 0, {Field("LIDO", 'B', 2)}, kKeyRead, kExtendAdd));
  lib.entries.push_back(
      Entry("cli.criar_q", 0, {Field("Q", 'N', 4)}, "base.vendas.criar", kExtendAddQualified));
  lib.entries.push_back(
      Entry("cli.de_outra", 0, {Field("NUNCA", 'N', 4)}, "outra.vendas.criar", kExtendAddQualified));
  lib.entries.push_back(
      Entry("cli.herda", kKindRead, {Field("SEU", 'A', 1)}, "vendas.ler", kExtendInherit));
  return lib;
}

std::vector<std::string> Names(const TVEKCustomSymbolDefs& defs) {
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < defs.Count(); ++i) names.push_back(defs.Item(i).Name());
  return names;
}

class IntfExtTest : public IntfTest {
 protected:
  void SetUp() override {
    IntfTest::SetUp();
    Write(BaseLibrary(), "base");
    Write(ClientExtensions(), "base!cli");
  }

  TVEKInterface& Extended(const std::string& name) {
    TVEKInterface& e = registry_.FindEntry(name);
    e.SetUseExtensions(true);
    return e;
  }
};

TEST_F(IntfExtTest, ExtensionFilesBesideTheLibraryAddTheirFieldsInAServerEnvironment) {
  TVEKInterfaceLib& base = registry_.GetLibraryOrFail("base");
  ASSERT_EQ(base.ExtensionLibraries().size(), 1u);
  EXPECT_EQ(base.ExtensionLibraries()[0]->Name(), "base!cli");
  ASSERT_EQ(ExtensionFiles().size(), 1u);
  EXPECT_EQ(ExtensionFiles()[0], PathOf("base!cli.vek"));

  // The entry's own name first, then the kind key, each in registration order.
  TVEKInterface& ler = Extended("base.vendas.ler");
  const TVEKCustomSymbolDefs& result = ler.ResultDefs();
  EXPECT_EQ(Names(result), (std::vector<std::string>{"CODIGO", "MAIS", "COM_LOOKUP", "COM_ENTRADA",
                                                     "LIDO"}));
  EXPECT_TRUE(ler.Extended());
  EXPECT_EQ(result.Item(0).ExtensionOrigin(), "");
  EXPECT_EQ(result.Item(1).ExtensionOrigin(), "base!cli.cli.ler_mais");
  EXPECT_EQ(result.Item(4).ExtensionOrigin(), "base!cli.cli.todas_leituras");
  // A lookup source that names no entry is taken as one of the extension's library.
  EXPECT_EQ(result.Item(2).LookupSource(), "base!cli.cli.tabela");
  EXPECT_EQ(result.Item(3).LookupSource(), "base.vendas.criar");
}

TEST_F(IntfExtTest, TheKindKeyReachesEveryEntryOfTheKind) {
  EXPECT_EQ(Names(Extended("base.vendas.outra_leitura").ResultDefs()),
            (std::vector<std::string>{"ID", "LIDO"}));
  // Not a read entry: nothing of "[read]".
  EXPECT_EQ(Names(Extended("base.vendas.filho").ResultDefs()),
            (std::vector<std::string>{"PROPRIO", "CODIGO"}));
}

TEST_F(IntfExtTest, WithoutUseExtensionsNothingIsAdded) {
  TVEKInterface& ler = registry_.FindEntry("base.vendas.ler");
  EXPECT_EQ(Names(ler.ResultDefs()), (std::vector<std::string>{"CODIGO"}));
  EXPECT_FALSE(ler.Extended());
}

TEST_F(IntfExtTest, QualifiedTargetsOfThisLibraryFromTheLibraryAndItsExtensionFiles) {
  // base's own vendas.extra and base!cli's cli.criar_q; cli.de_outra names another library.
  EXPECT_EQ(Names(Extended("base.vendas.criar").ResultDefs()),
            (std::vector<std::string>{"NOVO", "EXTRA", "Q"}));
}

TEST_F(IntfExtTest, ALibrarysOwnQualifiedExtensionsApplyInTheOrderOfItsIndex) {
  // Two extensions of one target, written in the file in the reverse of their keys' order.
  TVekLibraryModel lib;
  lib.entries.push_back(Entry("pedidos.criar", kKindCreate, {Field("NUMERO", 'N', 10)}));
  lib.entries.push_back(Entry("pedidos.zz_primeira", 0, {Field("PRIMEIRA", 'A', 4)},
                              "ordem.pedidos.criar", kExtendAddQualified));
  lib.entries.push_back(Entry("pedidos.aa_segunda", 0, {Field("SEGUNDA", 'A', 4)},
                              "ordem.pedidos.criar", kExtendAddQualified));
  Write(lib, "ordem");
  EXPECT_EQ(Names(Extended("ordem.pedidos.criar").ResultDefs()),
            (std::vector<std::string>{"NUMERO", "PRIMEIRA", "SEGUNDA"}));
}

TEST_F(IntfExtTest, InheritanceTakesTheBaseFieldsWithOrWithoutUseExtensions) {
  const TVEKCustomSymbolDefs& filho = registry_.FindEntry("base.vendas.filho").ResultDefs();
  EXPECT_EQ(Names(filho), (std::vector<std::string>{"PROPRIO", "CODIGO"}));
  EXPECT_EQ(filho.Item(1).BaseOrigin(), "base.vendas.ler");

  // An entry of an extension library inherits from its base library (the name before "!").
  const TVEKCustomSymbolDefs& herda = registry_.FindEntry("base!cli.cli.herda").ResultDefs();
  EXPECT_EQ(Names(herda), (std::vector<std::string>{"SEU", "CODIGO"}));
}

TEST_F(IntfExtTest, DefinitionsThatInheritFromEachOtherAreRefused) {
  TVekLibraryModel lib;
  lib.entries.push_back(Entry("c.a", 1, {Field("A", 'N', 1)}, "c.b", kExtendInherit));
  lib.entries.push_back(Entry("c.b", 1, {Field("B", 'N', 1)}, "c.a", kExtendInherit));
  lib.entries.push_back(Entry("c.self", 1, {Field("S", 'N', 1)}, "c.self", kExtendInherit));
  Write(lib, "cycle");
  EXPECT_THROW_MESSAGE(registry_.FindEntry("cycle.c.a").ResultDefs(), TVEKInterfaceError,
                       std::string(kErrDefinitionCycle) + "cycle.c.a");
  // An entry that names itself keeps its own fields.
  EXPECT_EQ(Names(registry_.FindEntry("cycle.c.self").ResultDefs()),
            (std::vector<std::string>{"S"}));
}

// A loader that never reaches a server.
class TNoServerLoader : public TCustomLoader {
 public:
  void Connect() override { throw std::runtime_error("no server here"); }
  void Fetch(const std::string&, const std::string&, TStream&, std::int32_t,
             std::int32_t) override {
    throw std::runtime_error("no server here");
  }
  void Disconnect() override {}
};

TEST_F(IntfExtTest, OutsideAServerEnvironmentNoExtensionFileIsLookedFor) {
  registry_.SetServerEnvironment(false);
  registry_.SetLoaderFactory([this] {
    auto loader = std::make_unique<TNoServerLoader>();
    loader->SetBaseDir(plat::IncludeTrailingPathDelimiter(folder_));
    loader->SetConnectRetryWait(0);
    return std::unique_ptr<TCustomLoader>(std::move(loader));
  });
  TVEKInterfaceLib& base = registry_.GetLibraryOrFail("base");
  EXPECT_TRUE(base.ExtensionLibraries().empty());
  EXPECT_TRUE(ExtensionFiles().empty());
  EXPECT_EQ(Names(Extended("base.vendas.ler").ResultDefs()), (std::vector<std::string>{"CODIGO"}));
  // The library's own qualified extension still applies.
  EXPECT_EQ(Names(Extended("base.vendas.criar").ResultDefs()),
            (std::vector<std::string>{"NOVO", "EXTRA"}));
}

}  // namespace
}  // namespace till
