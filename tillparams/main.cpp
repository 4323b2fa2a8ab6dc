// tillparams ["noevento"]: the settings editor.  Shows "Editor de parâmetros", where the
// station's client settings are edited and the sales events and the branch are picked from the
// server's lists; OK writes vekclient.ini beside the program.  With "noevento" (tillboot starts
// it so on a station without settings) only the basic settings are offered and nothing is read.
// Exit code 0 when the window was closed (saved or cancelled), 1 when it could not be shown.
#include <exception>
#include <string>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "common/config/vekContingenciaUtils.h"
#include "common/expr/vekCalcEngine.h"
#include "common/intf/vekIntf.h"
#include "common/remote/vekCallMethod.h"
#include "common/remote/vekStationEnv.h"
#include "platform/cmdline.h"
#include "platform/fileops.h"
#include "platform/formwindow.h"
#include "platform/inifile.h"
#include "platform/system.h"
#include "tillparams/formface.h"
#include "tillparams/paramsform.h"
#include "tillparams/settingsfile.h"

namespace {

using namespace till;
using namespace till::tillparams;

TParamsCalls ServerCalls() {
  TParamsCalls calls;
  calls.call = [](const std::string& method, const std::vector<std::string>& names,
                  const std::vector<TCallParam>& values) -> std::unique_ptr<TvekRecordset> {
    return CallMethod(method, names, "", values);
  };
  calls.call_row = [](const std::string& method, const std::vector<std::string>& names,
                      std::vector<Variant>& row, const std::vector<TCallParam>& values) {
    return CallMethodRow(method, names, "", row, values);
  };
  return calls;
}

int RunEditor(const std::vector<std::string>& args) {
  const std::string folder = plat::ExtractFilePath(plat::ExecutablePath());
  const std::string settings_path = folder + kSettingsFileName;
  const bool reduced = args.size() > 1 && args[1] == kReducedArgument;

  SelectInterfaceFiles();
  TParamsForm form(ServerCalls(), reduced);
  std::string start_error;
  try {
    form.Start(plat::TIniFile(settings_path));
  } catch (const std::exception& e) {
    // The steps after the failed one are skipped; the window shows what was read.
    start_error = e.what();
  }
  if (!start_error.empty()) plat::ShowMessageBox(start_error, kWindowCaption);
  plat::RunFormWindow(FormSpec(form), [&](const plat::TFormEvent& event) {
    return ApplyFormEvent(form, event,
                          [&](const auto& writes) { SaveClientSettings(settings_path, writes); });
  });
  return 0;
}

}  // namespace

int main() {
  // The framework first, in the order the programs start it: the settings, the remote-call
  // facilities (activity registry, process information, locator), the recordset calculations
  // (calculated fields of results), the interface library.
  int result = 1;
  try {
    TvekClientCfg::LoadSettings();
    StartRemoteCalls();
    StartRecordsetCalculations();
  } catch (const std::exception& e) {
    plat::ShowMessageBox(e.what(), kWindowCaption);
    return 1;
  }
  try {
    StartInterfaces();
    result = RunEditor(plat::CommandLineArgs());
  } catch (const std::exception& e) {
    plat::ShowMessageBox(e.what(), kWindowCaption);
    result = 1;
  }
  StopInterfaces();
  StopRemoteCalls();
  return result;
}
