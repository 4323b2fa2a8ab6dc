// popupshot [SECONDS]: shows the loader's status popup as a transfer would leave it, for the
// screenshot tests (tests/e2e/popup_screenshot.sh).  A long text is reported first and then
// the short text of a second attempt at 50 percent, so the screenshot also shows whether the
// text line was cleared.  Prints the colours the popup paints with, then keeps the window up
// for SECONDS (default 60) and exits 0.  Exit code 1 when the popup cannot be created.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/statuswindow.h"
#include "tillboot/statusdisplay.h"

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  try {
    plat::TStatusContent content;
    const auto window = plat::CreateStatusWindow(content);
    till::tillboot::TStatusDisplay display(*window, content);
    display.Report("WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW", 0);
    display.Report("apps\\tillprep.exe n. 2", 50);

    const plat::TStatusColors colors = plat::StatusWindowColors();
    std::printf("popup window=%06x shadow=%06x highlight=%06x text=%06x\n",
                static_cast<unsigned>(colors.window), static_cast<unsigned>(colors.shadow),
                static_cast<unsigned>(colors.highlight), static_cast<unsigned>(colors.text));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "popupshot: %s\n", e.what());
    return 1;
  }
  return 0;
}
