/*
 * Holds the state of the settings window and turns a settings file into controls and controls back
 * into values to write. Start fills the controls in a fixed order, the address first, because the
 * list lookups that follow call the server only when the address box is checked. EventIndex and
 * BranchIndex both fill a list on first need and find an id in it; Enter uses them just for the
 * filling. Select stores a choice and, for a branch, fetches the state code that Ok later
 * requires. Server errors pass through to the caller.
 */
#include "tillparams/paramsform.h"

#include <utility>

#include "common/config/vekClientCfg.h"
#include "platform/text.h"

namespace till::tillparams {
namespace {

constexpr char kSection[] = "CLIENT";
// Read with this spelling; keys compare without regard to case.
constexpr char kForceAddressRead[] = "ForceAddress";
constexpr char kEventoKey[] = "EVENTO";
constexpr char kEventoNotaKey[] = "EVENTONOTA";
constexpr char kEventoNfeKey[] = "EVENTONFE";
// Two forms of one default: the milliseconds stand in for a missing key, the minutes for a text
// that is not a number. 600000 / 60000 = 10, so change them together.
constexpr std::int32_t kDefaultTimeoutMs = 600000;
constexpr std::int32_t kDefaultMinutes = 10;
constexpr char kDefaultVersionItem[] = "2009";

// A label keeps height 0, which the control's definition reads as one line of its font.
TControl Make(const char* name, TControlKind kind, int left, int top, int width,
              std::string caption = "") {
  TControl c;
  c.name = name;
  c.kind = kind;
  c.left = left;
  c.top = top;
  c.width = width;
  c.caption = std::move(caption);
  switch (kind) {
    case TControlKind::kComboBox:
    case TControlKind::kEdit:
      c.height = 21;
      break;
    case TControlKind::kCheckBox:
      c.height = 17;
      break;
    case TControlKind::kButton:
      c.height = 25;
      break;
    case TControlKind::kLabel:
      break;
  }
  return c;
}

// A text of the result's field, "" for a null or missing value.
std::string FieldText(TvekRecordset& rs, std::string_view field) {
  const Variant v = rs.GetValueByName(field);
  if (v.IsNull() || v.IsEmpty()) return "";
  return v.AsString();
}

// The field read as an integer; kNoId when it is not one.
std::int32_t FieldId(TvekRecordset& rs, std::string_view field) {
  // Just the two conversion errors become kNoId; another exception still reaches the caller. An id
  // of "x" thus gives a list item that can be picked but saves as "none".
  try {
    const Variant v = rs.GetValueByName(field);
    if (v.IsNull() || v.IsEmpty()) return kNoId;
    return v.AsInteger();
  } catch (const EVariantError&) {
    return kNoId;
  } catch (const EConvertError&) {
    return kNoId;
  }
}

std::string Bool(bool on) { return on ? "1" : "0"; }

}  // namespace

std::int32_t TControl::SelectedId() const {
  // Covers -1 as well as an index past the end, so an empty list gives kNoId whatever selected
  // holds.
  if (selected < 0 || selected >= static_cast<std::int32_t>(items.size())) return kNoId;
  return items[static_cast<std::size_t>(selected)].id;
}

std::string TControl::SelectedText() const {
  if (selected < 0 || selected >= static_cast<std::int32_t>(items.size())) return "";
  return items[static_cast<std::size_t>(selected)].text;
}

// Integer division drops the rest: 90000 gives "1", and 59999 gives "0".
std::string MinutesText(std::int32_t timeout_ms) { return std::to_string(timeout_ms / 60000); }

// Two captions are split into adjacent literals right after a hex escape. The next letter, "a" or
// "e", is itself a hex digit, and without the split the compiler would read it as part of the
// escape.
TParamsForm::TParamsForm(TParamsCalls calls, bool reduced)
    : label4(Make("Label4", TControlKind::kLabel, 11, 8, 0, "Vers\xE3o do Servidor")),
      combo_version(Make("ComboBox4", TControlKind::kComboBox, 128, 8, 134)),
      check_address(Make("CheckBox2", TControlKind::kCheckBox, 13, 33, 249,
                         "For\xE7"
                         "ar endere\xE7o do servidor")),
      edit_address(Make("Edit4", TControlKind::kEdit, 32, 53, 216)),
      label7(Make("Label7", TControlKind::kLabel, 12, 80, 0,
                  "Tempo limite para requisi\xE7\xF5"
                  "es ao servidor:")),
      edit_minutes(Make("Edit8", TControlKind::kEdit, 13, 97, 60)),
      label8(Make("Label8", TControlKind::kLabel, 78, 104, 0, "minutos")),
      check_debug(Make("CheckBox4", TControlKind::kCheckBox, 13, 127, 249,
                       "Mostrar mensagens de erro completas")),
      check_compression(Make("CheckBox6", TControlKind::kCheckBox, 13, 146, 249,
                             "Requisitar compress\xE3o de dados ao servidor")),
      label1(Make("Label1", TControlKind::kLabel, 11, 168, 0, "Cupom Fiscal")),
      combo_event(Make("ComboBox1", TControlKind::kComboBox, 11, 184, 254)),
      label2(Make("Label2", TControlKind::kLabel, 11, 208, 0, "Nota Manual")),
      combo_event_nota(Make("ComboBox2", TControlKind::kComboBox, 11, 224, 254)),
      label3(Make("Label3", TControlKind::kLabel, 11, 253, 0, "Nota Eletr\xF4nica")),
      combo_event_nfe(Make("ComboBox3", TControlKind::kComboBox, 11, 269, 254)),
      label5(Make("Label5", TControlKind::kLabel, 11, 297, 0, "Filial")),
      combo_branch(Make("ComboBox5", TControlKind::kComboBox, 11, 313, 229)),
      label_uf(Make("lbUF", TControlKind::kLabel, 245, 317, 0)),
      button_ok(Make("Button1", TControlKind::kButton, 125, 3, 75, "OK")),
      button_cancel(Make("Button2", TControlKind::kButton, 203, 3, 75, "Cancelar")),
      calls_(std::move(calls)),
      reduced_(reduced) {
  label_uf.bold = true;
  label_uf.font_height = 12;
  button_ok.on_panel = true;
  button_cancel.on_panel = true;
  // The address edit starts as the unchecked box leaves it.
  edit_address.enabled = false;
  // Points into this object's own members, which is why the class cannot be copied. The position
  // here is also the index by which window events name a control, so a new control must be placed
  // with care.
  order_ = {&label4,           &combo_version, &check_address,
            &edit_address,     &label7,        &edit_minutes,
            &label8,           &check_debug,   &check_compression,
            &label1,           &combo_event,   &label2,
            &combo_event_nota, &label3,        &combo_event_nfe,
            &label5,           &combo_branch,  &label_uf,
            &button_ok,        &button_cancel};
}

TControl* TParamsForm::Find(std::string_view name) {
  for (TControl* c : order_) {
    if (c->name == name) return c;
  }
  return nullptr;
}

void TParamsForm::Start(const plat::TIniFile& settings) {
  // The version list is built in both modes, and cleared first so that a second Start does not
  // double it. Its items carry no id because the text is what gets saved.
  combo_version.items.clear();
  for (const char* version : kVersions) combo_version.items.push_back({version, kNoId});
  combo_version.selected = -1;
  // Returning here leaves the hidden controls at their design state, and that state is what Ok
  // then writes: for example, an empty minutes text becomes the default 10 minutes.
  if (reduced_) {
    for (TControl* c : {&check_debug, &check_compression, &edit_minutes, &combo_event,
                        &combo_event_nota, &combo_event_nfe, &combo_branch, &label7, &label8,
                        &label1, &label2, &label3, &label5, &label_uf}) {
      c->visible = false;
    }
    return;
  }
  edit_address.text = settings.ReadString(kSection, kForceAddressRead, "");
  // Must come before the lookups below, which return -1 without calling the server while the box
  // is unchecked. A stored address is what checks the box.
  SetAddressChecked(!edit_address.text.empty());
  check_debug.checked = settings.ReadBool(kSection, kDebugKey, false);
  check_compression.checked = settings.ReadBool(kSection, kRequestCompressionKey, false);
  edit_minutes.text = MinutesText(settings.ReadInteger(kSection, kTimeoutKey, kDefaultTimeoutMs));
  const std::string version = settings.ReadString(kSection, kVersionKey, kDefaultVersionItem);
  for (std::size_t i = 0; i < combo_version.items.size(); ++i) {
    // Case is ignored, so "basic" in the file selects "BASIC" and the list's spelling is what is
    // saved. A version that is not in the list leaves nothing selected.
    if (plat::SameTextAscii(combo_version.items[i].text, version)) {
      combo_version.selected = static_cast<std::int32_t>(i);
      break;
    }
  }
  // The first of these three calls fetches the events and fills the three lists; the other two
  // then search what is already there, provided the server returned records.
  combo_event.selected = EventIndex(settings.ReadInteger(kSection, kEventoKey, kNoId));
  combo_event_nota.selected = EventIndex(settings.ReadInteger(kSection, kEventoNotaKey, kNoId));
  combo_event_nfe.selected = EventIndex(settings.ReadInteger(kSection, kEventoNfeKey, kNoId));
  combo_branch.selected = BranchIndex(settings.ReadInteger(kSection, kFilialKey, kNoId));
  // Taken from the file, not fetched, so start-up makes no call for it. Being last, it stays empty
  // if an earlier server call throws.
  label_uf.caption = settings.ReadString(kSection, kUfKey, "");
}

std::int32_t TParamsForm::EventIndex(std::int32_t id) {
  std::int32_t result = -1;
  if (!check_address.checked) return result;
  // A non-empty list counts as filled and is searched without a call, the first match winning. If
  // the server had no records the list is still empty, and the next lookup asks again.
  if (!combo_event.items.empty()) {
    for (std::size_t i = 0; i < combo_event.items.size(); ++i) {
      if (combo_event.items[i].id == id) return static_cast<std::int32_t>(i);
    }
    return result;
  }
  // The call comes before any list is touched, so when it throws the lists remain empty and
  // entering one later tries again.
  std::unique_ptr<TvekRecordset> rs = calls_.call(kMethodEvents, {"ev_tipos"}, {'V'});
  for (rs->First(); !rs->Eof(); rs->Next()) {
    const TListItem item{FieldText(*rs, "CODIGO") + " " + FieldText(*rs, "DESCRICAO"),
                         FieldId(*rs, "EVENTO")};
    // The three lists get the same items in the same order, so an index means the same event in
    // each. Ok relies on this when it looks up ids.
    for (TControl* c : {&combo_event, &combo_event_nota, &combo_event_nfe}) {
      c->items.push_back(item);
    }
    // A later equal record wins.
    if (item.id == id) result = static_cast<std::int32_t>(combo_event.items.size()) - 1;
  }
  return result;
}

std::int32_t TParamsForm::BranchIndex(std::int32_t id) {
  std::int32_t result = -1;
  if (!check_address.checked) return result;
  // Same scheme as EventIndex, for a single list: search it when filled, otherwise fetch it and
  // note the match while adding items.
  if (!combo_branch.items.empty()) {
    for (std::size_t i = 0; i < combo_branch.items.size(); ++i) {
      if (combo_branch.items[i].id == id) return static_cast<std::int32_t>(i);
    }
    return result;
  }
  // One empty text, sent as an unassigned value.
  std::unique_ptr<TvekRecordset> rs = calls_.call(kMethodBranches, {""}, {std::string()});
  for (rs->First(); !rs->Eof(); rs->Next()) {
    const TListItem item{FieldText(*rs, "COD_FILIAL") + " " + FieldText(*rs, "NOME"),
                         FieldId(*rs, "FILIAL")};
    combo_branch.items.push_back(item);
    if (item.id == id) result = static_cast<std::int32_t>(combo_branch.items.size()) - 1;
  }
  return result;
}

void TParamsForm::SetAddressChecked(bool checked) {
  check_address.checked = checked;
  // Tied to the box here so the two cannot drift apart when the change comes from Start,
  // SetChecked or a direct call.
  edit_address.enabled = checked;
}

void TParamsForm::SetChecked(TControl& box, bool checked) {
  // Compared by address: the address box has a side effect on its edit, so it must take the longer
  // way.
  if (&box == &check_address) {
    SetAddressChecked(checked);
  } else {
    box.checked = checked;
  }
}

void TParamsForm::SetText(TControl& edit, std::string text) { edit.text = std::move(text); }

void TParamsForm::Select(TControl& combo, std::int32_t index) {
  // Stored before the fetch, which reads the branch id through SelectedId(). Choosing "none" (-1)
  // makes no call and leaves the shown state code as it was.
  combo.selected = index;
  if (&combo == &combo_branch && index >= 0) FetchStateCode();
}

void TParamsForm::FetchStateCode() {
  std::vector<Variant> row;
  // The returned bool is not needed: a missing record shows as an empty row or an empty first
  // value, and both clear the label. If the call throws, the label is not reached and keeps its
  // text.
  calls_.call_row(kMethodBranchData, {"FILIAL"}, row, {combo_branch.SelectedId()});
  const Variant first = row.empty() ? Variant() : row[0];
  label_uf.caption = first.IsNull() || first.IsEmpty() ? "" : first.AsString();
}

void TParamsForm::Enter(TControl& combo) {
  if (&combo == &combo_event || &combo == &combo_event_nota || &combo == &combo_event_nfe) {
    // Called for its filling; the index it returns is dropped, so the current selection does not
    // move.
    EventIndex(kNoId);
  } else if (&combo == &combo_branch) {
    BranchIndex(kNoId);
  }
}

TOkResult TParamsForm::Ok() {
  TOkResult result;
  // Clears the edit itself, not just the saved value: after OK with the box unchecked, a typed
  // address is gone from the form too.
  if (!check_address.checked) edit_address.text.clear();
  if (check_address.checked && edit_address.text.empty()) {
    result.message = kMsgAddress;
    return result;
  }
  // The state code stands as proof that a usable branch was chosen. Reduced mode hides the branch
  // list, so it is exempt and writes an empty code.
  if (label_uf.caption.empty() && !reduced_) {
    result.message = kMsgBranch;
    return result;
  }
  // Text that does not parse, such as "" or "abc", falls back to 10 minutes, while "0" is a number
  // and is kept.
  const std::int32_t minutes = plat::ParseIniInteger(edit_minutes.text).value_or(kDefaultMinutes);
  // Minutes are stored as milliseconds in 32 bits: refuse what would not fit instead of
  // wrapping around.
  if (minutes > kMaxMinutes || minutes < -kMaxMinutes) {
    result.message = kMsgMinutesRange;
    return result;
  }
  // The event ids come from the shared event list.
  const auto event_id = [this](const TControl& combo) {
    // Bounds and ids are taken from combo_event even for the other two lists, so those must keep
    // holding the same items. No selection gives kNoId.
    if (combo.selected < 0 ||
        combo.selected >= static_cast<std::int32_t>(combo_event.items.size())) {
      return kNoId;
    }
    return combo_event.items[static_cast<std::size_t>(combo.selected)].id;
  };
  // Filled in one step after the checks have passed, so a refusal carries a message and no writes.
  // The sequence is the order of writing, and the tests compare it.
  result.writes = {
      {kDebugKey, Bool(check_debug.checked)},
      {kForceAddressKey, edit_address.text},
      {kRequestCompressionKey, Bool(check_compression.checked)},
      {kTimeoutKey, std::to_string(minutes * 60000)},
      {kEventoKey, std::to_string(event_id(combo_event))},
      {kEventoNotaKey, std::to_string(event_id(combo_event_nota))},
      {kEventoNfeKey, std::to_string(event_id(combo_event_nfe))},
      {kFilialKey, std::to_string(combo_branch.SelectedId())},
      {kUfKey, label_uf.caption},
      {kVersionKey, combo_version.SelectedText()},
  };
  return result;
}

}  // namespace till::tillparams
