// tillserver: the reference application server.  See server.h for the object it runs and
// options.h (--help) for the command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/signals.h"
#include "tools/tillserver/options.h"
#include "tools/tillserver/server.h"

namespace till::tillserver {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// Differs from kExitFailure, so a caller can tell a bad command line from a server that did not
// start.
constexpr int kExitUsage = 2;

// Written by the terminate handler and polled by Main. It must be lock-free because a handler may
// interrupt a thread at any point, where waiting for a lock could hang.
std::atomic<bool> g_terminate{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnTerminate() { g_terminate.store(true); }

int Main(const std::vector<std::string_view>& args) {
  TServerOptions options;
  if (auto err = ParseOptions(args, options)) {
    std::fprintf(stderr, "tillserver: %s\n", err->c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText().c_str(), stdout);
    return kExitOk;
  }
  // Installed before the server starts, so a request that arrives during the start is kept in the
  // flag and ends the wait loop at once.
  if (!plat::OnTerminateRequest(OnTerminate)) {
    std::fprintf(stderr, "tillserver: cannot install the terminate handler\n");
    return kExitFailure;
  }
  TTillServer server(options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "tillserver: %s\n", err->c_str());
    return kExitFailure;
  }
  std::printf("tillserver listening on %s\n", server.Address().c_str());
  // Output to a pipe is buffered in blocks; without the flush a program waiting for this line
  // would not see it.
  std::fflush(stdout);
  while (!g_terminate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  if (options.verbose) std::fprintf(stderr, "tillserver: stopped\n");
  return kExitOk;
}

}  // namespace
}  // namespace till::tillserver

int main(int argc, char** argv) {
  try {
    // argc may be 0, and then the range must be empty instead of starting past its end.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return till::tillserver::Main(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tillserver: %s\n", e.what());
    return till::tillserver::kExitFailure;
  }
}
