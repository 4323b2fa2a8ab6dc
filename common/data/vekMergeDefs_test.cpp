/*
 * Checks MergeDefinitions on small layouts built from tables of fields. Layout turns a table into
 * a collection, the test merges two of them, and the result is compared item by item in collection
 * order, with lookups and groups looked at separately. Both modes are covered, as are a repeated
 * merge and a merge without an entry_exists function.
 */
#include "common/data/vekMergeDefs.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/util/vekMacroCaption.h"

namespace till {
namespace {

// The defaults let a row stop after the display order when the rest does not matter.
struct TField {
  const char* name;
  const char* group;  // nullptr: no group linked at all
  std::uint16_t display_order;
  const char* lookup = "";
  const char* base_origin = "";
  const char* attr_text8 = "";
};

std::unique_ptr<TVEKSymbolDefs> Layout(const std::string& library, const std::string& full_name,
                                       std::initializer_list<TField> fields) {
  auto defs = std::make_unique<TVEKSymbolDefs>(kKindRecord);
  defs->SetLibraryName(library);
  defs->SetFullName(full_name);
  for (const TField& f : fields) {
    TVEKSymbolDef* def;
    if (f.group == nullptr) {
      // A definition built without a group stays unlinked, which is how a test reaches the branch
      // for fields without a group.
      def = &defs->Add(std::make_unique<TVEKSymbolDef>(nullptr, kKindRecord));
      def->SetName(f.name);
    } else {
      def = &defs->CreateDef(f.name);
      def->SetGroupName(f.group);
    }
    def->SetDisplayOrder(f.display_order);
    def->SetLookupSource(f.lookup);
    def->SetBaseOrigin(f.base_origin);
    def->SetAttrText8(f.attr_text8);
  }
  // Unlinked fields get their name only after Add, so the index is rebuilt once the rows are in;
  // the merge finds fields by name through IndexOf.
  defs->RebuildIndex();
  return defs;
}

// A missing name fails the test but does not stop it, so item 0 stands in to keep the reference
// valid. The collection must not be empty.
const TVEKSymbolDef& Field(const TVEKCustomSymbolDefs& defs, const std::string& name) {
  const std::int32_t i = defs.IndexOf(name);
  EXPECT_GE(i, 0) << name;
  return defs.Item(i < 0 ? 0 : i);
}

// The macro dictionary is static state shared between tests, so each test loads it before running
// and resets it afterwards.
class MergeDefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override { TVekMacroCaption::LoadProcessDictionaryText(""); }
  void TearDown() override { TVekMacroCaption::ResetProcessDictionary(); }

  // The function reads entries_ when called, so names inserted before the merge count. It holds
  // this and must not outlive the fixture.
  std::function<bool(const std::string&)> Exists() {
    return [this](const std::string& name) { return entries_.count(name) != 0; };
  }

  std::set<std::string> entries_{"vendas.formas"};
};

TEST_F(MergeDefinitionsTest, AnExtensionAddsItsFieldsAfterTheirGroups) {
  auto target = Layout("vendas", "vendas.pedidos.gravar",
                       {{"A", "Dados", 1},
                        {"B", "Dados", 2},
                        {"C", "Totais", 3},
                        {"D", "Totais", 4},
                        {"L", "Totais", 5, "list:'1','Sim';"}});
  // Set before the merge so that the last check can tell whether adding fields changed it.
  target->SetIsLocal(0);
  // X and V join a group the target has, Y brings a new group, Z has none, and b and L match
  // existing fields. The lower-case b also shows that names match in any case. Matched rows still
  // count as positions, so V is at 5.
  auto source = Layout("vendas!ext", "vendas!ext.pedidos.extra",
                       {{"X", "Dados", 1, "clientes.lista"},
                        {"Y", "Extras", 1, "list:'1','Um';"},
                        {"b", "Dados", 7, "produtos.busca"},
                        {"L", "Totais", 0, "list:'2','Nao';"},
                        {"Z", nullptr, 2, "vendas.formas"},
                        {"V", "Dados", 0}});
  // The type letter is checked on the copied X at the end, to show that the copy carries more than
  // name and order.
  source->Item(0).SetTypeLetter('N');
  source->Item(2).SetLookupParam1("a");
  source->Item(2).SetLookupParam2("b");
  source->Item(2).SetLookupParam3("c");
  // Values set on the group itself, to be found again on the target's copy.
  source->FindGroup("Extras")->order = 8;
  source->FindGroup("Extras")->attr_text1 = "extra";

  MergeDefinitions(*target, *source, kMergeAddFields, Exists());

  // The table: Dados 2, Totais 5, then Extras (a target group now) 5 + 5 + 1 = 11.
  struct Expected {
    const char* name;
    std::uint16_t display_order;
    const char* extension_origin;
  };
  const char* ext = "vendas!ext.pedidos.extra";
  const Expected expected[] = {
      {"A", 1, ""},   {"B", 2, ""}, {"C", 3, ""},
      {"D", 5, ""},   {"L", 6, ""}, {"X", 3, ext},  // 1 + 2 + 0; D and L moved one on
      {"Y", 14, ext},                               // 1 + 11 + 1, moved on by V
      {"Z", 18, ext},                               // no group: 2 + 11 + 4, moved on by V
      {"V", 7, ext},                                // 0 + 2 + 5
  };
  // Five fields plus X, Y, Z and V; b and L add none. The assertion is fatal because the loop
  // indexes up to this count.
  ASSERT_EQ(target->Count(), 9);
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    // Items are in the order they were added, not in display order: V is last in the collection
    // although its order 7 puts it before Y and Z.
    const TVEKSymbolDef& def = target->Item(static_cast<std::int32_t>(k));
    EXPECT_EQ(def.Name(), expected[k].name);
    EXPECT_EQ(def.DisplayOrder(), expected[k].display_order) << def.Name();
    EXPECT_EQ(def.ExtensionOrigin(), expected[k].extension_origin) << def.Name();
    EXPECT_EQ(def.BaseOrigin(), "") << def.Name();
  }
  // Lookups: qualified with the extension's library unless inline, empty or an existing entry;
  // a different source replaces the field's with its parameters; inline lists get the items.
  EXPECT_EQ(Field(*target, "X").LookupSource(), "vendas!ext.clientes.lista");
  EXPECT_EQ(Field(*target, "Y").LookupSource(), "list:'1','Um';");
  EXPECT_EQ(Field(*target, "Z").LookupSource(), "vendas.formas");
  EXPECT_EQ(Field(*target, "V").LookupSource(), "");
  const TVEKSymbolDef& b = Field(*target, "B");
  EXPECT_EQ(b.LookupSource(), "produtos.busca");
  EXPECT_EQ(b.LookupParam1(), "a");
  EXPECT_EQ(b.LookupParam3(), "c");
  EXPECT_EQ(Field(*target, "L").LookupSource(), "list:'1','Sim';'2','Nao';");

  // Groups: Extras copied from the source; the ungrouped field got a group of its own.
  ASSERT_EQ(target->GroupCount(), 4);
  const TVEKGroupDef* extras = target->FindGroup("extras");
  ASSERT_NE(extras, nullptr);
  EXPECT_EQ(extras->order, 8);
  EXPECT_EQ(extras->attr_text1, "extra");
  EXPECT_EQ(extras->kind, kKindRecord);
  EXPECT_EQ(Field(*target, "Y").Group(), extras);
  // The new group takes the field's empty group name, so the name alone cannot show that a group
  // is linked; the pointer check does.
  EXPECT_EQ(Field(*target, "Z").GroupName(), "");
  EXPECT_NE(Field(*target, "Z").Group(), nullptr);

  // Offsets follow the added fields; the collection stays an interface one.
  EXPECT_EQ(Field(*target, "X").TypeLetter(), 'N');
  EXPECT_EQ(Field(*target, "Y").Offset(), 4);
  EXPECT_EQ(target->IsLocal(), 0);
}

// The first merge puts X at 1 + 1 + 0 = 2 and marks it with the extension's name. The second finds
// that mark and leaves the field alone.
TEST_F(MergeDefinitionsTest, MergingTheSameExtensionAgainAddsNothing) {
  auto target = Layout("vendas", "vendas.pedidos.gravar", {{"A", "Dados", 1}});
  auto source =
      Layout("vendas!ext", "vendas!ext.pedidos.extra", {{"X", "Dados", 1, "clientes.lista"}});
  MergeDefinitions(*target, *source, kMergeAddFields, Exists());
  ASSERT_EQ(target->Count(), 2);
  // Without the function any lookup handled again would get the library in front, so an unchanged
  // lookup shows that X was skipped.
  MergeDefinitions(*target, *source, kMergeAddFields, nullptr);
  ASSERT_EQ(target->Count(), 2);
  EXPECT_EQ(target->Item(1).DisplayOrder(), 2);
  EXPECT_EQ(target->Item(1).LookupSource(), "vendas!ext.clientes.lista");
}

TEST_F(MergeDefinitionsTest, AnEntryInheritsTheFieldsOfItsBase) {
  auto base = Layout("vendas", "vendas.pedidos.base",
                     {{"A", "Dados", 1},
                      {"B", "Dados", 2, "list:'2','Nao';"},
                      {"C", "Totais", 3, "formas.lista"}});
  auto entry = Layout("vendas!loja", "vendas!loja.pedidos.novo",
                      {{"N", "Dados", 1},
                       {"B", "Dados", 9, "list:'1','Sim';"},
                       {"Q", "Dados", 20, "", "vendas.pedidos.velho"},
                       {"W", "Dados", 5, "", "vendas.pedidos.velho", "x"}});
  // Makes the lookup of C the name of an existing entry, so it must come through without the
  // library.
  entries_.insert("formas.lista");

  MergeDefinitions(*entry, *base, kMergeInherit, Exists());

  // The table comes from the base: Dados 2, Totais 3.  The entry's own fields (N, and W that
  // carries AttrText8) go behind Dados one after the other; what follows moves on.
  struct Expected {
    const char* name;
    std::uint16_t display_order;
    const char* base_origin;
  };
  // N goes to 2 + 1 = 3, moving C to 4, W to 6 and Q to 21. W then goes to 4, moving C to 5 and Q
  // to 22. Q has another base and no AttrText8, so it only gets moved on.
  const Expected expected[] = {
      {"N", 3, ""},
      {"B", 2, ""},  // the base's order
      {"Q", 22, "vendas.pedidos.velho"},
      {"W", 4, "vendas.pedidos.velho"},
      {"A", 1, "vendas.pedidos.base"},
      {"C", 5, "vendas.pedidos.base"},
  };
  ASSERT_EQ(entry->Count(), 6);
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    const TVEKSymbolDef& def = entry->Item(static_cast<std::int32_t>(k));
    EXPECT_EQ(def.Name(), expected[k].name);
    EXPECT_EQ(def.DisplayOrder(), expected[k].display_order) << def.Name();
    EXPECT_EQ(def.BaseOrigin(), expected[k].base_origin) << def.Name();
    EXPECT_EQ(def.ExtensionOrigin(), "") << def.Name();
  }
  // The entry's own items come first and the base's follow.
  EXPECT_EQ(Field(*entry, "B").LookupSource(), "list:'1','Sim';'2','Nao';");
  EXPECT_EQ(Field(*entry, "C").LookupSource(), "formas.lista");  // an existing entry
  // Without this check two null pointers would compare equal in the next line.
  ASSERT_NE(entry->FindGroup("Totais"), nullptr);
  EXPECT_EQ(Field(*entry, "C").Group(), entry->FindGroup("Totais"));
  // A is linked to the group the entry already had, not to the base's group of the same name.
  EXPECT_EQ(Field(*entry, "A").Group(), entry->FindGroup("Dados"));
}

TEST_F(MergeDefinitionsTest, InheritingQualifiesLookupsAndKeepsDifferentSources) {
  auto base = Layout("vendas", "vendas.pedidos.base",
                     {{"A", "Dados", 1, "formas.lista"}, {"B", "Dados", 2, "precos.tabela"}});
  auto entry = Layout("vendas!loja", "vendas!loja.pedidos.novo", {{"B", "Dados", 4, "outro"}});
  MergeDefinitions(*entry, *base, kMergeInherit, nullptr);
  // The prefix is the library of the base, where the lookup was written, not that of the entry.
  EXPECT_EQ(Field(*entry, "A").LookupSource(), "vendas.formas.lista");
  // Only mode 0 replaces a field's lookup source.
  EXPECT_EQ(Field(*entry, "B").LookupSource(), "outro");
  // The order still comes from the base, 2 instead of 4, although the lookup source stays.
  EXPECT_EQ(Field(*entry, "B").DisplayOrder(), 2);
}

}  // namespace
}  // namespace till
