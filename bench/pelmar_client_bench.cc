// Pipelined calls per second from one client over one connection on loopback: an order request
// and its reply, from 1 and from 64 calling tasks. BM_PipelinedOrderCalls calls the framework's
// own server; BM_PipelinedCallsToAnEchoPeer calls a peer that sends every byte straight back
// (each request frame returns as its own reply), which shows what the client alone can carry.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/event.h"
#include "base/task.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/client.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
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

// Lists the one server for every name.
class OneInstance final : public pelmar::Registry {
 public:
  explicit OneInstance(std::string addr) {
    pelmar::ServiceInfo info;
    info.Name = "payservice";
    info.Addr = std::move(addr);
    info.Key = info.Name + "@" + info.Addr;
    list_ = std::make_shared<const std::vector<pelmar::ServiceInfo>>(1, info);
  }
  base::Status Register(const pelmar::ServiceInfo&) override { return {}; }
  base::Status Deregister(const pelmar::ServiceInfo&) override { return {}; }
  pelmar::ServiceList GetServices(std::string_view) override { return list_; }
  void Stop() override {}

 private:
  pelmar::ServiceList list_;
};

void InitFramework() {
  static std::once_flag once;
  std::call_once(once, [] {
    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    pelmar::transport::socket::Init();
  });
}

// A client whose registry lists only addr; the first call that succeeds opens its connection
// (a server that does not listen yet is retried for up to five seconds).
std::shared_ptr<pelmar::Client> ClientOf(const std::string& addr) {
  pelmar::RegisterRegistry(std::make_shared<OneInstance>(addr));
  auto c = pelmar::NewClient();
  UnifiedOrder probe;
  ReplyOrder reply;
  for (int i = 0; i < 1000 && !c->Call({}, "payservice.Order", probe, reply); ++i) {
    base::Event().WaitFor(std::chrono::milliseconds(5));
  }
  return c;
}

// The framework's server with the order method, and a client of it, made once.
pelmar::Client& ServerClient() {
  static std::shared_ptr<pelmar::Client> client = [] {
    InitFramework();
    // A free port: bind one, note it, let it go.
    int port = 0;
    {
      auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
      if (!ln) std::abort();
      port = (*ln)->Port();
    }
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    auto server = pelmar::NewServer("payservice");
    if (!server) std::abort();
    (void)(*server)->Register(
        pelmar::NewReceiver(PayService{}, pelmar::Method("Order", &PayService::Order)), {});
    base::Go([s = *server, addr] { (void)s->Serve("tcp", addr); });
    return ClientOf(addr);
  }();
  return *client;
}

// A peer that writes back whatever it reads, and a client of it, made once.
pelmar::Client& EchoClient() {
  static std::shared_ptr<pelmar::Client> client = [] {
    InitFramework();
    auto ln = platform::net::Listen("tcp", "127.0.0.1:0");
    if (!ln) std::abort();
    const int port = (*ln)->Port();
    base::Go([l = std::shared_ptr<platform::net::Listener>(std::move(*ln))] {
      for (auto c = l->Accept(); c; c = l->Accept()) {
        base::Go([conn = std::shared_ptr<platform::net::Conn>(std::move(*c))] {
          std::string buf(64 * 1024, '\0');
          for (;;) {
            auto n = conn->Read(buf.data(), buf.size());
            if (!n || !conn->WriteAll(std::string_view(buf.data(), *n))) return;
          }
        });
      }
    });
    return ClientOf("127.0.0.1:" + std::to_string(port));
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

void Run(benchmark::State& state, pelmar::Client& client, const pelmar::ConstRecord& args) {
  ReplyOrder reply;
  for (auto _ : state) {
    base::Status st = client.Call({}, "payservice.Order", args, reply);
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PipelinedOrderCalls(benchmark::State& state) {
  static const UnifiedOrder order = Order();
  Run(state, ServerClient(), order);
}

void BM_PipelinedCallsToAnEchoPeer(benchmark::State& state) {
  static const ReplyOrder reply = Reply();
  Run(state, EchoClient(), reply);
}

BENCHMARK(BM_PipelinedOrderCalls)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_PipelinedCallsToAnEchoPeer)->Threads(1)->Threads(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
