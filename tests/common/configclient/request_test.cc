#include "common/configclient/request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include "standins/apollo.h"
#include "support/env.h"

namespace common::configclient {
namespace {

// A blank becomes "+", "&" becomes "%26" and a slash inside a name becomes "%2F", so a name cannot
// add a parameter or a path step. The release key keeps its "+" and "/" as they are.
TEST(ConfigRequest, UrlsEscapeEveryPieceButReleaseKeyAndAddress) {
  Conf conf{.AppID = "my app&x", .Cluster = "", .IP = "10.1.2.3:8080"};
  EXPECT_EQ(notificationURL(conf, R"([{"namespaceName":"a b","notificationId":-1}])"),
            "http://10.1.2.3:8080/notifications/v2?appId=my+app%26x&cluster=&notifications="
            "%5B%7B%22namespaceName%22%3A%22a+b%22%2C%22notificationId%22%3A-1%7D%5D");
  // An empty cluster leaves its place in the path empty, hence the two slashes. The local address
  // differs between machines, so the expected text asks getLocalIP for it.
  EXPECT_EQ(configURL(conf, "app.yaml/x~", "20240101-a+b/c"),
            "http://10.1.2.3:8080/configs/my+app%26x//app.yaml%2Fx~?releaseKey=20240101-a+b/c"
            "&ip=" +
                getLocalIP());
  conf.Cluster = "default";
  EXPECT_EQ(
      configURL(conf, "application", ""),
      "http://10.1.2.3:8080/configs/my+app%26x/default/application?releaseKey=&ip=" + getLocalIP());
}

// The entries come out sorted by namespace whatever the order of setting. An id of 0 and an empty
// name are left out of their entry, "<" is written as an escape, and an empty list is "null".
TEST(ConfigRequest, NotificationListText) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> ids;
    std::string want;
  } cases[] = {
      {{}, "null"},
      {{{"application", -1}}, R"([{"namespaceName":"application","notificationId":-1}])"},
      {{{"b", 7}, {"a<", 0}, {"", 3}},
       R"([{"notificationId":3},{"namespaceName":"a\u003c"},{"namespaceName":"b","notificationId":7}])"},
  };
  for (const auto& c : cases) {
    notificatonRepo repo;
    for (const auto& [ns, id] : c.ids) repo.setNotificationID(ns, id);
    EXPECT_EQ(repo.toString(), c.want);
  }
  notificatonRepo repo;
  repo.setNotificationID("a", -1);
  // A second id for the same namespace replaces the first; one that was never set gives nullopt
  // and not -1.
  repo.setNotificationID("a", 12);
  EXPECT_EQ(repo.getNotificationID("a"), 12);
  EXPECT_EQ(repo.getNotificationID("b"), std::nullopt);
}

TEST(ConfigRequest, PropertiesNamespacesGoByTheServiceName) {
  struct Case {
    const char* configured;
    const char* server;
  } cases[] = {
      {"application.properties", "application"},
      {"pay.Properties", "pay"},
      {"pay.yaml", "pay.yaml"},
      {"properties", "properties"},
      {"a.properties.json", "a.properties.json"},
      {"application", "application"},
  };
  for (const Case& c : cases) EXPECT_EQ(serverNamespaceName(c.configured), c.server);
}

// One interface entry as getifaddrs lists it.
struct Entry {
  sockaddr_storage addr{};
  sockaddr_storage mask{};
  bool has_addr = true;
  bool has_mask = true;
};

Entry V4(const char* ip, bool has_mask = true) {
  Entry e;
  auto* a = reinterpret_cast<sockaddr_in*>(&e.addr);
  a->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a->sin_addr);
  // Only the family of the mask is filled in; its bits stay zero.
  e.mask.ss_family = AF_INET;
  e.has_mask = has_mask;
  return e;
}

Entry V6(const char* ip) {
  Entry e;
  auto* a = reinterpret_cast<sockaddr_in6*>(&e.addr);
  a->sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  e.mask.ss_family = AF_INET6;
  return e;
}

// A link-layer entry, as interface lists hold beside the IP ones. It has no IP address to offer.
Entry Link() {
  Entry e;
  e.addr.ss_family = AF_PACKET;
  e.has_mask = false;
  return e;
}

std::string Pick(std::vector<Entry> entries) {
  // Sized once before the loop, so the links to the next element stay valid. The entries are a
  // parameter held by value and outlive the call that reads them.
  std::vector<ifaddrs> list(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    list[i].ifa_addr =
        entries[i].has_addr ? reinterpret_cast<sockaddr*>(&entries[i].addr) : nullptr;
    list[i].ifa_netmask =
        entries[i].has_mask ? reinterpret_cast<sockaddr*>(&entries[i].mask) : nullptr;
    list[i].ifa_next = i + 1 < entries.size() ? &list[i + 1] : nullptr;
  }
  return pickLocalIP(list.empty() ? nullptr : list.data());
}

TEST(ConfigRequest, LocalAddressIsTheFirstIPv4ThatIsNotLoopback) {
  Entry no_addr = V4("10.0.0.9");
  no_addr.has_addr = false;
  struct Case {
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{Link(), V4("127.0.0.1"), V6("::1"), V6("fe80::1"), V6("2001:db8::5")}, ""},
      {{Link(), V4("127.0.0.1"), V6("fe80::1"), V4("192.168.1.20"), V4("10.0.0.2")},
       "192.168.1.20"},
      {{V4("10.0.0.7", false), no_addr, V4("127.8.0.1"), V4("172.16.0.3")}, "172.16.0.3"},
      {{V6("::ffff:127.0.0.1"), V6("::ffff:10.2.3.4")}, "10.2.3.4"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(Pick(cases[i].entries), cases[i].want) << "case " << i;
  }
}

TEST(ConfigRequest, OnlyA200AnswerHasBytesA304NoneAndOtherStatusesFail) {
  standins::Apollo apollo(standins::ApolloOptions{.hold_time = std::chrono::seconds(10)});
  ASSERT_TRUE(apollo.Start().has_value());
  std::string key = apollo.Publish("pay", "default", "application", {{"a", "1"}});
  const std::string base = "http://" + apollo.Address();
  httprequester r(std::chrono::seconds(5));

  auto ok = r.request(base + "/configs/pay/default/application?releaseKey=&ip=");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_NE(ok->find(R"("configurations":{"a":"1"})"), std::string::npos);
  auto up_to_date = r.request(base + "/configs/pay/default/application?releaseKey=" + key + "&ip=");
  ASSERT_TRUE(up_to_date.has_value()) << up_to_date.error().Text();
  EXPECT_EQ(*up_to_date, "");

  apollo.FailNextFetches(1, 502);
  apollo.Publish("locked", "default", "application", {{"a", "1"}});
  apollo.ProtectApp("locked");
  struct Case {
    std::string target;
    std::string want;
    bool denied;
  } cases[] = {
      {"/configs/pay/default/application?releaseKey=&ip=", "answered 502", false},
      {"/configs/pay/default/none?releaseKey=&ip=", "answered 404", false},
      {"/configs/locked/default/application?releaseKey=&ip=",
       "answered 401: the app needs an access key this client does not send", true},
  };
  for (const Case& c : cases) {
    auto failed = r.request(base + c.target);
    ASSERT_FALSE(failed.has_value()) << c.target;
    EXPECT_EQ(failed.error().Text(), "apollo: " + base + c.target + " " + c.want);
    EXPECT_EQ(failed.error().Is(ErrAccessDenied()), c.denied) << c.target;
  }

  auto refused = r.request("http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
      << refused.error().Text();

  // The time-out covers the whole exchange, also a long poll the service holds open.
  httprequester quick(std::chrono::milliseconds(100));
  notificatonRepo current;
  current.setNotificationID("application", 1);  // the id of the one release
  Conf conf{.AppID = "pay", .Cluster = "default", .IP = apollo.Address()};
  auto held = quick.request(notificationURL(conf, current.toString()));
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().Text().find("timeout"), std::string::npos) << held.error().Text();
}

}  // namespace
}  // namespace common::configclient
