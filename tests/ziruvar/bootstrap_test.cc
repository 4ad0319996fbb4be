// The platform bootstrap in this process, against the naming and pay-platform stand-ins, with
// stop signals the test delivers: address normalisation, the identity filter, the shared client
// before serving, and QuickServe's serving, calling and stopping.
#include "ziruvar/bootstrap.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <list>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/event.h"
#include "base/no_destructor.h"
#include "base/task.h"
#include "bootstrap_fixtures.h"
#include "paysdk/protocol/pay.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/errors.h"
#include "pelmar/metadata.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/net/conn.h"
#include "standins/nacos/nacos.h"
#include "standins/payplatform/payplatform.h"
#include "support/env.h"
#include "ziruvar/client.h"

namespace ziruvar {
namespace {

using bootstraptest::ErrText;
using bootstraptest::Registered;
using bootstraptest::Wait;
using paysdk::protocol::ReplyCommon;
using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;
using paysdk::protocol::VerifyOrder;

// The framework's listener that sets an event once it listens.
class NotifyingListener final : public pelmar::ServerTransporter {
 public:
  // The event is shared with the fixture, not borrowed: a test may put a new one in the fixture
  // while an earlier listener still holds its own.
  explicit NotifyingListener(std::shared_ptr<base::Event> listening)
      : listening_(std::move(listening)) {}
  base::Result<std::shared_ptr<pelmar::Transporter>> Accept() override { return inner_.Accept(); }
  base::Status Close() override { return inner_.Close(); }
  // The event is set only after the inner socket listens, so a waiter that wakes can connect at
  // once. A failed listen leaves it unset and hands the error on, and the waiter runs into its
  // time limit.
  base::Status Listen(const std::string& network, const std::string& address) override {
    base::Status st = inner_.Listen(network, address);
    if (st) listening_->Set();
    return st;
  }

 private:
  pelmar::transport::socket::ServerSocket inner_;
  std::shared_ptr<base::Event> listening_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    pelmar::transport::socket::Init();
    // The second factory reads listening_ when a listener is made, not here, so a test can swap in
    // a new event before it serves.
    pelmar::RegisterTransporter(
        [] { return std::make_shared<pelmar::transport::socket::Socket>(); },
        [this] { return std::make_shared<NotifyingListener>(listening_); });
    // Instead of subscribing to real signals, the hook hands the filter's queue to the test, where
    // Deliver picks it up. The queue of queues has room for one, so the filter need not wait for
    // Deliver.
    SetStopSignals([this](const std::shared_ptr<base::Chan<int>>& ch) { subscribed_->Send(ch); });
    ASSERT_TRUE(nacos_.Start());
    platform_.options().nacos_addr = nacos_.Address();
    ASSERT_TRUE(platform_.Start());
    ReplyOrder created;
    created.set_msg("created");
    platform_.SetReply(created);
  }
  // The stop-signal hook captures this fixture, so it must be gone before the fixture is. The
  // empty client slot is what the not-ready test starts from.
  void TearDown() override {
    SetStopSignals(nullptr);
    pelmar::RegisterRegistry(nullptr);
    SetClient(nullptr);
  }

  // A record naming the Nacos stand-in. Init keeps the record itself for the life of the
  // process, so every test record lives as long.
  Config* Keep(std::string name, std::string key, std::string addr) {
    // A list keeps its elements in place as it grows, so pointers handed out earlier stay valid; a
    // vector would move them and leave KeptConfig dangling.
    static base::NoDestructor<std::list<Config>> kept;
    Config& c = kept->emplace_back();
    c.Name = std::move(name);
    c.Key = std::move(key);
    c.Addr = std::move(addr);
    c.NacosIP = "127.0.0.1";
    c.NacosPort = static_cast<uint64_t>(nacos_.Port());
    return &c;
  }
  // Runs QuickServe on a task of its own; its result arrives in the queue.
  std::shared_ptr<base::Chan<base::Status>> ServeInBackground(Config* conf, std::any rcvr,
                                                              OnCloseFunc on_close) {
    // Room for one result lets the task finish even when the test has already given up and nobody
    // receives.
    auto result = std::make_shared<base::Chan<base::Status>>(1);
    // Everything is captured by value because the task can outlive the calling scope when an
    // ASSERT ends the test early. The conf pointer stays good since Keep's records are not
    // destroyed.
    base::Go([=] { result->Send(QuickServe(conf, rcvr, on_close)); });
    return result;
  }
  // Delivers sig to the queue the graceful filter subscribed.
  void Deliver(int sig) {
    // Taking the queue out of subscribed_ uses it up, so one Deliver serves one QuickServe. A
    // failed ASSERT returns from this helper alone; the caller goes on and fails at its own wait
    // for the result.
    std::shared_ptr<base::Chan<int>> ch;
    ASSERT_EQ(subscribed_->RecvFor(ch, Wait()), base::ChanOp::kOk);
    ch->Send(sig);
  }

  std::shared_ptr<base::Event> listening_ = std::make_shared<base::Event>();
  std::shared_ptr<base::Chan<std::shared_ptr<base::Chan<int>>>> subscribed_ =
      std::make_shared<base::Chan<std::shared_ptr<base::Chan<int>>>>(1);
  // Declared before platform_, so it is destroyed after it and the naming service outlives the
  // platform that looks names up there.
  standins::Nacos nacos_{bootstraptest::SteadyNacos()};
  standins::PayPlatform platform_;
};

TEST_F(BootstrapTest, InitNormalisesTheAddressOrRefusesIt) {
  // Init rewrites Addr in place, so want_addr is what the record holds afterwards. "8080" has no
  // colon and becomes ":8080", the empty text becomes ":", and one colon is left alone. With more
  // colons, as in "::1:8080", the address is refused and the text stays as it was.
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
    // Earlier cases and tests leave their marks in these slots, so the checks below look at the
    // change and not at absolute values.
    std::shared_ptr<pelmar::Registry> registry_before = pelmar::GetRegistry();
    const Config* kept_before = KeptConfig();
    size_t filters_before = pelmar::GlobalClientFilters().size();
    Config* conf = Keep("game-pay", "k1", c.addr);

    base::Status st = Init(conf);

    EXPECT_EQ(conf->Addr, c.want_addr);
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      // Pointers are compared: Init keeps the caller's record itself, not a copy of it.
      EXPECT_EQ(KeptConfig(), conf);
      EXPECT_NE(pelmar::GetRegistry(), registry_before);
      EXPECT_TRUE(
          std::dynamic_pointer_cast<pelmar::registry::nacos::NacosRegistry>(pelmar::GetRegistry()));
      // A successful Init appends one filter and takes none away, so the four good cases add four
      // in all.
      EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before + 1);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want_error);
      // A refused address changes nothing in the process: record, registry and filters are those
      // from before the call.
      EXPECT_EQ(KeptConfig(), kept_before);
      EXPECT_EQ(pelmar::GetRegistry(), registry_before);
      EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before);
    }
  }
}

TEST_F(BootstrapTest, InitGivesTheRegistryErrorAndLeavesTheSlotsAlone) {
  struct Case {
    std::string ip;
    uint64_t port;
    std::string want;
  } cases[] = {
      {"", 8848, "nacos: invalid server address :8848"},
      {"10.0.0.9", 0, "nacos: invalid server address 10.0.0.9:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::shared_ptr<pelmar::Registry> registry_before = pelmar::GetRegistry();
    size_t filters_before = pelmar::GlobalClientFilters().size();
    Config* conf = Keep("game-pay", "k1", "9000");
    conf->NacosIP = c.ip;
    conf->NacosPort = c.port;

    base::Status st = Init(conf);

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(pelmar::GetRegistry(), registry_before);
    EXPECT_EQ(pelmar::GlobalClientFilters().size(), filters_before);
  }
}

// Two Init calls leave two filters but one kept record, the later one. Both filters read it when a
// call passes, so even the filter of the first Init stamps "game-pay" and not "first".
TEST_F(BootstrapTest, AuthStampsTheKeptIdentityOnCallsAndGoes) {
  ASSERT_TRUE(Init(Keep("first", "key-1", ":1")));
  ASSERT_TRUE(Init(Keep("game-pay", "s3cret", ":1")));

  pelmar::MetaDataPtr seen;
  std::string seen_method;
  // Plays the connection at the inner end of the chain: it notes what arrives and answers with a
  // text of its own, which shows that the filters pass the result back unchanged.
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
  // With fewer than two filters the unsigned subtraction below would wrap around.
  ASSERT_GE(all.size(), 2u);
  // Wraps from the last filter to the one before it, so the earlier of the two ends up outermost.
  // With five filters i takes the values 4 and 3; filters left by other tests stay out of the
  // chain.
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
  // Compares pointers: the filter writes into the caller's map and sends no copy, which is why the
  // next check finds the new entries in mine.
  EXPECT_EQ(seen, mine);
  EXPECT_EQ(*mine, (pelmar::MetaData{{"app", "game-pay"}, {"appkey", "s3cret"}, {"trace", "t-1"}}));

  // Made with a record of its own, a filter stamps that record, whatever was kept.
  Config platform;
  platform.Name = "payservice";
  platform.Key = "platform-key";
  pelmar::CallFunc as_platform = Auth(platform).FilterCall(
      [&](const base::Context& ctx, const std::string&, pelmar::ConstRecord, pelmar::Record) {
        seen = pelmar::GetMetaData(ctx);
        return base::Status();
      });
  // The kept record still says "game-pay" at this point, yet the stamped name is "payservice", so
  // the filter's own record takes precedence.
  EXPECT_TRUE(as_platform(base::Context(), "game-pay.Callback", {}, {}));
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (pelmar::MetaData{{"app", "payservice"}, {"appkey", "platform-key"}}));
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
  // Fails on purpose, so that a Close passed on to this client can be told from the success Close
  // gives while none is stored.
  base::Status Close() override { return base::Fail("fake close"); }
  base::Result<std::shared_ptr<pelmar::Call>> Go(const base::Context&, const std::string& method,
                                                 pelmar::ConstRecord, pelmar::Record,
                                                 pelmar::CallQueue) override {
    return base::Fail("fake go " + method);
  }
};

TEST_F(BootstrapTest, SharedClientAnswersNotReadyUntilAClientIsStored) {
  // Relies on the slot being empty, as a fresh process or the TearDown of an earlier test leaves
  // it.
  base::Status st = Client().Call(base::Context(), "payservice.Order", {}, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClientNotReady()));
  EXPECT_EQ(st.error().Text(), "rpc client is not ready");
  auto go = Client().Go(base::Context(), "payservice.Order", {}, {}, nullptr);
  ASSERT_FALSE(go);
  EXPECT_TRUE(go.error().Is(ErrClientNotReady()));
  EXPECT_TRUE(Client().Close());
  auto early = std::make_shared<Auth>();
  // No client is there to take the filter yet, so it is held back; SetClient below hands it to the
  // fake, which must then list exactly this one.
  Client().AddFilter(early);

  auto fake = std::make_shared<FakeClient>();
  SetClient(fake);
  EXPECT_EQ(fake->filters, std::vector<std::shared_ptr<pelmar::ClientFilter>>{early});
  EXPECT_EQ(ErrText(Client().Call(base::Context(), "payservice.Order", {}, {})),
            "fake payservice.Order");
  EXPECT_EQ(ErrText(Client().Close()), "fake close");
}

TEST_F(BootstrapTest, QuickServeServesThroughNacosAndStampsItsCalls) {
  struct Case {
    int sig;
    bool with_callback;
    std::vector<std::string> callbacks;
  } cases[] = {
      {SIGTERM, true, {"service stop: <nil>"}},
      {SIGINT, false, {}},  // no callback: the client is closed all the same
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    // A name per case: the platform's lookups of a name are answered from its cache.
    std::string name = std::string("game-pay-") + sigabbrev_np(c.sig);
    // The event of the first case stays set, and reusing it would end the second wait before
    // anything listens. It must be replaced before serving starts, as the listener takes it when
    // it is made.
    listening_ = std::make_shared<base::Event>();
    // The platform's list of orders grows over both cases, so this case's orders are found from
    // this offset on.
    size_t orders_before = platform_.Orders().size();
    int port = testsupport::FreePort();
    Config* conf = Keep(name, "s3cret", "127.0.0.1:" + std::to_string(port));
    // Room for four although one line is expected at most: a repeated callback then shows up in
    // the list instead of blocking QuickServe.
    auto callbacks = std::make_shared<base::Chan<std::string>>(4);
    OnCloseFunc on_close;
    if (c.with_callback) {
      on_close = [callbacks](const base::Status& err) {
        callbacks->Send("service stop: " + ErrText(err));
      };
    }

    auto result = ServeInBackground(conf, bootstraptest::ShopReceiver(), on_close);
    // Registered before it listens.
    ASSERT_TRUE(listening_->WaitFor(Wait()));
    std::vector<standins::NacosInstance> instances = nacos_.Instances("DEFAULT_GROUP@@" + name);
    // Needs no polling: registration comes before listening, so the instance must be there once
    // the event is set.
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].port, static_cast<uint64_t>(port));
    EXPECT_EQ(instances[0].weight, 10);
    EXPECT_TRUE(instances[0].ephemeral);

    // The platform finds the service in Nacos; its receiver orders through the shared client,
    // which finds the platform there and stamps the service's identity.
    VerifyOrder paid;
    paid.set_orderno("2612210001");
    base::Result<ReplyCommon> reply = platform_.Callback(name, paid);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->msg(), "created");
    VerifyOrder unpaid;
    // Status 3 sends the receiver down its refusing path, and its error text has to come back over
    // the connection unchanged.
    unpaid.set_status(3);
    reply = platform_.Callback(name, unpaid);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().Text(), "order not paid");
    // A caller's own metadata travels along.
    auto mine = std::make_shared<pelmar::MetaData>(pelmar::MetaData{{"trace", "t-1"}});
    ReplyOrder got;
    ASSERT_TRUE(Client().Call(pelmar::SetMetaData(base::Context(), mine), "pay-service.Order",
                              UnifiedOrder(), got));
    EXPECT_EQ(got.msg(), "created");
    std::vector<standins::PayOrderRequest> orders = platform_.Orders();
    // Two callbacks and one direct call make only two orders, because the unpaid callback ends
    // before it orders. The two go to different service names, which tells them apart below.
    ASSERT_EQ(orders.size(), orders_before + 2);
    EXPECT_EQ(orders[orders_before].service, "payservice");
    EXPECT_EQ(orders[orders_before].order.tradeno(), "2612210001");
    EXPECT_EQ(orders[orders_before].meta, (pelmar::MetaData{{"app", name}, {"appkey", "s3cret"}}));
    EXPECT_EQ(orders[orders_before + 1].service, "pay-service");
    EXPECT_EQ(orders[orders_before + 1].meta,
              (pelmar::MetaData{{"app", name}, {"appkey", "s3cret"}, {"trace", "t-1"}}));

    Deliver(c.sig);
    // Starts as a failure, so a receive that fills in nothing cannot pass for a clean stop.
    base::Status st = base::Fail("QuickServe did not return");
    ASSERT_EQ(result->RecvFor(st, Wait()), base::ChanOp::kOk);
    EXPECT_TRUE(st) << st.error().Text();
    // Checked without waiting: the instance must be out of the naming service by the time
    // QuickServe returns.
    EXPECT_FALSE(Registered(nacos_, name, port));
    // The client stays in the slot after the stop but is closed, so the error is the framework's
    // shutdown error and not the not-ready one.
    base::Status after = Client().Call(base::Context(), "payservice.Order", UnifiedOrder(), got);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().Is(pelmar::ErrShutdown()));
    std::vector<std::string> lines;
    // QuickServe has returned, so its callback has run and TryRecv can drain the queue without
    // waiting.
    for (std::string line; callbacks->TryRecv(line) == base::ChanOp::kOk;) lines.push_back(line);
    EXPECT_EQ(lines, c.callbacks);
  }
}

// Each case lets QuickServe get one step further before it fails: address, registry, receiver,
// listening. The close callback must stay silent in all four, since nothing was served.
TEST_F(BootstrapTest, QuickServeGivesTheErrorOfTheStepThatFailed) {
  // Port 0 lets the system pick a free port. The listener lives until the test ends, so the
  // "listen" case finds that port in use.
  auto taken = platform::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  std::string busy = "127.0.0.1:" + std::to_string((*taken)->Port());
  struct Case {
    std::string name;
    std::string addr;
    std::any rcvr;
    std::string want;  // the error text, or its start
  } cases[] = {
      {"addr", "1:2:3", bootstraptest::ShopReceiver(), "addr invalid"},
      {"nacos", "127.0.0.1:1", bootstraptest::ShopReceiver(), "nacos: invalid server address :"},
      {"receiver", "127.0.0.1:1", std::any(42),
       "pelmar.server.Register: type game-pay has no exported methods of suitable type"},
      {"listen", busy, bootstraptest::ShopReceiver(), "listen tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool called = false;
    Config* conf = Keep("game-pay", "", c.addr);
    if (c.name == "nacos") conf->NacosIP = "";
    base::Status st = QuickServe(conf, c.rcvr, [&](const base::Status&) { called = true; });
    ASSERT_FALSE(st);
    // Compares the start of the text, as the rest holds details such as the port or the system's
    // own wording.
    EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    EXPECT_FALSE(called);
  }
}

}  // namespace
}  // namespace ziruvar
