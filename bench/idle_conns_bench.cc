// The service's resident memory while 1,000 connections of one kind are held open on loopback:
// idle HTTP and RPC connections, HTTP requests whose header block announced a body of 1 MiB
// that never comes, and RPC frames that declared 1 MiB and sent 100 bytes of it. The built
// pay-service runs through the end-to-end rig (started once); each run opens its connections,
// waits until the service holds them (its descriptor count, a bounded wait), reads its memory
// and closes them. Counters: rss_mb before and while held, and the difference per connection in
// KiB. Needs PAY_TEST_MYSQL and PAY_TEST_REDIS, as dev/bench exports them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_rig.h"
#include "platform/net/conn.h"
#include "proc_status.h"
#include "service_bench.h"

namespace {

constexpr int kConnections = 1000;

e2e::ServiceRig* made = nullptr;  // the rig, once a run made it

e2e::ServiceRig& Rig() {
  static e2e::ServiceRig* rig = [] {
    auto* r = made = new e2e::ServiceRig();  // NOLINT: lives until the process; main stops it
    r->Start();
    return r;
  }();
  return *rig;
}

std::string HttpPartialBody() {
  return "POST /place/order HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
}

std::string RpcDeclared() {
  const uint32_t total = 1 << 20;
  std::string p = {'\xAC', '\xDF', '\0', '\0'};
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(total >> shift));
  return p + std::string(100, 'x');
}

// kConnections connections to the HTTP (rpc false) or RPC port, each sending first.
void BM_HeldConnections(benchmark::State& state, bool rpc, std::string first) {
  e2e::ServiceRig& rig = Rig();
  const int pid = rig.pid();
  const std::string addr = rpc ? rig.RpcAddress() : rig.HttpAddress();
  for (auto _ : state) {
    const int fds = bench::OpenDescriptors(pid);
    const double before = bench::ProcStatusMiB(pid, "VmRSS");
    std::vector<std::unique_ptr<platform::net::Conn>> held;
    for (int i = 0; i < kConnections; ++i) {
      auto c = platform::net::Dial("tcp", addr, std::chrono::seconds(2));
      if (!c) break;
      if (!first.empty()) (void)(*c)->WriteAll(first);
      held.push_back(std::move(*c));
    }
    // Until the service has accepted them all (and read what they sent), at most 10 s.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bench::OpenDescriptors(pid) < fds + static_cast<int>(held.size()) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the reads land
    const double during = bench::ProcStatusMiB(pid, "VmRSS");
    state.counters["held"] = static_cast<double>(held.size());
    state.counters["rss_before_mb"] = before;
    state.counters["rss_mb"] = during;
    state.counters["kib_per_conn"] = held.empty() ? 0 : (during - before) * 1024 / held.size();
    held.clear();
    // The service lets them go before the next kind is measured.
    while (bench::OpenDescriptors(pid) > fds && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

BENCHMARK_CAPTURE(BM_HeldConnections, http_idle, false, std::string())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldConnections, http_body_announced, false, HttpPartialBody())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldConnections, rpc_idle, true, std::string())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HeldConnections, rpc_frame_declared, true, RpcDeclared())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RunThenStopServices(argc, argv, [] {
    return made != nullptr ? std::vector<e2e::ServiceRig*>{made} : std::vector<e2e::ServiceRig*>{};
  });
}
