// Requests per second of a trivial RPC method over loopback, one request in flight per
// connection, with 1, 16 and 64 connections; against a plain TCP ping-pong of frames of the same
// sizes in the same run (a thread per connection that reads a frame and writes a fixed reply).
// The ratio of the two rates is what the server's per-request work costs; p99_us is the 99th
// percentile of the round trips of all connections.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "latency.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/logger.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "pelmar_bench.h"
#include "platform/net/conn.h"

namespace {

using paysdk::protocol::ReplyCommon;
using paysdk::protocol::VerifyOrder;

struct PmPayStub {
  base::Status Callback(const base::Context&, const VerifyOrder*, ReplyCommon* reply) const {
    reply->set_status(0);
    reply->set_msg("ok");
    return {};
  }
};

class QuietLogger final : public pelmar::Logger {
 public:
  void Debugf(std::string_view, const base::List&) override {}
  void Errorf(std::string_view, const base::List&) override {}
  void Infof(std::string_view, const base::List&) override {}
};

// The framework's listener, reporting when it listens.
class ReadyListener final : public pelmar::ServerTransporter {
 public:
  explicit ReadyListener(std::shared_ptr<base::Event> ready) : ready_(std::move(ready)) {}
  base::Result<std::shared_ptr<pelmar::Transporter>> Accept() override { return inner_.Accept(); }
  base::Status Close() override { return inner_.Close(); }
  base::Status Listen(const std::string& network, const std::string& address) override {
    base::Status st = inner_.Listen(network, address);
    ready_->Set();
    return st;
  }

 private:
  pelmar::transport::socket::ServerSocket inner_;
  std::shared_ptr<base::Event> ready_;
};

std::string Encode(const pelmar::Message& m) {
  std::string buf;
  (void)pelmar::GetProtocol()->EncodeMessage(m, buf);
  return buf;
}

// The request frame every client sends and the reply frame the server gives for it.
struct Frames {
  std::string request;
  std::string reply;
};

const Frames& TheFrames() {
  static const Frames frames = [] {
    VerifyOrder v;
    v.set_msg("success");
    v.set_orderno("2403051234567890");
    v.set_transactionid("4200002024030512345678901234");
    v.set_price(600);
    v.set_openid("100234567");
    std::unique_ptr<pelmar::Message> req = pelmar::GetMessage();
    req->SetService("pmpay");
    req->SetMethod("Callback");
    req->SetMeta("app", "payservice");
    req->SetMeta("appkey", "0123456789abcdef");
    req->SetSeq(1);
    req->SetType(pelmar::MessageTypeRequest);
    req->Data = v.SerializeAsString();

    std::unique_ptr<pelmar::Message> rep = pelmar::CloneMessage(*req);
    rep->SetType(pelmar::MessageTypeResponse);
    ReplyCommon r;
    r.set_msg("ok");
    rep->Data = r.SerializeAsString();
    return Frames{Encode(*req), Encode(*rep)};
  }();
  return frames;
}

// Reads one frame (prefix, then the rest) into buf.
bool ReadFrame(platform::net::Conn& c, std::string& buf) {
  buf.resize(8);
  if (!c.ReadFull(buf.data(), 8)) return false;
  uint32_t total = (uint32_t(uint8_t(buf[4])) << 24) | (uint32_t(uint8_t(buf[5])) << 16) |
                   (uint32_t(uint8_t(buf[6])) << 8) | uint32_t(uint8_t(buf[7]));
  if (total < 12) return false;
  buf.resize(total);
  return c.ReadFull(buf.data() + 8, total - 8).has_value();
}

// Serves the RPC method on one port and the plain ping-pong on another, for the whole run.
struct Servers {
  int rpc_port = bench::FreeLoopbackPort();
  int plain_port = 0;

  Servers() {
    bench::InitFramework();
    auto ready = std::make_shared<base::Event>();
    pelmar::RegisterTransporter(nullptr,
                                [ready] { return std::make_shared<ReadyListener>(ready); });
    pelmar::RegisterLogger(std::make_shared<QuietLogger>());
    (void)TheFrames();

    std::shared_ptr<pelmar::Server> s = *pelmar::NewServer("pmpay");
    (void)s->Register(
        pelmar::NewReceiver(PmPayStub{}, pelmar::Method("Callback", &PmPayStub::Callback)), {});
    base::Go([s, port = rpc_port] { (void)s->Serve("tcp", "127.0.0.1:" + std::to_string(port)); });
    ready->WaitFor(std::chrono::seconds(5));

    plain_port = bench::ServePlainPeer([](platform::net::Conn& conn) {
      platform::net::SocketOptions o;
      o.no_delay = true;
      (void)conn.Apply(o);
      std::string buf;
      while (ReadFrame(conn, buf) && conn.WriteAll(TheFrames().reply)) {
      }
    });
  }
};

Servers& TheServers() {
  static base::NoDestructor<Servers> servers;  // its tasks run for the whole process
  return *servers;
}

void PingPong(benchmark::State& state, int port, bench::LatencyRecorder& latency) {
  base::Result<std::unique_ptr<platform::net::Conn>> c =
      platform::net::Dial("tcp", "127.0.0.1:" + std::to_string(port), std::chrono::seconds(5));
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  platform::net::SocketOptions o;
  o.no_delay = true;
  (void)(*c)->Apply(o);
  const std::string& request = TheFrames().request;
  std::string reply;
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 16);
  latency.Start(state);
  for (auto _ : state) {
    auto start = bench::LatencyRecorder::Clock::now();
    if (!(*c)->WriteAll(request) || !ReadFrame(**c, reply)) {
      state.SkipWithError("connection failed");
      break;
    }
    latencies.push_back((bench::LatencyRecorder::Clock::now() - start).count());
  }
  if (reply.size() != TheFrames().reply.size()) state.SkipWithError("unexpected reply size");
  state.SetItemsProcessed(state.iterations());
  latency.Finish(state, latencies);
}

bench::LatencyRecorder rpc_latency;
bench::LatencyRecorder plain_latency;

void BM_RpcTrivialMethod(benchmark::State& state) {
  PingPong(state, TheServers().rpc_port, rpc_latency);
}
void BM_PlainFramePingPong(benchmark::State& state) {
  PingPong(state, TheServers().plain_port, plain_latency);
}

}  // namespace

int main(int argc, char** argv) {
  return bench::RunPairThenExit(argc, argv, {"BM_RpcTrivialMethod", BM_RpcTrivialMethod},
                                {"BM_PlainFramePingPong", BM_PlainFramePingPong}, {1, 16, 64});
}
