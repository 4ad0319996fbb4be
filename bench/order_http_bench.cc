// Order placement over HTTP against the dependency round trips alone. The built pay-service runs
// against the stand-ins and the test databases (the end-to-end rig, started once); the threads
// of BM_OrderOverHttp place orders on keep-alive connections, those of BM_DependencyRoundTrips
// issue, in the order the handler does, the round trips one order makes of its peers: the
// player look-up at Vantu, the pay platform's Order over RPC, the row insert into the month
// table, and as many Redis calls per order as the service made (counted once before the runs
// from the server's command statistics, together with the order path's other peer calls, which
// are printed). Each run is bounded (a fixed number of iterations per thread); p50_us and p99_us
// are the percentiles of one call over all threads. Needs PAY_TEST_MYSQL and PAY_TEST_REDIS, as
// dev/bench and dev/test export them.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/db/db.h"
#include "configs/conn.h"
#include "dao/log_pay.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "latency.h"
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

constexpr int kIterations = 200;  // per thread and run
constexpr char kOrderForm[] = "userid=7001&goods=goods18&type=wxpay";

// Statements the MariaDB server has run so far: SELECT and INSERT.
std::pair<int64_t, int64_t> SqlStatements(testsupport::TestDatabase& db) {
  int64_t selects = 0, inserts = 0;
  for (const auto& row :
       db.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', 'Com_insert')")) {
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
    if (line.starts_with("cmdstat_info") || at == std::string::npos) continue;
    calls += std::atoll(line.c_str() + at + 6);
  }
  return calls;
}

// The service with one app and one player, and the dependency clients made as the service
// makes its own.
struct Env {
  e2e::ServiceRig rig;
  std::atomic<int64_t> vantuRequests{0};
  std::shared_ptr<pelmar::Client> rpc;
  vantuclient::Option vantuOption;
  base::RWLock vantuLock;
  std::unique_ptr<vantuclient::Instance> vantu;
  std::string url;
  int64_t redisPerOrder = 0;
  std::atomic<uint64_t> seq{0};
  std::string error;  // why the environment is not usable

  Env() {
    rig.config()["logs"]["level"] = 2;  // information, as a deployment logs
    rig.apps().Exec(
        "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
        "(7, 1001, 5, 2, 'Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34')");
    rig.vantu().SetPlayer(7001, R"({"id":7001,"appid":1001,"channelid":5,"regdate":"2020-01-02"})");
    rig.vantu().OnRequest([this](const standins::Vantu::Request&) { ++vantuRequests; });
    rig.Start();
    if (testing::Test::HasFatalFailure()) {
      error = "the service did not start";
      return;
    }
    url = "http://" + rig.HttpAddress() + "/order/new/1001/5/1.0.0/0";

    pelmar::codec::proto::Init();
    pelmar::protocol::tcp::Init();
    pelmar::RegisterTransporter(
        [] { return std::make_shared<pelmar::transport::socket::Socket>(); },
        [] { return std::make_shared<pelmar::transport::socket::ServerSocket>(); });
    auto registry = pelmar::registry::nacos::NewNacosRegistryWithDefaultConfig(
        "", "127.0.0.1", static_cast<uint64_t>(rig.nacos().Port()));
    if (!registry) {
      error = "nacos: " + registry.error().Text();
      return;
    }
    pelmar::RegisterRegistry(*registry);
    rpc = pelmar::NewClient();

    const std::string vantuAddr = rig.vantu().Address();
    vantuOption.IP = vantuAddr.substr(0, vantuAddr.rfind(':'));
    vantuOption.Port = std::stoll(vantuAddr.substr(vantuAddr.rfind(':') + 1));
    vantuOption.AppID = rig.config()["vantu"]["appid"].as<std::string>();
    vantuOption.AuthKey = rig.config()["vantu"]["authkey"].as<std::string>();
    auto made = vantuclient::Instance::Create(vantuclient::OptionRef(&vantuOption, &vantuLock));
    if (!made) {
      error = "vantu: " + made.error().Text();
      return;
    }
    vantu = std::move(*made);

    platform::mysql::Options mysql;
    mysql.host = rig.orders().addr().host;
    mysql.port = rig.orders().addr().port;
    mysql.user = rig.orders().user();
    mysql.password = rig.orders().password();
    mysql.database = rig.orders().name();
    mysql.max_open = 64;
    mysql.max_idle = 64;
    configs::testing::SetMySQLLog(common::db::Database{.DB = platform::mysql::Pool::Open(mysql)});

    CountPeerCalls();
  }

  // Places orders one at a time and prints the peer calls each made.
  void CountPeerCalls() {
    platform::http::Client http;
    for (int i = 0; i < 5; ++i) (void)http.PostForm(url, kOrderForm);  // connections, caches
    constexpr int kOrders = 50;
    int64_t redisBefore = RedisCalls(rig.redis());
    auto [selectsBefore, insertsBefore] = SqlStatements(rig.orders());
    size_t mongoBefore = rig.mongo().Commands().size();
    vantuRequests = 0;
    for (int i = 0; i < kOrders; ++i) (void)http.PostForm(url, kOrderForm);
    auto [selects, inserts] = SqlStatements(rig.orders());
    int64_t redis = RedisCalls(rig.redis()) - redisBefore;
    redisPerOrder = (redis + kOrders / 2) / kOrders;
    std::printf(
        "order path, per order: %.1f Vantu requests, %.1f SQL selects, %.1f SQL inserts, %.1f "
        "MongoDB commands, %.1f Redis calls\n",
        vantuRequests / double(kOrders), (selects - selectsBefore) / double(kOrders),
        (inserts - insertsBefore) / double(kOrders),
        (rig.mongo().Commands().size() - mongoBefore) / double(kOrders), redis / double(kOrders));
  }

  bool PlaceOrder(platform::http::Client& http) {
    auto r = http.PostForm(url, kOrderForm);
    return r && r->status == 200 && r->body.find("\"status\":0") != std::string::npos;
  }

  bool DependencyRoundTrips() {
    bool ok = true;
    vantuclient::VANTU v = vantu->NewClient();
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
    ok &= rpc->Call(ctx, "payservice.Order", o, reply).has_value();
    cancel();
    dao::LogPayModel row;
    row.OrderID = no;
    row.UserID = 7001;
    row.Date = base::DateText(now);
    row.StartTime = base::DateTimeText(now);
    row.Prop = row.VipProp = "a:0:{}";
    ok &= row.CreateLogPay().has_value();
    for (int64_t i = 0; i < redisPerOrder; ++i) ok &= rig.redis().Command({"PING"}) == "PONG";
    return ok;
  }
};

Env* Environment() {
  if (!std::getenv("PAY_TEST_MYSQL") || !std::getenv("PAY_TEST_REDIS")) return nullptr;
  static Env* env = new Env();  // lives until the process ends, with the service it runs
  return env;
}

// One timed call per iteration; the run's p50/p99 and the failed calls become counters.
template <class Call>
void Measure(benchmark::State& state, bench::LatencyRecorder& latency, Call call) {
  std::vector<int64_t> took;
  took.reserve(kIterations);
  int64_t failed = 0;
  latency.Start(state);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) ++failed;
    took.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = benchmark::Counter(double(failed));
  latency.Finish(state, took);
}

bench::LatencyRecorder order_latency;
bench::LatencyRecorder deps_latency;

void BM_OrderOverHttp(benchmark::State& state) {
  Env* env = Environment();
  if (env == nullptr || !env->error.empty()) {
    state.SkipWithError(env ? env->error.c_str() : "PAY_TEST_MYSQL and PAY_TEST_REDIS not set");
    for (auto _ : state) {
    }
    return;
  }
  platform::http::Client http;  // this thread's keep-alive connection
  (void)env->PlaceOrder(http);
  Measure(state, order_latency, [&] { return env->PlaceOrder(http); });
}

void BM_DependencyRoundTrips(benchmark::State& state) {
  Env* env = Environment();
  if (env == nullptr || !env->error.empty()) {
    state.SkipWithError(env ? env->error.c_str() : "PAY_TEST_MYSQL and PAY_TEST_REDIS not set");
    for (auto _ : state) {
    }
    return;
  }
  Measure(state, deps_latency, [&] { return env->DependencyRoundTrips(); });
}

BENCHMARK(BM_OrderOverHttp)->Iterations(kIterations)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_DependencyRoundTrips)
    ->Iterations(kIterations)
    ->Threads(16)
    ->Threads(64)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
