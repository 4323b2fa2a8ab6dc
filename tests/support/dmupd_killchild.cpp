// A loader process for the test that kills a loader in the middle of a transfer:
//
//   dmupd_killchild ADDRESS BASEDIR FILE
//
// loads FILE with a TvekLoader from the server at ADDRESS into BASEDIR, printing
// "progress <percent>" for every progress report of the file itself and pausing a little after
// each, so that the test can kill it while the transfer runs.  Exits 0 when the load ends.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/loader/dmupd.h"

namespace {

class TSlowLoader : public till::TvekLoader {
 public:
  void DoProgress(const std::string& text, std::int32_t percent) override {
    if (till::IsDescriptorName(text)) return;
    std::printf("progress %d\n", static_cast<int>(percent));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: dmupd_killchild ADDRESS BASEDIR FILE\n");
    return 2;
  }
  try {
    TSlowLoader loader;
    loader.SetServerAddress(argv[1]);
    loader.SetBaseDir(argv[2]);
    loader.LoadFile(argv[3], "", false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dmupd_killchild: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
