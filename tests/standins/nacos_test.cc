#include "standins/nacos/nacos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/http/client.h"
#include "platform/http/url.h"

namespace standins {
namespace {

using platform::http::QueryEscape;
using std::chrono::milliseconds;
using std::chrono::seconds;

// An upper limit for slow machines; the state changes waited for are due after 60 and 150 ms.
constexpr milliseconds kWait{10000};

class NacosStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(nacos_.Start().has_value()); }

  // The target is relative to the API's root path. With a form, the parameters go in the body with
  // the matching content type; without one, no body or header is set and they come from the query
  // alone.
  platform::http::ClientResponse Call(const std::string& method, const std::string& target,
                                      std::string form = {}) {
    platform::http::ClientRequest req;
    req.method = method;
    req.url = "http://" + nacos_.Address() + "/nacos/v1/ns" + target;
    if (!form.empty()) {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = std::move(form);
    }
    auto r = client_.Do(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    // After a transport failure the caller gets a default response, and the failed check above has
    // already marked the test.
    return r.value_or(platform::http::ClientResponse{});
  }

  // Must stay declared before nacos_, which is built from it, as members are initialised in order
  // of declaration.
  NacosOptions options_;
  Nacos nacos_{options_};
  platform::http::Client client_{seconds(10)};
};

TEST_F(NacosStandInTest, RegistersListsAndDeregistersWithTheServersDefaults) {
  // Parameters from the query and from a form body count alike.
  EXPECT_EQ(Call("POST",
                 "/instance?serviceName=pay&ip=10.0.0.5&port=9001&weight=2.5&enable=true"
                 "&metadata=" +
                     QueryEscape("{\"zone\":\"a\"}"))
                .body,
            "ok");
  EXPECT_EQ(Call("POST", "/instance",
                 "serviceName=DEFAULT_GROUP%40%40pay&ip=10.0.0.6&port=9002&healthy=false")
                .body,
            "ok");

  auto held = nacos_.Instances("DEFAULT_GROUP@@pay");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].namespace_id, "public");
  EXPECT_EQ(held[0].cluster, "DEFAULT");
  EXPECT_EQ(held[0].weight, 2.5);
  EXPECT_EQ(held[0].metadata, (std::map<std::string, std::string>{{"zone", "a"}}));
  EXPECT_TRUE(held[0].ephemeral);
  EXPECT_FALSE(held[1].healthy);

  // One healthy of two is above the protection threshold: the list tells them apart.
  auto all = Call("GET", "/instance/list?serviceName=pay");
  EXPECT_EQ(all.status, 200);
  EXPECT_NE(all.body.find("\"hosts\":[{\"ip\":\"10.0.0.5\",\"port\":9001,\"valid\":true,"
                          "\"healthy\":true,\"marked\":false,"
                          "\"instanceId\":\"10.0.0.5#9001#DEFAULT#DEFAULT_GROUP@@pay\","
                          "\"metadata\":{\"zone\":\"a\"},\"enabled\":true,\"weight\":2.5,"
                          "\"clusterName\":\"DEFAULT\",\"serviceName\":\"pay\","
                          "\"ephemeral\":true},{\"ip\":\"10.0.0.6\""),
            std::string::npos)
      << all.body;
  EXPECT_NE(all.body.find("\"name\":\"DEFAULT_GROUP@@pay\",\"cacheMillis\":3000,\"lastRefTime\":"),
            std::string::npos);
  auto healthy = Call("GET", "/instance/list?serviceName=pay&healthyOnly=true");
  EXPECT_EQ(healthy.body.find("10.0.0.6"), std::string::npos);
  EXPECT_EQ(Call("GET", "/instance/list?serviceName=pay&clusters=OTHER").body.find("10.0.0.5"),
            std::string::npos);

  // The checksum follows the list.
  auto checksum = [](const std::string& body) {
    size_t at = body.find("\"checksum\":\"");
    return at == std::string::npos ? "" : body.substr(at + 12, 32);
  };
  EXPECT_EQ(Call("DELETE", "/instance?serviceName=pay&ip=10.0.0.6&port=9002").body, "ok");
  auto after = Call("GET", "/instance/list?serviceName=pay");
  EXPECT_NE(checksum(after.body), checksum(all.body));
  EXPECT_EQ(after.body.find("10.0.0.6"), std::string::npos);
  EXPECT_EQ(Call("DELETE", "/instance?serviceName=pay&ip=10.9.9.9&port=1").body, "ok");

  EXPECT_EQ(Call("GET", "/instance/list?serviceName=unknown&clusters=").body,
            "{\"name\":\"DEFAULT_GROUP@@unknown\",\"clusters\":\"\",\"cacheMillis\":3000,"
            "\"hosts\":[]}");
  // Older servers leave the hint out of that answer.
  nacos_.SetUnknownWithoutCacheMillis(true);
  EXPECT_EQ(Call("GET", "/instance/list?serviceName=unknown&clusters=").body,
            "{\"name\":\"DEFAULT_GROUP@@unknown\",\"clusters\":\"\",\"hosts\":[]}");
  EXPECT_NE(Call("GET", "/instance/list?serviceName=pay").body.find("\"cacheMillis\":3000"),
            std::string::npos);
  const auto times = nacos_.RequestTimes("GET", "/nacos/v1/ns/instance/list");
  ASSERT_EQ(times.size(), 7u);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
}

TEST_F(NacosStandInTest, RefusesMalformedParameters) {
  struct Case {
    const char* target;
    const char* text;
  };
  // Each target has one thing wrong. 256 does not fit in an address part, %40%40pay decodes to
  // @@pay with an empty group name, and 10001 is just above the highest weight.
  const Case cases[] = {
      {"/instance?ip=10.0.0.5&port=1", "Param 'serviceName' is required."},
      {"/instance?serviceName=pay&port=1", "Param 'ip' is required."},
      {"/instance?serviceName=pay&ip=10.0.0.5", "Param 'port' is required."},
      {"/instance?serviceName=pay&ip=10.0.0.256&port=1", "ip 10.0.0.256 is invalid"},
      {"/instance?serviceName=pay&ip=10.0.0.5&port=x", "Param 'port' is illegal: x"},
      {"/instance?serviceName=%40%40pay&ip=10.0.0.5&port=1",
       "Param 'serviceName' is illegal, it should be like 'groupName@@serviceName'"},
      {"/instance?serviceName=pay&ip=10.0.0.5&port=1&weight=10001",
       "instance format invalid: The weights range from 0.0 to 10000.0"},
      {"/instance?serviceName=pay&ip=10.0.0.5&port=1&metadata=zone",
       "instance metadata is malformed"},
  };
  for (const Case& c : cases) {
    auto r = Call("POST", c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.text) << c.target;
  }
  // No refused request may leave an instance behind, not even in part.
  EXPECT_TRUE(nacos_.Instances().empty());
}

TEST_F(NacosStandInTest, HeartbeatsRefreshReRegisterOrReportUnknownInstances) {
  const std::string beat_of_a =
      "beat=" + QueryEscape(
                    "{\"serviceName\":\"DEFAULT_GROUP@@pay\",\"ip\":\"10.0.0.5\","
                    "\"port\":9001,\"cluster\":\"DEFAULT\",\"weight\":3,"
                    "\"metadata\":{\"k\":\"v\"},\"ephemeral\":true}");
  // Unknown, with the beat JSON: registered from it.
  EXPECT_EQ(Call("PUT", "/instance/beat?serviceName=pay", beat_of_a).body,
            "{\"clientBeatInterval\":5000,\"code\":10200,\"lightBeatEnabled\":true}");
  // Weight and metadata prove that the instance was built from the beat's JSON, as no registration
  // was sent.
  auto held = nacos_.Instances("DEFAULT_GROUP@@pay");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].weight, 3);
  EXPECT_EQ(held[0].metadata.at("k"), "v");

  // Known, without JSON: refreshed. Unknown without JSON: 20404.
  nacos_.SetClientBeatInterval(700);
  EXPECT_EQ(Call("PUT", "/instance/beat?serviceName=pay&ip=10.0.0.5&port=9001").body,
            "{\"clientBeatInterval\":700,\"code\":10200,\"lightBeatEnabled\":true}");
  // There is no JSON to register from, so code 20404 tells the client to register again. The
  // answer still carries the interval.
  EXPECT_EQ(Call("PUT", "/instance/beat?serviceName=pay&ip=10.0.0.7&port=9001").body,
            "{\"clientBeatInterval\":700,\"code\":20404}");
  // The next beat is answered as unknown although the instance is held and the JSON is there, so a
  // client's re-registration can be provoked.
  nacos_.AnswerUnknownToBeats(1);
  EXPECT_EQ(Call("PUT", "/instance/beat?serviceName=pay", beat_of_a).body,
            "{\"clientBeatInterval\":700,\"code\":20404}");
  // All four beats count, including the two answered with 20404. The count by path ignores the
  // query string.
  EXPECT_EQ(nacos_.Beats(), 4);
  EXPECT_EQ(nacos_.Count("PUT", "/nacos/v1/ns/instance/beat"), 4);

  // One request gets the 503; the next is served normally.
  nacos_.FailNext(1, 503);
  EXPECT_EQ(Call("GET", "/instance/list?serviceName=pay").status, 503);
  EXPECT_EQ(Call("GET", "/instance/list?serviceName=pay").status, 200);
}

TEST(NacosStandInExpiry, SilentEphemeralInstancesTurnUnhealthyThenGo) {
  // A silent instance turns unhealthy after about 60 ms and is removed after about 150 ms, with a
  // check every 10 ms. The gap between the two times has to be wide enough for the unhealthy state
  // to be seen.
  Nacos nacos(NacosOptions{.beat_timeout = milliseconds(60),
                           .delete_timeout = milliseconds(150),
                           .check_interval = milliseconds(10)});
  ASSERT_TRUE(nacos.Start().has_value());
  // No heartbeat is ever sent for either. The first relies on ephemeral being the default; the
  // second turns it off.
  nacos.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.5", .port = 1});
  nacos.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.6", .port = 1, .ephemeral = false});

  // Gives 1 for healthy, 0 for unhealthy and -1 when no instance has this address.
  auto health_of = [](const Nacos& n, const std::string& ip) -> int {
    for (const auto& i : n.Instances("DEFAULT_GROUP@@pay")) {
      if (i.ip == ip) return i.healthy ? 1 : 0;
    }
    return -1;  // gone
  };
  EXPECT_TRUE(
      nacos.WaitUntil([&](const Nacos& n) { return health_of(n, "10.0.0.5") == 0; }, kWait));
  // Waits for the second stage only after the first was seen, so the order is tested as well.
  EXPECT_TRUE(
      nacos.WaitUntil([&](const Nacos& n) { return health_of(n, "10.0.0.5") == -1; }, kWait));
  // A persistent instance lives without heartbeats.
  EXPECT_EQ(health_of(nacos, "10.0.0.6"), 1);
}

TEST(NacosStandInProtection, ListsEveryInstanceHealthyWhenNoneIs) {
  Nacos nacos;
  ASSERT_TRUE(nacos.Start().has_value());
  // The service's only instance is unhealthy, so none of one is healthy, unlike the one of two in
  // the listing test.
  nacos.Put({.service = "DEFAULT_GROUP@@pay", .ip = "10.0.0.5", .port = 1, .healthy = false});
  platform::http::Client client(seconds(10));
  auto r = client.Get("http://" + nacos.Address() +
                      "/nacos/v1/ns/instance/list?serviceName=pay&healthyOnly=true");
  ASSERT_TRUE(r.has_value());
  // Even with healthyOnly the instance is listed, and as healthy: callers get an address to try
  // instead of an empty list.
  EXPECT_NE(r->body.find("\"ip\":\"10.0.0.5\",\"port\":1,\"valid\":true,\"healthy\":true"),
            std::string::npos)
      << r->body;
}

}  // namespace
}  // namespace standins
