// The platform bootstrap in this process, with a recording registry and stop signals the test
// delivers: address normalisation, the identity filter, the shared client before serving, and
// QuickServe's serving and stopping.
#include "ziruvar/bootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/method.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"
#include "standins/payplatform/payplatform.h"
#include "support/env.h"
#include "ziruvar/client.h"

namespace ziruvar {
namespace {

using paysdk::protocol::ReplyCommon;
using paysdk::protocol::VerifyOrder;

// How long a test waits for something that should happen at once (PAY_TEST_WAIT_MS).
std::chrono::milliseconds Wait() {
  const char* ms = std::getenv("PAY_TEST_WAIT_MS");
  return std::chrono::milliseconds(ms ? std::atoll(ms) : 10000);
}

// Init keeps the record itself for the life of the process, so every test record lives as long.
Config* Keep(std::string name, std::string key, std::string addr) {
  static base::NoDestructor<std::list<Config>> kept;
  Config& c = kept->emplace_back();
  c.Name = std::move(name);
  c.Key = std::move(key);
  c.Addr = std::move(addr);
  return &c;
}

// Records "register NAME ADDR" and "deregister NAME ADDR".
class RecordingRegistry final : public pelmar::Registry {
 public:
  base::Status Register(const pelmar::ServiceInfo& info) override {
    Add("register " + info.Name + " " + info.Addr);
    return {};
  }
  base::Status Deregister(const pelmar::ServiceInfo& info) override {
    Add("deregister " + info.Name + " " + info.Addr);
    return {};
  }
  pelmar::ServiceList GetServices(std::string_view) override {
    return std::make_shared<const std::vector<pelmar::ServiceInfo>>();
  }
  void Stop() override {}

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// The framework's listener that sets an event once it listens.
class NotifyingListener final : public pelmar::ServerTransporter {
 public:
  explicit NotifyingListener(std::shared_ptr<base::Event> listening)
      : listening_(std::move(listening)) {}
  base::Result<std::shared_ptr<pelmar::Transporter>> Accept() override { return inner_.Accept(); }
  base::Status Close() override { return inner_.Close(); }
  base::Status Listen(const std::string& network, const std::string& address) override {
    base::Status st = inner_.Listen(network, address);
    if (st) listening_->Set();
    return st;
  }

 private:
  pelmar::transport::socket::ServerSocket inner_;
  std::shared_ptr<base::Event> listening_;
};

// A payment receiver of the service's shape.
struct Payments {
  base::Status Callback(const base::Context&, const VerifyOrder* in, ReplyCommon* out) const {
    if (in->status() != 0) return base::Fail("order not paid");
    out->set_msg("paid " + in->orderno());
    return {};
  }
};

std::any PaymentsReceiver() {
  return pelmar::NewReceiver(Payments{}, pelmar::Method("Callback", &Payments::Callback));
}

std::string ErrText(const base::Status& st) { return st ? "<nil>" : st.error().Text(); }

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    pelmar::transport::socket::Init();
    pelmar::RegisterTransporter(
        [] { return std::make_shared<pelmar::transport::socket::Socket>(); },
        [this] { return std::make_shared<NotifyingListener>(listening_); });
    SetBootstrapHooks({
        .new_registry = [this](const Config& c) -> base::Result<std::shared_ptr<pelmar::Registry>> {
          made_from_.push_back(c);
          if (!registry_error_.empty()) return base::Fail(registry_error_);
          return registry_;
        },
        .notify = [this](const std::shared_ptr<base::Chan<int>>& ch) { subscribed_->Send(ch); },
    });
  }
  void TearDown() override {
    SetBootstrapHooks({});
    pelmar::RegisterRegistry(nullptr);
    SetClient(nullptr);
  }

  // Runs QuickServe on a task of its own; its result arrives in the queue.
  std::shared_ptr<base::Chan<base::Status>> ServeInBackground(Config* conf, std::any rcvr,
                                                              OnCloseFunc on_close) {
    auto result = std::make_shared<base::Chan<base::Status>>(1);
    base::Go([=] { result->Send(QuickServe(conf, rcvr, on_close)); });
    return result;
  }
  // Delivers sig to the queue the graceful filter subscribed.
  void Deliver(int sig) {
    std::shared_ptr<base::Chan<int>> ch;
    ASSERT_EQ(subscribed_->RecvFor(ch, Wait()), base::ChanOp::kOk);
    ch->Send(sig);
  }

  std::shared_ptr<RecordingRegistry> registry_ = std::make_shared<RecordingRegistry>();
  std::string registry_error_;
  std::vector<Config> made_from_;
  std::shared_ptr<base::Event> listening_ = std::make_shared<base::Event>();
  std::shared_ptr<base::Chan<std::shared_ptr<base::Chan<int>>>> subscribed_ =
      std::make_shared<base::Chan<std::shared_ptr<base::Chan<int>>>>(1);
};

TEST_F(BootstrapTest, InitNormalisesTheAddressOrRefusesIt) {
  struct Case {
    std::string addr;
    std::string want_addr;
    std::string want_error;  // "" for none
  } cases[] = {
      {"8080", ":8080", ""},
      {"0.0.0.0:8080", "0.0.0.0:8080", ""},
      {"", ":", ""},
      {"10.1.2.3:9000", "10.1.2.3:9000", ""},
      {"::1:8080", "::1:8080", "addr invalid"},
      {"a:b:c", "a:b:c", "addr invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("addr \"" + c.addr + "\"");
    pelmar::RegisterRegistry(nullptr);
    const Config* kept_before = KeptConfig();
    size_t filters_before = pelmar::GlobalClientFilters().size();
    Config* conf = Keep("game-pay", "k1", c.addr);

    base::Status st = Init(conf);

    EXPECT_EQ(conf->Addr, c.want_addr);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(KeptConfig(), conf);
      EXPECT_EQ(pelmar::GetRegistry(), registry_);
      EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
      EXPECT_EQ(KeptConfig(), kept_before);
      EXPECT_NE(pelmar::GetRegistry(), registry_);
      EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before);
    }
  }
}

TEST_F(BootstrapTest, InitGivesTheRegistryErrorAndLeavesTheSlotsAlone) {
  registry_error_ = "no nacos server";
  size_t filters_before = pelmar::GlobalClientFilters().size();
  Config* conf = Keep("game-pay", "k1", "9000");
  conf->NacosNamesapceID = "ns-1";
  conf->NacosIP = "10.0.0.9";
  conf->NacosPort = 8848;

  base::Status st = Init(conf);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "no nacos server");
  ASSERT_EQ(made_from_.size(), 1u);
  EXPECT_EQ(made_from_[0], *conf);
  EXPECT_NE(pelmar::GetRegistry(), registry_);
  EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before);
}

TEST_F(BootstrapTest, AuthStampsTheKeptIdentityOnCallsAndGoes) {
  ASSERT_TRUE(Init(Keep("first", "key-1", ":1")));
  ASSERT_TRUE(Init(Keep("game-pay", "s3cret", ":1")));

  pelmar::MetaDataPtr seen;
  std::string seen_method;
  pelmar::CallFunc call = [&](const base::Context& ctx, const std::string& method,
                              pelmar::ConstRecord, pelmar::Record) -> base::Status {
    seen = pelmar::GetMetaData(ctx);
    seen_method = method;
    return base::Fail("from the connection");
  };
  auto record = std::make_shared<pelmar::Call>();
  pelmar::CallQueue seen_done;
  pelmar::GoFunc go = [&](const base::Context& ctx, const std::string& method, pelmar::ConstRecord,
                          pelmar::Record, pelmar::CallQueue done) {
    seen = pelmar::GetMetaData(ctx);
    seen_method = method;
    seen_done = done;
    return record;
  };
  // The two Auth filters of the two Init calls, outermost first, as a client wraps them.
  std::vector<std::shared_ptr<pelmar::ClientFilter>> all = pelmar::GlobalClientFilters();
  ASSERT_GE(all.size(), 2u);
  for (size_t i = all.size(); i-- > all.size() - 2;) {
    call = all[i]->FilterCall(call);
    go = all[i]->FilterGo(go);
  }
  const pelmar::MetaData identity = {{"app", "game-pay"}, {"appkey", "s3cret"}};

  // A call without metadata reaches the connection with exactly the two entries.
  base::Status st = call(base::Context(), "payservice.Order", {}, {});
  EXPECT_EQ(ErrText(st), "from the connection");
  EXPECT_EQ(seen_method, "payservice.Order");
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, identity);

  // The caller's own map travels, gains both entries and loses its own "app".
  auto mine = std::make_shared<pelmar::MetaData>(
      pelmar::MetaData{{"trace", "t-1"}, {"app", "someone else"}});
  auto queue = std::make_shared<base::Chan<std::shared_ptr<pelmar::Call>>>(3);
  std::shared_ptr<pelmar::Call> got =
      go(pelmar::SetMetaData(base::Context(), mine), "pay-service.Order", {}, {}, queue);
  EXPECT_EQ(got, record);
  EXPECT_EQ(seen_done, queue);
  EXPECT_EQ(seen_method, "pay-service.Order");
  EXPECT_EQ(seen, mine);
  EXPECT_EQ(*mine, (pelmar::MetaData{{"app", "game-pay"}, {"appkey", "s3cret"}, {"trace", "t-1"}}));
}

// Answers every call with its own text and records the filters it was given.
class FakeClient final : public pelmar::Client {
 public:
  std::vector<std::shared_ptr<pelmar::ClientFilter>> filters;
  void AddFilter(std::shared_ptr<pelmar::ClientFilter> f) override { filters.push_back(f); }
  base::Status Call(const base::Context&, const std::string& method, pelmar::ConstRecord,
                    pelmar::Record) override {
    return base::Fail("fake " + method);
  }
  base::Status Close() override { return base::Fail("fake close"); }
  base::Result<std::shared_ptr<pelmar::Call>> Go(const base::Context&, const std::string& method,
                                                 pelmar::ConstRecord, pelmar::Record,
                                                 pelmar::CallQueue) override {
    return base::Fail("fake go " + method);
  }
};

TEST_F(BootstrapTest, SharedClientAnswersNotReadyUntilAClientIsStored) {
  base::Status st = Client().Call(base::Context(), "payservice.Order", {}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClientNotReady()));
  EXPECT_EQ(st.error().Text(), "rpc client is not ready");
  auto go = Client().Go(base::Context(), "payservice.Order", {}, {}, nullptr);
  ASSERT_FALSE(go);
  EXPECT_TRUE(go.error().Is(ErrClientNotReady()));
  EXPECT_TRUE(Client().Close());
  auto early = std::make_shared<Auth>();
  Client().AddFilter(early);

  auto fake = std::make_shared<FakeClient>();
  SetClient(fake);
  EXPECT_EQ(fake->filters, std::vector<std::shared_ptr<pelmar::ClientFilter>>{early});
  EXPECT_EQ(ErrText(Client().Call(base::Context(), "payservice.Order", {}, {})),
            "fake payservice.Order");
  EXPECT_EQ(ErrText(Client().Close()), "fake close");
}

TEST_F(BootstrapTest, QuickServeServesUntilAStopSignal) {
  struct Case {
    int sig;
    bool with_callback;
    std::vector<std::string> registry;  // after the registration
    std::vector<std::string> callbacks;
  } cases[] = {
      {SIGTERM, true, {"deregister"}, {"service stop: <nil>"}},
      {SIGINT, false, {"deregister"}, {}},
      {SIGHUP, true, {}, {}},
  };
  standins::PayPlatform platform;  // only confirms payments here
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    registry_ = std::make_shared<RecordingRegistry>();
    listening_ = std::make_shared<base::Event>();
    std::string addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    Config* conf = Keep("game-pay", "k1", addr);
    auto callbacks = std::make_shared<base::Chan<std::string>>(4);
    OnCloseFunc on_close;
    if (c.with_callback) {
      on_close = [callbacks](const base::Status& err) {
        callbacks->Send("service stop: " + ErrText(err));
      };
    }

    auto result = ServeInBackground(conf, PaymentsReceiver(), on_close);
    ASSERT_TRUE(listening_->WaitFor(Wait()));
    EXPECT_EQ(registry_->Events(), std::vector<std::string>{"register game-pay " + addr});

    VerifyOrder paid;
    paid.set_orderno("P-100");
    base::Result<ReplyCommon> reply = platform.Callback(addr, "game-pay", paid);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->msg(), "paid P-100");
    VerifyOrder unpaid;
    unpaid.set_status(3);
    reply = platform.Callback(addr, "game-pay", unpaid);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "order not paid");

    Deliver(c.sig);
    base::Status st = base::Fail("QuickServe did not return");
    ASSERT_EQ(result->RecvFor(st, Wait()), base::ChanOp::kOk);
    EXPECT_TRUE(st) << st.error().Text();

    std::vector<std::string> want = {"register game-pay " + addr};
    for (const std::string& e : c.registry) want.push_back(e + " game-pay " + addr);
    EXPECT_EQ(registry_->Events(), want);
    std::vector<std::string> got;
    for (std::string line; callbacks->TryRecv(line) == base::ChanOp::kOk;) got.push_back(line);
    EXPECT_EQ(got, c.callbacks);
    if (c.sig == SIGHUP) {
      // Still serving after QuickServe returned.
      reply = platform.Callback(addr, "game-pay", paid);
      EXPECT_TRUE(reply) << reply.error().Text();
    }
  }
}

TEST_F(BootstrapTest, QuickServeGivesTheErrorOfTheStepThatFailed) {
  auto taken = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = "127.0.0.1:" + std::to_string((*taken)->Port());
  struct Case {
    std::string name;
    std::string addr;
    std::any rcvr;
    std::string want;  // the error text, or its start
  } cases[] = {
      {"addr", "1:2:3", PaymentsReceiver(), "addr invalid"},
      {"receiver", "127.0.0.1:1", std::any(42),
       "pelmar.server.Register: type game-pay has no exported methods of suitable type"},
      {"listen", busy, PaymentsReceiver(), "listen tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    base::Status st = QuickServe(Keep("game-pay", "", c.addr), c.rcvr,
                                 [&](const base::Status&) { called = true; });
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace ziruvar
