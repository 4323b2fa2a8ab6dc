#pragma once
// The loader program's environment on the real system (tillboot/run.h).

#include <memory>
#include <string>

#include "tillboot/run.h"

namespace till::tillboot {

// Files, programs and settings of this machine; the popup of platform/statuswindow.h; the
// station module loaded by a TStatusLoader (tillboot/statusloader.h); the error box of
// platform/system.h.
class TSystemEnv : public ILoaderEnv {
 public:
  bool FileExists(const std::string& path) override;
  // Through the shell with the verb "open" and a normal window; the exit code is read and
  // ignored.  Throws plat::EOSError when the editor cannot be started or its exit code read.
  void RunSettingsEditor(const std::string& path) override;
  std::string ReadForcedAddress(const std::string& path) override;
  // TvekClientCfg::SaveServerAddress without a list.
  void SaveServerAddress(const std::string& address) override;
  // TvekClientCfg::GetServerAddress.
  std::string ServerAddress() override;
  std::unique_ptr<plat::IStatusWindow> CreateStatusWindow(
      const plat::TStatusContent& content) override;
  // A TStatusLoader loads kStationModule with an empty local path, without force.
  void UpdateStationModule(TStatusDisplay& display) override;
  // Through the shell with the verb "open", no working folder, the window shown (on POSIX
  // the program is run directly, its arguments split from the text, never by a shell).
  // Throws plat::EOSError when it cannot be started.
  void StartProgram(const std::string& program, const std::string& arguments) override;
  void ShowError(const std::string& message, const std::string& caption) override;
};

}  // namespace till::tillboot
