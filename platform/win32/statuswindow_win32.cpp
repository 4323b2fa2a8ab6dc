// Win32 behind platform/statuswindow.h.  Twin: platform/posix/statuswindow_posix.cpp.
#include <cstring>
#include <string>

#include "platform/statuswindow.h"
#include "platform/system.h"
#include "platform/win32/win32.h"

namespace plat {
namespace {

// Shows a small popup with a title, a line of text and a progress bar, drawn from a TStatusContent
// owned by the caller. CreateStatusWindow stores a pointer to that content in the window, so the
// content must outlive the window. After changing it, the caller invalidates the affected
// rectangle and calls Update, which leads through StatusWindowProc to Paint. If the window cannot
// be made, a TNoStatusWindow takes its place and callers go on unchanged.
constexpr char kClassName[] = "vekLoaderWindow";
constexpr char kWindowTitle[] = "LoaderWindow";
constexpr char kFontName[] = "Tahoma";
constexpr int kFontPoints = 8;

RECT ToRect(const TStatusRect& r) { return RECT{r.left, r.top, r.right, r.bottom}; }

std::uint32_t ToRgb(COLORREF c) {
  // COLORREF keeps red in its lowest byte, so the order is reversed: 0x000080FF becomes 0xFF8000.
  return (static_cast<std::uint32_t>(GetRValue(c)) << 16) |
         (static_cast<std::uint32_t>(GetGValue(c)) << 8) | GetBValue(c);
}

// A font created for one paint and deleted after it; the caller selects it out first.
class TFont {
 public:
  TFont(HDC dc, int weight)
      : font_(CreateFontA(-MulDiv(kFontPoints, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, weight,
                          FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                          kFontName)) {}
  ~TFont() {
    if (font_ != nullptr) DeleteObject(font_);
  }
  TFont(const TFont&) = delete;
  TFont& operator=(const TFont&) = delete;
  HFONT Get() const { return font_; }

 private:
  HFONT font_;
};

void Paint(HWND hwnd, const TStatusContent& content) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  if (dc == nullptr) return;
  {
    // Text cells and the opaque text line take the window colour as their background.
    SetBkColor(dc, GetSysColor(COLOR_WINDOW));
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
    const HGDIOBJ old_brush = SelectObject(dc, GetSysColorBrush(COLOR_WINDOW));

    TFont bold(dc, FW_BOLD);
    TFont regular(dc, FW_NORMAL);
    const HGDIOBJ old_font = SelectObject(dc, bold.Get());
    TextOutA(dc, kStatusTitleLeft, kStatusTitleTop, kStatusTitle,
             static_cast<int>(std::strlen(kStatusTitle)));

    // The whole line is filled first, so a shorter text leaves nothing of a longer one.
    SelectObject(dc, regular.Get());
    const RECT text_line = ToRect(kStatusTextRect);
    ExtTextOutA(dc, text_line.left, text_line.top, ETO_CLIPPED | ETO_OPAQUE, &text_line,
                content.text.data(), static_cast<UINT>(content.text.size()), nullptr);
    // The old objects go back before the block ends, because the TFont destructors run there and a
    // font still selected into a DC cannot be deleted.
    SelectObject(dc, old_font);
    SelectObject(dc, old_brush);
  }

  RECT client{0, 0, kStatusWindowWidth, kStatusWindowHeight};
  FrameRect(dc, &client, GetSysColorBrush(COLOR_BTNSHADOW));
  const RECT bar_frame = ToRect(kStatusBarRect);
  FrameRect(dc, &bar_frame, GetSysColorBrush(COLOR_BTNSHADOW));

  const RECT inner = ToRect(kStatusBarInnerRect);
  const int fill = StatusBarFillWidth(content.percent);
  // The bar is painted as two parts that meet at inner.left + fill. With an inner left of 10, a
  // right of 110 and a fill of 40, the highlight covers 10 to 50 and the window colour 50 to 110,
  // so a shrinking bar leaves no old highlight behind.
  const RECT filled{inner.left, inner.top, inner.left + fill, inner.bottom};
  const RECT rest{inner.left + fill, inner.top, inner.right, inner.bottom};
  if (fill > 0) FillRect(dc, &filled, GetSysColorBrush(COLOR_HIGHLIGHT));
  if (rest.left < rest.right) FillRect(dc, &rest, GetSysColorBrush(COLOR_WINDOW));
  EndPaint(hwnd, &ps);
}

// Paints on WM_PAINT from the content stored in the window's user data; every message, the
// paint request included, then goes to the default procedure.
LRESULT CALLBACK StatusWindowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_PAINT) {
    const auto* content =
        reinterpret_cast<const TStatusContent*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // The pointer is null until CreateStatusWindow has stored it. A paint request without content
    // is left to the default procedure, which validates the area; after Paint it finds nothing
    // more to draw.
    if (content != nullptr) Paint(hwnd, *content);
  }
  return DefWindowProcA(hwnd, msg, wparam, lparam);
}

class TWin32StatusWindow final : public IStatusWindow {
 public:
  // Takes over the window and the registration of its class.
  TWin32StatusWindow(HINSTANCE instance, HWND hwnd) : instance_(instance), hwnd_(hwnd) {}

  ~TWin32StatusWindow() override {
    // The window goes first, since a class cannot be unregistered while a window of it exists.
    // DestroyWindow works only on the thread that created the window.
    DestroyWindow(hwnd_);
    UnregisterClassA(kClassName, instance_);
  }

  void Invalidate(const TStatusRect& rect) override {
    const RECT r = ToRect(rect);
    // FALSE leaves the background unerased, which avoids flicker; Paint fills the text line and
    // the bar itself.
    InvalidateRect(hwnd_, &r, FALSE);
  }

  void Show() override { ShowWindow(hwnd_, SW_SHOW); }

  // Sends WM_PAINT straight to the window procedure if an area is invalid, so progress shows even
  // while the caller runs no message loop.
  void Update() override { UpdateWindow(hwnd_); }

 private:
  HINSTANCE instance_;
  HWND hwnd_;
};

// Where no window can be made (no desktop: a service, wine without a display).
class TNoStatusWindow final : public IStatusWindow {
 public:
  void Invalidate(const TStatusRect&) override {}
  void Show() override {}
  void Update() override {}
};

void ReportNoWindow(const char* operation, DWORD err) {
  DebugOutput(std::string("tillboot: no status window: ") + operation + " failed (error " +
              std::to_string(err) + ")");
}

}  // namespace

std::unique_ptr<IStatusWindow> CreateStatusWindow(const TStatusContent& content) {
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSA wc{};
  wc.style = CS_SAVEBITS | CS_BYTEALIGNCLIENT | CS_BYTEALIGNWINDOW;
  wc.lpfnWndProc = StatusWindowProc;
  wc.hInstance = instance;
  // System colour brushes belong to Windows and are not deleted, here or in Paint.
  wc.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
  wc.lpszClassName = kClassName;
  if (RegisterClassA(&wc) == 0) {
    ReportNoWindow("RegisterClass", GetLastError());
    return std::make_unique<TNoStatusWindow>();
  }

  // Centres the window in the area of the primary screen that a full-screen window could use: 1000
  // pixels and a window 400 wide give x = 300.
  const int x = (GetSystemMetrics(SM_CXFULLSCREEN) - kStatusWindowWidth) / 2;
  const int y = (GetSystemMetrics(SM_CYFULLSCREEN) - kStatusWindowHeight) / 2;
  // Without WS_VISIBLE the window stays hidden until Show, by which time the content pointer is in
  // place.
  const HWND hwnd = CreateWindowExA(0, kClassName, kWindowTitle, WS_POPUP, x, y, kStatusWindowWidth,
                                    kStatusWindowHeight, nullptr, nullptr, instance, nullptr);
  if (hwnd == nullptr) {
    // The error is read before UnregisterClassA can replace it.
    ReportNoWindow("CreateWindowEx", GetLastError());
    UnregisterClassA(kClassName, instance);
    return std::make_unique<TNoStatusWindow>();
  }
  SetWindowLongPtrA(hwnd, GWLP_USERDATA,
                    reinterpret_cast<LONG_PTR>(const_cast<TStatusContent*>(&content)));
  return std::make_unique<TWin32StatusWindow>(instance, hwnd);
}

TStatusColors StatusWindowColors() {
  // These are the system colours that Paint uses, converted to 0xRRGGBB.
  return TStatusColors{ToRgb(GetSysColor(COLOR_WINDOW)), ToRgb(GetSysColor(COLOR_BTNSHADOW)),
                       ToRgb(GetSysColor(COLOR_HIGHLIGHT)), ToRgb(GetSysColor(COLOR_WINDOWTEXT))};
}

}  // namespace plat
