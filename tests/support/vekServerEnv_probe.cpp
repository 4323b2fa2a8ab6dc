// Writes what the server-environment test decides for this program into the file named by
// argv[1]: "<in server> <GetContext found> <GetInServerEnv found>", each 0 or 1.  The tests
// build it into folders with and without the bridge library, and under a design-time host's
// name.
#include <cstdio>

#include "common/intf/vekServerEnv.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const till::TBrokerBridge bridge = till::BrokerBridge();
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 3;
  std::fprintf(out, "%d %d %d\n", till::InServerEnvironment() ? 1 : 0,
               bridge.get_context != nullptr ? 1 : 0, bridge.get_in_server_env != nullptr ? 1 : 0);
  return std::fclose(out) == 0 ? 0 : 3;
}
