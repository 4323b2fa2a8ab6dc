/*
 * Runs the form's rules against a fake server that logs the calls it answers, so the tests can
 * prove both what the form holds and which calls it made. Most tests start a form from settings
 * text, act on it as a user would, and compare the controls or the values from Ok. TFakeServer's
 * data and its failing method can be changed between steps, because the lambdas read them when
 * called. The branch with id 2 has no state code, and one event has an id that is not a number;
 * several expectations rest on these two records.
 */
#include "tillparams/paramsform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"
#include "common/remote/vekClient.h"
#include "tests/support/expect_throw.h"

namespace till::tillparams {
namespace {

// The server as the form sees it: canned lists, the state code of each branch, a log of the
// calls, and a method that fails.
struct TFakeServer {
  // The "x" in the last record is there to be refused as an integer; the form must still list the
  // item, with kNoId as its id.
  std::vector<std::vector<Variant>> events = {
      {Variant::FromInteger(1), Variant::FromString("V01"), Variant::FromString("Venda")},
      {Variant::FromInteger(7), Variant::FromString("V07"), Variant::FromString("Entrega")},
      {Variant::FromString("x"), Variant::FromString("V99"), Variant::FromString("Sem id")},
  };
  std::vector<std::vector<Variant>> branches = {
      {Variant::FromInteger(1), Variant::FromString("001"), Variant::FromString("Matriz")},
      {Variant::FromInteger(2), Variant::FromString("002"), Variant::FromString("Centro")},
  };
  // Branch 2 is left out on purpose, to play a branch without a record.
  std::map<std::int32_t, std::string> states = {{1, "SP"}};
  std::string failing;  // a method that raises EvekRemoteError
  // Holds answered calls; one that fails throws before it is added.
  std::vector<std::string> log;

  // The lambdas keep this, so the fake must outlive the forms built on it.
  TParamsCalls Calls() {
    TParamsCalls calls;
    calls.call = [this](const std::string& method, const std::vector<std::string>& names,
                        const std::vector<TCallParam>& values) {
      // Logged first, so the chosen failure is thrown before a result exists, as a remote error
      // would reach the form.
      Log(method, names, values);
      auto rs = std::make_unique<TvekRecordset>();
      if (method == kMethodEvents) {
        rs->SetDefs(
            test::Layout({{"EVENTO", 'A', 10}, {"CODIGO", 'A', 10}, {"DESCRICAO", 'A', 60}}));
        for (const auto& row : events) rs->AppendValues(row);
      } else {
        rs->SetDefs(
            test::Layout({{"FILIAL", 'N', 10}, {"COD_FILIAL", 'A', 10}, {"NOME", 'A', 60}}));
        for (const auto& row : branches) rs->AppendValues(row);
      }
      return rs;
    };
    calls.call_row = [this](const std::string& method, const std::vector<std::string>& names,
                            std::vector<Variant>& row, const std::vector<TCallParam>& values) {
      Log(method, names, values);
      // The row is filled with empty values even when the branch is unknown, so the form has to
      // judge the value itself and not the size of the row.
      row.assign(4, Variant());
      const auto it = states.find(values.at(0).Value().AsInteger());
      if (it == states.end()) return false;
      row[0] = Variant::FromString(it->second);
      return true;
    };
    return calls;
  }

  void Log(const std::string& method, const std::vector<std::string>& names,
           const std::vector<TCallParam>& values) {
    if (method == failing) throw EvekRemoteError("Erro chamando " + method + ":falhou");
    std::string line = method;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const Variant& v = values[i].Value();
      // One line per call, such as "varanthus.eventos.lista_vendas ev_tipos=V". An empty parameter
      // name shows as nothing before the equals sign, and a value without a name as "?".
      line += " " + (i < names.size() ? names[i] : std::string("?")) + "=" +
              (v.IsEmpty() ? std::string("(unassigned)") : v.AsString());
    }
    log.push_back(line);
  }
};

std::vector<std::string> Texts(const TControl& combo) {
  std::vector<std::string> texts;
  for (const TListItem& item : combo.items) texts.push_back(item.text);
  return texts;
}

std::map<std::string, std::string> Writes(const TOkResult& ok) {
  // Handy for looking up a key, but a map sorts its keys. Tests that care about the order compare
  // ok.writes directly.
  return {ok.writes.begin(), ok.writes.end()};
}

class ParamsFormTest : public ::testing::Test {
 protected:
  std::unique_ptr<TParamsForm> Started(const std::string& ini, bool reduced = false) {
    // Held by pointer because a form can be neither copied nor moved: its control list points into
    // itself.
    auto form = std::make_unique<TParamsForm>(server_.Calls(), reduced);
    form->Start(plat::TIniFile::FromText(ini));
    return form;
  }
  TFakeServer server_;
};

TEST_F(ParamsFormTest, NormalStartUpReadsEverySettingAndFillsTheListsOnce) {
  auto form = Started(
      "[CLIENT]\r\nForceAddress=10.0.0.1:6015\r\nDEBUG=1\r\nREQUESTCOMPRESSION=1\r\n"
      "TIMEOUT=90000\r\nVERSION=basic\r\nEVENTO=7\r\nEVENTONOTA=1\r\nFILIAL=2\r\nUF=RJ\r\n");
  EXPECT_TRUE(form->check_address.checked);
  EXPECT_TRUE(form->edit_address.enabled);
  EXPECT_EQ(form->edit_address.text, "10.0.0.1:6015");
  EXPECT_TRUE(form->check_debug.checked);
  EXPECT_TRUE(form->check_compression.checked);
  EXPECT_EQ(form->edit_minutes.text, "1");  // 90 seconds, truncated
  // The file says "basic"; the selected text is the list's own spelling.
  EXPECT_EQ(form->combo_version.SelectedText(), "BASIC");
  const std::vector<std::string> events = {"V01 Venda", "V07 Entrega", "V99 Sem id"};
  for (const TControl* c : {&form->combo_event, &form->combo_event_nota, &form->combo_event_nfe}) {
    EXPECT_EQ(Texts(*c), events) << c->name;
  }
  EXPECT_EQ(form->combo_event.items[2].id, kNoId);  // "x" is not an integer
  // EVENTO=7 is the second record, hence index 1: the selection is a position, not the id.
  EXPECT_EQ(form->combo_event.selected, 1);
  EXPECT_EQ(form->combo_event_nota.selected, 0);
  // No EVENTONFE: the "none" id, which the item without an integer id carries too.
  EXPECT_EQ(form->combo_event_nfe.selected, 2);
  EXPECT_EQ(form->combo_branch.selected, 1);
  // The fake knows no "RJ", so this can only have come from the file.
  EXPECT_EQ(form->label_uf.caption, "RJ");
  // Each list once; the branch's state code is not fetched at start-up.
  EXPECT_EQ(server_.log,
            (std::vector<std::string>{"varanthus.eventos.lista_vendas ev_tipos=V",
                                      "varanthus.filiais.lista_simples =(unassigned)"}));
  // The lists are filled by now, so entering them must add nothing to the two logged calls.
  form->Enter(form->combo_event_nfe);
  form->Enter(form->combo_branch);
  EXPECT_EQ(server_.log.size(), 2u);
}

TEST_F(ParamsFormTest, DefaultsOfAnEmptyFile) {
  auto form = Started("");
  EXPECT_FALSE(form->check_address.checked);
  EXPECT_FALSE(form->edit_address.enabled);
  // The default of 600000 milliseconds, shown in minutes.
  EXPECT_EQ(form->edit_minutes.text, "10");
  EXPECT_EQ(form->combo_version.SelectedText(), "2009");
  EXPECT_EQ(Texts(form->combo_version),
            (std::vector<std::string>{"2006.93", "2006.98", "2009", "BASIC", "+ERP", "5.0"}));
}

// Unchecked, the server is never called: not at start-up, not when a list is entered.  Every
// list saves "none", and OK wants a state code the file already had.
TEST_F(ParamsFormTest, AnUncheckedAddressBoxNeverCallsTheServer) {
  // Ids are in the file but no address is, so the box stays unchecked and the lookups return -1
  // before reaching the server.
  auto form = Started("[CLIENT]\r\nEVENTO=7\r\nFILIAL=1\r\nVERSION=2k6\r\n");
  form->Enter(form->combo_event);
  form->Enter(form->combo_branch);
  EXPECT_TRUE(server_.log.empty());
  EXPECT_TRUE(form->combo_event.items.empty());
  EXPECT_EQ(form->combo_version.selected, -1);  // "2k6" is no item
  // No UF in the file and no way to fetch one without the address: OK is refused.
  EXPECT_EQ(form->Ok().message, kMsgBranch);

  // An empty ForceAddress counts the same as a missing one. The UF in the file is what lets OK
  // through.
  auto with_uf = Started("[CLIENT]\r\nEVENTO=7\r\nUF=SP\r\nForceAddress=\r\n");
  const TOkResult ok = with_uf->Ok();
  ASSERT_FALSE(ok.message);
  const auto w = Writes(ok);
  for (const char* key : {"EVENTO", "EVENTONOTA", "EVENTONFE", "FILIAL"}) {
    // The stored EVENTO=7 is not carried over: with no list there is no selection, and "none" is
    // written in its place.
    EXPECT_EQ(w.at(key), "-2147483647") << key;
  }
  EXPECT_EQ(w.at("VERSION"), "2009");
  EXPECT_TRUE(server_.log.empty());
}

TEST_F(ParamsFormTest, EnteringAListFillsItAndPickingABranchFetchesItsStateCode) {
  auto form = Started("");
  form->SetAddressChecked(true);
  EXPECT_TRUE(form->edit_address.enabled);
  form->SetText(form->edit_address, "127.0.0.1:6015");
  // Entering one event list fills its two sisters as well, which the next line checks on a list
  // that was not entered.
  form->Enter(form->combo_event_nota);
  EXPECT_EQ(form->combo_event.items.size(), 3u);
  // Filling a list by entering it must not select anything.
  EXPECT_EQ(form->combo_event_nota.selected, -1);
  form->Select(form->combo_event, 1);
  form->Enter(form->combo_branch);
  form->Select(form->combo_branch, 0);
  EXPECT_EQ(form->label_uf.caption, "SP");
  // Index 1 is branch 2, for which the fake returns false with empty values. The "SP" of the
  // previous pick has to go, or OK would save the wrong state for this branch.
  form->Select(form->combo_branch, 1);  // a branch without a record
  EXPECT_EQ(form->label_uf.caption, "");
  EXPECT_EQ(form->Ok().message, kMsgBranch);
  form->Select(form->combo_branch, 0);
  form->Select(form->combo_version, 4);
  const TOkResult ok = form->Ok();
  ASSERT_FALSE(ok.message);
  // Compared as a vector, so the order counts as well as the values. EVENTO is 7 from the item
  // picked at index 1, and TIMEOUT is the untouched "10" minutes times 60000.
  EXPECT_EQ(ok.writes, (std::vector<std::pair<std::string, std::string>>{
                           {"DEBUG", "0"},
                           {"FORCEADDRESS", "127.0.0.1:6015"},
                           {"REQUESTCOMPRESSION", "0"},
                           {"TIMEOUT", "600000"},
                           {"EVENTO", "7"},
                           {"EVENTONOTA", "-2147483647"},
                           {"EVENTONFE", "-2147483647"},
                           {"FILIAL", "1"},
                           {"UF", "SP"},
                           {"VERSION", "+ERP"},
                       }));
  // The last call is the second pick of branch 1; choosing a version and pressing OK added none.
  EXPECT_EQ(server_.log.back(), "Varanthus.Filiais.DadosParaMovimentacao FILIAL=1");
}

TEST_F(ParamsFormTest, TheAddressIsRequiredWhenTheBoxIsCheckedAndClearedWhenNot) {
  auto form = Started("[CLIENT]\r\nUF=SP\r\n");
  form->SetAddressChecked(true);
  // The state code is present, so the refusal can only be about the empty address.
  EXPECT_EQ(form->Ok().message, kMsgAddress);
  form->SetText(form->edit_address, "host:1");
  // Unchecking disables the edit but keeps its text; it is OK that empties it, as the last line of
  // the test shows.
  form->SetAddressChecked(false);
  const TOkResult ok = form->Ok();
  ASSERT_FALSE(ok.message);
  EXPECT_EQ(Writes(ok).at("FORCEADDRESS"), "");
  EXPECT_EQ(form->edit_address.text, "");
}

// The minutes field: not a number saves the default, 0 saves 0, a value whose milliseconds do
// not fit 32 bits is refused.
TEST_F(ParamsFormTest, TheMinutesField) {
  // A case without a timeout is one that OK must refuse.
  struct TCase {
    const char* text;
    std::optional<std::string> timeout;
  } const cases[] = {
      {"", "600000"},          {"abc", "600000"},          {"0", "0"},
      {"1", "60000"},          {"35791", "2147460000"},    {"-35791", "-2147460000"},
      {"35792", std::nullopt}, {"99999999", std::nullopt},
  };
  // One form serves the whole table, which also shows that a refused OK does not spoil the next
  // one. UF is set so that the minutes are the one thing in doubt.
  auto form = Started("[CLIENT]\r\nUF=SP\r\n");
  for (const TCase& c : cases) {
    form->SetText(form->edit_minutes, c.text);
    const TOkResult ok = form->Ok();
    if (c.timeout) {
      ASSERT_FALSE(ok.message) << c.text;
      EXPECT_EQ(Writes(ok).at("TIMEOUT"), *c.timeout) << c.text;
    } else {
      // 35792 is the first value too large once multiplied by 60000; 99999999 fits 32 bits as
      // minutes and fails just the same.
      EXPECT_EQ(ok.message, kMsgMinutesRange) << c.text;
      EXPECT_TRUE(ok.writes.empty());
    }
  }
}

// Reduced mode reads nothing and hides the server's lists; OK saves what the hidden controls
// hold at their design state.
TEST_F(ParamsFormTest, ReducedModeSavesTheDesignStateOfTheHiddenControls) {
  // The settings are given values that differ from the design state, so that any of them being
  // read would show.
  auto form =
      Started("[CLIENT]\r\nForceAddress=x:1\r\nDEBUG=1\r\nTIMEOUT=60000\r\nUF=SP\r\n", true);
  for (const TControl* c : form->Controls()) {
    // The six controls that stay are the version with its label, the address box with its edit,
    // and the two buttons.
    const bool hidden = c->name != "Label4" && c->name != "ComboBox4" && c->name != "CheckBox2" &&
                        c->name != "Edit4" && c->name != "Button1" && c->name != "Button2";
    EXPECT_EQ(c->visible, !hidden) << c->name;
  }
  EXPECT_FALSE(form->check_address.checked);
  EXPECT_EQ(form->combo_version.selected, -1);
  form->SetAddressChecked(true);
  form->SetText(form->edit_address, "10.1.1.1:6015");
  // Passes without a state code, which normal mode would refuse.
  const TOkResult ok = form->Ok();
  ASSERT_FALSE(ok.message);
  // None of the file's values appear: TIMEOUT is the default for an empty minutes text, not the
  // 60000 of the file, and VERSION is empty because no item was picked.
  EXPECT_EQ(ok.writes, (std::vector<std::pair<std::string, std::string>>{
                           {"DEBUG", "0"},
                           {"FORCEADDRESS", "10.1.1.1:6015"},
                           {"REQUESTCOMPRESSION", "0"},
                           {"TIMEOUT", "600000"},
                           {"EVENTO", "-2147483647"},
                           {"EVENTONOTA", "-2147483647"},
                           {"EVENTONFE", "-2147483647"},
                           {"FILIAL", "-2147483647"},
                           {"UF", ""},
                           {"VERSION", ""},
                       }));
  EXPECT_TRUE(server_.log.empty());
}

// A failed call at start-up skips the steps after it: the later fields keep their design state.
TEST_F(ParamsFormTest, ARemoteErrorAtStartUpLeavesTheLaterFieldsAlone) {
  // The event call still works, so Start gets past the events and stops at the branches.
  server_.failing = kMethodBranches;
  TParamsForm form(server_.Calls(), false);
  EXPECT_THROW_MESSAGE(
      form.Start(plat::TIniFile::FromText("[CLIENT]\r\nForceAddress=h:1\r\nEVENTO=1\r\nUF=SP\r\n")),
      EvekRemoteError, "Erro chamando varanthus.filiais.lista_simples:falhou");
  // The step before the failure was completed: id 1 is the first event.
  EXPECT_EQ(form.combo_event.selected, 0);
  EXPECT_TRUE(form.combo_branch.items.empty());
  // The file has UF=SP, but reading it comes after the branch lookup that threw.
  EXPECT_EQ(form.label_uf.caption, "");

  // Picking a branch whose state code cannot be fetched keeps the code shown.
  server_.failing = kMethodBranchData;
  form.label_uf.caption = "RJ";
  // Put in by hand, since the branch list could not be filled; Select needs an item to take the id
  // from.
  form.combo_branch.items = {{"001 Matriz", 1}};
  EXPECT_THROW(form.Select(form.combo_branch, 0), EvekRemoteError);
  EXPECT_EQ(form.label_uf.caption, "RJ");
}

// Start is not called: places and order are set by the constructor alone.
TEST_F(ParamsFormTest, TheControlsStandWhereTheWindowPutsThem) {
  TParamsForm form(server_.Calls(), false);
  struct TPlace {
    const char* name;
    int left, top, width;
  } const places[] = {
      {"Label4", 11, 8, 0},        {"ComboBox4", 128, 8, 134},  {"CheckBox2", 13, 33, 249},
      {"Edit4", 32, 53, 216},      {"Label7", 12, 80, 0},       {"Edit8", 13, 97, 60},
      {"Label8", 78, 104, 0},      {"CheckBox4", 13, 127, 249}, {"CheckBox6", 13, 146, 249},
      {"Label1", 11, 168, 0},      {"ComboBox1", 11, 184, 254}, {"Label2", 11, 208, 0},
      {"ComboBox2", 11, 224, 254}, {"Label3", 11, 253, 0},      {"ComboBox3", 11, 269, 254},
      {"Label5", 11, 297, 0},      {"ComboBox5", 11, 313, 229}, {"lbUF", 245, 317, 0},
      {"Button1", 125, 3, 75},     {"Button2", 203, 3, 75},
  };
  // Checked with ASSERT because the loop below indexes both sequences by the same i.
  ASSERT_EQ(form.Controls().size(), std::size(places));
  for (std::size_t i = 0; i < std::size(places); ++i) {
    const TControl& c = *form.Controls()[i];
    // Comparing position by position fixes the order too, on which the indexes of window events
    // depend.
    EXPECT_EQ(c.name, places[i].name);
    EXPECT_EQ(c.left, places[i].left) << c.name;
    EXPECT_EQ(c.top, places[i].top) << c.name;
    EXPECT_EQ(c.width, places[i].width) << c.name;
  }
  EXPECT_TRUE(form.label_uf.bold);
  EXPECT_EQ(form.Find("Edit8"), &form.edit_minutes);
  EXPECT_EQ(form.Find("nada"), nullptr);
}

}  // namespace
}  // namespace till::tillparams
