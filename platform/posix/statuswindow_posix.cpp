// POSIX behind platform/statuswindow.h.  Twin: platform/win32/statuswindow_win32.cpp.
//
// With an X display: an FLTK window painted like the Win32 one.  FLTK's event loop never runs;
// Update lets FLTK take the pending expose events and draw the damaged parts, then waits until
// the X server has done the drawing.  Without a display: a progress line on stderr when it is
// a terminal, else nothing.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/statuswindow.h"
#include "platform/text.h"
#include "platform/posix/oserror_posix.h"
// After the platform headers (X11 macros).
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>

#include "platform/posix/fltk_posix.h"

namespace plat {
namespace {

// Close to the Windows defaults of COLOR_WINDOW, COLOR_BTNSHADOW, COLOR_HIGHLIGHT and
// COLOR_WINDOWTEXT.
constexpr TStatusColors kColors{0xFFFFFF, 0xA0A0A0, 0x0078D7, 0x000000};
// Tahoma 8 pt at 96 dpi is 11 pixels high; FLTK's sans stands in for Tahoma.
constexpr int kFontSize = 11;

void SetColor(std::uint32_t rgb) {
  fl_color(static_cast<uchar>(rgb >> 16), static_cast<uchar>(rgb >> 8), static_cast<uchar>(rgb));
}

void FillRect(const TStatusRect& r, std::uint32_t rgb) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  SetColor(rgb);
  fl_rectf(r.left, r.top, r.Width(), r.Height());
}

void FrameRect(const TStatusRect& r, std::uint32_t rgb) {
  SetColor(rgb);
  fl_rect(r.left, r.top, r.Width(), r.Height());
}

// Text whose top-left corner is at (left, top), as GDI places it.
void DrawText(const std::string& utf8, int left, int top) {
  fl_draw(utf8.c_str(), left, top + fl_height() - fl_descent());
}

class TFltkWindow final : public Fl_Window {
 public:
  TFltkWindow(int x, int y, const TStatusContent& content)
      : Fl_Window(x, y, kStatusWindowWidth, kStatusWindowHeight, "LoaderWindow"),
        content_(content) {
    end();
    set_override();  // no frame, no window manager placement: a popup
  }

  // FLTK has already clipped to the damaged parts.
  void draw() override {
    FillRect(TStatusRect{0, 0, kStatusWindowWidth, kStatusWindowHeight}, kColors.window);

    SetColor(kColors.text);
    fl_font(FL_HELVETICA_BOLD, kFontSize);
    DrawText(AnsiToUtf8(kStatusTitle), kStatusTitleLeft, kStatusTitleTop);

    fl_font(FL_HELVETICA, kFontSize);
    fl_push_clip(kStatusTextRect.left, kStatusTextRect.top, kStatusTextRect.Width(),
                 kStatusTextRect.Height());
    SetColor(kColors.text);
    DrawText(AnsiToUtf8(content_.text), kStatusTextRect.left, kStatusTextRect.top);
    fl_pop_clip();

    FrameRect(TStatusRect{0, 0, kStatusWindowWidth, kStatusWindowHeight}, kColors.shadow);
    FrameRect(kStatusBarRect, kColors.shadow);
    const TStatusRect& inner = kStatusBarInnerRect;
    const int fill = StatusBarFillWidth(content_.percent);
    FillRect(TStatusRect{inner.left, inner.top, inner.left + fill, inner.bottom},
             kColors.highlight);
    FillRect(TStatusRect{inner.left + fill, inner.top, inner.right, inner.bottom}, kColors.window);
  }

 private:
  const TStatusContent& content_;
};

class TFltkStatusWindow final : public IStatusWindow {
 public:
  explicit TFltkStatusWindow(const TStatusContent& content) {
    int x = 0, y = 0, w = 0, h = 0;
    Fl::screen_work_area(x, y, w, h, 0);
    window_ = std::make_unique<TFltkWindow>(x + (w - kStatusWindowWidth) / 2,
                                            y + (h - kStatusWindowHeight) / 2, content);
  }

  ~TFltkStatusWindow() override {
    window_->hide();
    window_.reset();
    XSync(fl_display, False);
  }

  // Damage to a window that is not mapped yet is dropped by FLTK; showing damages it whole.
  void Invalidate(const TStatusRect& rect) override {
    window_->damage(FL_DAMAGE_ALL, rect.left, rect.top, rect.Width(), rect.Height());
  }

  void Show() override {
    window_->show();
    window_->wait_for_expose();
  }

  void Update() override {
    Fl::check();  // takes pending expose events and draws all damage
    XSync(fl_display, False);
  }

 private:
  std::unique_ptr<TFltkWindow> window_;
};

// "Carregando... TEXT  NN%" rewritten in place on the terminal; a line end when destroyed.
class TTerminalStatus final : public IStatusWindow {
 public:
  explicit TTerminalStatus(const TStatusContent& content) : content_(content) {}

  ~TTerminalStatus() override {
    if (written_) Write("\n");
  }

  void Invalidate(const TStatusRect&) override { dirty_ = true; }

  void Show() override {
    shown_ = true;
    dirty_ = true;
  }

  void Update() override {
    if (!shown_ || !dirty_) return;
    dirty_ = false;
    char tail[16];
    std::snprintf(tail, sizeof tail, " %3d%%", std::clamp(content_.percent, 0, 100));
    // \r returns to the start of the line, ESC [K clears what a longer text left.
    Write("\r" + AnsiToUtf8(std::string(kStatusTitle) + " " + content_.text) + tail + "\x1b[K");
    written_ = true;
  }

 private:
  static void Write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n =
          RetryEintr([&] { return write(STDERR_FILENO, s.data() + done, s.size() - done); });
      if (n <= 0) return;  // a broken terminal is not worth failing the update for
      done += static_cast<std::size_t>(n);
    }
  }

  const TStatusContent& content_;
  bool shown_ = false;
  bool dirty_ = false;
  bool written_ = false;
};

// Nowhere to show anything.
class TNoStatusWindow final : public IStatusWindow {
 public:
  void Invalidate(const TStatusRect&) override {}
  void Show() override {}
  void Update() override {}
};

}  // namespace

std::unique_ptr<IStatusWindow> CreateStatusWindow(const TStatusContent& content) {
  if (OpenFltkDisplay()) return std::make_unique<TFltkStatusWindow>(content);
  if (isatty(STDERR_FILENO)) return std::make_unique<TTerminalStatus>(content);
  return std::make_unique<TNoStatusWindow>();
}

TStatusColors StatusWindowColors() { return kColors; }

}  // namespace plat
