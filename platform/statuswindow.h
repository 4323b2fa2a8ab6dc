#pragma once
// The loader's status popup: a borderless 200 x 100 window centred on the screen that shows
// the title "Carregando...", the text of the current transfer on the text line and a progress
// bar.  No message loop runs for it: it is painted only when Update is called, and then before
// Update returns.
//
// Layout, in client pixels (right and bottom exclusive, as in GDI):
//
//   (0,0)-(200,100)   one-pixel frame in the button-shadow colour, window colour inside
//   (4,3)             top-left of the title, Tahoma 8 pt bold (Win32; a bold sans on POSIX)
//   (5,51)-(195,68)   text line: the status text, regular weight, clipped to the rectangle
//   (5,71)-(195,95)   bar frame, one pixel in the button-shadow colour
//   (6,72)-(194,94)   bar: StatusBarFillWidth(percent) pixels from the left in the highlight
//                     colour, the rest in the window colour
//
// Win32 (platform/win32/statuswindow_win32.cpp): window class "vekLoaderWindow", a WS_POPUP
// window titled "LoaderWindow", GDI painting with the system colours; where no window can be
// created (no desktop: a service, wine without a display) nothing is shown.  POSIX
// (platform/posix/statuswindow_posix.cpp): an FLTK window of the same size and content, with
// fixed colours close to the Windows defaults, when an X display can be opened; otherwise a
// progress line on stderr when stderr is a terminal; otherwise nothing is shown.

#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// A rectangle in client coordinates; right and bottom are exclusive.
struct TStatusRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  constexpr int Width() const { return right - left; }
  constexpr int Height() const { return bottom - top; }
  friend bool operator==(const TStatusRect&, const TStatusRect&) = default;
};

inline constexpr int kStatusWindowWidth = 200;
inline constexpr int kStatusWindowHeight = 100;

inline constexpr TStatusRect kStatusTextRect{5, kStatusWindowHeight - 49, kStatusWindowWidth - 5,
                                             kStatusWindowHeight - 32};
inline constexpr TStatusRect kStatusBarRect{5, kStatusWindowHeight - 29, kStatusWindowWidth - 5,
                                            kStatusWindowHeight - 5};
// The part of the bar frame that the fill covers: the frame shrunk by one pixel on each side.
inline constexpr TStatusRect kStatusBarInnerRect{kStatusBarRect.left + 1, kStatusBarRect.top + 1,
                                                 kStatusBarRect.right - 1,
                                                 kStatusBarRect.bottom - 1};
static_assert(kStatusTextRect == TStatusRect{5, 51, 195, 68});
static_assert(kStatusBarRect == TStatusRect{5, 71, 195, 95});
static_assert(kStatusBarInnerRect.right - kStatusBarInnerRect.left == 188);

inline constexpr int kStatusTitleLeft = 4;
inline constexpr int kStatusTitleTop = 3;

// The window's title line, Windows-1252.
inline constexpr char kStatusTitle[] = "Carregando...";

// Pixels of the bar filled from its left edge: Trunc(inner width * percent / 100).  A percent
// outside 0..100 counts as the nearer bound, so the fill never leaves the bar.
constexpr int StatusBarFillWidth(int percent) {
  const int clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
  return kStatusBarInnerRect.Width() * clamped / 100;
}

// What the window paints.  The caller owns it, changes it between updates, and keeps it alive
// as long as the window exists.
struct TStatusContent {
  std::string text;  // Windows-1252
  int percent = 0;
};

// The popup.  Destroying the object destroys the window (and, on Win32, unregisters the
// window class); it never throws.  One thread: the one that created it.
class IStatusWindow {
 public:
  virtual ~IStatusWindow() = default;

  // Marks the rectangle as to be repainted, without erasing it first.
  virtual void Invalidate(const TStatusRect& rect) = 0;
  // Makes the window visible.  What is shown is painted by the next Update.
  virtual void Show() = 0;
  // Paints every part marked by Invalidate (and, after Show, the whole window) now.
  virtual void Update() = 0;
};

// Creates the popup, not yet shown, painting content, which must outlive it.  On Win32 the
// window class is registered here.  Never throws: a popup that cannot be made shows nothing
// (the progress is only information; the update goes on without it), and on Win32 the reason
// goes to the debugger output.
std::unique_ptr<IStatusWindow> CreateStatusWindow(const TStatusContent& content);

// The colours the popup paints with, as 0xRRGGBB: on Win32 the current system colours
// (COLOR_WINDOW, COLOR_BTNSHADOW, COLOR_HIGHLIGHT, COLOR_WINDOWTEXT), on POSIX the fixed ones.
struct TStatusColors {
  std::uint32_t window = 0;
  std::uint32_t shadow = 0;
  std::uint32_t highlight = 0;
  std::uint32_t text = 0;
};
TStatusColors StatusWindowColors();

}  // namespace plat
