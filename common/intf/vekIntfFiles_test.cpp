// The interface files that tillkit builds from testdata/vek and tillparams/vek at build time
// (TILL_VEK_DIR), read back lazily through the registry: a small library, split bodies, an
// extension file of every mode, a built-in copy, and the settings editor's library.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/intf/vekIntf.h"
#include "common/intf/vekIntf_testing.h"
#include "platform/fileops.h"

namespace till {
namespace {

using test::IntfTest;

std::vector<std::string> Names(const TVEKCustomSymbolDefs& defs) {
  std::vector<std::string> names;
  for (std::int32_t i = 0; i < defs.Count(); ++i) names.push_back(defs.Item(i).Name());
  return names;
}

// The registry of IntfTest over copies of the built files.
class IntfFilesTest : public IntfTest {
 protected:
  void Copy(const std::string& file) {
    ASSERT_TRUE(plat::CopyFileTo(plat::JoinPath(TILL_VEK_DIR, file), PathOf(file), true)) << file;
  }
};

TEST_F(IntfFilesTest, ASmallLibraryReadsBackEntryByEntry) {
  Copy("small.vek");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("small");
  EXPECT_EQ(lib.FormatVersion(), 37);
  EXPECT_EQ(lib.IndexVersion(), 2);
  EXPECT_EQ(lib.EntryCount(), 6u);
  EXPECT_EQ(lib.DescriptorName("clientes"), "clientes.descritor");
  for (TVEKInterface* e : lib.Entries()) EXPECT_FALSE(e->HeaderLoaded()) << e->Name();

  TVEKInterface& incluir = registry_.FindEntry("small.clientes.incluir");
  EXPECT_EQ(incluir.Kind(), kKindCreate);
  EXPECT_EQ(incluir.TypeId(), 11);
  EXPECT_EQ(incluir.Caption(), "Inclus\xe3o de cliente");
  const TVEKCustomSymbolDefs& params = incluir.ParamDefs();
  EXPECT_EQ(Names(params), (std::vector<std::string>{"CODIGO", "NOME", "ATIVO", "EMAIL"}));
  EXPECT_EQ(params.Item(3).GroupName(), "Contato");
  EXPECT_EQ(params.Item(0).Flags() & kFlagNotNull, kFlagNotNull);
  EXPECT_EQ(params.Item(2).LookupSource(), "list:'1','Sim';'0','N\xe3o';");

  TVEKInterface& lista = registry_.FindEntry("small.clientes.lista");
  const TVEKCustomSymbolDefs& result = lista.ResultDefs();
  ASSERT_EQ(result.Count(), 7);
  EXPECT_EQ(result.Item(2).TypeLetter(), 'M');
  EXPECT_EQ(result.Item(2).Decimals(), 2);
  EXPECT_EQ(result.Item(6).Flags() & kFlagAutoIncrement, kFlagAutoIncrement);
  EXPECT_EQ(lista.GroupCount(), 2);
  // The other entries are still unread.
  EXPECT_FALSE(registry_.FindEntry("small.clientes.excluir").HeaderLoaded());
}

TEST_F(IntfFilesTest, SplitBodiesBuiltByTillkit) {
  Copy("split.vek");
  Copy("split.pedidos.veko");
  Copy("split.produtos.veko");
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("split");
  EXPECT_FALSE(lib.SingleFile());
  EXPECT_EQ(Names(registry_.FindEntry("split.pedidos.lista").ResultDefs()),
            (std::vector<std::string>{"NUMERO", "CLIENTE", "TOTAL"}));
  EXPECT_EQ(registry_.FindEntry("split.pedidos.incluir").ParamDefs().Count(), 2);
  EXPECT_GT(registry_.FindEntry("split.produtos.lista").ResultDefs().Count(), 0);
}

TEST_F(IntfFilesTest, AnExtensionFileOfEveryMode) {
  Copy("small.vek");
  Copy("small!loja.vek");
  TVEKInterface& lista = registry_.FindEntry("small.clientes.lista");
  lista.SetUseExtensions(true);
  // Registered under the entry: the library's own mode-2 entry, then the extension file's
  // mode-0 entry; then under "[read]".
  EXPECT_EQ(Names(lista.ResultDefs()),
            (std::vector<std::string>{"CODIGO", "NOME", "LIMITE", "NASCIMENTO", "ATUALIZADO",
                                      "HORA", "SEQ", "OBSERVACAO", "FIDELIDADE", "LOJA_ORIGEM"}));
  EXPECT_EQ(Names(lista.ParamDefs()), (std::vector<std::string>{"NOME", "LOJA"}));
  EXPECT_EQ(lista.ResultDefs().Item(8).ExtensionOrigin(), "small!loja.loja.lista_clientes");

  TVEKInterface& alterar = registry_.FindEntry("small.clientes.alterar");
  alterar.SetUseExtensions(true);
  EXPECT_EQ(Names(alterar.ParamDefs()), (std::vector<std::string>{"CODIGO", "NOME", "CARTAO"}));

  const TVEKCustomSymbolDefs& herda =
      registry_.FindEntry("small!loja.loja.incluir_cliente").ParamDefs();
  EXPECT_EQ(Names(herda), (std::vector<std::string>{"CARTAO", "CODIGO", "NOME", "ATIVO", "EMAIL"}));
  EXPECT_EQ(herda.Item(1).BaseOrigin(), "small.clientes.incluir");
}

TEST_F(IntfFilesTest, TheBuiltInCopyWinsOverTheFile) {
  // The program carries tillkit's small.vek as the built-in "BUILTIN"; the folder's file of
  // that name holds another library.
  WriteLibraryFile(test::SampleLibrary(37), PathOf("builtin.vek"));
  TVEKInterfaceLib& lib = registry_.GetLibraryOrFail("builtin");
  EXPECT_TRUE(lib.Builtin());
  EXPECT_EQ(lib.FileDate(), 0);
  EXPECT_EQ(lib.FindKey("eventos.lista_vendas"), nullptr);
  EXPECT_EQ(registry_.FindEntry("builtin.clientes.incluir").ParamDefs().Count(), 4);
  // It serves even without any file.
  ASSERT_TRUE(plat::RemoveFile(PathOf("builtin.vek")));
  registry_.Clear();
  EXPECT_EQ(registry_.FindEntry("builtin.clientes.lista").ResultDefs().Count(), 7);
}

TEST_F(IntfFilesTest, TheSettingsEditorsLibraryHasItsThreeMethods) {
  Copy("varanthus.vek");
  const TVEKCustomSymbolDefs& eventos =
      registry_.FindEntry("varanthus.eventos.lista_vendas").ParamDefs();
  EXPECT_EQ(eventos.IndexOf("ev_tipos"), 0);
  EXPECT_TRUE(registry_.EntryExists("varanthus.filiais.lista_simples"));
  EXPECT_TRUE(registry_.EntryExists("Varanthus.Filiais.DadosParaMovimentacao"));
}

}  // namespace
}  // namespace till
