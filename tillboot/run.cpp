#include "tillboot/run.h"

#include <exception>
#include <stdexcept>

#include "tillboot/args.h"

namespace till::tillboot {

int RunTillboot(const std::vector<std::string>& args, const std::string& program_folder,
                const std::string& settings_editor, ILoaderEnv& env) {
  // Declared before the window, which paints it until it is destroyed.
  plat::TStatusContent content;
  std::unique_ptr<plat::IStatusWindow> window;
  try {
    window = env.CreateStatusWindow(content);

    const std::string settings_file = program_folder + kSettingsFileName;
    if (!env.FileExists(settings_file)) {
      const std::string editor = program_folder + settings_editor;
      if (env.FileExists(editor)) env.RunSettingsEditor(editor);
      // The settings were loaded before the file existed: take the address just entered.
      if (env.FileExists(settings_file)) {
        env.SaveServerAddress(env.ReadForcedAddress(settings_file));
      }
      // Without an address every transfer would fail after its retries with a message that
      // names no server: say what is missing instead.
      if (env.ServerAddress().empty()) throw std::runtime_error(kErrNoServerAddress);
    }

    TStatusDisplay display(*window, content);
    env.UpdateStationModule(display);
  } catch (const std::exception& e) {
    window.reset();
    env.ShowError(e.what(), kErrorCaption);
    return 1;
  }
  window.reset();

  if (args.size() > 1 && !args[1].empty()) {
    try {
      env.StartProgram(args[1], BuildArgumentText(args));
    } catch (const std::exception& e) {
      // The station would otherwise stay without its program and without a word.
      env.ShowError(kErrStartFailed + args[1] + "\r\n" + e.what(), kErrorCaption);
      return 1;
    }
  }
  return 0;
}

}  // namespace till::tillboot
