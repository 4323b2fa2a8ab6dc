#pragma once
// The POSIX backends' way into FLTK (the status popup and the message box).  Include it after
// the other headers of a file: the X11 headers behind it define macros such as Status and None.
#include <FL/Fl.H>
#include <FL/x.H>

#include <cstdlib>

namespace plat {

// True when FLTK can draw: its X display was opened before or can be opened now.  We open the
// display ourselves, because FLTK's own opening ends the process when there is none.
// Main thread only.
inline bool OpenFltkDisplay() {
  if (fl_display != nullptr) return true;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  fl_open_display(display);
  return true;
}

}  // namespace plat
