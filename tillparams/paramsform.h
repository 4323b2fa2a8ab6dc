#pragma once
// The settings editor's window as data, with no toolkit in it: every control with its kind,
// place, size, caption, visibility, enabled state, items (each with the integer id it stands
// for) and selection, and the rules that fill, check and save them.  The Win32 and FLTK faces
// draw these controls, pass the user's actions in (SetChecked, SetText, Select, Enter, Ok) and
// show what the model then holds.  Texts are Windows-1252, as the system keeps them.
//
// Window: client area 278 x 420, a page control with one page ("Cliente") over a bottom panel
// 29 pixels high with OK and Cancelar.  Places of the page's controls are relative to the
// page's client area; of the buttons, to the panel.
//
// Start-up (Start) in normal mode reads section CLIENT of the settings file and fills the event
// and branch lists from the server only when the address box is checked, each list at most once
// per run; reduced mode ("noevento") hides everything but the basic settings and reads nothing.
// OK (Ok) checks the address and the branch's state code and gives the values to write, in the
// order they are written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/vekVariant.h"
#include "common/data/vekRecordset.h"
#include "common/remote/vekCallMethod.h"
#include "platform/inifile.h"

namespace till::tillparams {

// The id of "no event" / "no branch": the default of a missing key and what an empty selection
// saves.  Not INT32_MIN.
inline constexpr std::int32_t kNoId = -2147483647;

inline constexpr char kAppTitle[] = "Configura\xE7\xE3o de ambiente VEK";
inline constexpr char kWindowCaption[] = "Editor de par\xE2metros";
inline constexpr char kReducedArgument[] = "noevento";

inline constexpr char kMsgAddress[] = "Digite valores v\xE1lidos para endere\xE7os TCP/IP";
inline constexpr char kMsgBranch[] =
    "Necess\xE1rio selecionar uma filial com endere\xE7o de nota definido";
// A minutes field whose value in milliseconds does not fit 32 bits.
inline constexpr char kMsgMinutesRange[] = "O tempo limite deve estar entre -35791 e 35791 minutos";
inline constexpr std::int32_t kMaxMinutes = 2147483647 / 60000;  // 35791

inline constexpr char kMethodEvents[] = "varanthus.eventos.lista_vendas";
inline constexpr char kMethodBranches[] = "varanthus.filiais.lista_simples";
inline constexpr char kMethodBranchData[] = "Varanthus.Filiais.DadosParaMovimentacao";

// The server versions offered, in order.
inline constexpr const char* kVersions[] = {"2006.93", "2006.98", "2009", "BASIC", "+ERP", "5.0"};

inline constexpr int kClientWidth = 278;
inline constexpr int kClientHeight = 420;
inline constexpr int kPanelHeight = 29;
inline constexpr char kPageCaption[] = "Cliente";

enum class TControlKind { kLabel, kComboBox, kCheckBox, kEdit, kButton };

struct TListItem {
  std::string text;
  std::int32_t id = kNoId;
  bool operator==(const TListItem&) const = default;
};

struct TControl {
  std::string name;  // "ComboBox4"
  TControlKind kind = TControlKind::kLabel;
  int left = 0;
  int top = 0;
  int width = 0;        // 0 for a label: as wide as its caption
  int height = 0;       // 0 for a label: one line of its font
  std::string caption;  // labels, check boxes and buttons
  bool bold = false;
  int font_height = 11;
  bool visible = true;
  bool enabled = true;
  bool checked = false;          // check boxes
  std::string text;              // edits
  std::vector<TListItem> items;  // combo boxes
  std::int32_t selected = -1;    // combo boxes: the selected index, -1 for none
  bool on_panel = false;         // buttons: on the bottom panel, else on the page

  // The id of the selected item, kNoId when none is selected.
  std::int32_t SelectedId() const;
  // The text of the selected item, empty when none is selected.
  std::string SelectedText() const;
};

// What pressing OK gives: a message to show (nothing saved, the window stays), or the keys of
// section CLIENT to write, in order, with their texts.
struct TOkResult {
  std::optional<std::string> message;
  std::vector<std::pair<std::string, std::string>> writes;
};

// The server calls the form makes; the program passes CallMethod and CallMethodRow.
struct TParamsCalls {
  std::function<std::unique_ptr<TvekRecordset>(const std::string& method,
                                               const std::vector<std::string>& names,
                                               const std::vector<TCallParam>& values)>
      call;
  std::function<bool(const std::string& method, const std::vector<std::string>& names,
                     std::vector<Variant>& row, const std::vector<TCallParam>& values)>
      call_row;
};

class TParamsForm {
 public:
  // The controls at their design state (ComboBox4 without items yet, nothing filled).
  TParamsForm(TParamsCalls calls, bool reduced);
  TParamsForm(const TParamsForm&) = delete;
  TParamsForm& operator=(const TParamsForm&) = delete;

  bool Reduced() const { return reduced_; }

  // Start-up: the version items, then in reduced mode the hidden controls, else the values of
  // settings (section CLIENT) in order.  A failed server call (EvekRemoteError) goes on to the
  // caller, and the steps after it are skipped: their controls keep their design state.
  void Start(const plat::TIniFile& settings);

  // The controls, page first in tab order (top to bottom), then OK and Cancelar.
  const std::vector<TControl*>& Controls() const { return order_; }
  // The control of that name; nullptr when there is none.
  TControl* Find(std::string_view name);

  // ---- the user's actions; those that call the server throw what the call throws
  // The address box clicked to checked: the address edit is enabled exactly when it is checked.
  void SetAddressChecked(bool checked);
  // A check box other than the address box.  REQUIRES: a check box.
  void SetChecked(TControl& box, bool checked);
  // Text typed into an edit.  REQUIRES: an edit.
  void SetText(TControl& edit, std::string text);
  // An item picked in a combo box (-1: none).  Picking a branch fetches its state code.
  // REQUIRES: a combo box; -1 <= index < item count.
  void Select(TControl& combo, std::int32_t index);
  // The focus entering a combo box: an event list or the branch list fills when it is empty and
  // the address box is checked.
  void Enter(TControl& combo);
  // OK: the checks and the values to write.  When it gives writes the window closes.
  TOkResult Ok();

  // The controls by name.
  TControl label4, combo_version, check_address, edit_address, label7, edit_minutes, label8,
      check_debug, check_compression, label1, combo_event, label2, combo_event_nota, label3,
      combo_event_nfe, label5, combo_branch, label_uf, button_ok, button_cancel;

 private:
  std::int32_t EventIndex(std::int32_t id);
  std::int32_t BranchIndex(std::int32_t id);
  void FetchStateCode();

  TParamsCalls calls_;
  bool reduced_;
  std::vector<TControl*> order_;
};

// The minutes of a TIMEOUT in milliseconds as the form shows them: whole minutes, truncated.
std::string MinutesText(std::int32_t timeout_ms);

}  // namespace till::tillparams
