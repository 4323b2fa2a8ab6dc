// Opens one connection stream to the address in argv[1] and reports the outcome.  The e2e tests
// run it from a folder without the connection library to see the program end as a station
// would: a message and exit code 1.
#include <cstdio>
#include <exception>

#include "common/transport/vekClientConn.h"

int main(int argc, char** argv) {
  const char* address = argc > 1 ? argv[1] : "127.0.0.1:1";
  try {
    till::TClientConn conn(address, false);
    std::printf("connected\n");
    return 0;
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
    return 3;
  }
}
