// Handing out and taking back an idle pooled connection: UseConn + ReleaseConn without any
// network traffic (the connections were opened once, before timing).  Measures the pool lock,
// the reuse search and the connected check, on one thread and on four threads at once.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "linkpool/connpool.h"
#include "tests/support/loopback_server.h"

namespace {

// One server and one pool for every run; the pool is destroyed first.
struct PoolFixture {
  till::test::TLoopbackServer server;
  till::TConnectionPool pool;
  std::string address = server.Address();
};

PoolFixture& Fixture() {
  static PoolFixture fixture;
  return fixture;
}

void BM_AcquireReleaseIdle(benchmark::State& state) {
  PoolFixture& f = Fixture();
  for (auto _ : state) {
    till::TConnectionItem* item = f.pool.Acquire(f.address, false);
    benchmark::DoNotOptimize(item);
    f.pool.Release(item);
  }
  state.SetItemsProcessed(state.iterations());
}

// Enough idle connections for the four-thread run, opened before any timing.
void OpenIdleConnections() {
  PoolFixture& f = Fixture();
  till::TConnectionItem* items[4];
  for (till::TConnectionItem*& item : items) item = f.pool.Acquire(f.address, false);
  for (till::TConnectionItem* item : items) f.pool.Release(item);
}

BENCHMARK(BM_AcquireReleaseIdle)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  OpenIdleConnections();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
