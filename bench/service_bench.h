// The main of a bench that runs the service through the end-to-end rig: it runs the benchmarks
// the arguments pick, then stops every service the runs started (a term signal, then a kill
// when one does not end within the rig's wait) and ends the process at once, so that the
// stand-ins and clients that a bench keeps for the whole process are not torn down under their
// running tasks. A rig that is never destroyed would otherwise leave its service running after
// the bench.
#pragma once

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "e2e/service_rig.h"

namespace bench {

// rigs gives, once the runs are over, the rigs the runs made (none when no run needed one).
// Exits 1 when a service did not end cleanly on the term signal.
[[noreturn]] inline void RunThenStopServices(
    int argc, char** argv, const std::function<std::vector<e2e::ServiceRig*>()>& rigs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::_Exit(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  int rc = 0;
  std::vector<e2e::ServiceRig*> started = rigs();
  for (e2e::ServiceRig* rig : started) {
    if (rig->pid() > 0) rig->SignalAll(SIGTERM);
  }
  for (e2e::ServiceRig* rig : started) {
    if (rig->pid() > 0 && rig->WaitExit() != 0) {
      std::fprintf(stderr, "bench: the service %d did not stop cleanly\n", rig->pid());
      rc = 1;
    }
  }
  std::fflush(nullptr);
  std::_Exit(rc);
}

// The bench's environment, or nullptr after the run was marked as failed (with the
// environment's error, or for want of the servers to run against).
template <class Env>
Env* Usable(benchmark::State& state, Env* env) {
  if (env != nullptr && env->error.empty()) return env;
  state.SkipWithError(env ? env->error.c_str() : "PAY_TEST_MYSQL and PAY_TEST_REDIS not set");
  for (auto _ : state) {
  }
  return nullptr;
}

}  // namespace bench
