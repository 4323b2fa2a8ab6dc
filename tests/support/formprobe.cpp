// formprobe [hold]: shows a form window like the settings editor's (labels, a bold label, a
// drop-down list, a check box, two edits, OK and Cancelar) for the end-to-end tests of
// platform/formwindow.h (tests/e2e/form_e2e.sh).
//
// Prints one line per event on stdout, flushed at once:
//   checked INDEX 0|1   text INDEX TEXT (UTF-8)   selected INDEX ITEM   entered INDEX
//   pressed INDEX
// and replies by these rules:
//   - entering the version list fills its items when it has none;
//   - checking the address box enables the address edit, unchecking disables it;
//   - picking a version shows it in the bold label;
//   - OK with the address box checked and the address edit empty shows kMsgAddress and stays;
//     OK otherwise closes, and so does Cancelar.
// Exit code 0 when the window closed, 1 when it could not be shown (the reason on stderr).
// Everything printed is UTF-8.
//
// With an argument it prints nothing, starts with the list filled, a version picked, the box
// checked and an address typed, and stays open until it is killed (for screenshots).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/formwindow.h"
#include "platform/text.h"

namespace {

using plat::TFormControl;
using plat::TFormControlKind;
using plat::TFormEvent;
using plat::TFormReply;
using Kind = TFormControlKind;

constexpr char kMsgAddress[] = "Digite o endere\xE7o do servidor";
const std::vector<std::string> kVersions = {"2006.93", "2006.98", "2009", "BASIC", "+ERP", "5.0"};

enum Index {
  kVersionLabel,
  kVersionList,
  kAddressBox,
  kAddressEdit,
  kMinutesLabel,
  kMinutesEdit,
  kStateLabel,
  kOk,
  kCancel,
  kCount
};

TFormControl Make(const char* name, Kind kind, int left, int top, int width, int height,
                  std::string caption = "") {
  TFormControl c;
  c.name = name;
  c.kind = kind;
  c.left = left;
  c.top = top;
  c.width = width;
  c.height = height;
  c.caption = std::move(caption);
  return c;
}

plat::TFormSpec Spec() {
  plat::TFormSpec spec;
  spec.app_title = "Configura\xE7\xE3o de ambiente VEK";
  spec.caption = "Editor de par\xE2metros";
  spec.client_width = 278;
  spec.client_height = 420;
  spec.panel_height = 29;
  spec.page_caption = "Cliente";
  spec.controls = {
      Make("Label4", Kind::kLabel, 11, 8, 0, 0, "Vers\xE3o do Servidor"),
      Make("ComboBox4", Kind::kComboBox, 128, 8, 134, 21),
      Make("CheckBox2", Kind::kCheckBox, 13, 33, 249, 17,
           "For\xE7"
           "ar endere\xE7o do servidor"),
      Make("Edit4", Kind::kEdit, 32, 53, 216, 21),
      Make("Label7", Kind::kLabel, 12, 80, 0, 0, "Tempo limite (minutos):"),
      Make("Edit8", Kind::kEdit, 13, 97, 60, 21),
      Make("lbUF", Kind::kLabel, 150, 100, 0, 0),
      Make("Button1", Kind::kButton, 125, 3, 75, 25, "OK"),
      Make("Button2", Kind::kButton, 203, 3, 75, 25, "Cancelar"),
  };
  auto& c = spec.controls;
  c[kAddressEdit].enabled = false;
  c[kMinutesEdit].text = "10";
  c[kStateLabel].bold = true;
  c[kStateLabel].font_height = 12;
  c[kOk].on_panel = c[kCancel].on_panel = true;
  c[kOk].is_default = true;
  c[kCancel].is_cancel = true;
  static_assert(kCount == 9);
  return spec;
}

const char* KindName(TFormEvent::TKind kind) {
  switch (kind) {
    case TFormEvent::TKind::kChecked:
      return "checked";
    case TFormEvent::TKind::kText:
      return "text";
    case TFormEvent::TKind::kSelected:
      return "selected";
    case TFormEvent::TKind::kEntered:
      return "entered";
    case TFormEvent::TKind::kPressed:
      return "pressed";
  }
  return "?";
}

void Print(const TFormEvent& e) {
  std::string line = std::string(KindName(e.kind)) + " " + std::to_string(e.index);
  switch (e.kind) {
    case TFormEvent::TKind::kChecked:
    case TFormEvent::TKind::kSelected:
      line += " " + std::to_string(e.value);
      break;
    case TFormEvent::TKind::kText:
      line += " " + plat::AnsiToUtf8(e.text);
      break;
    case TFormEvent::TKind::kEntered:
    case TFormEvent::TKind::kPressed:
      break;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The owner's side: the controls as it holds them, changed by each event.
class TProbe {
 public:
  TProbe(std::vector<TFormControl> controls, bool hold) : c_(std::move(controls)), hold_(hold) {}

  TFormReply OnEvent(const TFormEvent& e) {
    if (!hold_) Print(e);
    TFormReply reply;
    const auto i = static_cast<std::size_t>(e.index);
    switch (e.kind) {
      case TFormEvent::TKind::kEntered:
        if (i == kVersionList && c_[i].items.empty()) c_[i].items = kVersions;
        break;
      case TFormEvent::TKind::kChecked:
        c_[i].checked = e.value != 0;
        if (i == kAddressBox) c_[kAddressEdit].enabled = c_[i].checked;
        break;
      case TFormEvent::TKind::kText:
        c_[i].text = e.text;
        break;
      case TFormEvent::TKind::kSelected:
        c_[i].selected = e.value;
        if (i == kVersionList) {
          const auto item = static_cast<std::size_t>(e.value);
          c_[kStateLabel].caption =
              e.value >= 0 && item < c_[i].items.size() ? c_[i].items[item] : "";
        }
        break;
      case TFormEvent::TKind::kPressed:
        if (i == kOk && c_[kAddressBox].checked && c_[kAddressEdit].text.empty()) {
          reply.error = kMsgAddress;
        } else {
          reply.close = !hold_;
        }
        break;
    }
    reply.controls = c_;
    return reply;
  }

 private:
  std::vector<TFormControl> c_;
  bool hold_;
};

}  // namespace

int main(int argc, char**) {
  const bool hold = argc > 1;
  plat::TFormSpec spec = Spec();
  if (hold) {
    auto& c = spec.controls;
    c[kVersionList].items = kVersions;
    c[kVersionList].selected = 2;
    c[kStateLabel].caption = kVersions[2];
    c[kAddressBox].checked = true;
    c[kAddressEdit].enabled = true;
    c[kAddressEdit].text = "10.0.0.1";
  }
  TProbe probe(spec.controls, hold);
  try {
    plat::RunFormWindow(spec, [&](const TFormEvent& e) { return probe.OnEvent(e); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "formprobe: %s\n", plat::AnsiToUtf8(e.what()).c_str());
    return 1;
  }
  return 0;
}
