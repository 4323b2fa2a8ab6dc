#pragma once
// The loader's progress reports shown in the status popup (platform/statuswindow.h).

#include <string>

#include "platform/statuswindow.h"

namespace till::tillboot {

// Keeps the status text and percentage that the popup paints, marks what a report changes for
// repainting, shows the popup at the first report and paints it at once.  Does not own the
// window or the content; both must outlive it.  One thread.
class TStatusDisplay {
 public:
  TStatusDisplay(plat::IStatusWindow& window, plat::TStatusContent& content)
      : window_(window), content_(content) {}

  // One progress report of the loader: text (Windows-1252) and percent.
  //   1. a text other than the last one is stored and the text line invalidated;
  //   2. a percentage other than the last one is stored and the bar frame invalidated;
  //   3. the window is shown if it has not been yet;
  //   4. if anything was invalidated or the window was just shown, it is painted before
  //      Report returns (nothing else paints it: no message loop runs).
  void Report(const std::string& text, int percent);

  bool WindowShown() const { return window_shown_; }

 private:
  plat::IStatusWindow& window_;
  plat::TStatusContent& content_;
  bool window_shown_ = false;
};

}  // namespace till::tillboot
