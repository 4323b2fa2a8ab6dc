#pragma once
// A small modal dialog window built from a list of controls: labels, one-line edits, check
// boxes, drop-down lists (no free text) and push buttons, at fixed pixel places, on one page
// of a page control over a bottom panel that holds the buttons.  The settings editor is its
// user: its window model (tillparams/paramsform.h) becomes a TFormSpec, and the user's actions
// come back as TFormEvent values, after each of which the owner changes the controls and the
// window shows them.
//
// Geometry (client pixels):
//
//   (0,0) - (client_width, client_height - panel_height)   the page control, one tab titled
//                                                          page_caption; page controls are
//                                                          placed inside the page's client
//                                                          area (below the tab row, inside the
//                                                          frame: about (4, 24) from the
//                                                          corner; Win32 asks the tab control,
//                                                          FLTK uses (4, 24))
//   (0, client_height - panel_height) - (client_width, client_height)   the bottom panel;
//                                                          panel controls are placed inside it
//
// The window has a dialog border, no resizing, is centred on the screen and titled caption;
// the application (taskbar) title is app_title.  Fonts: the dialog font of height 11 pixels
// (Win32: "MS Sans Serif"; FLTK: Helvetica), a label's font_height and bold when given.
// Texts are Windows-1252 (the Win32 backend converts them for the wide API, the FLTK one to
// UTF-8).  Labels and list items show their text as it is; in check box and button captions
// '&' marks the mnemonic letter.  Keyboard: Tab and Shift+Tab walk the enabled, visible
// controls in list order (page controls before panel controls), and the focus starts on the
// first of them; Enter presses the default button (or the focused push button), Esc the cancel
// button, and the window's close box does what Esc does, each only while that button is
// enabled and visible.  Without a cancel button Esc does nothing and the close box closes the
// window without an event.
//
// Backends: platform/win32/formwindow_win32.cpp (a native dialog with the common controls,
// visual styles through the program's manifest, drop-down-list combo boxes, the standard
// message box) and platform/posix/formwindow_posix.cpp (FLTK over X11).  Without a display
// (no X server, a Win32 session without a desktop) Run throws EFormWindowError.  On Windows
// the program needs the common controls manifest for visual styles: CMake's
// till_use_common_controls(TARGET) adds platform/win32/commonctl6.rc to it.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plat {

class EFormWindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class TFormControlKind { kLabel, kEdit, kCheckBox, kComboBox, kButton };

struct TFormControl {
  std::string name;  // for tests and accessibility ("ComboBox4")
  TFormControlKind kind = TFormControlKind::kLabel;
  bool on_panel = false;  // on the bottom panel, else on the page
  int left = 0;
  int top = 0;
  int width = 0;        // 0 for a label: as wide as its caption
  int height = 0;       // 0 for a label: one line of its font
  std::string caption;  // labels, check boxes, buttons
  bool bold = false;    // labels
  int font_height = 11;
  bool visible = true;
  bool enabled = true;
  bool checked = false;            // check boxes
  std::string text;                // edits
  std::vector<std::string> items;  // combo boxes, shown in order
  int selected = -1;               // combo boxes: -1 for none
  bool is_default = false;         // buttons: Enter presses it
  bool is_cancel = false;          // buttons: Esc and the close box press it
  bool operator==(const TFormControl&) const = default;
};

struct TFormSpec {
  std::string app_title;
  std::string caption;
  int client_width = 0;
  int client_height = 0;
  int panel_height = 0;
  std::string page_caption;
  std::vector<TFormControl> controls;
};

// What the user did, to the control at index (of TFormSpec::controls).
struct TFormEvent {
  enum class TKind {
    kChecked,   // a check box changed: value = 1 checked, 0 not
    kText,      // an edit's text changed: text
    kSelected,  // a combo box's selection changed by the user: value = the item, -1 none
    kEntered,   // a combo box got the focus from another control (or at the start), and again
                // each time its list is about to open, before it opens: a reply that fills the
                // items shows them in that list.  A click on a list without the focus raises it
                // twice; the focus coming back from another window raises nothing.
    kPressed,   // a button was pressed (Enter and Esc included)
  };
  TKind kind = TKind::kPressed;
  int index = -1;
  int value = 0;
  std::string text;
};

// The owner's answer to an event: what the controls hold now (the window shows every change),
// whether the window closes, and a message to show first in the standard error box (modal,
// the window's caption as its title) when not empty.  controls has one entry per control of
// the form, in its order; of each, the captions, visibility, enabled state, check, text, items
// and selection are shown (a label of width 0 takes its new caption's width), while kind,
// place, size, fonts and the default and cancel roles stay as the form first gave them.
struct TFormReply {
  std::vector<TFormControl> controls;
  bool close = false;
  std::string error;
};

// Shows the form as a modal window and runs its message loop until a reply closes it.  Every
// user action goes to on_event at once, on the caller's thread; a reply's controls replace the
// shown state (changes made by the owner raise no events).  Throws EFormWindowError when no
// window can be shown, when the form's sizes are not valid (no positive client size, a panel
// not inside it) and when a reply has not one entry per control.  An exception thrown by
// on_event closes the window and leaves RunFormWindow unchanged.  On Windows a WM_QUIT ends the
// loop and is posted again for the caller.
void RunFormWindow(const TFormSpec& spec,
                   const std::function<TFormReply(const TFormEvent&)>& on_event);

// Throws EFormWindowError when the form's sizes are not valid: no positive client size, or a
// panel not inside it.  Both backends check this first (platform/formwindow.cpp).
void CheckFormSpec(const TFormSpec& spec);

}  // namespace plat
