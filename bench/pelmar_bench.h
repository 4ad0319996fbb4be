// What the RPC framework's benches share: the framework's plug-ins, a free loopback port, a
// plain peer that serves every connection on a task of its own, and a main that runs each pair
// of benchmarks side by side and ends without tearing down the servers under their tasks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"

namespace bench {

// The framework's codec, frame protocol and socket transport, installed once.
inline void InitFramework() {
  static std::once_flag once;
  std::call_once(once, [] {
    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    pelmar::transport::socket::Init();
  });
}

// A free loopback port: binds one, notes it, lets it go.
inline int FreeLoopbackPort() {
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) std::abort();
  return (*ln)->Port();
}

// Listens on a free loopback port and serves every connection with serve, on a task of its own,
// for the whole run; gives the port.
inline int ServePlainPeer(std::function<void(platform::net::Conn&)> serve) {
  auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
  if (!ln) std::abort();
  const int port = (*ln)->Port();
  base::Go(
      [l = std::shared_ptr<platform::net::Listener>(std::move(*ln)), serve = std::move(serve)] {
        for (auto c = l->Accept(); c; c = l->Accept()) {
          base::Go([conn = std::shared_ptr<platform::net::Conn>(std::move(*c)), serve] {
            serve(*conn);
          });
        }
      });
  return port;
}

struct Named {
  const char* name;
  void (*fn)(benchmark::State&);
};

// Registers ours and its baseline at each thread count, each pair in one run side by side so
// that the load of the machine weighs on both alike, runs the benchmarks the arguments pick and
// ends the process: the servers' tasks run until then, so the static state under them is not
// torn down.
inline int RunPairThenExit(int argc, char** argv, Named ours, Named baseline,
                           std::initializer_list<int> threads) {
  for (int n : threads) {
    benchmark::RegisterBenchmark(ours.name, ours.fn)->Threads(n)->UseRealTime();
    benchmark::RegisterBenchmark(baseline.name, baseline.fn)->Threads(n)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace bench
