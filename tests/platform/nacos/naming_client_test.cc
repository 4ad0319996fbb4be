#include "platform/nacos/naming_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "platform/http/url.h"
#include "standins/nacos/nacos.h"
#include "support/env.h"

namespace platform::nacos {
namespace {

using std::chrono::milliseconds;
using NacosStandIn = standins::Nacos;

// A limit for waits that are expected to succeed, not a delay. The wait that is expected to fail
// has its own 200 ms, since it lasts its full length whenever the test passes.
constexpr milliseconds kWait{10000};

// Compares only the beginning of the recorded text, so whatever follows the prefix is ignored: a
// prefix ending in weight=10 would also accept weight=100.
bool HasRequest(const NacosStandIn& s, const std::string& prefix) {
  for (const std::string& r : s.Requests()) {
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

// Collects what a subscription reports.
struct Reports {
  // Guards lists, which the client's callback fills while the test thread reads.
  std::mutex mu;
  // One entry per callback call, oldest first, so the length counts the reports and the last entry
  // is the newest list.
  std::vector<std::vector<Instance>> lists;

  // The callback points at this collector and holds no share in it, so it may run only while the
  // collector exists.
  std::shared_ptr<const SubscribeCallback> Callback() {
    return std::make_shared<const SubscribeCallback>([this](const std::vector<Instance>& list) {
      std::lock_guard lock(mu);
      lists.push_back(list);
    });
  }
  size_t size() {
    std::lock_guard lock(mu);
    return lists.size();
  }
  // Returns a copy, which stays unchanged when further reports arrive. There must be at least one
  // report, so the tests look at size() first.
  std::vector<Instance> back() {
    std::lock_guard lock(mu);
    return lists.back();
  }
};

class NamingClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nacos_.Start().has_value());
    // With 20 ms on both the server's and the client's side, several polls or heartbeats fit into
    // a fraction of a second.
    nacos_.SetCacheMillis(20);
    nacos_.SetClientBeatInterval(20);
    auto c = NamingClient::New({.beat_interval_ms = 20, .namespace_id = "dev"},
                               {{.ip_addr = "127.0.0.1", .port = uint64_t(nacos_.Port())}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use client_
    // without checking it for null.
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    client_ = std::move(*c);
  }

  // Waits until the stand-in holds exactly n instances of service.
  bool WaitInstances(const std::string& service, size_t n) {
    return nacos_.WaitUntil([&](const NacosStandIn& s) { return s.Instances(service).size() == n; },
                            kWait);
  }

  // Declared before client_ and therefore destroyed after it: the server is still there while the
  // client shuts down.
  NacosStandIn nacos_;
  std::unique_ptr<NamingClient> client_;
};

TEST_F(NamingClientTest, RegistersAnEphemeralInstanceAndKeepsItAliveUntilDeregistered) {
  auto ok = client_->RegisterInstance({.ip = "10.0.0.5",
                                       .port = 9001,
                                       .weight = 10,
                                       .metadata = {{"zone", "a"}},
                                       .service_name = "pay"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE(*ok);
  // The client was given only "pay". The group in front of @@ and the cluster checked below are
  // the defaults it filled in.
  auto held = nacos_.Instances("DEFAULT_GROUP@@pay");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].namespace_id, "dev");
  EXPECT_EQ(held[0].cluster, "DEFAULT");
  EXPECT_EQ(held[0].weight, 10);
  EXPECT_TRUE(held[0].enabled && held[0].healthy && held[0].ephemeral);
  EXPECT_EQ(held[0].metadata.at("zone"), "a");
  // Parameters are in alphabetical order with escaped values: the metadata {"zone":"a"} travels as
  // %7B%22zone%22%3A%22a%22%7D, and @@ as %40%40.
  EXPECT_TRUE(HasRequest(nacos_,
                         "POST /nacos/v1/ns/instance?clusterName=DEFAULT&enable=true"
                         "&ephemeral=true&groupName=DEFAULT_GROUP&healthy=true"
                         "&ip=10.0.0.5&metadata=%7B%22zone%22%3A%22a%22%7D"
                         "&namespaceId=dev&port=9001"
                         "&serviceName=DEFAULT_GROUP%40%40pay&weight=10"));

  // Heartbeats carry the instance, so a server that lost it registers it again.
  ASSERT_TRUE(nacos_.WaitUntil([](const NacosStandIn& s) { return s.Beats() >= 2; }, kWait));
  // The test registers nothing after this removal, so the instance can return only through what
  // the client sends on its own. The metadata checked below shows that it comes back whole, not
  // just as an address.
  ASSERT_TRUE(nacos_.Remove("DEFAULT_GROUP@@pay", "10.0.0.5", 9001));
  ASSERT_TRUE(WaitInstances("DEFAULT_GROUP@@pay", 1));
  EXPECT_EQ(nacos_.Instances("DEFAULT_GROUP@@pay")[0].metadata.at("zone"), "a");

  // A server answering "unknown instance" gets a new registration.
  const int posts = nacos_.Count("POST", "/nacos/v1/ns/instance");
  // The posts were counted before this line, so a registration that follows at once is still seen
  // as a new one.
  nacos_.AnswerUnknownToBeats(1);
  EXPECT_TRUE(nacos_.WaitUntil(
      [&](const NacosStandIn& s) { return s.Count("POST", "/nacos/v1/ns/instance") > posts; },
      kWait));

  // Address, port and service are enough to find the instance; weight and metadata need not be
  // repeated.
  ok = client_->DeregisterInstance({.ip = "10.0.0.5", .port = 9001, .service_name = "pay"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_TRUE(*ok);
  EXPECT_TRUE(nacos_.Instances("DEFAULT_GROUP@@pay").empty());
  // No heartbeat brings it back.
  const int beats = nacos_.Beats();
  // One heartbeat may already be under way when the count is taken, hence the + 1: after 5 counted
  // beats a sixth is tolerated and a seventh fails the test. At 20 ms a beat, 200 ms would have
  // room for about ten.
  EXPECT_FALSE(nacos_.WaitUntil([&](const NacosStandIn& s) { return s.Beats() > beats + 1; },
                                milliseconds(200)));
  EXPECT_TRUE(nacos_.Instances("DEFAULT_GROUP@@pay").empty());
}

TEST_F(NamingClientTest, SelectsEnabledInstancesOrSaysTheListIsEmpty) {
  nacos_.Put({.namespace_id = "dev", .service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.1", .port = 1});
  nacos_.Put({.namespace_id = "dev",
              .service = "DEFAULT_GROUP@@pay",
              .ip = "10.0.0.2",
              .port = 2,
              .healthy = false});
  nacos_.Put({.namespace_id = "dev",
              .service = "DEFAULT_GROUP@@pay",
              .ip = "10.0.0.3",
              .port = 3,
              .enabled = false});
  nacos_.Put({.namespace_id = "dev",
              .service = "DEFAULT_GROUP@@pay",
              .cluster = "B",
              .ip = "10.0.0.4",
              .port = 4,
              .weight = 0});
  nacos_.Put(
      {.namespace_id = "public", .service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.9", .port = 9});

  // An empty cluster name does not narrow the choice to a cluster of that name: the instance in
  // DEFAULT is still found.
  auto healthy = client_->SelectInstances({.clusters = {""}, .service_name = "pay"});
  ASSERT_TRUE(healthy.has_value()) << healthy.error().Text();
  ASSERT_EQ(healthy->size(), 1u);
  const Instance& i = healthy->front();
  EXPECT_EQ(i.ip, "10.0.0.1");
  EXPECT_EQ(i.port, 1u);
  EXPECT_TRUE(i.valid && i.healthy && i.enabled);
  EXPECT_EQ(i.instance_id, "10.0.0.1#1#DEFAULT#DEFAULT_GROUP@@pay");

  auto all = client_->SelectInstances({.service_name = "pay", .healthy_only = false});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_FALSE((*all)[1].valid);

  // Three ways to end up with nothing: an unknown service, a cluster whose one instance has weight
  // 0, and a group without instances. Each gives an error, not a successful empty list.
  for (const SelectInstancesParam& p : {
           SelectInstancesParam{.service_name = "unknown"},
           SelectInstancesParam{.clusters = {"B"}, .service_name = "pay"},
           SelectInstancesParam{.service_name = "pay", .group_name = "OTHER"},
       }) {
    auto none = client_->SelectInstances(p);
    ASSERT_FALSE(none.has_value()) << p.service_name;
    EXPECT_EQ(none.error().Text(), "instance list is empty!");
    // The error can be matched by identity as well as by text, so a caller can tell an empty list
    // from a failed request without comparing strings.
    EXPECT_TRUE(none.error().Is(ErrInstanceListEmpty()));
  }
}

TEST_F(NamingClientTest, SubscriptionsReportEachChangeOfTheList) {
  Reports first, second;
  SubscribeParam param{.service_name = "pay", .callback = first.Callback()};
  ASSERT_TRUE(client_->Subscribe(param).has_value());
  // Service and callback together make a subscription: the same pair is refused here, while
  // another callback for the same service is accepted further down.
  EXPECT_EQ(client_->Subscribe(param).error().Text(),
            "nacos: already subscribed to DEFAULT_GROUP@@pay");

  // The service had no instances until now, and the empty list is not reported, so the first
  // report is the one holding this instance.
  nacos_.Put({.namespace_id = "dev", .service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.1", .port = 1});
  // Reports follow list requests, and the stand-in wakes its waiters at every request.
  auto reached = [&](Reports& r, size_t n) {
    return nacos_.WaitUntil([&](const NacosStandIn&) { return r.size() >= n; }, kWait);
  };
  ASSERT_TRUE(reached(first, 1));
  ASSERT_EQ(first.back().size(), 1u);

  // A later subscriber to the same service is given the current list too.
  SubscribeParam other{.service_name = "pay", .callback = second.Callback()};
  ASSERT_TRUE(client_->Subscribe(other).has_value());
  ASSERT_TRUE(reached(second, 1));

  // A poll may fall between these two changes or see both at once, so first can end up with two or
  // three lists. The wait below therefore looks for the final state and not for an exact count.
  nacos_.SetHealthy("DEFAULT_GROUP@@pay", "10.0.0.1", 1, false);
  nacos_.Put({.namespace_id = "dev", .service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.2", .port = 2});
  ASSERT_TRUE(nacos_.WaitUntil(
      [&](const NacosStandIn&) {
        // The size is tested first, so back() and the index are reached only when there is
        // something to read.
        return first.size() >= 2 && first.back().size() == 2 && !first.back()[0].valid;
      },
      kWait));
  const size_t seen = first.size();

  // Without changes, polls report nothing; after unsubscribing, nothing either. An empty
  // answer is kept out when the settings say so (the default).
  const int polls = nacos_.Count("GET", "/nacos/v1/ns/instance/list");
  // Counts requests instead of sleeping: with 10 polls counted, it waits for the 14th. Some of
  // them may have begun before the count was taken; the margin makes sure that later ones were
  // answered too.
  ASSERT_TRUE(nacos_.WaitUntil(
      [&](const NacosStandIn& s) {
        return s.Count("GET", "/nacos/v1/ns/instance/list") > polls + 3;
      },
      kWait));
  EXPECT_EQ(first.size(), seen);
  nacos_.Remove("DEFAULT_GROUP@@pay", "10.0.0.1", 1);
  nacos_.Remove("DEFAULT_GROUP@@pay", "10.0.0.2", 2);
  const int later = nacos_.Count("GET", "/nacos/v1/ns/instance/list");
  ASSERT_TRUE(nacos_.WaitUntil(
      [&](const NacosStandIn& s) {
        return s.Count("GET", "/nacos/v1/ns/instance/list") > later + 3;
      },
      kWait));
  // The two removals are separate changes: a poll between them may report the list of one;
  // the empty list after them is never reported.
  ASSERT_LE(first.size(), seen + 1);
  if (first.size() == seen + 1) {
    EXPECT_EQ(first.back().size(), 1u);
  }

  // Both callbacks point at collectors that are locals of this test, while client_ lives on until
  // the fixture is destroyed. Unsubscribing ends the calls before the collectors go.
  ASSERT_TRUE(client_->Unsubscribe(param).has_value());
  ASSERT_TRUE(client_->Unsubscribe(other).has_value());
  EXPECT_EQ(client_->Unsubscribe(param).error().Text(),
            "nacos: no such subscription to DEFAULT_GROUP@@pay");
}

// Unsubscribing and closing return only once a poll in flight has left: its callback has
// returned and nothing of the client runs on after the caller goes on (to exit, for one).
TEST_F(NamingClientTest, UnsubscribeAndCloseWaitForAPollInFlight) {
  nacos_.Put({.namespace_id = "dev", .service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.1", .port = 1});
  // Both rounds subscribe through the same client_, so the one that closes it has to be the last.
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close ? "Close" : "Unsubscribe");
    base::Event entered, release;
    std::atomic<bool> left{false};
    // Setting left is the callback's last act, so finding it true after the call returns means
    // that the callback had run to its end.
    auto callback = std::make_shared<const SubscribeCallback>([&](const std::vector<Instance>&) {
      entered.Set();
      release.WaitFor(kWait);
      left = true;
    });
    SubscribeParam param{.service_name = "pay", .callback = callback};
    ASSERT_TRUE(client_->Subscribe(param).has_value());
    // Makes sure that a poll really is inside the callback. Without this wait the subscription
    // could end before its first report, and left would stay false.
    ASSERT_TRUE(entered.WaitFor(kWait));
    // Must come before the unsubscribe or close: that call waits for the callback and the callback
    // waits for release, so in the other order both would stand still until kWait ran out.
    release.Set();
    if (close) {
      client_->Close();
    } else {
      ASSERT_TRUE(client_->Unsubscribe(param).has_value());
    }
    EXPECT_TRUE(left);
  }
}

TEST_F(NamingClientTest, EmptyAnswersReachSubscribersWhenTheSettingsSaySo) {
  auto c = NamingClient::New({.update_cache_when_empty = true},
                             {{.ip_addr = "127.0.0.1", .port = uint64_t(nacos_.Port())}});
  ASSERT_TRUE(c.has_value());
  // Put before subscribing, so that the first list already has an instance. This client reports
  // empty lists as well, and one seen at the start would upset the exact counts of 1 and 2 below.
  nacos_.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.1", .port = 1});
  Reports reports;
  ASSERT_TRUE((*c)->Subscribe({.service_name = "pay", .callback = reports.Callback()}));
  ASSERT_TRUE(nacos_.WaitUntil([&](const NacosStandIn&) { return reports.size() == 1; }, kWait));
  nacos_.Remove("DEFAULT_GROUP@@pay", "10.0.0.1", 1);
  ASSERT_TRUE(nacos_.WaitUntil([&](const NacosStandIn&) { return reports.size() == 2; }, kWait));
  EXPECT_TRUE(reports.back().empty());
}

// The gaps between the list requests the stand-in received, from the first.
std::vector<milliseconds> ListGaps(const NacosStandIn& s) {
  // n requests give n - 1 gaps; with none or one the loop does not run and the result is empty.
  auto times = s.RequestTimes("GET", "/nacos/v1/ns/instance/list");
  std::vector<milliseconds> gaps;
  for (size_t i = 1; i < times.size(); ++i) {
    // The cast cuts off fractions, so a gap of 19.9 ms counts as 19 and would miss a bound of 20.
    gaps.push_back(std::chrono::duration_cast<milliseconds>(times[i] - times[i - 1]));
  }
  return gaps;
}

TEST_F(NamingClientTest, PollsWithoutAHintWaitAndBackOffWhileTheListIsEmpty) {
  // The defaults are checked by themselves, because the polls below run with far shorter waits to
  // keep the test quick.
  EXPECT_EQ(ClientConfig{}.default_poll_interval_ms, 1000u);
  EXPECT_EQ(ClientConfig{}.listen_interval_ms, 30000u);
  // An older server's answer for a service it does not know has no hint at all.
  nacos_.SetUnknownWithoutCacheMillis(true);
  auto c = NamingClient::New({.listen_interval_ms = 160, .default_poll_interval_ms = 20},
                             {{.ip_addr = "127.0.0.1", .port = uint64_t(nacos_.Port())}});
  ASSERT_TRUE(c.has_value());
  Reports reports;
  ASSERT_TRUE((*c)->Subscribe({.service_name = "pay", .callback = reports.Callback()}));
  // Six requests are needed for the five gaps compared below.
  ASSERT_TRUE(nacos_.WaitUntil(
      [](const NacosStandIn& s) { return s.Count("GET", "/nacos/v1/ns/instance/list") >= 6; },
      kWait));
  (*c)->Close();
  // The wait doubles from the default up to the longest wait.
  const milliseconds want[] = {milliseconds(20), milliseconds(40), milliseconds(80),
                               milliseconds(160), milliseconds(160)};
  // Starting at 20, doubling gives 40, 80 and 160; the next step would be 320 and is held at
  // listen_interval_ms, 160.
  auto gaps = ListGaps(nacos_);
  ASSERT_GE(gaps.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // Only a lower bound is checked, since a busy machine can stretch a gap.
    EXPECT_GE(gaps[i], want[i]) << "gap " << i;
  }

  // A service with instances answered with a zero hint is polled at the default wait.
  NacosStandIn zero;
  ASSERT_TRUE(zero.Start().has_value());
  zero.SetCacheMillis(0);
  zero.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.1", .port = 1});
  auto known = NamingClient::New({.listen_interval_ms = 160, .default_poll_interval_ms = 30},
                                 {{.ip_addr = "127.0.0.1", .port = uint64_t(zero.Port())}});
  ASSERT_TRUE(known.has_value());
  ASSERT_TRUE((*known)->Subscribe({.service_name = "pay", .callback = reports.Callback()}));
  ASSERT_TRUE(zero.WaitUntil(
      [](const NacosStandIn& s) { return s.Count("GET", "/nacos/v1/ns/instance/list") >= 4; },
      kWait));
  (*known)->Close();
  // The collector is shared by both halves: the unknown service gave no report, and the known one
  // gave a single report, as its list did not change between polls.
  EXPECT_EQ(reports.size(), 1u);
  gaps = ListGaps(zero);
  ASSERT_GE(gaps.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_GE(gaps[i], milliseconds(30)) << "gap " << i;
}

TEST_F(NamingClientTest, GoesOnToTheNextServerAndReportsRefusals) {
  NacosStandIn second;
  ASSERT_TRUE(second.Start().has_value());
  second.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.2", .port = 2});
  const int closed = testsupport::FreePort();
  auto c = NamingClient::New({.timeout_ms = 2000},
                             {{.ip_addr = "127.0.0.1", .port = uint64_t(closed)},
                              {.ip_addr = "127.0.0.1", .port = uint64_t(nacos_.Port())},
                              {.ip_addr = "127.0.0.1", .port = uint64_t(second.Port())}});
  ASSERT_TRUE(c.has_value());
  // Refused connection, then a server error: the third server answers.
  nacos_.FailNext(1, 500);
  auto got = (*c)->SelectInstances({.service_name = "pay"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->front().ip, "10.0.0.2");

  // A refusal (4xx) is the server's answer for all of them.
  second.FailNext(1, 403);
  // nacos_ has no failure left to give and would have answered with an empty list, so the 403
  // shows that this call reached the third server without asking nacos_ first.
  auto refused = (*c)->SelectInstances({.service_name = "pay"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(),
            "nacos: GET /nacos/v1/ns/instance/list answered 403: server failed on purpose (403)");
  auto bad = (*c)->RegisterInstance({.ip = "", .port = 8080, .service_name = "pay"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "nacos: POST /nacos/v1/ns/instance answered 400: Param 'ip' is required.");
}

TEST(NamingClientNew, RefusesMissingServers) {
  struct Case {
    std::vector<ServerConfig> servers;
    const char* error;
  };
  // The address in the error is host, colon and port as configured, so an empty host leaves
  // ":8848". No server runs in this test: New refuses these settings by itself.
  const Case cases[] = {
      {{}, "nacos: no server configured"},
      {{{.ip_addr = "", .port = 8848}}, "nacos: invalid server address :8848"},
      {{{.ip_addr = "127.0.0.1", .port = 0}}, "nacos: invalid server address 127.0.0.1:0"},
  };
  for (const Case& c : cases) {
    auto client = NamingClient::New({}, c.servers);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace platform::nacos
