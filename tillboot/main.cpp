// tillboot PROGRAM [ARGUMENTS...]: the station loader.  Brings tillprep.exe and the files it
// depends on up to date from the application server, with a status popup while it transfers,
// then starts PROGRAM with the arguments after the first one that does not begin with "-".
// Exit code 0 after a successful run, 1 when an error ended it (the error shown in a message
// box; on POSIX without a display, on stderr).
#include <exception>
#include <string>

#include "common/config/vekClientCfg.h"
#include "platform/cmdline.h"
#include "platform/fileops.h"
#include "platform/system.h"
#include "tillboot/run.h"
#include "tillboot/systemenv.h"

namespace {

// The settings editor beside the loader: tillparams.exe on Windows.
constexpr char kSettingsEditor[] = "tillparams" TILL_EXE_SUFFIX;

}  // namespace

int main() {
  using namespace till::tillboot;
  try {
    till::TvekClientCfg::LoadSettings();
    TSystemEnv env;
    return RunTillboot(plat::CommandLineArgs(), plat::ExtractFilePath(plat::ExecutablePath()),
                       kSettingsEditor, env);
  } catch (const std::exception& e) {
    plat::ShowMessageBox(e.what(), kErrorCaption);
    return 1;
  }
}
