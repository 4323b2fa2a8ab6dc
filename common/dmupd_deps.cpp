// The module loader's calls into other modules (see dmupd_deps.h).
#include "common/dmupd_deps.h"

#include <stdexcept>

namespace till::dmupd_deps {

// TODO(port): TvekClientCfg::GetServerAddress once common/vekClientCfg.h is in the tree.
std::string ConfiguredServerAddress() {
  throw std::runtime_error("TvekLoader: the client settings module is not linked in");
}

}  // namespace till::dmupd_deps
