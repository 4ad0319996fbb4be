// The internal routes refuse callers outside deploy.allowed_networks; the public ones do not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_rig.h"

namespace e2e {
namespace {

TEST(InternalCallersTest, EveryInternalRouteRefusesACallerOutsideTheNetworks) {
  ServiceRig rig;
  rig.config()["deploy"]["allowed_networks"] = std::vector<std::string>{"10.0.0.0/8"};
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  rig.redis().Command({"SET", "k", "abc"});
  struct Route {
    std::string method, path, body;
  };
  for (const Route& r : std::vector<Route>{
           {"GET", "/goods/load", ""},
           {"GET", "/goods/load?format=lua", ""},
           {"GET", "/goodsload/redis?set=1", ""},
           {"GET", "/fishconfig/redis", ""},
           {"GET", "/goods/redis", ""},
           {"POST", "/customer/query", R"({"ym":"2010","page":"1","pagecount":"1"})"},
           {"GET", "/index/redis?type=kv&key=k", ""},
           {"GET", "/test/order", ""},
       }) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto a = rig.Request(r.method, r.path, r.body);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(a->body, R"({"status":403,"msg":"caller not allowed"})");
    // One warning line with the peer's address, the method and the path (the query's route
    // shares its path with the first one, whose line is already there).
    const std::string tail = " " + r.method + " " + r.path.substr(0, r.path.find('?'));
    const auto warnings = [&] {
      std::vector<std::string> lines = rig.Lines();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("[WRN]") != std::string::npos &&
               l.find("caller not allowed: 127.0.0.1:") != std::string::npos &&
               l.ends_with(tail);
      });
    };
    const long want = r.path.starts_with("/goods/load?") ? 2 : 1;
    const auto until = std::chrono::steady_clock::now() + Wait();
    while (warnings() < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(warnings(), want);
  }
  // Nothing was written.
  for (const char* key : {"new_goods_2018_0_0_0", "fish_prop", "dorun_prop"}) {
    EXPECT_EQ(rig.redis().Command({"EXISTS", key}), "0") << key;
  }
  // The pay pages stay public.
  auto image = rig.Request("GET", "/image/tips");
  ASSERT_TRUE(image) << image.error().Text();
  EXPECT_EQ(image->status, 200);
}

}  // namespace
}  // namespace e2e
