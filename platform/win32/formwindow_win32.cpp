// Win32 behind platform/formwindow.h.  Twin: platform/posix/formwindow_posix.cpp.
//
// A window of our own class with a dialog border, built with CreateWindowExW: a SysTabControl32
// with one tab whose display area holds the page's controls (children of the tab control,
// which hands their notifications on to the window), and the panel's buttons as children of
// the window.  IsDialogMessage in the message loop gives Tab, Shift+Tab, Enter (through
// DM_GETDEFID) and Esc (IDCANCEL).  A hidden-size owner window titled app_title stands for the
// application on the taskbar.  Visual styles come from the program's manifest
// (platform/win32/commonctl6.rc, CMake's till_use_common_controls); without it the classic
// controls are drawn.
#include <algorithm>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/formwindow.h"
#include "platform/win32/oserror_win32.h"
#include "platform/win32/win32.h"
// After windows.h.
#include <commctrl.h>
#include <uxtheme.h>

namespace plat {
namespace {

constexpr wchar_t kFormClass[] = L"vekFormWindow";
constexpr wchar_t kAppClass[] = L"vekFormApplication";
constexpr wchar_t kFontName[] = L"MS Sans Serif";
constexpr UINT kCodePage = 1252;
constexpr int kTabId = 1;
constexpr int kFirstId = 100;  // control i has the id kFirstId + i
constexpr UINT_PTR kSubclassId = 1;
// Rows of a drop-down list shown at once.
constexpr int kListRows = 8;
constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

using TKind = TFormControlKind;
using TEventKind = TFormEvent::TKind;

std::wstring Wide(const std::string& ansi) {
  if (ansi.empty()) return {};
  const int n =
      MultiByteToWideChar(kCodePage, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(kCodePage, 0, ansi.data(), static_cast<int>(ansi.size()), out.data(), n);
  return out;
}

// Characters outside Windows-1252 become '?'.
std::string Ansi(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(kCodePage, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, "?", nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(kCodePage, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, "?",
                      nullptr);
  return out;
}

std::string WindowTextAnsi(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  const int n = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return Ansi(text);
}

// err 0: the call failed without a reason, as window creation does where no display or
// desktop can be reached.
[[noreturn]] void ThrowNoWindow(const char* operation, const std::string& caption, DWORD err) {
  std::string message = "Cannot show the window \"" + caption + "\": " + operation + " failed";
  if (err == 0) {
    message += " (no display or desktop)";
  } else {
    message += ": " + SystemErrorText(err) + " (error " + std::to_string(err) + ")";
  }
  throw EFormWindowError(message);
}

class TFormRun {
 public:
  TFormRun(const TFormSpec& spec, const std::function<TFormReply(const TFormEvent&)>& on_event)
      : spec_(spec), on_event_(on_event), shown_(spec.controls) {}

  ~TFormRun() {
    if (form_ != nullptr) DestroyWindow(form_);
    if (app_ != nullptr) DestroyWindow(app_);
    for (auto& [key, font] : fonts_) DeleteObject(font);
    if (form_class_) UnregisterClassW(kFormClass, instance_);
    if (app_class_) UnregisterClassW(kAppClass, instance_);
  }
  TFormRun(const TFormRun&) = delete;
  TFormRun& operator=(const TFormRun&) = delete;

  void Run() {
    Build();
    ShowWindow(app_, SW_SHOWNA);
    ShowWindow(form_, SW_SHOW);
    SetForegroundWindow(form_);
    // The focus starts on the first control that takes it, as a dialog's does.
    for (std::size_t i = 0; i < controls_.size(); ++i) {
      const TFormControl& c = shown_[i];
      if (c.kind != TKind::kLabel && c.visible && c.enabled) {
        SetFocus(controls_[i]);
        break;
      }
    }
    NoteFocus();
    MSG msg;
    while (!done_) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) {
        // WM_QUIT ends the window; the caller's loop gets it again.
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      if (got == -1) break;
      if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && PressFocusedButton()) {
        NoteFocus();
        continue;
      }
      if (!IsDialogMessageW(form_, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      NoteFocus();
    }
    ShowWindow(form_, SW_HIDE);
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Build() {
    instance_ = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TFormRun::FormProc;
    wc.hInstance = instance_;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = kFormClass;
    if (RegisterClassExW(&wc) == 0) ThrowNoWindow("RegisterClassEx", spec_.caption, GetLastError());
    form_class_ = true;
    wc.lpfnWndProc = &TFormRun::AppProc;
    wc.lpszClassName = kAppClass;
    if (RegisterClassExW(&wc) == 0) ThrowNoWindow("RegisterClassEx", spec_.caption, GetLastError());
    app_class_ = true;

    RECT frame{0, 0, spec_.client_width, spec_.client_height};
    AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int x = work.left + (work.right - work.left - width) / 2;
    const int y = work.top + (work.bottom - work.top - height) / 2;

    app_ = CreateWindowExW(0, kAppClass, Wide(spec_.app_title).c_str(),
                           WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                           work.left + (work.right - work.left) / 2,
                           work.top + (work.bottom - work.top) / 2, 0, 0, nullptr, nullptr,
                           instance_, this);
    if (app_ == nullptr) ThrowNoWindow("CreateWindowEx", spec_.caption, GetLastError());
    form_ = CreateWindowExW(kFormExStyle, kFormClass, Wide(spec_.caption).c_str(), kFormStyle, x, y,
                            width, height, app_, nullptr, instance_, this);
    if (form_ == nullptr) ThrowNoWindow("CreateWindowEx", spec_.caption, GetLastError());

    const int page_height = spec_.client_height - spec_.panel_height;
    tab_ =
        CreateWindowExW(WS_EX_CONTROLPARENT, WC_TABCONTROLW, L"",
                        WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0,
                        spec_.client_width, page_height, form_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kTabId)), instance_, nullptr);
    if (tab_ == nullptr) ThrowNoWindow("CreateWindowEx", spec_.caption, GetLastError());
    SendMessageW(tab_, WM_SETFONT, reinterpret_cast<WPARAM>(Font(11, false)), FALSE);
    std::wstring page_caption = Wide(spec_.page_caption);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = page_caption.data();
    SendMessageW(tab_, TCM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    SetWindowSubclass(tab_, &TFormRun::PageProc, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
    RECT page{0, 0, spec_.client_width, page_height};
    SendMessageW(tab_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&page));

    controls_.assign(spec_.controls.size(), nullptr);
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
      const TFormControl& c = spec_.controls[i];
      if (c.on_panel) {
        controls_[i] = Create(i, form_, 0, page_height);
      } else {
        controls_[i] = Create(i, tab_, page.left, page.top);
      }
    }
    suppress_ = true;
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) Show(i, spec_.controls[i], true);
    suppress_ = false;
  }

  HFONT Font(int height, bool bold) {
    HFONT& font = fonts_[{height, bold}];
    if (font == nullptr) {
      font = CreateFontW(-height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                         DEFAULT_PITCH | FF_DONTCARE, kFontName);
    }
    return font;
  }

  HFONT FontOf(const TFormControl& c) {
    return Font(c.font_height, c.kind == TKind::kLabel && c.bold);
  }

  // The control i as a child of parent, whose client origin for it is (ox, oy).
  HWND Create(std::size_t i, HWND parent, int ox, int oy) {
    const TFormControl& c = spec_.controls[i];
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_GROUP;
    DWORD ex_style = 0;
    int height = c.height;
    switch (c.kind) {
      case TKind::kLabel:
        style |= SS_LEFT | SS_NOPREFIX;
        break;
      case TKind::kEdit:
        cls = L"EDIT";
        style |= WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
        ex_style = WS_EX_CLIENTEDGE;
        break;
      case TKind::kCheckBox:
        cls = L"BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case TKind::kComboBox:
        cls = L"COMBOBOX";
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_HASSTRINGS;
        // The height of a drop-down list includes its list.
        height = c.height + kListRows * (c.height - 4) + 2;
        break;
      case TKind::kButton:
        cls = L"BUTTON";
        style |= WS_TABSTOP | (c.is_default ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        if (c.is_default && default_ < 0) default_ = static_cast<int>(i);
        if (c.is_cancel && cancel_ < 0) cancel_ = static_cast<int>(i);
        break;
    }
    const HWND hwnd = CreateWindowExW(
        ex_style, cls, L"", style, ox + c.left, oy + c.top, c.width > 0 ? c.width : 1,
        height > 0 ? height : 1, parent,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstId + static_cast<int>(i))), instance_,
        nullptr);
    if (hwnd == nullptr) ThrowNoWindow("CreateWindowEx", spec_.caption, GetLastError());
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(FontOf(c)), FALSE);
    if (c.kind == TKind::kComboBox && c.height > 6) {
      // The selection field as high as asked: the item height plus the frame.
      SendMessageW(hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), c.height - 6);
      SendMessageW(hwnd, CB_SETMINVISIBLE, kListRows, 0);
    }
    return hwnd;
  }

  // A label of width or height 0 takes the size of its caption in its font.
  void SizeLabel(std::size_t i, const TFormControl& c) {
    const TFormControl& fixed = spec_.controls[i];
    if (fixed.width != 0 && fixed.height != 0) return;
    const HWND hwnd = controls_[i];
    const std::wstring text = Wide(c.caption);
    const HDC dc = GetDC(hwnd);
    const HGDIOBJ old = SelectObject(dc, FontOf(fixed));
    SIZE size{0, 0};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    const int width = fixed.width != 0 ? fixed.width : std::max<int>(size.cx, 1);
    const int height = fixed.height != 0 ? fixed.height : static_cast<int>(tm.tmHeight);
    RECT old_rect{};
    GetWindowRect(hwnd, &old_rect);
    const HWND parent = GetParent(hwnd);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&old_rect), 2);
    SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(parent, &old_rect, TRUE);
  }

  // Makes control i show c; unless all, only the fields that differ from what it shows now.
  // REQUIRES: suppress_, so that the edits' change notifications are not taken for the user's.
  void Show(std::size_t i, const TFormControl& c, bool all) {
    const HWND hwnd = controls_[i];
    TFormControl& shown = shown_[i];
    if (c.kind != TKind::kEdit && c.kind != TKind::kComboBox &&
        (all || c.caption != shown.caption)) {
      SetWindowTextW(hwnd, Wide(c.caption).c_str());
      if (c.kind == TKind::kLabel) SizeLabel(i, c);
    }
    if (c.kind == TKind::kCheckBox && (all || c.checked != shown.checked)) {
      SendMessageW(hwnd, BM_SETCHECK, c.checked ? BST_CHECKED : BST_UNCHECKED, 0);
    }
    if (c.kind == TKind::kEdit && (all || c.text != shown.text)) {
      SetWindowTextW(hwnd, Wide(c.text).c_str());
    }
    if (c.kind == TKind::kComboBox) {
      if (all || c.items != shown.items) {
        SendMessageW(hwnd, CB_RESETCONTENT, 0, 0);
        for (const std::string& text : c.items) {
          SendMessageW(hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
        }
      }
      const int count = static_cast<int>(c.items.size());
      const int selected = c.selected >= 0 && c.selected < count ? c.selected : -1;
      if (all || c.items != shown.items ||
          static_cast<int>(SendMessageW(hwnd, CB_GETCURSEL, 0, 0)) != selected) {
        SendMessageW(hwnd, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
      }
    }
    if (all || c.enabled != shown.enabled) EnableWindow(hwnd, c.enabled ? TRUE : FALSE);
    if (all || c.visible != shown.visible) ShowWindow(hwnd, c.visible ? SW_SHOWNA : SW_HIDE);
    shown = c;
  }

  void Apply(const TFormReply& reply) {
    if (reply.controls.size() != spec_.controls.size()) {
      throw EFormWindowError("The form's reply has " + std::to_string(reply.controls.size()) +
                             " controls; the form has " + std::to_string(spec_.controls.size()));
    }
    suppress_ = true;
    for (std::size_t i = 0; i < reply.controls.size(); ++i) {
      // Kind, place, size, fonts and the default and cancel roles stay as created.
      TFormControl c = reply.controls[i];
      c.kind = spec_.controls[i].kind;
      Show(i, c, false);
    }
    suppress_ = false;
    if (!reply.error.empty()) {
      MessageBoxW(form_, Wide(reply.error).c_str(), Wide(spec_.caption).c_str(),
                  MB_OK | MB_ICONERROR);
    }
    if (reply.close) done_ = true;
  }

  // Passes the event to the owner and shows the reply.  An exception from the owner closes the
  // window and leaves Run with it (it never crosses the system's frames).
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
      suppress_ = false;
      failure_ = std::current_exception();
      done_ = true;
    }
  }

  // Presses the default or the cancel button when there is one and it is enabled and visible;
  // false when there is none.
  bool PressRole(bool cancel) {
    const int index = cancel ? cancel_ : default_;
    if (index < 0) return false;
    const TFormControl& button = shown_[static_cast<std::size_t>(index)];
    if (button.enabled && button.visible) Raise(TEventKind::kPressed, index);
    return true;
  }

  // Enter on a push button with the focus presses that button, as in a dialog, where the focus
  // takes the default with it.  False when the focus is not on a button.
  bool PressFocusedButton() {
    const int index = IndexOf(GetFocus());
    if (index < 0 || shown_[static_cast<std::size_t>(index)].kind != TKind::kButton) return false;
    Raise(TEventKind::kPressed, index);
    return true;
  }

  int IndexOf(HWND hwnd) const {
    for (std::size_t i = 0; i < controls_.size(); ++i) {
      if (controls_[i] == hwnd) return static_cast<int>(i);
    }
    return -1;
  }

  // The control that last had the focus within the form: the focus leaving the window (to a
  // message box or another program) and coming back is no new entry.
  void NoteFocus() {
    HWND focus = GetFocus();
    // The focus of a drop-down list can sit in its parts.
    for (int depth = 0; focus != nullptr && depth < 3; ++depth) {
      const int index = IndexOf(focus);
      if (index >= 0) {
        last_focus_ = index;
        return;
      }
      focus = GetParent(focus);
    }
  }

  void Command(int index, int code) {
    const auto i = static_cast<std::size_t>(index);
    const HWND hwnd = controls_[i];
    switch (shown_[i].kind) {
      case TKind::kCheckBox:
        if (code == BN_CLICKED) {
          const bool checked = SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
          shown_[i].checked = checked;
          Raise(TEventKind::kChecked, index, checked ? 1 : 0);
        }
        break;
      case TKind::kEdit:
        if (code == EN_CHANGE && !suppress_) {
          std::string text = WindowTextAnsi(hwnd);
          shown_[i].text = text;
          Raise(TEventKind::kText, index, 0, std::move(text));
        }
        break;
      case TKind::kComboBox:
        if (code == CBN_SETFOCUS) {
          const bool entering = last_focus_ != index;
          last_focus_ = index;
          if (entering) Raise(TEventKind::kEntered, index);
        } else if (code == CBN_DROPDOWN) {
          last_focus_ = index;
          Raise(TEventKind::kEntered, index);
        } else if (code == CBN_SELCHANGE) {
          const auto selected = static_cast<int>(SendMessageW(hwnd, CB_GETCURSEL, 0, 0));
          shown_[i].selected = selected < 0 ? -1 : selected;
          Raise(TEventKind::kSelected, index, shown_[i].selected);
        }
        break;
      case TKind::kButton:
        if (code == BN_CLICKED && shown_[i].enabled && shown_[i].visible) {
          Raise(TEventKind::kPressed, index);
        }
        break;
      case TKind::kLabel:
        break;
    }
  }

  LRESULT FormMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_COMMAND: {
        const int id = LOWORD(wparam);
        const int code = HIWORD(wparam);
        const int index = id - kFirstId;
        if (index >= 0 && index < static_cast<int>(controls_.size())) {
          Command(index, code);
        } else if (id == IDOK) {
          PressRole(false);
        } else if (id == IDCANCEL) {
          PressRole(true);
        }
        return 0;
      }
      case DM_GETDEFID:
        if (default_ < 0) return 0;
        return MAKELRESULT(kFirstId + default_, DC_HASDEFID);
      case WM_CLOSE:
        if (!PressRole(true)) done_ = true;
        return 0;
      case WM_ACTIVATE:
        if (LOWORD(wparam) == WA_INACTIVE) {
          NoteFocus();
        } else if (last_focus_ >= 0) {
          SetFocus(controls_[static_cast<std::size_t>(last_focus_)]);
        }
        return 0;
      case WM_CTLCOLORSTATIC: {
        // Labels and check boxes show what lies behind them: the page or the panel.
        const auto ctl = reinterpret_cast<HWND>(lparam);
        const int index = IndexOf(ctl);
        if (index >= 0 && shown_[static_cast<std::size_t>(index)].kind != TKind::kEdit) {
          const auto dc = reinterpret_cast<HDC>(wparam);
          SetBkMode(dc, TRANSPARENT);
          DrawThemeParentBackground(ctl, dc, nullptr);
          return reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
        }
        break;
      }
      default:
        break;
    }
    return DefWindowProcW(form_, msg, wparam, lparam);
  }

  static LRESULT CALLBACK FormProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* run = reinterpret_cast<TFormRun*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (run == nullptr || run->form_ != hwnd) return DefWindowProcW(hwnd, msg, wparam, lparam);
    return run->FormMessage(msg, wparam, lparam);
  }

  // The application's window: activating it (from the taskbar) activates the form.
  static LRESULT CALLBACK AppProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* run = reinterpret_cast<TFormRun*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (run != nullptr && run->form_ != nullptr) {
      if (msg == WM_ACTIVATE && LOWORD(wparam) != WA_INACTIVE) {
        SetActiveWindow(run->form_);
        return 0;
      }
      if (msg == WM_CLOSE) return SendMessageW(run->form_, WM_CLOSE, 0, 0);
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  // The tab control hands its children's notifications and colour requests to the form.
  static LRESULT CALLBACK PageProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT_PTR id,
                                   DWORD_PTR data) {
    auto* run = reinterpret_cast<TFormRun*>(data);
    switch (msg) {
      case WM_COMMAND:
      case WM_CTLCOLORSTATIC:
      case WM_CTLCOLOREDIT:
      case WM_CTLCOLORBTN:
      case WM_CTLCOLORLISTBOX:
        return SendMessageW(run->form_, msg, wparam, lparam);
      case WM_NCDESTROY:
        RemoveWindowSubclass(hwnd, &TFormRun::PageProc, id);
        break;
      default:
        break;
    }
    return DefSubclassProc(hwnd, msg, wparam, lparam);
  }

  const TFormSpec& spec_;
  const std::function<TFormReply(const TFormEvent&)>& on_event_;
  std::vector<TFormControl> shown_;  // what the controls show
  std::vector<HWND> controls_;       // children of tab_ or form_, destroyed with them
  std::map<std::pair<int, bool>, HFONT> fonts_;
  HINSTANCE instance_ = nullptr;
  bool form_class_ = false;
  bool app_class_ = false;
  HWND app_ = nullptr;
  HWND form_ = nullptr;
  HWND tab_ = nullptr;
  int default_ = -1;
  int cancel_ = -1;
  int last_focus_ = -1;
  bool suppress_ = false;
  bool done_ = false;
  std::exception_ptr failure_;
};

// A window can be seen only on an interactive window station (not a service's).
void CheckInteractive(const TFormSpec& spec) {
  const HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) ThrowNoWindow("GetProcessWindowStation", spec.caption, GetLastError());
  USEROBJECTFLAGS flags{};
  if (GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
      (flags.dwFlags & WSF_VISIBLE) == 0) {
    throw EFormWindowError("Cannot show the window \"" + spec.caption +
                           "\": the process runs on a window station without a visible desktop");
  }
  if (GetThreadDesktop(GetCurrentThreadId()) == nullptr) {
    ThrowNoWindow("GetThreadDesktop", spec.caption, GetLastError());
  }
}

}  // namespace

void RunFormWindow(const TFormSpec& spec,
                   const std::function<TFormReply(const TFormEvent&)>& on_event) {
  CheckFormSpec(spec);
  CheckInteractive(spec);
  TFormRun run(spec, on_event);
  run.Run();
}

}  // namespace plat
