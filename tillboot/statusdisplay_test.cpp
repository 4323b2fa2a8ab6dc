/*
 * Feeds sequences of reports to a TStatusDisplay and compares the calls it makes on a fake window,
 * in order, with an expected log. The display and the fake refer to the same TStatusContent, so a
 * logged update holds what a real paint would find at that moment; content stored after the paint
 * would show up as a stale value. A separate table checks the width of the bar's filled part,
 * inside and outside 0 to 100 percent.
 */
#include "tillboot/statusdisplay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace till::tillboot {
namespace {

// Records what the display asks of the window; an update also records the content it would
// paint.
class TFakeStatusWindow : public plat::IStatusWindow {
 public:
  explicit TFakeStatusWindow(const plat::TStatusContent& content) : content_(content) {}

  void Invalidate(const plat::TStatusRect& rect) override {
    if (rect == plat::kStatusTextRect) {
      log.push_back("invalidate text");
    } else if (rect == plat::kStatusBarRect) {
      log.push_back("invalidate bar");
    } else {
      // No expected log contains this entry, so invalidating a wrong area fails the test.
      log.push_back("invalidate other");
    }
  }
  void Show() override { log.push_back("show"); }
  void Update() override {
    log.push_back("update '" + content_.text + "' " + std::to_string(content_.percent));
  }

  std::vector<std::string> log;

 private:
  // A reference, not a copy: the display changes the content after the window has been built.
  const plat::TStatusContent& content_;
};

struct TReport {
  std::string text;
  int percent;
};

struct TDisplayCase {
  const char* name;
  std::vector<TReport> reports;
  std::vector<std::string> log;
};

// The content starts with an empty text and percent 0, so a first report of "a" at 0 invalidates
// only the text, while "a" at 100 invalidates both.
const TDisplayCase kDisplayCases[] = {
    {"FirstReportShowsAndPaints",
     {{"apps\\tillprep.exe", 0}},
     {"invalidate text", "show", "update 'apps\\tillprep.exe' 0"}},
    {"RepeatedReportPaintsNothing",
     {{"apps\\tillprep.exe", 0}, {"apps\\tillprep.exe", 0}},
     {"invalidate text", "show", "update 'apps\\tillprep.exe' 0"}},
    {"PercentOnlyInvalidatesTheBar",
     {{"a", 0}, {"a", 50}},
     {"invalidate text", "show", "update 'a' 0", "invalidate bar", "update 'a' 50"}},
    {"TextOnlyInvalidatesTheTextLine",
     {{"a", 100}, {"a n. 2", 100}},
     {"invalidate text", "invalidate bar", "show", "update 'a' 100", "invalidate text",
      "update 'a n. 2' 100"}},
    {"BothChanged",
     {{"a", 0}, {"b", 30}},
     {"invalidate text", "show", "update 'a' 0", "invalidate text", "invalidate bar",
      "update 'b' 30"}},
    // Nothing differs from the initial content, yet the window appears: it is painted once.
    {"FirstReportWithoutChangeStillPaints", {{"", 0}}, {"show", "update '' 0"}},
    {"ShownOnce",
     {{"", 0}, {"", 0}, {"x", 0}},
     {"show", "update '' 0", "invalidate text", "update 'x' 0"}},
};

class StatusDisplayTest : public testing::TestWithParam<TDisplayCase> {};

TEST_P(StatusDisplayTest, InvalidatesShowsAndPaints) {
  plat::TStatusContent content;
  TFakeStatusWindow window(content);
  TStatusDisplay display(window, content);
  EXPECT_FALSE(display.WindowShown());
  for (const TReport& r : GetParam().reports) display.Report(r.text, r.percent);
  EXPECT_EQ(window.log, GetParam().log);
  EXPECT_TRUE(display.WindowShown());
  // back() needs at least one report, so a case with an empty reports list is not allowed.
  EXPECT_EQ(content.text, GetParam().reports.back().text);
  EXPECT_EQ(content.percent, GetParam().reports.back().percent);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusDisplayTest, testing::ValuesIn(kDisplayCases),
                         [](const testing::TestParamInfo<TDisplayCase>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The bar's fill: Trunc(188 * percent / 100), and never outside the bar.
TEST(StatusBarFillWidthTest, TruncatesAndStaysInsideTheBar) {
  // For 33 percent 188 * 33 / 100 is 62.04, giving 62; for 99 it is 186.12, giving 186. Values
  // above 100 stay at 188 and negative ones at 0.
  struct {
    int percent;
    int fill;
  } const cases[] = {{0, 0},     {1, 1},     {33, 62},   {50, 94}, {99, 186},
                     {100, 188}, {101, 188}, {250, 188}, {-1, 0},  {-100, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat::StatusBarFillWidth(c.percent), c.fill) << "percent " << c.percent;
  }
}

}  // namespace
}  // namespace till::tillboot
