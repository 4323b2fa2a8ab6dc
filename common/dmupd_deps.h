#pragma once
// The services of other modules that the module loader calls, behind one seam so that their
// interfaces touch one file: the configured server address.

#include <string>

namespace till::dmupd_deps {

// The address the loader connects to: the client settings' server address (in contingency
// mode the local contingency server).
std::string ConfiguredServerAddress();

}  // namespace till::dmupd_deps
