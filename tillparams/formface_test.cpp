/*
 * Plays the window's part against a real TParamsForm: events go in through ApplyFormEvent, and the
 * tests look at the reply, the model and what reached the save callback. The server is two lambdas
 * with canned answers, so no connection or display is needed. The form is started from an empty
 * settings file, which leaves the address box unchecked; a test that needs the branch list must
 * check the box first. Save failures are switched on and off by a flag that the callback reads at
 * the moment OK is pressed.
 */
#include "tillparams/formface.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/data/vekRecordset_testing.h"

namespace till::tillparams {
namespace {

using TKind = plat::TFormEvent::TKind;
using TWrites = std::vector<std::pair<std::string, std::string>>;

class FormFaceTest : public ::testing::Test {
 protected:
  // Calls() runs while form_ is being built, before calls_made_ is initialised. That works because
  // the lambdas merely keep this; nothing calls them until Start, in the body, when the members
  // exist.
  FormFaceTest() : form_(Calls(), false) { form_.Start(plat::TIniFile::FromText("")); }

  TParamsCalls Calls() {
    TParamsCalls calls;
    calls.call = [this](const std::string& method, const std::vector<std::string>&,
                        const std::vector<TCallParam>&) {
      ++calls_made_;
      auto rs = std::make_unique<TvekRecordset>();
      rs->SetDefs(test::Layout({{"FILIAL", 'N'}, {"COD_FILIAL", 'A', 10}, {"NOME", 'A', 60}}));
      // The layout is set for whatever method is asked, but a record is added for the branch
      // method alone, so an event list filled from here would stay empty.
      if (method == kMethodBranches) {
        rs->AppendValues(
            {Variant::FromInteger(4), Variant::FromString("004"), Variant::FromString("Loja")});
      }
      return rs;
    };
    // Answers "MG" whatever branch id is sent, enough for OK to pass its state code check.
    calls.call_row = [](const std::string&, const std::vector<std::string>&,
                        std::vector<Variant>& row, const std::vector<TCallParam>&) {
      row = {Variant::FromString("MG")};
      return true;
    };
    return calls;
  }

  // Finds the control by address, not by name, giving the index that events and spec.controls
  // share.
  int Index(const TControl& c) {
    const auto& all = form_.Controls();
    return static_cast<int>(std::find(all.begin(), all.end(), &c) - all.begin());
  }
  plat::TFormReply Send(TKind kind, const TControl& c, int value = 0, std::string text = "") {
    plat::TFormEvent event;
    event.kind = kind;
    event.index = Index(c);
    event.value = value;
    event.text = std::move(text);
    return ApplyFormEvent(form_, event, [this](const TWrites& w) {
      // Throwing before the push_back means a failed save leaves no trace in saved.
      if (save_fails) throw std::runtime_error("disco cheio");
      saved.push_back(w);
    });
  }

  TParamsForm form_;
  int calls_made_ = 0;
  bool save_fails = false;
  std::vector<TWrites> saved;
};

TEST_F(FormFaceTest, TheSpecIsTheWindowOfTheModel) {
  const plat::TFormSpec spec = FormSpec(form_);
  EXPECT_EQ(spec.caption, kWindowCaption);
  EXPECT_EQ(spec.app_title, kAppTitle);
  EXPECT_EQ(spec.client_width, 278);
  EXPECT_EQ(spec.client_height, 420);
  EXPECT_EQ(spec.panel_height, 29);
  EXPECT_EQ(spec.page_caption, "Cliente");
  ASSERT_EQ(spec.controls.size(), form_.Controls().size());
  const plat::TFormControl& version =
      spec.controls[static_cast<std::size_t>(Index(form_.combo_version))];
  EXPECT_EQ(version.kind, plat::TFormControlKind::kComboBox);
  EXPECT_EQ(version.items.size(), 6u);
  EXPECT_EQ(version.selected, 2);  // "2009"
  const plat::TFormControl& ok = spec.controls[static_cast<std::size_t>(Index(form_.button_ok))];
  EXPECT_TRUE(ok.is_default && ok.on_panel && !ok.is_cancel);
  EXPECT_TRUE(spec.controls.back().is_cancel);
  // With no address in the settings the box is unchecked, and the edit follows the box.
  EXPECT_FALSE(spec.controls[static_cast<std::size_t>(Index(form_.edit_address))].enabled);
}

// A person's way through the window: check the address box, type, open the branch list, pick
// a branch, OK.
TEST_F(FormFaceTest, EventsChangeTheModelAndOkSavesAndCloses) {
  plat::TFormReply r = Send(TKind::kChecked, form_.check_address, 1);
  EXPECT_TRUE(r.controls[static_cast<std::size_t>(Index(form_.edit_address))].enabled);
  r = Send(TKind::kText, form_.edit_address, 0, "10.0.0.9:6015");
  // Entering the list calls the server because the box was checked above; the item is the code and
  // the name joined by a space.
  r = Send(TKind::kEntered, form_.combo_branch);
  EXPECT_EQ(r.controls[static_cast<std::size_t>(Index(form_.combo_branch))].items,
            std::vector<std::string>{"004 Loja"});
  r = Send(TKind::kSelected, form_.combo_branch, 0);
  EXPECT_EQ(r.controls[static_cast<std::size_t>(Index(form_.label_uf))].caption, "MG");
  // The same OK is pressed twice: first the callback throws and its text becomes the reply's error
  // with the window open, then it succeeds and the window closes.
  save_fails = true;
  r = Send(TKind::kPressed, form_.button_ok);
  EXPECT_EQ(r.error, "disco cheio");
  EXPECT_FALSE(r.close);
  save_fails = false;
  r = Send(TKind::kPressed, form_.button_ok);
  EXPECT_TRUE(r.close);
  EXPECT_TRUE(r.error.empty());
  ASSERT_EQ(saved.size(), 1u);
  // The positions follow the write order of TParamsForm::Ok: 1 is the address, 7 the branch id (4,
  // from the record, not the list index 0).
  EXPECT_EQ(saved[0][1], (std::pair<std::string, std::string>{"FORCEADDRESS", "10.0.0.9:6015"}));
  EXPECT_EQ(saved[0][7], (std::pair<std::string, std::string>{"FILIAL", "4"}));
}

TEST_F(FormFaceTest, ARefusedOkShowsItsMessageAndCancelClosesWithoutSaving) {
  // The unchecked box passes the address check, so the first refusal met is the missing state
  // code.
  plat::TFormReply r = Send(TKind::kPressed, form_.button_ok);
  EXPECT_EQ(r.error, kMsgBranch);
  EXPECT_FALSE(r.close);
  r = Send(TKind::kPressed, form_.button_cancel);
  EXPECT_TRUE(r.close);
  EXPECT_TRUE(saved.empty());
}

// Events a control cannot have, or out of range, change nothing.
TEST_F(FormFaceTest, StrayEventsAreIgnored) {
  const std::vector<plat::TFormControl> before = FormControls(form_);
  // In turn: text for a label, a check for an edit, item 99 of a list of six, and indexes below
  // and above the 20 controls.
  for (const plat::TFormEvent& e : {
           plat::TFormEvent{TKind::kText, Index(form_.label4), 0, "x"},
           plat::TFormEvent{TKind::kChecked, Index(form_.edit_minutes), 1, ""},
           plat::TFormEvent{TKind::kSelected, Index(form_.combo_version), 99, ""},
           plat::TFormEvent{TKind::kPressed, -1, 0, ""},
           plat::TFormEvent{TKind::kPressed, 500, 0, ""},
       }) {
    const plat::TFormReply r = ApplyFormEvent(form_, e, [](const TWrites&) {});
    EXPECT_FALSE(r.close);
    EXPECT_EQ(r.controls, before);
  }
  EXPECT_EQ(calls_made_, 0);
}

}  // namespace
}  // namespace till::tillparams
