// POSIX behind platform/formwindow.h: FLTK over X11.  Twin: platform/win32/formwindow_win32.cpp.
//
// One FLTK widget per control: Fl_Box labels, Fl_Input edits, Fl_Check_Button check boxes,
// Fl_Choice drop-down lists, Fl_Button / Fl_Return_Button buttons, inside one Fl_Group page of
// an Fl_Tabs and one Fl_Group panel, in a modal Fl_Double_Window.  The widgets' callbacks and
// the small subclasses below turn the user's actions into TFormEvent values; the owner's reply
// is applied by comparing it with what is shown and touching only what changed, through
// setters that raise no callbacks.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/formwindow.h"
#include "platform/system.h"
#include "platform/text.h"
// After the platform headers (X11 macros).
#include <FL/Fl_Box.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include "platform/posix/fltk_posix.h"

namespace plat {
namespace {

// The page's client area within the page control, as the Win32 tab control leaves it with one
// row of tabs in the dialog font: 4 pixels in from the sides, 24 below the top, 4 above the
// bottom.  The tab row is 21 pixels high; the page frame starts below it.
constexpr int kTabRowHeight = 21;
constexpr int kPageLeft = 4;
constexpr int kPageTop = 24;
constexpr int kLabelInset = 3;
// The dialog background of Windows (COLOR_BTNFACE).
constexpr Fl_Color kFaceColor = 0xF0F0F000;

using TKind = TFormControlKind;
using TEventKind = TFormEvent::TKind;

// FLTK reads '@' in a label as the start of a symbol; "@@" draws one '@'.
std::string LabelText(const std::string& ansi) {
  std::string out;
  for (char c : AnsiToUtf8(ansi)) {
    out += c;
    if (c == '@') out += '@';
  }
  return out;
}

// Menu items also read '&' as the mark of a shortcut letter; a list item shows both as typed.
std::string ItemText(const std::string& ansi) {
  std::string out;
  for (char c : LabelText(ansi)) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

class TFormRun;

// A drop-down list that tells its owner when the focus arrives and when its list is about to
// open, before it opens, so that the owner can fill the items first.
class TChoice final : public Fl_Choice {
 public:
  TChoice(int x, int y, int w, int h, TFormRun& run, int index)
      : Fl_Choice(x, y, w, h), run_(run), index_(index) {}
  int handle(int event) override;

  // What the menu shows: the item texts and the array FLTK reads, ended by an empty item.
  std::vector<std::string> texts;
  std::vector<Fl_Menu_Item> menu_items;

 private:
  TFormRun& run_;
  int index_;
};

// A push button that Enter presses when it has the focus, as a Windows button does.
template <typename TBase>
class TPushButton final : public TBase {
 public:
  TPushButton(int x, int y, int w, int h) : TBase(x, y, w, h) {}
  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::focus() == this &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      this->do_callback();
      return 1;
    }
    return TBase::handle(event);
  }
};

// The dialog window: Enter and Esc reach it when the control with the focus does not take them
// (before FLTK would offer them as shortcuts, which its groups take for moving the focus).
class TFormFltkWindow final : public Fl_Double_Window {
 public:
  TFormFltkWindow(int x, int y, int w, int h, TFormRun& run)
      : Fl_Double_Window(x, y, w, h), run_(run) {}
  int handle(int event) override;

 private:
  TFormRun& run_;
};

class TFormRun {
 public:
  TFormRun(const TFormSpec& spec, const std::function<TFormReply(const TFormEvent&)>& on_event)
      : spec_(spec), on_event_(on_event), shown_(spec.controls) {}

  void Run() {
    Build();
    window_->show();
    window_->wait_for_expose();
    // The focus starts on the first control that takes it, as a dialog's does.
    for (Fl_Widget* w : widgets_) {
      if (w != nullptr && w->take_focus()) break;
    }
    NoteFocus();
    while (!done_ && window_->shown()) {
      Fl::wait();
      NoteFocus();
    }
    window_->hide();
    Fl::flush();
    if (failure_) std::rethrow_exception(failure_);
  }

  // Passes the event to the owner and shows the reply.  An exception from the owner closes the
  // window and leaves Run with it.
  void Raise(TEventKind kind, int index, int value = 0, std::string text = {}) {
    if (done_) return;
    TFormEvent event;
    event.kind = kind;
    event.index = index;
    event.value = value;
    event.text = std::move(text);
    try {
      Apply(on_event_(event));
    } catch (...) {
      failure_ = std::current_exception();
      done_ = true;
    }
  }

  bool Done() const { return done_; }

  // Enter presses the default button, Esc the cancel button.  False for other keys.
  bool Key(int key) {
    if (key == FL_Enter || key == FL_KP_Enter) return PressRole(false);
    if (key == FL_Escape) return PressRole(true);
    return false;
  }

  // The control that last had the focus within the form, -1 before any: the focus leaving the
  // window (to a message box, a menu or another program) and coming back is no new entry.
  int LastFocus() const { return last_focus_; }
  void SetLastFocus(int index) { last_focus_ = index; }
  void NoteFocus() {
    const auto it = std::find(widgets_.begin(), widgets_.end(), Fl::focus());
    if (Fl::focus() != nullptr && it != widgets_.end()) {
      last_focus_ = static_cast<int>(it - widgets_.begin());
    }
  }

 private:
  void Build() {
    const int width = spec_.client_width;
    const int height = spec_.client_height;
    const int page_height = height - spec_.panel_height;
    int sx = 0, sy = 0, sw = 0, sh = 0;
    Fl::screen_work_area(sx, sy, sw, sh, 0);
    caption_ = LabelText(spec_.caption);
    app_title_ = AnsiToUtf8(spec_.app_title);
    window_ = std::make_unique<TFormFltkWindow>(sx + (sw - width) / 2, sy + (sh - height) / 2,
                                                width, height, *this);
    window_->label(caption_.c_str(), app_title_.c_str());
    window_->color(kFaceColor);
    window_->set_modal();
    window_->callback(&TFormRun::OnWindow, this);

    widgets_.assign(spec_.controls.size(), nullptr);
    auto* tabs = new Fl_Tabs(0, 0, width, page_height);
    tabs->color(kFaceColor);
    tabs->selection_color(kFaceColor);
    page_caption_ = LabelText(spec_.page_caption);
    auto* page = new Fl_Group(0, kTabRowHeight, width, page_height - kTabRowHeight);
    page->label(page_caption_.c_str());
    page->labelsize(11);
    page->color(kFaceColor);
    page->box(FL_NO_BOX);
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
      if (!spec_.controls[i].on_panel) widgets_[i] = Create(i, kPageLeft, kPageTop);
    }
    page->end();
    tabs->end();
    tabs->value(page);

    auto* panel = new Fl_Group(0, page_height, width, spec_.panel_height);
    panel->box(FL_NO_BOX);
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
      if (spec_.controls[i].on_panel) widgets_[i] = Create(i, 0, page_height);
    }
    panel->end();
    window_->end();

    for (std::size_t i = 0; i < spec_.controls.size(); ++i) Show(i, spec_.controls[i], true);
  }

  // The widget of control i, at its place inside a group whose client origin is (ox, oy).
  Fl_Widget* Create(std::size_t i, int ox, int oy) {
    const TFormControl& c = spec_.controls[i];
    const int index = static_cast<int>(i);
    const int x = ox + c.left;
    const int y = oy + c.top;
    switch (c.kind) {
      case TKind::kLabel: {
        // FLTK draws a left-aligned label kLabelInset pixels in from the box's left edge.
        auto* box = new Fl_Box(x - kLabelInset, y, std::max(c.width, 1) + 2 * kLabelInset,
                               std::max(c.height, 1));
        box->box(FL_NO_BOX);
        box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
        box->labelfont(c.bold ? FL_HELVETICA_BOLD : FL_HELVETICA);
        box->labelsize(c.font_height);
        return box;
      }
      case TKind::kEdit: {
        auto* input = new Fl_Input(x, y, c.width, c.height);
        input->textsize(c.font_height);
        input->when(FL_WHEN_CHANGED);
        input->callback(&TFormRun::OnWidget, this);
        return input;
      }
      case TKind::kCheckBox: {
        auto* check = new Fl_Check_Button(x, y, c.width, c.height);
        check->labelsize(c.font_height);
        check->callback(&TFormRun::OnWidget, this);
        return check;
      }
      case TKind::kComboBox: {
        auto* choice = new TChoice(x, y, c.width, c.height, *this, index);
        choice->textsize(c.font_height);
        choice->color(FL_BACKGROUND2_COLOR);
        choice->down_box(FL_FLAT_BOX);
        choice->callback(&TFormRun::OnWidget, this);
        return choice;
      }
      case TKind::kButton: {
        Fl_Button* button = nullptr;
        if (c.is_default) {
          button = new TPushButton<Fl_Return_Button>(x, y, c.width, c.height);
        } else {
          button = new TPushButton<Fl_Button>(x, y, c.width, c.height);
        }
        button->labelsize(c.font_height);
        button->callback(&TFormRun::OnWidget, this);
        if (c.is_default && default_ < 0) default_ = index;
        if (c.is_cancel && cancel_ < 0) cancel_ = index;
        return button;
      }
    }
    return nullptr;
  }

  // Makes widget i show c; unless all, only the fields that differ from what it shows now.
  void Show(std::size_t i, const TFormControl& c, bool all) {
    Fl_Widget* w = widgets_[i];
    TFormControl& shown = shown_[i];
    if (all || c.caption != shown.caption) {
      switch (c.kind) {
        case TKind::kLabel: {
          w->copy_label(LabelText(c.caption).c_str());
          if (spec_.controls[i].width == 0 || spec_.controls[i].height == 0) {
            fl_font(w->labelfont(), w->labelsize());
            int mw = 0, mh = 0;
            w->measure_label(mw, mh);
            if (spec_.controls[i].width != 0) mw = spec_.controls[i].width;
            if (spec_.controls[i].height != 0) mh = spec_.controls[i].height;
            w->damage_resize(w->x(), w->y(), std::max(mw, 1) + 2 * kLabelInset,
                             std::max(mh, fl_height()));
            window_->redraw();
          }
          break;
        }
        case TKind::kCheckBox:
        case TKind::kButton:
          w->copy_label(LabelText(c.caption).c_str());
          break;
        case TKind::kEdit:
        case TKind::kComboBox:
          break;
      }
    }
    if (c.kind == TKind::kCheckBox && (all || c.checked != shown.checked)) {
      static_cast<Fl_Check_Button*>(w)->value(c.checked ? 1 : 0);
    }
    if (c.kind == TKind::kEdit && (all || c.text != shown.text)) {
      static_cast<Fl_Input*>(w)->value(AnsiToUtf8(c.text).c_str());
    }
    if (c.kind == TKind::kComboBox) {
      auto* choice = static_cast<TChoice*>(w);
      if (all || c.items != shown.items) {
        choice->texts.clear();
        for (const std::string& item : c.items) choice->texts.push_back(ItemText(item));
        choice->menu_items.assign(choice->texts.size() + 1, Fl_Menu_Item{});
        for (std::size_t k = 0; k < choice->texts.size(); ++k) {
          Fl_Menu_Item& m = choice->menu_items[k];
          m.text = choice->texts[k].c_str();
          m.labelsize_ = static_cast<Fl_Fontsize>(c.font_height);
        }
        choice->menu(choice->menu_items.data());
      }
      const int count = static_cast<int>(c.items.size());
      choice->value(c.selected >= 0 && c.selected < count ? c.selected : -1);
      choice->redraw();
    }
    if (all || c.enabled != shown.enabled) {
      if (c.enabled) {
        w->activate();
      } else {
        w->deactivate();
      }
    }
    if (all || c.visible != shown.visible) {
      if (c.visible) {
        w->show();
      } else {
        w->hide();
        window_->redraw();
      }
    }
    shown = c;
  }

  void Apply(const TFormReply& reply) {
    if (reply.controls.size() != spec_.controls.size()) {
      throw EFormWindowError("The form's reply has " + std::to_string(reply.controls.size()) +
                             " controls; the form has " + std::to_string(spec_.controls.size()));
    }
    for (std::size_t i = 0; i < reply.controls.size(); ++i) {
      // Kind, place, size, fonts and the default and cancel roles stay as created.
      TFormControl c = reply.controls[i];
      const TFormControl& fixed = spec_.controls[i];
      c.kind = fixed.kind;
      Show(i, c, false);
    }
    Fl::flush();
    if (!reply.error.empty()) ShowMessageBox(reply.error, spec_.caption);
    if (reply.close) done_ = true;
  }

  static void OnWidget(Fl_Widget* w, void* data) {
    auto* run = static_cast<TFormRun*>(data);
    const auto it = std::find(run->widgets_.begin(), run->widgets_.end(), w);
    if (it != run->widgets_.end()) run->Changed(static_cast<int>(it - run->widgets_.begin()));
  }

  // The user changed widget index.
  void Changed(int index) {
    const auto i = static_cast<std::size_t>(index);
    Fl_Widget* w = widgets_[i];
    switch (shown_[i].kind) {
      case TKind::kCheckBox: {
        const bool checked = static_cast<Fl_Check_Button*>(w)->value() != 0;
        shown_[i].checked = checked;
        Raise(TEventKind::kChecked, index, checked ? 1 : 0);
        break;
      }
      case TKind::kEdit: {
        std::string text = Utf8ToAnsi(static_cast<Fl_Input*>(w)->value());
        shown_[i].text = text;
        Raise(TEventKind::kText, index, 0, std::move(text));
        break;
      }
      case TKind::kComboBox: {
        const int selected = static_cast<Fl_Choice*>(w)->value();
        shown_[i].selected = selected;
        Raise(TEventKind::kSelected, index, selected);
        break;
      }
      case TKind::kButton:
        Raise(TEventKind::kPressed, index);
        break;
      case TKind::kLabel:
        break;
    }
  }

  // Presses the default or the cancel button, when there is one and it is enabled and
  // visible; false when there is none.
  bool PressRole(bool cancel) {
    const int index = cancel ? cancel_ : default_;
    if (index < 0) return false;
    const TFormControl& button = shown_[static_cast<std::size_t>(index)];
    if (button.enabled && button.visible) Raise(TEventKind::kPressed, index);
    return true;
  }

  // The close box (and an Esc that reached no widget) presses the cancel button; without a
  // cancel button the close box closes the window.
  static void OnWindow(Fl_Widget*, void* data) {
    auto* run = static_cast<TFormRun*>(data);
    const bool escape = Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
    if (!run->PressRole(true) && !escape) run->done_ = true;
  }

  const TFormSpec& spec_;
  const std::function<TFormReply(const TFormEvent&)>& on_event_;
  std::vector<TFormControl> shown_;  // what the widgets show
  std::vector<Fl_Widget*> widgets_;  // owned by window_
  std::unique_ptr<TFormFltkWindow> window_;
  std::string caption_, app_title_, page_caption_;
  int default_ = -1;
  int cancel_ = -1;
  int last_focus_ = -1;
  bool done_ = false;
  std::exception_ptr failure_;
};

int TFormFltkWindow::handle(int event) {
  if (event == FL_KEYBOARD && (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0 &&
      run_.Key(Fl::event_key())) {
    return 1;
  }
  return Fl_Double_Window::handle(event);
}

int TChoice::handle(int event) {
  const bool opens =
      event == FL_PUSH || (event == FL_KEYBOARD && Fl::event_key() == ' ' &&
                           (Fl::event_state() & (FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) == 0);
  if (event == FL_FOCUS) {
    const bool entering = run_.LastFocus() != index_;
    run_.SetLastFocus(index_);
    if (entering) run_.Raise(TEventKind::kEntered, index_);
  } else if (opens) {
    // A click on a list without the focus takes the focus, then opens the list: one event for
    // each, as on Windows.
    if (run_.LastFocus() != index_) {
      run_.SetLastFocus(index_);
      if (Fl::visible_focus()) Fl::focus(this);
      run_.Raise(TEventKind::kEntered, index_);
    }
    run_.Raise(TEventKind::kEntered, index_);
    if (run_.Done()) return 1;
  }
  return Fl_Choice::handle(event);
}

}  // namespace

void RunFormWindow(const TFormSpec& spec,
                   const std::function<TFormReply(const TFormEvent&)>& on_event) {
  CheckFormSpec(spec);
  if (!OpenFltkDisplay()) {
    throw EFormWindowError("Cannot show the window \"" + spec.caption +
                           "\": no X display (DISPLAY is not set or the X server cannot be "
                           "reached)");
  }
  TFormRun run(spec, on_event);
  run.Run();
}

}  // namespace plat
