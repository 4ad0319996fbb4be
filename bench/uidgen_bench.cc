// Ids per second from the generator core, from several threads at once.
#include <benchmark/benchmark.h>

#include "common/uidgen/core/uid_gen.h"

namespace {

common::uidgen::core::UidGen& Generator() {
  static auto gen = [] {
    auto g = common::uidgen::core::NewUidGen("bench");
    g->Reset(1ull << 40);  // far below the renewal threshold for any run length
    return g;
  }();
  return *gen;
}

void BM_Next(benchmark::State& state) {
  auto& gen = Generator();
  for (auto _ : state) benchmark::DoNotOptimize(gen.Next());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Next)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
