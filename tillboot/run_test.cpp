/*
 * Runs the loader's sequence against a fake environment and compares the exact order of its steps
 * with an expected list. The fake and the popup window it hands out append to one shared log, so
 * what happens to the popup can be ordered against what happens to files, settings and programs. A
 * test sets the fake's files, address and failure switches, calls RunTillboot, then checks the
 * exit code and the log. The plain queries FileExists and ServerAddress are not logged, so their
 * effect shows only in which steps follow.
 */
#include "tillboot/run.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace till::tillboot {
namespace {

// The trailing separator is needed because RunTillboot joins folder and file name by plain
// concatenation. kFolder + kEditorName has to equal kEditor, and kFolder + kSettingsFileName has
// to equal kIni, or the lookups in files would miss.
constexpr char kFolder[] = "C:\\pdv\\";
constexpr char kEditorName[] = "tillparams.exe";
constexpr char kIni[] = "C:\\pdv\\vekclient.ini";
constexpr char kEditor[] = "C:\\pdv\\tillparams.exe";

// Records every step in one log; files exist as listed in files.
class TFakeEnv : public ILoaderEnv {
 public:
  // Holds a reference to the environment's log, so the environment must outlive the window.
  // RunTillboot keeps to this by destroying the window before it returns.
  class TWindow : public plat::IStatusWindow {
   public:
    explicit TWindow(std::vector<std::string>& log) : log_(log) {}
    // Destruction is how the sequence takes the popup down, so it is logged as a step. Its place
    // in the log proves that the popup is gone before an error box opens or the program starts.
    ~TWindow() override { log_.push_back("destroy window"); }
    // Repainting is left out of the log, here and in Update, so the expected lists hold only the
    // steps of the sequence.
    void Invalidate(const plat::TStatusRect&) override {}
    void Show() override { log_.push_back("show window"); }
    void Update() override {}

   private:
    std::vector<std::string>& log_;
  };

  bool FileExists(const std::string& path) override { return files.count(path) != 0; }
  void RunSettingsEditor(const std::string& path) override {
    log.push_back("run editor " + path);
    // Thrown after the log entry, so a failed attempt still shows in the log. StartProgram and
    // UpdateStationModule keep the same order.
    if (editor_error) throw std::runtime_error("editor could not start");
    // RunTillboot looks for the settings file a second time after the editor; this insertion is
    // what makes that second look succeed.
    if (editor_writes_ini) files.insert(kIni);
  }
  std::string ReadForcedAddress(const std::string& path) override {
    log.push_back("read address " + path);
    return "10.0.0.5:6015";
  }
  void SaveServerAddress(const std::string& address) override {
    log.push_back("save address " + address);
    // Kept so that the ServerAddress check that follows sees it. Without this, the case that
    // starts with no address and lets the editor write the file would end with
    // kErrNoServerAddress.
    server_address = address;
  }
  std::string ServerAddress() override { return server_address; }
  std::unique_ptr<plat::IStatusWindow> CreateStatusWindow(const plat::TStatusContent&) override {
    log.push_back("create window");
    return std::make_unique<TWindow>(log);
  }
  void UpdateStationModule(TStatusDisplay& display) override {
    log.push_back("update");
    // The popup is shown by the first report, not by its creation, so this call is what puts "show
    // window" after "update" in the log. It comes before the throw, so a failed update has a
    // visible popup to take down as well.
    display.Report("apps\\tillprep.exe", 100);
    if (!update_error.empty()) throw std::runtime_error(update_error);
  }
  void StartProgram(const std::string& program, const std::string& arguments) override {
    // The brackets make the limits of the argument text visible, including the space that follows
    // its last quoted argument.
    log.push_back("start " + program + " [" + arguments + "]");
    if (start_error) throw std::runtime_error("no such file");
  }
  void ShowError(const std::string& message, const std::string& caption) override {
    log.push_back("error box " + caption + ": " + message);
  }

  std::set<std::string> files;
  // What the process's settings name (the registry, or contingency mode, may give one without
  // the settings file).
  std::string server_address;
  bool editor_writes_ini = false;
  bool editor_error = false;
  bool start_error = false;
  std::string update_error;
  std::vector<std::string> log;
};

// Argument 0 is the loader and argument 1 the program. The argument text starts after the first
// argument without a leading "-", here app.exe, so it becomes "-x" "a b" with each argument quoted
// and followed by a space.
const std::vector<std::string> kArgs = {"C:\\pdv\\tillboot.exe", "C:\\pdv\\app.exe", "-x", "a b"};

TEST(RunTillbootTest, WithSettingsUpdatesThenStartsTheProgram) {
  TFakeEnv env;
  // The editor is present too, so the absence of "run editor" from the log shows that an existing
  // settings file is enough to skip it.
  env.files = {kIni, kEditor};
  EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 0);
  const std::vector<std::string> expected = {"create window", "update", "show window",
                                             "destroy window",
                                             "start C:\\pdv\\app.exe [\"-x\" \"a b\" ]"};
  EXPECT_EQ(env.log, expected);
}

struct TStartCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> log_tail;  // after the window is destroyed
};

TEST(RunTillbootTest, StartsOnlyANamedProgram) {
  // The program is args[1] even when it begins with "-", while the argument text begins after the
  // first argument that does not. So "-contingencia app y" starts -contingencia with "y" alone,
  // and "app" appears in neither place.
  const TStartCase cases[] = {
      {"no arguments", {"tillboot"}, {"destroy window"}},
      {"empty program", {"tillboot", "", "x"}, {"destroy window"}},
      {"program alone", {"tillboot", "app"}, {"destroy window", "start app []"}},
      {"switch as program",
       {"tillboot", "-contingencia", "app", "y"},
       {"destroy window", "start -contingencia [\"y\" ]"}},
  };
  for (const TStartCase& c : cases) {
    TFakeEnv env;
    env.files = {kIni};
    EXPECT_EQ(RunTillboot(c.args, kFolder, kEditorName, env), 0) << c.name;
    // The tail starts after "create window", "update" and "show window". A shorter log would make
    // begin() + 3 invalid, so the test stops here instead of going on to build the range.
    ASSERT_GE(env.log.size(), 3u) << c.name;
    const std::vector<std::string> tail(env.log.begin() + 3, env.log.end());
    EXPECT_EQ(tail, c.log_tail) << c.name;
  }
}

struct TSettingsCase {
  const char* name;
  bool editor_present;
  bool editor_writes_ini;
  std::string configured_address;  // before the editor runs
  std::vector<std::string> log_before_update;  // after "create window"
};

// Without the settings file the editor runs once, and the address entered there is taken
// only when the file exists afterwards.  Without any address then, the station stops at once
// with a message that says so (below).
TEST(RunTillbootTest, SettingsEditorWhenTheSettingsFileIsMissing) {
  // The first and third cases need an address from the start, because no address is saved in them
  // and the run would otherwise stop before the update. The second starts with none and gets
  // through only by the address read from the new file.
  const TSettingsCase cases[] = {
      {"editor missing, an address from the registry", false, false, "10.0.0.1:6015", {}},
      {"editor writes the file",
       true,
       true,
       "",
       {"run editor C:\\pdv\\tillparams.exe", "read address C:\\pdv\\vekclient.ini",
        "save address 10.0.0.5:6015"}},
      {"editor ends without the file, an address from the registry",
       true,
       false,
       "10.0.0.1:6015",
       {"run editor C:\\pdv\\tillparams.exe"}},
  };
  for (const TSettingsCase& c : cases) {
    TFakeEnv env;
    if (c.editor_present) env.files.insert(kEditor);
    env.editor_writes_ini = c.editor_writes_ini;
    env.server_address = c.configured_address;
    EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 0) << c.name;
    std::vector<std::string> expected = {"create window"};
    expected.insert(expected.end(), c.log_before_update.begin(), c.log_before_update.end());
    expected.insert(expected.end(), {"update", "show window", "destroy window",
                                     "start C:\\pdv\\app.exe [\"-x\" \"a b\" ]"});
    EXPECT_EQ(env.log, expected) << c.name;
  }
}

// No settings file and no address after the editor (missing, cancelled, or saved without an
// address): no transfer is tried, the message says what to do, exit code 1.
TEST(RunTillbootTest, AStationWithoutAServerAddressStopsWithAPlainMessage) {
  struct TCase {
    const char* name;
    bool editor_present;
    bool editor_writes_ini;
    std::vector<std::string> editor_log;
  } const cases[] = {
      {"editor missing", false, false, {}},
      {"editor cancelled", true, false, {"run editor C:\\pdv\\tillparams.exe"}},
  };
  for (const TCase& c : cases) {
    TFakeEnv env;
    if (c.editor_present) env.files.insert(kEditor);
    env.editor_writes_ini = c.editor_writes_ini;
    // server_address is left empty and neither case writes the settings file, so nothing is read
    // or saved and the address check ends the run before "update".
    EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 1) << c.name;
    std::vector<std::string> expected = {"create window"};
    expected.insert(expected.end(), c.editor_log.begin(), c.editor_log.end());
    expected.insert(expected.end(),
                    {"destroy window", std::string("error box tillboot: ") + kErrNoServerAddress});
    EXPECT_EQ(env.log, expected) << c.name;
  }
}

// An error ends the program with 1: the window goes first, then the error box; the station
// program is not started.
TEST(RunTillbootTest, ErrorDestroysTheWindowShowsTheMessageAndStartsNothing) {
  // The accented letters are single Windows-1252 bytes. A \x escape takes in all hex digits that
  // follow it, so it ends here only because "o" and "v" are not hex digits; before a letter from a
  // to f the literal would have to be split.
  const std::string kUpdateFailed =
      "N\xE3o foi poss\xEDvel atualizar o arquivo C:\\pdv\\tillprep.exe";
  {
    TFakeEnv env;
    env.files = {kIni};
    env.update_error = kUpdateFailed;
    EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 1);
    const std::vector<std::string> expected = {"create window", "update", "show window",
                                               "destroy window",
                                               "error box tillboot: " + kUpdateFailed};
    EXPECT_EQ(env.log, expected);
  }
  {
    TFakeEnv env;
    // Without the settings file the editor is tried, and its failure ends the run at that point:
    // no address is read and no update is logged.
    env.files = {kEditor};
    env.editor_error = true;
    EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 1);
    const std::vector<std::string> expected = {
        "create window", "run editor C:\\pdv\\tillparams.exe", "destroy window",
        "error box tillboot: editor could not start"};
    EXPECT_EQ(env.log, expected);
  }
}

// A station program that does not start is an error the user sees, not a silent exit 0.
TEST(RunTillbootTest, AProgramThatCannotBeStartedIsShownAndEndsWith1) {
  TFakeEnv env;
  env.files = {kIni};
  env.start_error = true;
  EXPECT_EQ(RunTillboot(kArgs, kFolder, kEditorName, env), 1);
  // The popup is destroyed before the start is tried, so the error box stands alone. Its text is
  // kErrStartFailed, args[1], CR LF and the message of the exception.
  const std::vector<std::string> expected = {
      "create window",
      "update",
      "show window",
      "destroy window",
      "start C:\\pdv\\app.exe [\"-x\" \"a b\" ]",
      "error box tillboot: N\xE3o foi poss\xEDvel iniciar o programa C:\\pdv\\app.exe\r\nno such file"};
  EXPECT_EQ(env.log, expected);
}

}  // namespace
}  // namespace till::tillboot
