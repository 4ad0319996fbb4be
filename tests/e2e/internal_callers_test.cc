// The internal routes refuse callers outside deploy.allowed_networks and carry no cross-origin
// headers; the public ones do both. The RPC port closes the connection of an outside peer
// before it reads a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/service_rig.h"
#include "platform/net/conn.h"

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

const char* const kCorsNames[] = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Headers", "Access-Control-Allow-Methods",
    "Access-Control-Expose-Headers", "Access-Control-Allow-Credentials"};

TEST(InternalCallersTest, OnlyThePublicRoutesCarryCrossOriginHeaders) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  struct Case {
    std::string method, path;
    int status;  // 0: whatever the route answers
    bool cors;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/order/new/1001/5/1.0.0/0", 200, true},
           {"OPTIONS", "/order/new/1001/5/1.0.0/0", 204, true},
           {"GET", "/image/tips", 200, true},
           {"OPTIONS", "/no/such/path", 204, true},
           {"POST", "/customer/query", 0, false},
           {"OPTIONS", "/customer/query", 403, false},
           {"OPTIONS", "/customer/%71uery", 403, false},  // the router decodes the path
           {"GET", "/index/redis?type=kv&key=k", 0, false},
           {"OPTIONS", "/index/redis", 403, false},
           {"GET", "/goodsload/redis?set=1", 0, false},
           {"POST", "/goods/redis", 404, false},  // an internal path under another method
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = rig.Request(c.method, c.path);
    ASSERT_TRUE(r) << r.error().Text();
    if (c.status != 0) {
      EXPECT_EQ(r->status, c.status);
    }
    if (c.status == 403) {
      EXPECT_EQ(r->body, R"({"status":403,"msg":"caller not allowed"})");
    }
    for (const char* name : kCorsNames) EXPECT_EQ(r->Header(name).has_value(), c.cors) << name;
  }
}

// The resident memory of a process, in KiB.
long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST(InternalCallersTest, TheRpcPortClosesAnOutsidePeerBeforeReadingAFrame) {
  ServiceRig rig;
  rig.config()["deploy"]["allowed_networks"] = std::vector<std::string>{"10.0.0.0/8"};
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string rpc = rig.config()["server"]["addr"].as<std::string>();
  const long before = ResidentKiB(rig.pid());
  // Frames that announce large bodies, and the bytes of them: none is read.
  const std::string junk(1 << 20, '\xff');
  for (int i = 0; i < 16; ++i) {
    // The service registers in Nacos just before its RPC port listens.
    auto conn = platform::net::Dial("tcp", rpc, Wait());
    for (const auto until = std::chrono::steady_clock::now() + Wait();
         !conn && i == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      conn = platform::net::Dial("tcp", rpc, Wait());
    }
    ASSERT_TRUE(conn) << conn.error().Text();
    (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + Wait());
    (*conn)->SetWriteDeadline(std::chrono::steady_clock::now() + Wait());
    (void)(*conn)->WriteAll(junk);  // may fail once the service has closed its end
    char byte;
    auto n = (*conn)->Read(&byte, 1);
    EXPECT_TRUE(!n || *n == 0) << "the connection was not closed";
  }
  EXPECT_LT(ResidentKiB(rig.pid()) - before, 8 * 1024);
  EXPECT_TRUE(rig.WaitForLine("[rpc] connection not allowed, closed: 127.0.0.1:"));
  // The pay platform's own confirmation from there gets no answer either.
  paysdk::protocol::VerifyOrder v;
  v.set_orderno("2601010000000001");
  v.set_price(600);
  auto reply = rig.payplatform().Callback(rpc, rig.config()["server"]["name"].as<std::string>(), v);
  EXPECT_FALSE(reply);
}

}  // namespace
}  // namespace e2e
