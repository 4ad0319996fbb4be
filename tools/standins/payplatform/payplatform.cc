#include "standins/payplatform/payplatform.h"

#include <cstdlib>
#include <functional>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/event.h"
#include "base/select.h"
#include "base/task.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/message.h"
#include "pelmar/metadata.h"
#include "pelmar/method.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"
#include "ziruvar/bootstrap.h"

namespace standins {

using paysdk::protocol::ReplyCommon;
using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;
using paysdk::protocol::VerifyOrder;

struct PayPlatform::State {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  ReplyOrder reply;
  std::string error;
  std::vector<PayOrderRequest> orders;
  // The stand-in's report line sink; empty when nothing is reported.
  std::function<void(std::string_view)> report;
};

namespace {

// The receiver of one name.
struct PayService {
  std::shared_ptr<PayPlatform::State> state;
  std::string name;

  base::Status Order(const base::Context& ctx, const UnifiedOrder* in, ReplyOrder* out) const {
    PayOrderRequest got{name, *in, {}};
    if (pelmar::MetaDataPtr md = pelmar::GetMetaData(ctx)) got.meta = *md;
    std::lock_guard lock(state->mu);
    if (state->report) state->report(OrderLine(got));
    state->orders.push_back(std::move(got));
    state->arrived.notify_all();
    if (!state->error.empty()) return base::Fail(state->error);
    *out = state->reply;
    return {};
  }

  // "order <name> <trade no> <pay type> <goods> mch <merchant> -> status N" (or "-> error: T").
  std::string OrderLine(const PayOrderRequest& got) const {
    const UnifiedOrder& o = got.order;
    std::string line = "order " + name + " " + o.tradeno() + " " + o.paytype() + " " +
                       o.goodstag() + " mch " + o.mchid();
    if (auto app = got.meta.find("app"); app != got.meta.end()) line += " app " + app->second;
    if (!state->error.empty()) return line + " -> error: " + state->error;
    return line + " -> status " + std::to_string(state->reply.status());
  }
};

// A listener that is already bound when the server asks it to listen, so the stand-in knows its
// port before serving and a port of 0 still ends up registered as the real one. Keeps the
// accepted connections so that Stop can end them.
class BoundListener final : public pelmar::ServerTransporter {
 public:
  explicit BoundListener(std::unique_ptr<platform::net::Listener> ln) : ln_(std::move(ln)) {}

  base::Status Listen(const std::string&, const std::string&) override {
    listening_.Set();
    return {};
  }

  base::Result<std::shared_ptr<pelmar::Transporter>> Accept() override {
    base::Result<std::unique_ptr<platform::net::Conn>> c = ln_->Accept();
    if (!c) return base::Fail(c.error());
    platform::net::SocketOptions o;
    o.no_delay = true;
    (void)(*c)->Apply(o);
    auto s = std::make_shared<pelmar::transport::socket::Socket>(std::move(*c));
    std::lock_guard lock(mu_);
    std::erase_if(accepted_, [](const auto& w) { return w.expired(); });
    accepted_.push_back(s);
    return s;
  }

  base::Status Close() override {
    ln_->Close();
    return {};
  }

  void DropConnections() {
    std::vector<std::weak_ptr<pelmar::transport::socket::Socket>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(accepted_);
    }
    for (auto& w : all) {
      // Closing at shutdown: a close that fails leaves nothing to do.
      if (auto s = w.lock()) (void)s->Close();
    }
  }

  int Port() const { return ln_->Port(); }
  base::Event& listening() { return listening_; }

 private:
  std::unique_ptr<platform::net::Listener> ln_;
  base::Event listening_;
  std::mutex mu_;
  std::vector<std::weak_ptr<pelmar::transport::socket::Socket>> accepted_;
};

// The framework's codec and frame protocol, installed when the process has not done so.
void EnsurePlugins() {
  // Both are process-wide, so one already installed is kept. Callback needs them too, as it can
  // run without Start.
  if (!pelmar::GetCodec()) pelmar::codec::proto::Init();
  if (!pelmar::GetProtocol()) pelmar::protocol::tcp::Init();
}

}  // namespace

struct PayPlatform::Served {
  std::string name;
  std::string addr;
  std::shared_ptr<BoundListener> listener;
  std::shared_ptr<pelmar::server> server;
  // Room for one result, so the serving task can deliver it and end even when Start no longer
  // waits for it.
  std::shared_ptr<base::Chan<base::Status>> result = std::make_shared<base::Chan<base::Status>>(1);
};

namespace {

pelmar::ServiceInfo Instance(const PayPlatform::Served& s) {
  pelmar::ServiceInfo info;
  info.Name = s.name;
  info.Addr = s.addr;
  return info;
}

}  // namespace

PayPlatform::PayPlatform(PayPlatformOptions options)
    : options_(std::move(options)), state_(std::make_shared<State>()) {}

PayPlatform::~PayPlatform() { Stop(); }

base::Status PayPlatform::Start(int port) {
  std::lock_guard lock(mu_);
  if (started_) return base::Fail("payplatform: started already");
  started_ = true;
  if (Reporting()) state_->report = [this](std::string_view line) { Report(line); };
  EnsurePlugins();
  for (size_t i = 0; i < options_.names.size(); ++i) {
    const std::string& name = options_.names[i];
    auto s = std::make_shared<Served>();
    s->name = name;
    base::Result<std::unique_ptr<platform::net::Listener>> ln =
        platform::net::Listen("tcp", "127.0.0.1:" + std::to_string(i == 0 ? port : 0));
    if (!ln) return base::Fail(ln.error());
    s->listener = std::make_shared<BoundListener>(std::move(*ln));
    s->addr = "127.0.0.1:" + std::to_string(s->listener->Port());
    s->server = std::make_shared<pelmar::server>(
        name, nullptr, pelmar::GetProtocol(), pelmar::GetCodec(), s->listener,
        std::vector<std::shared_ptr<pelmar::ServerFilter>>{});
    if (base::Status st =
            s->server->Register(pelmar::NewReceiver(PayService{state_, name},
                                                    pelmar::Method("Order", &PayService::Order)),
                                {});
        !st) {
      return st;
    }
    served_.push_back(s);
    base::Go([s] { s->result->Send(s->server->Serve("tcp", s->addr)); });
    // Serving has begun once the server asks its listener to listen; a refusal before that
    // (the process's registry, for one) comes back as the serve result.
    std::optional<base::Status> early;
    int which = base::SelectFor(options_.wait, base::On(s->listener->listening()),
                                base::Recv(s->result, early));
    if (which == 1 && early && !*early) return *early;
    if (which < 0) return base::Fail("payplatform: " + name + " did not start serving");
  }
  if (options_.nacos_addr.empty()) return {};
  auto hp = platform::net::SplitHostPort(options_.nacos_addr);
  uint64_t nacos_port = hp ? std::strtoull(hp->second.c_str(), nullptr, 10) : 0;
  auto registry = pelmar::registry::nacos::NewNacosRegistryWithDefaultConfig(
      options_.nacos_namespace, hp ? hp->first : "", nacos_port);
  if (!registry) return base::Fail(registry.error());
  nacos_ = std::move(*registry);
  for (const auto& s : served_) {
    if (base::Status st = nacos_->Register(Instance(*s)); !st) return st;
  }
  return {};
}

void PayPlatform::Stop() {
  std::vector<std::shared_ptr<Served>> served;
  std::shared_ptr<pelmar::Registry> nacos;
  {
    // Only the hand-over happens under the lock; the network calls below run without it. The swaps
    // also leave Address empty after Stop, and stopped_ makes a second call, such as the
    // destructor's, return at once.
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    served.swap(served_);
    nacos.swap(nacos_);
  }
  if (nacos) {
    for (auto& s : served) (void)nacos->Deregister(Instance(*s));
    nacos->Stop();
  }
  for (auto& s : served) {
    (void)s->server->Close();
    s->listener->DropConnections();
  }
}

std::string PayPlatform::Address() const {
  std::lock_guard lock(mu_);
  return served_.empty() ? "" : served_.front()->addr;
}

std::vector<StandIn::ServedAddress> PayPlatform::AddressesServed() const {
  std::lock_guard lock(mu_);
  std::vector<ServedAddress> out;
  for (const auto& s : served_) out.push_back({s->addr, s->name});
  return out;
}

std::string PayPlatform::AddressOf(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& s : served_) {
    if (s->name == name) return s->addr;
  }
  return "";
}

void PayPlatform::SetReply(ReplyOrder reply) {
  std::lock_guard lock(state_->mu);
  state_->reply = std::move(reply);
}

ReplyOrder PayPlatform::Reply() const {
  std::lock_guard lock(state_->mu);
  return state_->reply;
}

void PayPlatform::SetError(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->error = std::move(text);
}

std::vector<PayOrderRequest> PayPlatform::Orders() const {
  std::lock_guard lock(state_->mu);
  return state_->orders;
}

bool PayPlatform::WaitOrders(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The count is the total since construction and is checked before sleeping. With 2 orders
  // recorded, asking for 2 returns at once; to wait for a new one, ask for 3.
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->orders.size() >= n; });
}

base::Result<ReplyCommon> PayPlatform::Callback(const std::string& addr, const std::string& service,
                                                const VerifyOrder& verify) {
  // The platform's identity travels as every platform service stamps its calls: through the
  // bootstrap's client filter, which puts "app" and "appkey" into the call's metadata.
  ziruvar::Config identity;
  identity.Name = options_.app;
  identity.Key = options_.app_key;
  ReplyCommon out;
  pelmar::CallFunc call = ziruvar::Auth(std::move(identity))
                              .FilterCall([&](const base::Context& ctx, const std::string&,
                                              pelmar::ConstRecord, pelmar::Record) {
                                pelmar::MetaDataPtr meta = pelmar::GetMetaData(ctx);
                                base::Result<ReplyCommon> r =
                                    Send(addr, service, verify, meta ? *meta : pelmar::MetaData{});
                                if (!r) return base::Status(base::Fail(r.error()));
                                out = std::move(*r);
                                return base::Status();
                              });
  if (base::Status st = call(base::Context::Background(), service + ".Callback", verify, out);
      !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<ReplyCommon> PayPlatform::Send(const std::string& addr, const std::string& service,
                                            const VerifyOrder& verify,
                                            const pelmar::MetaData& meta) {
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = ++seq_;
  }
  EnsurePlugins();
  base::Result<std::unique_ptr<platform::net::Conn>> conn =
      platform::net::Dial("tcp", addr, options_.wait);
  if (!conn) return base::Fail(conn.error());
  auto deadline = std::chrono::steady_clock::now() + options_.wait;
  (*conn)->SetReadDeadline(deadline);
  (*conn)->SetWriteDeadline(deadline);
  pelmar::transport::socket::Socket tr(std::move(*conn));

  std::unique_ptr<pelmar::Message> req = pelmar::GetMessage();
  req->SetType(pelmar::MessageTypeRequest);
  req->SetSeq(seq);
  req->SetService(service);
  req->SetMethod("Callback");
  if (!meta.empty()) req->SetMetaData(std::make_shared<pelmar::MetaData>(meta));
  base::Result<std::string> body = pelmar::GetCodec()->Encode(verify);
  if (!body) return base::Fail(body.error());
  req->Data = std::move(*body);
  std::string frame;
  base::Status encoded = pelmar::GetProtocol()->EncodeMessage(*req, frame);
  pelmar::PutMessage(std::move(req));
  if (!encoded) return base::Fail(encoded.error());
  if (base::Result<size_t> n = tr.Write(frame); !n) return base::Fail(n.error());

  base::Result<std::unique_ptr<pelmar::Message>> reply = pelmar::GetProtocol()->DecodeMessage(tr);
  (void)tr.Close();
  if (!reply) return base::Fail(reply.error());
  if (!(*reply)->GetError().empty()) return base::Fail(pelmar::ServiceError((*reply)->GetError()));
  ReplyCommon out;
  if (base::Status st = pelmar::GetCodec()->Decode((*reply)->Data, out); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<ReplyCommon> PayPlatform::Callback(const std::string& service,
                                                const VerifyOrder& verify) {
  std::shared_ptr<pelmar::Registry> nacos;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the registry alive if Stop runs during the lookup. The lock must be gone
    // before the other Callback is called, since that one takes mu_ again for the sequence number
    // and std::mutex is not recursive.
    nacos = nacos_;
  }
  // Without Nacos the list is empty, so both cases end in the same error.
  pelmar::ServiceList found = nacos ? nacos->GetServices(service)
                                    : std::make_shared<const std::vector<pelmar::ServiceInfo>>();
  if (found->empty()) return base::Fail(pelmar::ErrServiceListEmpty());
  return Callback(found->front().Addr, service, verify);
}

}  // namespace standins
