#pragma once
// The loader program's main sequence, over the things it does to the system (ILoaderEnv), so
// that the sequence can be run against a recording fake.  main.cpp runs it with TSystemEnv
// (tillboot/systemenv.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/config/vekClientCfg.h"
#include "platform/statuswindow.h"
#include "tillboot/statusdisplay.h"

namespace till::tillboot {

// The settings file is kSettingsFileName of common/config/vekClientCfg.h; when it is missing the
// settings editor is run once.
// The settings editor's argument that makes it show only the address and version fields.
inline constexpr char kSettingsEditorArgument[] = "noevento";
inline constexpr std::uint32_t kSettingsEditorWaitMs = 120000;
// The station program's module, as the server names it.
inline constexpr char kStationModule[] = "tillprep.exe";
// Caption of the error box.
inline constexpr char kErrorCaption[] = "tillboot";
// Followed by the program, CR LF and the system's error: the station program did not start.
inline constexpr char kErrStartFailed[] = "N\xE3o foi poss\xEDvel iniciar o programa ";
// A station without a settings file still has no server address after the settings editor (it
// is missing, or the user cancelled it): nothing could be fetched.
inline constexpr char kErrNoServerAddress[] =
    "Este terminal n\xE3o tem endere\xE7o de servidor configurado.\r\n"
    "Execute tillparams na pasta do programa e informe o endere\xE7o em \"For\xE7"
    "ar endere\xE7o do servidor\", ou crie o arquivo vekclient.ini com a se\xE7\xE3o [CLIENT] "
    "e a linha FORCEADDRESS=servidor:porta.";

class ILoaderEnv {
 public:
  virtual ~ILoaderEnv() = default;

  virtual bool FileExists(const std::string& path) = 0;
  // Starts the settings editor at path with kSettingsEditorArgument, its folder as working
  // folder, and waits up to kSettingsEditorWaitMs for it.  Throws when it cannot be started.
  virtual void RunSettingsEditor(const std::string& path) = 0;
  // FORCEADDRESS of section CLIENT of the settings file at path, empty when missing.
  virtual std::string ReadForcedAddress(const std::string& path) = 0;
  // Makes address the server address of this process and writes it to the settings file.
  virtual void SaveServerAddress(const std::string& address) = 0;
  // The server address this process uses (empty: none configured).
  virtual std::string ServerAddress() = 0;
  // The status popup, not shown, painting content.
  virtual std::unique_ptr<plat::IStatusWindow> CreateStatusWindow(
      const plat::TStatusContent& content) = 0;
  // Brings kStationModule and the files it depends on up to date, reporting progress to
  // display.  Throws the update's error.
  virtual void UpdateStationModule(TStatusDisplay& display) = 0;
  // Starts program with the argument text.  Throws when it cannot be started.
  virtual void StartProgram(const std::string& program, const std::string& arguments) = 0;
  // The modal error box.
  virtual void ShowError(const std::string& message, const std::string& caption) = 0;
};

// Runs the loader and returns the exit code.  args is the command line, argument 0 first;
// program_folder the executable's folder with a trailing separator; settings_editor the file
// name of the settings editor in that folder.
//
//   1. the status popup is created, not shown;
//   2. when program_folder + kSettingsFileName is missing: the settings editor is run if it is
//      there, and if the settings file exists afterwards, its FORCEADDRESS becomes the server
//      address; when there is still no server address, the error kErrNoServerAddress (no
//      transfer is tried);
//   3. kStationModule is brought up to date, progress shown in the popup;
//   4. the popup is destroyed;
//   5. a non-empty args[1] is started with BuildArgumentText(args) (tillboot/args.h); 0.
// An error in 1 to 3 destroys the popup, then shows the error's message in the error box and
// returns 1 without starting anything.  A program that cannot be started in 5 shows
// kErrStartFailed + args[1] + CR LF + the error's message in the error box and returns 1.
int RunTillboot(const std::vector<std::string>& args, const std::string& program_folder,
                const std::string& settings_editor, ILoaderEnv& env);

}  // namespace till::tillboot
