// tillkit locate SERVICE --station DIR: the server address the station's locator finds for a
// service, with the settings of the station folder DIR.
#include <cstdio>
#include <exception>
#include <string>

#include "common/config/vekClientCfg.h"
#include "common/remote/vekLocator.h"
#include "platform/text.h"
#include "tools/tillkit/commands.h"

namespace till::tillkit {
namespace {

constexpr char kLocateHelp[] =
    "usage: tillkit locate SERVICE --station DIR\n"
    "\n"
    "Asks the locator which server implements SERVICE (a method such as\n"
    "varanthus.eventos.lista_vendas, or a library name) as a program of the station folder DIR\n"
    "would: with the client settings of the registry and DIR's vekclient.ini, the locator\n"
    "servers of FORCEADDRESS over TCP or, when it is empty, a UDP broadcast on port 6015.\n"
    "With -contingencia on the command line the station's own server 127.0.0.1:6188 is asked.\n"
    "Prints the address found.  A lookup that fails is reported on standard error with exit\n"
    "code 1.\n";

}  // namespace

// Checks the whole command line before it loads settings or starts the locator, so a usage error
// has nothing to undo.
int RunLocate(std::span<const std::string_view> args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kLocateHelp, stdout);
    return kExitOk;
  }
  std::string service;
  std::string station;
  // Kept apart from the text, so an empty DIR still counts as given.
  bool have_station = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Takes the next argument whatever it looks like. A --station at the very end has none, falls
    // through to the last branch and is refused.
    if (args[i] == "--station" && i + 1 < args.size()) {
      station = std::string(args[++i]);
      have_station = true;
    } else if (args[i] == "-contingencia") {
      // Read by the contingency switch from the command line itself.
    } else if (service.empty() && !args[i].empty() && args[i][0] != '-') {
      // Only the first plain word is the service; a second one ends in the usage error.
      service = std::string(args[i]);
    } else {
      std::fputs(kLocateHelp, stderr);
      return kExitUsage;
    }
  }
  if (service.empty() || !have_station) {
    std::fputs(kLocateHelp, stderr);
    return kExitUsage;
  }
  // Loaded before the locator starts, because the lookup works with these settings.
  TvekClientCfg::LoadSettingsFrom(kSettingsRegistryKey, station);
  StartLocator();
  // Failure is recorded instead of returned, so that StopLocator runs after a failed lookup too.
  int result = kExitOk;
  try {
    const std::string address = LocateServer(service);
    std::printf("%s\n", address.c_str());
  } catch (const std::exception& e) {
    // The system's texts are Windows-1252; the terminal reads UTF-8.
    std::fprintf(stderr, "tillkit locate: %s\n", plat::AnsiToUtf8(e.what()).c_str());
    result = kExitFailure;
  }
  StopLocator();
  // The address may still be buffered, so a failed write can show up only here; it turns a
  // successful lookup into exit code 1.
  if (std::fflush(stdout) != 0) {
    std::fprintf(stderr, "tillkit locate: cannot write to standard output\n");
    return kExitFailure;
  }
  return result;
}

}  // namespace till::tillkit
