/*
 * Answers whether this process counts as a server environment and which bridge exports it found.
 * Both public calls read one function-local static, so concurrent first callers wait for a single
 * probe and later ones reuse its result. The program's name is consulted only when the bridge
 * fails to load, so a design host recognised that way has null exports.
 */
#include "common/intf/vekServerEnv.h"

#include "platform/fileops.h"
#include "platform/library.h"
#include "platform/text.h"

namespace till {

namespace {

struct TDecision {
  bool in_server = false;
  TBrokerBridge bridge;
};

TDecision Decide() {
  TDecision d;
  // Kept loaded for the life of the process.
  if (plat::LibraryHandle library =
          plat::LoadLibraryFromFolder(plat::ExecutableDir(), kBrokerBridgeName)) {
    d.bridge.get_context = plat::BindExport(library, kBridgeGetContext);
    d.bridge.get_in_server_env = plat::BindExport(library, kBridgeGetInServerEnv);
    d.in_server = true;
  } else {
    d.in_server = IsDesignHostProgram(plat::ExecutablePath());
  }
  return d;
}

const TDecision& Decision() {
  static const TDecision decision = [] {
    try {
      return Decide();
    } catch (...) {
      // Only an allocation can fail in there; no server environment then.
      return TDecision{};
    }
  }();
  return decision;
}

}  // namespace

bool IsDesignHostProgram(const std::string& program_path) {
  std::string name = plat::ExtractFileName(program_path);
  // The extension is cut off before the search, so "x.vekdesigner" does not match while
  // "VekDesigner64.exe" does.
  name.resize(name.size() - plat::ExtractFileExt(name).size());
  for (char& c : name) c = plat::AnsiLower(c);
  return name.find(kDesignHostMarker) != std::string::npos;
}

bool InServerEnvironment() { return Decision().in_server; }

TBrokerBridge BrokerBridge() { return Decision().bridge; }

}  // namespace till
