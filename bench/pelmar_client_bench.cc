// Pipelined calls per second from one client over one connection on loopback: an order request
// and its reply, from 1, 16 and 64 calling tasks (p99_us: the 99th percentile of their calls).
// BM_PipelinedOrderCalls calls the framework's own server; BM_PipelinedCallsToAnEchoPeer calls a
// peer that sends every byte straight back (each request frame returns as its own reply), which
// shows what the client alone can carry.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/task.h"
#include "latency.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/client.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar_bench.h"
#include "platform/net/conn.h"

namespace {

using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;

// The pay platform's order method, answering at once.
struct PayService {
  base::Status Order(const base::Context&, const UnifiedOrder* in, ReplyOrder* out) const {
    out->set_status(0);
    out->set_msg("success");
    out->set_orderno(in->tradeno());
    out->set_outtradeno("4200002024030512345678901234");
    (*out->mutable_ext())["pay_url"] = "https://pay.example.com/cashier?order=" + in->tradeno();
    return {};
  }
};

// Lists one instance per service name: the framework's server and the echo peer are two
// services, so that each benchmark's client reaches its own peer.
class Directory final : public pelmar::Registry {
 public:
  void Add(const std::string& name, const std::string& addr) {
    pelmar::ServiceInfo info;
    info.Name = name;
    info.Addr = addr;
    info.Key = info.Name + "@" + info.Addr;
    std::lock_guard lock(mu_);
    lists_[name] = std::make_shared<const std::vector<pelmar::ServiceInfo>>(1, info);
  }
  base::Status Register(const pelmar::ServiceInfo&) override { return {}; }
  base::Status Deregister(const pelmar::ServiceInfo&) override { return {}; }
  pelmar::ServiceList GetServices(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = lists_.find(name);
    return it == lists_.end() ? std::make_shared<const std::vector<pelmar::ServiceInfo>>()
                              : it->second;
  }
  void Stop() override {}

 private:
  std::mutex mu_;
  std::map<std::string, pelmar::ServiceList, std::less<>> lists_;
};

Directory& TheDirectory() {
  static auto* directory = [] {
    auto d = std::make_shared<Directory>();
    pelmar::RegisterRegistry(d);
    return d.get();  // the registry slot keeps it
  }();
  return *directory;
}

// A client of the service name listed at addr; the first call that succeeds opens its
// connection (a server that does not listen yet is retried for up to five seconds).
std::shared_ptr<pelmar::Client> ClientOf(const std::string& name, const std::string& addr) {
  TheDirectory().Add(name, addr);
  auto c = pelmar::NewClient();
  UnifiedOrder probe;
  ReplyOrder reply;
  for (int i = 0; i < 1000 && !c->Call({}, name + ".Order", probe, reply); ++i) {
    base::Event().WaitFor(std::chrono::milliseconds(5));
  }
  return c;
}

// The framework's server with the order method, and a client of it, made once.
pelmar::Client& ServerClient() {
  static std::shared_ptr<pelmar::Client> client = [] {
    bench::InitFramework();
    const std::string addr = "127.0.0.1:" + std::to_string(bench::FreeLoopbackPort());
    auto server = pelmar::NewServer("payservice");
    if (!server) std::abort();
    (void)(*server)->Register(
        pelmar::NewReceiver(PayService{}, pelmar::Method("Order", &PayService::Order)), {});
    base::Go([s = *server, addr] { (void)s->Serve("tcp", addr); });
    return ClientOf("payservice", addr);
  }();
  return *client;
}

// A peer that writes back whatever it reads, and a client of it, made once.
pelmar::Client& EchoClient() {
  static std::shared_ptr<pelmar::Client> client = [] {
    bench::InitFramework();
    const int port = bench::ServePlainPeer([](platform::net::Conn& conn) {
      std::string buf(64 * 1024, '\0');
      for (;;) {
        auto n = conn.Read(buf.data(), buf.size());
        if (!n || !conn.WriteAll(std::string_view(buf.data(), *n))) return;
      }
    });
    return ClientOf("echopeer", "127.0.0.1:" + std::to_string(port));
  }();
  return *client;
}

UnifiedOrder Order() {
  UnifiedOrder order;
  order.set_openid("100234567");
  order.set_tradeno("2403051234567890");
  order.set_paytype("wechath5");
  order.set_goodsname("60 diamonds");
  order.set_appid("504");
  order.set_clientip("10.1.2.3");
  return order;
}

// A reply of the size the order method gives, for the echo peer to send back.
ReplyOrder Reply() {
  const UnifiedOrder order = Order();
  ReplyOrder reply;
  (void)PayService().Order({}, &order, &reply);
  return reply;
}

void Run(benchmark::State& state, pelmar::Client& client, const std::string& method,
         const pelmar::ConstRecord& args, bench::LatencyRecorder& latency) {
  ReplyOrder reply;
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 16);
  latency.Start(state);
  for (auto _ : state) {
    auto start = bench::LatencyRecorder::Clock::now();
    base::Status st = client.Call({}, method, args, reply);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    latencies.push_back((bench::LatencyRecorder::Clock::now() - start).count());
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
  latency.Finish(state, latencies);
}

bench::LatencyRecorder server_latency;
bench::LatencyRecorder echo_latency;

void BM_PipelinedOrderCalls(benchmark::State& state) {
  static const UnifiedOrder order = Order();
  Run(state, ServerClient(), "payservice.Order", order, server_latency);
}

void BM_PipelinedCallsToAnEchoPeer(benchmark::State& state) {
  static const ReplyOrder reply = Reply();
  Run(state, EchoClient(), "echopeer.Order", reply, echo_latency);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunPairThenExit(argc, argv, {"BM_PipelinedOrderCalls", BM_PipelinedOrderCalls},
                                {"BM_PipelinedCallsToAnEchoPeer", BM_PipelinedCallsToAnEchoPeer},
                                {1, 16, 64});
}
