#include "tillboot/statusdisplay.h"

namespace till::tillboot {

void TStatusDisplay::Report(const std::string& text, int percent) {
  bool changed = false;
  if (text != content_.text) {
    content_.text = text;
    window_.Invalidate(plat::kStatusTextRect);
    changed = true;
  }
  if (percent != content_.percent) {
    content_.percent = percent;
    window_.Invalidate(plat::kStatusBarRect);
    changed = true;
  }
  bool just_shown = false;
  if (!window_shown_) {
    window_.Show();
    window_shown_ = true;
    just_shown = true;
  }
  // A window shown by a report that changed nothing must still be painted once: otherwise it
  // would stay blank until the next change.
  if (changed || just_shown) window_.Update();
}

}  // namespace till::tillboot
