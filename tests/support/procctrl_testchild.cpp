// The child program of the process-control tests.
//
//   procctrl_testchild                 appends "ran" to <its own path>.ran, exits 0
//   procctrl_testchild args A B ...    prints "[A]", "[B]", ... one per line, exits 0
//   procctrl_testchild exit N          exits with N
//   procctrl_testchild quit            prints "ready", waits for the quit request, exits 7
//   procctrl_testchild ignore MUTEX    takes the named mutex, prints "ready" and ignores the
//                                      quit request for 60 s (the mutex stays owned until the
//                                      process ends, so a test sees it abandoned when the
//                                      process was ended)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/library.h"
#include "platform/namedmutex.h"
#include "platform/process.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::ofstream(plat::ExecutablePath() + ".ran", std::ios::app | std::ios::binary) << "ran\n";
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "quit") {
    plat::AcceptQuitRequests();
    Say("ready");
    return plat::WaitForQuitRequest(60000) ? 7 : 9;
  }
  if (mode == "ignore" && argc > 2) {
    plat::TNamedMutex mutex(argv[2]);
    if (mutex.Wait(5000) != plat::MutexWait::kAcquired) return 10;
    // The request arrives in a queue (Windows) or as a blocked signal (POSIX) that is never
    // looked at.
    plat::AcceptQuitRequests();
    Say("ready");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 8;
  }
  std::fprintf(stderr, "procctrl_testchild: unknown mode\n");
  return 2;
}
