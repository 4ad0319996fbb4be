// Order placement over HTTP against the dependency round trips alone. The built pay-service runs
// against the stand-ins and the test databases (the end-to-end rig); C clients on keep-alive
// connections place orders for a bounded number of requests, then C tasks issue, in the order
// the handler does, the round trips one order makes of its peers: the player look-up at Vantu,
// the pay platform's Order over RPC, the row insert into the month table, and as many Redis
// calls per order as the HTTP run made (counted from the server's command statistics).
// Prints p50/p99 of each and their ratio, for 16 and 64 clients. Needs PAY_TEST_MYSQL and
// PAY_TEST_REDIS (as dev/test exports them):
//
//   build/bench/order_http_bench [requests per client, default 200]
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/db/db.h"
#include "configs/conn.h"
#include "dao/log_pay.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "pelmar/client.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/http/client.h"
#include "platform/mysql/pool.h"
#include "vantuclient/instance.h"

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

struct Stats {
  double p50 = 0, p99 = 0, per_second = 0;
  int failures = 0;
};

// Runs clients tasks of n steps each; every step's duration is kept.
template <class Step>
Stats Run(int clients, int n, Step step) {
  std::vector<std::vector<double>> took(clients);
  std::atomic<int> failures{0};
  auto start = Clock::now();
  std::vector<std::thread> tasks;
  for (int c = 0; c < clients; ++c) {
    tasks.emplace_back([&, c] {
      for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        if (!step(c, i)) ++failures;
        took[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : tasks) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : took) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Stats s;
  s.p50 = all[all.size() / 2];
  s.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  s.per_second = all.size() / seconds;
  s.failures = failures;
  return s;
}

// Statements the MariaDB server has run so far: SELECT and INSERT.
std::pair<int64_t, int64_t> SqlStatements(testsupport::TestDatabase& db) {
  int64_t selects = 0, inserts = 0;
  for (const auto& row : db.Query("SHOW GLOBAL STATUS WHERE Variable_name IN "
                                  "('Com_select', 'Com_insert', 'Com_stmt_execute')")) {
    if (row[0] == "Com_select") selects = std::atoll(row[1].value_or("0").c_str());
    if (row[0] == "Com_insert") inserts = std::atoll(row[1].value_or("0").c_str());
  }
  return {selects, inserts};
}

int64_t RedisCalls(testsupport::TestRedis& redis) {
  std::istringstream info(redis.Command({"INFO", "commandstats"}));
  int64_t calls = 0;
  for (std::string line; std::getline(info, line);) {
    size_t at = line.find("calls=");
    if (line.starts_with("cmdstat_info")) continue;
    if (at != std::string::npos) calls += std::atoll(line.c_str() + at + 6);
  }
  return calls;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("PAY_TEST_MYSQL") || !std::getenv("PAY_TEST_REDIS")) {
    std::printf("order_http_bench: PAY_TEST_MYSQL and PAY_TEST_REDIS are not set; skipped\n");
    return 0;
  }
  const int perClient = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;

  e2e::ServiceRig rig;
  rig.config()["logs"]["level"] = 2;  // information, as a deployment logs
  rig.apps().Exec(
      "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
      "(7, 1001, 5, 2, 'Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34')");
  rig.vantu().SetPlayer(7001, R"({"id":7001,"appid":1001,"channelid":5,"regdate":"2020-01-02"})");
  std::atomic<int64_t> vantuRequests{0};
  rig.vantu().OnRequest([&](const standins::Vantu::Request&) { ++vantuRequests; });
  rig.Start();
  if (testing::Test::HasFatalFailure()) return 1;

  // The dependency clients, made as the service makes its own.
  pelmar::codec::proto::Init();
  pelmar::protocol::tcp::Init();
  pelmar::RegisterTransporter(
      [] { return std::make_shared<pelmar::transport::socket::Socket>(); },
      [] { return std::make_shared<pelmar::transport::socket::ServerSocket>(); });
  auto registry = pelmar::registry::nacos::NewNacosRegistryWithDefaultConfig(
      "", "127.0.0.1", static_cast<uint64_t>(rig.nacos().Port()));
  if (!registry) return std::printf("nacos: %s\n", registry.error().Text().c_str()), 1;
  pelmar::RegisterRegistry(*registry);
  std::shared_ptr<pelmar::Client> rpc = pelmar::NewClient();

  vantuclient::Option vantuOption;
  auto [vantuHost, vantuPort] =
      std::pair{rig.vantu().Address().substr(0, rig.vantu().Address().rfind(':')),
                rig.vantu().Address().substr(rig.vantu().Address().rfind(':') + 1)};
  vantuOption.IP = vantuHost;
  vantuOption.Port = std::stoll(vantuPort);
  vantuOption.AppID = rig.config()["vantu"]["appid"].as<std::string>();
  vantuOption.AuthKey = rig.config()["vantu"]["authkey"].as<std::string>();
  base::RWLock vantuLock;
  auto vantu = vantuclient::Instance::Create(vantuclient::OptionRef(&vantuOption, &vantuLock));
  if (!vantu) return std::printf("vantu: %s\n", vantu.error().Text().c_str()), 1;

  platform::mysql::Options mysql;
  mysql.host = rig.orders().addr().host;
  mysql.port = rig.orders().addr().port;
  mysql.user = rig.orders().user();
  mysql.password = rig.orders().password();
  mysql.database = rig.orders().name();
  mysql.max_open = 64;
  mysql.max_idle = 64;
  configs::testing::SetMySQLLog(common::db::Database{.DB = platform::mysql::Pool::Open(mysql)});

  const std::string url = "http://" + rig.HttpAddress() + "/order/new/1001/5/1.0.0/0";
  std::printf(
      "order placement over HTTP against its dependency round trips, %d requests per "
      "client\n",
      perClient);
  std::printf("%-8s %-22s %10s %10s %10s %8s\n", "clients", "run", "p50 us", "p99 us", "per s",
              "failed");
  std::atomic<uint64_t> seq{0};  // order numbers of the dependency run
  for (int clients : {16, 64}) {
    std::vector<std::unique_ptr<platform::http::Client>> http;
    for (int c = 0; c < clients; ++c) http.push_back(std::make_unique<platform::http::Client>());
    auto order = [&](int c, int) {
      auto r = http[c]->PostForm(url, "userid=7001&goods=goods18&type=wxpay");
      bool ok = r && r->status == 200 && r->body.find("\"status\":0") != std::string::npos;
      static std::atomic<int> shown{0};
      if (!ok && shown++ < 3)
        std::printf("order failed: %s\n", r ? r->body.c_str() : r.error().Text().c_str());
      return ok;
    };
    Run(clients, 5, order);  // warm-up: connections, pools, caches
    int64_t redisBefore = RedisCalls(rig.redis());
    auto [selectsBefore, insertsBefore] = SqlStatements(rig.orders());
    size_t mongoBefore = rig.mongo().Commands().size();
    vantuRequests = 0;
    Stats placed = Run(clients, perClient, order);
    const double orders = clients * perClient;
    auto [selectsAfter, insertsAfter] = SqlStatements(rig.orders());
    std::printf(
        "%-8d per order: %.1f Vantu requests, %.1f SQL selects, %.1f SQL inserts, %.1f "
        "MongoDB commands\n",
        clients, vantuRequests / orders, (selectsAfter - selectsBefore) / orders,
        (insertsAfter - insertsBefore) / orders,
        (rig.mongo().Commands().size() - mongoBefore) / orders);
    int64_t redisPerOrder =
        (RedisCalls(rig.redis()) - redisBefore + clients * perClient / 2) / (clients * perClient);

    auto deps = [&](int, int) {
      bool ok = true;
      vantuclient::VANTU v = (*vantu)->NewClient();
      ok &= v.UserInfoNoLoginData(vantuclient::Player(uint64_t{7001})).ID == 7001;
      base::SysTime now = base::Now();
      std::string no = std::to_string(9000000000000000ULL + seq++);
      no.replace(0, 4, dao::MonthOf(now));
      paysdk::protocol::UnifiedOrder o;
      o.set_openid("7001");
      o.set_tradeno(no);
      o.set_paytype("wxpay");
      o.set_goodstag("goods18");
      paysdk::protocol::ReplyOrder reply;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
      if (base::Status st = rpc->Call(ctx, "payservice.Order", o, reply); !st) {
        ok = false;
        static std::atomic<int> shown{0};
        if (shown++ < 3) std::printf("order: %s\n", st.error().Text().c_str());
      }
      cancel();
      dao::LogPayModel row;
      row.OrderID = no;
      row.UserID = 7001;
      row.Date = base::DateText(now);
      row.StartTime = base::DateTimeText(now);
      row.Prop = row.VipProp = "a:0:{}";
      if (auto id = row.CreateLogPay(); !id) {
        ok = false;
        static std::atomic<int> shown{0};
        if (shown++ < 3) std::printf("insert: %s\n", id.error().Text().c_str());
      }
      for (int64_t i = 0; i < redisPerOrder; ++i) ok &= rig.redis().Command({"PING"}) == "PONG";
      return ok;
    };
    Run(clients, 5, deps);
    Stats alone = Run(clients, perClient, deps);
    std::printf("%-8d %-22s %10.0f %10.0f %10.0f %8d\n", clients, "order over HTTP", placed.p50,
                placed.p99, placed.per_second, placed.failures);
    std::printf("%-8d %-22s %10.0f %10.0f %10.0f %8d\n", clients, "dependencies alone", alone.p50,
                alone.p99, alone.per_second, alone.failures);
    std::printf("%-8d ratio p50 %.2f  p99 %.2f  (redis calls per order: %lld)\n", clients,
                placed.p50 / alone.p50, placed.p99 / alone.p99,
                static_cast<long long>(redisPerOrder));
  }
  rpc->Close();
  return 0;
}
