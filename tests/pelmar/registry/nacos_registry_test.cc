#include "pelmar/registry/nacos/nacos_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "pelmar/server_fixtures.h"
#include "pelmar/slots.h"
#include "standins/nacos/nacos.h"
#include "support/gate.h"

namespace pelmar::registry::nacos {
namespace {

using std::chrono::milliseconds;
using NacosStandIn = standins::Nacos;

constexpr milliseconds kWait{10000};
// The server knows the service by group and name joined with "@@", while callers of the registry
// pass only "payservice".
constexpr const char* kService = "DEFAULT_GROUP@@payservice";

ServiceInfo Info(std::string addr) {
  ServiceInfo info;
  info.Name = "payservice";
  info.Addr = std::move(addr);
  return info;
}

// Keeps the order of the list, so comparisons with the result check order as well as content. The
// list must not be null.
std::vector<std::string> Addrs(const ServiceList& list) {
  std::vector<std::string> out;
  for (const ServiceInfo& s : *list) out.push_back(s.Addr);
  return out;
}

class NacosRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nacos_.Start().has_value());
    nacos_.SetCacheMillis(20);
    nacos_.SetClientBeatInterval(20);
    RegisterLogger(logger_);
    auto r = NewNacosRegistryWithDefaultConfig("", "127.0.0.1", uint64_t(nacos_.Port()));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    registry_ = std::move(*r);
  }
  // The logger slot is shared by the whole process, so this test's logger is taken out again.
  void TearDown() override { RegisterLogger(nullptr); }

  void Put(const std::string& ip, bool healthy = true, bool enabled = true) {
    nacos_.Put(
        {.service = kService, .ip = ip, .port = 9000, .healthy = healthy, .enabled = enabled});
  }
  // Waits until lookups of payservice give these addresses.
  bool WaitLookup(const std::vector<std::string>& addrs) {
    // The predicate asks the registry and ignores the server passed to it: the server changes at
    // once, the registry's cache only when the news arrives.
    return nacos_.WaitUntil(
        [&](const NacosStandIn&) { return Addrs(registry_->GetServices("payservice")) == addrs; },
        kWait);
  }
  // Counts only list requests with healthyOnly=true, the kind a lookup sends when nothing is
  // cached. A count of 1 after two lookups means that the second sent no such request.
  int FirstLookups() const {
    int n = 0;
    for (const std::string& r : nacos_.Requests()) {
      if (r.starts_with("GET /nacos/v1/ns/instance/list?") &&
          r.find("healthyOnly=true") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

  NacosStandIn nacos_;
  std::shared_ptr<servertest::RecordingLogger> logger_ =
      std::make_shared<servertest::RecordingLogger>();
  // Declared after nacos_ and so destroyed before it: the registry is released while its server
  // still exists.
  std::shared_ptr<NacosRegistry> registry_;
};

TEST(ParseAddr, SplitsAtTheOneColon) {
  struct Case {
    const char* addr;
    const char* ip;
    uint64_t port;
  };
  // Without exactly one colon both parts are lost. With one, the address is kept and a port that
  // is no plain number, or exceeds 64 bits, becomes 0. Port 0 is therefore the sign of a bad
  // address that Register and Deregister refuse.
  const Case cases[] = {
      {"10.0.0.5:9000", "10.0.0.5", 9000},
      {":8080", "", 8080},
      {"10.0.0.5", "", 0},
      {"a:b:9000", "", 0},
      {"10.0.0.5:x", "10.0.0.5", 0},
      {"10.0.0.5:", "10.0.0.5", 0},
      {"10.0.0.5:+1", "10.0.0.5", 0},
      {"10.0.0.5:99999999999999999999", "10.0.0.5", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseAddr(c.addr), std::make_pair(std::string(c.ip), c.port)) << c.addr;
  }
}

TEST_F(NacosRegistryTest, RegistersAnEphemeralInstanceOfWeightTenAndDeregistersIt) {
  ASSERT_TRUE(registry_->Register(Info("10.0.0.5:9000")).has_value());
  auto held = nacos_.Instances(kService);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].ip, "10.0.0.5");
  EXPECT_EQ(held[0].port, 9000u);
  EXPECT_EQ(held[0].weight, 10);
  EXPECT_TRUE(held[0].enabled && held[0].healthy && held[0].ephemeral);
  EXPECT_TRUE(held[0].metadata.empty());
  EXPECT_EQ(held[0].cluster, "DEFAULT");
  EXPECT_EQ(held[0].namespace_id, "public");
  // The full text pins names, defaults and escaping: the parameters are in alphabetical order,
  // %40%40 is "@@" and %7B%7D is the empty metadata object "{}".
  EXPECT_EQ(nacos_.Requests().back(),
            "POST /nacos/v1/ns/instance?clusterName=DEFAULT&enable=true&ephemeral=true"
            "&groupName=DEFAULT_GROUP&healthy=true&ip=10.0.0.5&metadata=%7B%7D&port=9000"
            "&serviceName=DEFAULT_GROUP%40%40payservice&weight=10");

  ASSERT_TRUE(registry_->Deregister(Info("10.0.0.5:9000")).has_value());
  EXPECT_TRUE(nacos_.Instances(kService).empty());
  EXPECT_EQ(nacos_.Requests().back(),
            "DELETE /nacos/v1/ns/instance?clusterName=DEFAULT&ephemeral=true"
            "&groupName=DEFAULT_GROUP&ip=10.0.0.5&port=9000"
            "&serviceName=DEFAULT_GROUP%40%40payservice");
}

TEST_F(NacosRegistryTest, RefusesBadAddressesAndUnconfirmedRequests) {
  for (const char* addr : {"10.0.0.5", "10.0.0.5:0", "10.0.0.5:x", "a:b:9000"}) {
    const std::string want = std::string("invalid service addr[") + addr + "]";
    EXPECT_EQ(registry_->Register(Info(addr)).error().Text(), want);
    EXPECT_EQ(registry_->Deregister(Info(addr)).error().Text(), want);
  }
  // All the refusals above were decided locally, before a request was sent.
  EXPECT_TRUE(nacos_.Requests().empty());

  // An empty address goes to the server, whose refusal comes back unchanged.
  EXPECT_EQ(registry_->Register(Info(":8080")).error().Text(),
            "nacos: POST /nacos/v1/ns/instance answered 400: Param 'ip' is required.");
  EXPECT_NE(nacos_.Requests().back().find("&ip=&"), std::string::npos);

  // Status 200 alone does not confirm a registration; with a body of "no" the call must still
  // fail.
  nacos_.FailNext(1, 200, "no");
  EXPECT_EQ(registry_->Register(Info("10.0.0.5:9000")).error().Text(),
            "failed to register service");
  nacos_.FailNext(1, 200, "no");
  EXPECT_EQ(registry_->Deregister(Info("10.0.0.5:9000")).error().Text(),
            "failed to deregister service");
}

TEST_F(NacosRegistryTest, SelectsOnlyHealthyEnabledInstancesAndFollowsTheirChanges) {
  Put("10.0.0.1");
  Put("10.0.0.2", /*healthy=*/false);
  Put("10.0.0.3", /*healthy=*/true, /*enabled=*/false);
  // This first lookup fills the cache and starts the subscription on which the waits below depend.
  ServiceList first = registry_->GetServices("payservice");
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Key, "payservice@10.0.0.1:9000");
  EXPECT_EQ((*first)[0].Name, "payservice");
  EXPECT_EQ((*first)[0].Addr, "10.0.0.1:9000");
  EXPECT_TRUE((*first)[0].Meta.empty());

  // The subscription brings every change into the cache; unhealthy and disabled instances stay
  // out of it.
  Put("10.0.0.4");
  EXPECT_TRUE(WaitLookup({"10.0.0.1:9000", "10.0.0.4:9000"}));
  nacos_.SetHealthy(kService, "10.0.0.1", 9000, false);
  nacos_.SetHealthy(kService, "10.0.0.2", 9000, true);
  EXPECT_TRUE(WaitLookup({"10.0.0.2:9000", "10.0.0.4:9000"}));
  // A notice without instances empties the cache until the next one.
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    nacos_.Remove(kService, ip, 9000);
  }
  EXPECT_TRUE(WaitLookup({}));
  Put("10.0.0.5");
  EXPECT_TRUE(WaitLookup({"10.0.0.5:9000"}));
  // Every later list came through the subscription, not through a new first lookup.
  EXPECT_EQ(FirstLookups(), 1);
}

TEST_F(NacosRegistryTest, AServiceWithoutInstancesIsCachedAndSubscribedLikeAnyOther) {
  EXPECT_TRUE(registry_->GetServices("payservice")->empty());
  EXPECT_TRUE(registry_->GetServices("payservice")->empty());
  // An empty answer is still an answer: it is cached, and the second call does not ask again.
  EXPECT_EQ(FirstLookups(), 1);
  EXPECT_TRUE(logger_->Lines().empty());
  Put("10.0.0.1");
  EXPECT_TRUE(WaitLookup({"10.0.0.1:9000"}));
}

TEST_F(NacosRegistryTest, AFailedFirstLookupIsLoggedAndAskedAgainNextTime) {
  Put("10.0.0.1");
  nacos_.FailNext(1, 500);
  EXPECT_TRUE(registry_->GetServices("payservice")->empty());
  EXPECT_EQ(logger_->Lines(),
            std::vector<std::string>{"[ERROR] failed to select instances: nacos: GET "
                                     "/nacos/v1/ns/instance/list answered 500: server failed "
                                     "on purpose (500)"});
  EXPECT_EQ(Addrs(registry_->GetServices("payservice")), std::vector<std::string>{"10.0.0.1:9000"});
  // The failed request counts too, so 2 shows that the failure was not cached as an empty list.
  EXPECT_EQ(FirstLookups(), 2);
}

TEST_F(NacosRegistryTest, ConcurrentFirstLookupsShareOneRequest) {
  Put("10.0.0.1");
  // Holding the answer keeps the first request open while the other callers arrive; otherwise it
  // might finish before they start and nothing would be shared.
  nacos_.HoldLists(true);
  constexpr int kCallers = 10;
  testsupport::Gate started;
  // Sized in advance, so each task writes its own element without a lock; the wait group finishes
  // before they are read.
  std::vector<ServiceList> got(kCallers);
  base::WaitGroup wg;
  wg.Add(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    base::Go([&, i] {
      started.Enter();
      got[i] = registry_->GetServices("payservice");
      wg.Done();
    });
  }
  ASSERT_TRUE(started.WaitEntered(kCallers));
  // The gate only proves that the callers have started. A caller that reaches the registry late
  // finds the cached list instead of the open request, and the final count is 1 either way.
  ASSERT_TRUE(nacos_.WaitUntil([](const NacosStandIn& s) { return s.HeldLists() == 1; }, kWait));
  nacos_.HoldLists(false);
  ASSERT_TRUE(wg.WaitFor(kWait));
  for (const ServiceList& list : got) {
    EXPECT_EQ(Addrs(list), std::vector<std::string>{"10.0.0.1:9000"});
  }

  EXPECT_EQ(FirstLookups(), 1);
}

TEST_F(NacosRegistryTest, StopEndsTheSubscriptionsAndKeepsTheLastLists) {
  Put("10.0.0.1");
  ASSERT_EQ(registry_->GetServices("payservice")->size(), 1u);
  registry_->Stop();
  // The first Stop must end the subscription without an error; the lookup after it is answered
  // from the list kept in memory.
  EXPECT_TRUE(logger_->Lines().empty());
  EXPECT_EQ(Addrs(registry_->GetServices("payservice")), std::vector<std::string>{"10.0.0.1:9000"});
  // The recorded subscriptions stay, so a second Stop finds them gone at the client.
  registry_->Stop();
  EXPECT_EQ(logger_->Lines(),
            std::vector<std::string>{"[ERROR] failed to unsubscribe serivce[payservice]: nacos: "
                                     "no such subscription to DEFAULT_GROUP@@payservice"});
}

// Port 0 is refused while the registry is being created, so this test needs no server and no
// fixture.
TEST(NacosRegistryNew, GivesTheNamingClientsError) {
  auto r = NewNacosRegistryWithDefaultConfig("", "127.0.0.1", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "nacos: invalid server address 127.0.0.1:0");
}

}  // namespace
}  // namespace pelmar::registry::nacos
