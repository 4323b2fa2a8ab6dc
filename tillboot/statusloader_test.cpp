/*
 * Checks the order in which a progress report reaches the OnProgress handler and the popup, and
 * what is left when the handler throws. Handler and fake window write to one log, so their calls
 * can be ordered against each other. DoProgress is called directly, without loading a module.
 */
#include "tillboot/statusloader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace till::tillboot {
namespace {

// Logs what reaches the window, in one log with the loader's OnProgress.
class TLogWindow : public plat::IStatusWindow {
 public:
  explicit TLogWindow(std::vector<std::string>& log) : log_(log) {}
  void Invalidate(const plat::TStatusRect&) override { log_.push_back("invalidate"); }
  void Show() override { log_.push_back("show"); }
  void Update() override { log_.push_back("update"); }

 private:
  std::vector<std::string>& log_;
};

class StatusLoaderTest : public testing::Test {
 protected:
  // The order of declaration matters: window_, display_ and loader_ take references to members
  // above them, and are destroyed before those.
  std::vector<std::string> log_;
  plat::TStatusContent content_;
  TLogWindow window_{log_};
  TStatusDisplay display_{window_, content_};
  TStatusLoader loader_{display_};
};

TEST_F(StatusLoaderTest, InheritedReportRunsBeforeThePopup) {
  loader_.OnProgress = [this](TCustomLoader& sender, const std::string& text, std::int32_t p) {
    EXPECT_EQ(&sender, &loader_);
    log_.push_back("OnProgress " + text + " " + std::to_string(p));
  };
  loader_.DoProgress("apps\\tillprep.exe", 0);
  loader_.DoProgress("apps\\tillprep.exe", 40);
  // Percent 0 equals the initial content, so the first report invalidates only the text. The
  // second changes only the percentage and finds the window already shown.
  const std::vector<std::string> expected = {
      "OnProgress apps\\tillprep.exe 0",  "invalidate", "show",  "update",
      "OnProgress apps\\tillprep.exe 40", "invalidate", "update"};
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(content_.text, "apps\\tillprep.exe");
  EXPECT_EQ(content_.percent, 40);
}

// A failing handler cancels the load (dmupd); the popup keeps what it showed.
TEST_F(StatusLoaderTest, FailingHandlerLeavesThePopupAlone) {
  loader_.OnProgress = [](TCustomLoader&, const std::string&, std::int32_t) {
    throw std::runtime_error("handler failed");
  };
  EXPECT_THROW(loader_.DoProgress("apps\\tillprep.exe", 10), std::runtime_error);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(display_.WindowShown());
  EXPECT_EQ(content_.text, "");
}

}  // namespace
}  // namespace till::tillboot
