/*
 * Carries out the loader's steps on the real machine by handing them to the platform layer, the
 * client configuration and a TStatusLoader. The class has no fields: the server address is saved
 * and read through TvekClientCfg, and the popup belongs to the caller.
 */
#include "tillboot/systemenv.h"

#include <exception>

#include "common/config/vekClientCfg.h"
#include "platform/file.h"
#include "platform/fileops.h"
#include "platform/inifile.h"
#include "platform/process.h"
#include "platform/system.h"
#include "tillboot/statusloader.h"

namespace till::tillboot {

bool TSystemEnv::FileExists(const std::string& path) { return plat::FileExists(path); }

// Returning does not mean that settings were saved: the editor may have been cancelled or may
// still be open. RunTillboot therefore looks for the settings file again afterwards.
void TSystemEnv::RunSettingsEditor(const std::string& path) {
  plat::TProcess editor =
      plat::ShellStart(path, "open", kSettingsEditorArgument, plat::ExtractFilePath(path),
                       plat::ShowMode::kShowNormal);
  if (!editor.IsValid()) return;  // handed to an editor that was already running
  // After the time limit the loader goes on without the editor; the code is not used.
  editor.Wait(kSettingsEditorWaitMs);
  (void)editor.ExitCode();
}

std::string TSystemEnv::ReadForcedAddress(const std::string& path) {
  return plat::TIniFile(path).ReadString(kClientSection, kForceAddressKey, "");
}

void TSystemEnv::SaveServerAddress(const std::string& address) {
  TvekClientCfg::SaveServerAddress(address);
}

std::string TSystemEnv::ServerAddress() { return TvekClientCfg::GetServerAddress(); }

std::unique_ptr<plat::IStatusWindow> TSystemEnv::CreateStatusWindow(
    const plat::TStatusContent& content) {
  return plat::CreateStatusWindow(content);
}

void TSystemEnv::UpdateStationModule(TStatusDisplay& display) {
  TStatusLoader loader(display);
  loader.Load(kStationModule, "", false);
}

void TSystemEnv::StartProgram(const std::string& program, const std::string& arguments) {
  // The returned process is not kept, so nothing waits for the program and the loader can end
  // while it runs.
  plat::ShellStart(program, "open", arguments, "", plat::ShowMode::kShow);
}

void TSystemEnv::ShowError(const std::string& message, const std::string& caption) {
  plat::ShowMessageBox(message, caption);
}

}  // namespace till::tillboot
