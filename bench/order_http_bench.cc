// Order placement over HTTP and payment confirmation over RPC, each against the dependency round
// trips alone, at 16, 64 and 256 concurrent clients. The built pay-service runs against the
// stand-ins and the test databases (the end-to-end rig, started once).
//
// BM_OrderOverHttp: each thread places orders on its keep-alive connection. Its baseline
// BM_DependencyRoundTrips issues, in the order the handler does, the round trips one order makes
// of its peers: the player look-up at Vantu, the pay platform's Order over RPC, the row insert
// into the month table, and as many Redis calls per order as the service made.
//
// BM_ConfirmOverRpc: each thread confirms orders as the pay platform does (Callback over RPC),
// each order a row of its own made before the run, the orders spread over many buyers. Its
// baseline BM_ConfirmDependencyRoundTrips issues as many round trips of each peer as one
// confirmation made: point selects of the order row for the SQL statements, player look-ups at
// Vantu, the MongoDB commands by kind (find, update, insert, ping) through a pool of the
// service's size, item operations at the prop server and Redis pings.
//
// The peer calls of one order and one confirmation are counted once before the runs (from the
// servers' statistics and the stand-ins' records) and printed. Each run is bounded (a fixed number
// of calls per run, shared out over the threads); p50_us and p99_us are the percentiles of one
// call over all threads, "failed" counts the calls that did not succeed, and rss_mb is the
// service's resident memory after the run (peak_rss_mb its peak so far). Needs PAY_TEST_MYSQL and
// PAY_TEST_REDIS, as dev/bench and dev/test export them.
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "common/db/db.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "dao/log_pay.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "latency.h"
#include "proc_status.h"
#include "pelmar/client.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/http/client.h"
#include "platform/mongo/client.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"
#include "vantuclient/instance.h"
#include "ziruvar/prop/client.h"

namespace {

constexpr int kCallsPerRun = 2048;  // shared out over the threads of a run
constexpr int kClients[] = {16, 64, 256};
constexpr char kOrderForm[] = "userid=7001&goods=goods18&type=wxpay";
constexpr uint32_t kPrice = 600;  // goods18
// The confirmed orders belong to this many buyers in turn, so that confirmations of one buyer
// (which the service runs one at a time) are rarely at the server together.
constexpr int kBuyers = 1024;
constexpr int64_t kFirstBuyer = 20000;

// Statements the MariaDB server has run so far: SELECT, INSERT and UPDATE.
struct SqlCounts {
  int64_t selects = 0, inserts = 0, updates = 0;
  int64_t All() const { return selects + inserts + updates; }
};
SqlCounts SqlStatements(testsupport::TestDatabase& db) {
  SqlCounts n;
  for (const auto& row : db.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_select', "
                                  "'Com_insert', 'Com_update')")) {
    int64_t v = std::atoll(row[1].value_or("0").c_str());
    if (row[0] == "Com_select") n.selects = v;
    if (row[0] == "Com_insert") n.inserts = v;
    if (row[0] == "Com_update") n.updates = v;
  }
  return n;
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
  std::shared_ptr<platform::redis::Client> redis;  // the baselines' Redis calls
  std::shared_ptr<platform::mongo::Client> mongo;
  std::shared_ptr<ziruvar::prop::Client> prop;
  std::string url;
  std::string service;  // the service's name in Nacos
  int64_t redisPerOrder = 0;
  // Round trips of each peer one confirmation makes.
  int64_t sqlPerConfirm = 0, vantuPerConfirm = 0, mongoPerConfirm = 0, propPerConfirm = 0,
          redisPerConfirm = 0;
  int64_t mongoFinds = 0, mongoInserts = 0, mongoUpdates = 0, mongoPings = 0;  // of mongoPerConfirm
  std::string templateOrder;  // a placed order whose row the confirmation rows copy
  std::vector<std::string> toConfirm;
  std::atomic<size_t> nextConfirm{0};
  std::atomic<uint64_t> seq{0};
  std::string error;  // why the environment is not usable

  Env() {
    rig.config()["logs"]["level"] = 2;  // information, as a deployment logs
    rig.apps().Exec(
        "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
        "(7, 1001, 5, 2, 'Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34')");
    rig.vantu().SetPlayer(7001, R"({"id":7001,"appid":1001,"channelid":5,"regdate":"2020-01-02"})");
    for (int64_t id = kFirstBuyer; id < kFirstBuyer + kBuyers; ++id) {
      rig.vantu().SetPlayer(id, "{\"id\":" + std::to_string(id) +
                                    ",\"appid\":1001,\"channelid\":5,\"regdate\":\"2020-01-02\"}");
    }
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

    platform::redis::Options r;
    r.addr = rig.redis().addr().Text();
    r.db = rig.redis().db();
    redis = std::make_shared<platform::redis::Client>(r);

    platform::mongo::Options m;
    m.addrs = {rig.mongo().Address()};
    m.user = rig.config()["mongodb_user"]["user"].as<std::string>();
    m.password = rig.config()["mongodb_user"]["password"].as<std::string>();
    m.database = rig.config()["mongodb_user"]["database"].as<std::string>();
    m.pool_limit = rig.config()["mongodb_user"]["poollimit"].as<int>();  // as the service's
    auto mongoClient = platform::mongo::Client::Connect(m);
    if (!mongoClient) {
      error = "mongo: " + mongoClient.error().Text();
      return;
    }
    mongo = *mongoClient;
    ziruvar::prop::Config p;
    p.Addr = rig.prop().Address();
    auto propClient = ziruvar::prop::NewClient(p);
    if (!propClient) {
      error = "prop: " + propClient.error().Text();
      return;
    }
    prop = *propClient;
    service = rig.config()["server"]["name"].as<std::string>();

    CountPeerCalls();
    CountConfirmCalls();
  }

  // Places orders one at a time and prints the peer calls each made.
  void CountPeerCalls() {
    platform::http::Client http;
    for (int i = 0; i < 5; ++i) (void)http.PostForm(url, kOrderForm);  // connections, caches
    constexpr int kOrders = 50;
    int64_t redisBefore = RedisCalls(rig.redis());
    SqlCounts before = SqlStatements(rig.orders());
    size_t mongoBefore = rig.mongo().Commands().size();
    vantuRequests = 0;
    for (int i = 0; i < kOrders; ++i) (void)http.PostForm(url, kOrderForm);
    SqlCounts after = SqlStatements(rig.orders());
    int64_t redis = RedisCalls(rig.redis()) - redisBefore;
    redisPerOrder = (redis + kOrders / 2) / kOrders;
    std::printf(
        "order path, per order: %.1f Vantu requests, %.1f SQL selects, %.1f SQL inserts, %.1f "
        "MongoDB commands, %.1f Redis calls\n",
        vantuRequests / double(kOrders), (after.selects - before.selects) / double(kOrders),
        (after.inserts - before.inserts) / double(kOrders),
        (rig.mongo().Commands().size() - mongoBefore) / double(kOrders), redis / double(kOrders));
    auto v = common::utils::JsonDecode(http.PostForm(url, kOrderForm)->body);
    const base::Value* no = v ? v->Find("orderid") : nullptr;
    if (no == nullptr || !no->AsString()) {
      error = "no order to copy for the confirmations";
      return;
    }
    templateOrder = *no->AsString();
  }

  // Makes n rows of unpaid orders, copies of the template order's row under new numbers, and
  // queues them for the confirmations.
  void MakeOrdersToConfirm(int n) {
    const std::string table = "pay_" + templateOrder.substr(0, 4);
    const uint64_t first = 900000000000ULL + seq.fetch_add(n);
    std::string columns, values;
    for (const auto& row : rig.orders().Query(
             "SELECT column_name FROM information_schema.columns WHERE table_schema = '" +
             rig.orders().name() + "' AND table_name = '" + table +
             "' AND column_name NOT IN ('id', 'order_id') ORDER BY ordinal_position")) {
      const std::string column = "`" + row[0].value_or("") + "`";
      columns += ", " + column;
      values += ", " + (column == "`userid`"
                            ? std::to_string(kFirstBuyer) + " + (" + std::to_string(first) +
                                  " + seq) % " + std::to_string(kBuyers)
                            : column);
    }
    // The sequence engine's table seq_0_to_N gives the numbers 0..N.
    rig.orders().Exec("INSERT INTO " + table + " (order_id" + columns + ") SELECT CONCAT('" +
                      templateOrder.substr(0, 4) + "', " + std::to_string(first) + " + seq)" +
                      values + " FROM " + table + ", seq_0_to_" + std::to_string(n - 1) +
                      " WHERE order_id = '" + templateOrder + "'");
    toConfirm.clear();
    for (int i = 0; i < n; ++i) {
      toConfirm.push_back(templateOrder.substr(0, 4) + std::to_string(first + i));
    }
    nextConfirm = 0;
  }

  // Confirms orders one at a time and prints the peer calls each made.
  void CountConfirmCalls() {
    if (!error.empty()) return;
    constexpr int kConfirms = 50;
    MakeOrdersToConfirm(kConfirms + 5);
    for (int i = 0; i < 5; ++i) (void)Confirm();  // connections, caches
    int64_t redisBefore = RedisCalls(rig.redis());
    SqlCounts before = SqlStatements(rig.orders());
    size_t mongoBefore = rig.mongo().Commands().size();
    size_t propBefore = rig.prop().Requests().size();
    vantuRequests = 0;
    int ok = 0;
    for (int i = 0; i < kConfirms; ++i) ok += Confirm();
    SqlCounts after = SqlStatements(rig.orders());
    auto per = [&](double n) { return static_cast<int64_t>(n / kConfirms + 0.5); };
    sqlPerConfirm = per(after.All() - before.All());
    vantuPerConfirm = per(vantuRequests);
    mongoPerConfirm = per(rig.mongo().Commands().size() - mongoBefore);
    {
      std::map<std::string, int64_t> by;
      const std::vector<std::string> all = rig.mongo().Commands();
      for (size_t i = mongoBefore; i < all.size(); ++i) ++by[all[i]];
      mongoFinds = per(by["find"]);
      mongoInserts = per(by["insert"]);
      mongoUpdates = per(by["update"]);
      mongoPings = per(by["ping"]);
    }
    propPerConfirm = per(rig.prop().Requests().size() - propBefore);
    redisPerConfirm = per(RedisCalls(rig.redis()) - redisBefore);
    std::printf(
        "confirmation, per order (%d of %d confirmed): %.1f SQL selects, %.1f inserts, %.1f "
        "updates, %lld Vantu requests, %lld MongoDB commands, %lld item operations, %lld Redis "
        "calls\n",
        ok, kConfirms, (after.selects - before.selects) / double(kConfirms),
        (after.inserts - before.inserts) / double(kConfirms),
        (after.updates - before.updates) / double(kConfirms), (long long)vantuPerConfirm,
        (long long)mongoPerConfirm, (long long)propPerConfirm, (long long)redisPerConfirm);
    if (ok != kConfirms) error = "confirmations failed while counting their peer calls";
  }

  // Confirms the next queued order as the pay platform does.
  bool Confirm() {
    size_t i = nextConfirm++;
    if (i >= toConfirm.size()) return false;
    paysdk::protocol::VerifyOrder v;
    v.set_orderno(toConfirm[i]);
    v.set_transactionid("wx-" + toConfirm[i]);
    v.set_price(kPrice);
    auto r = rig.payplatform().Callback(service, v);
    return r && r->status() == 0;
  }

  bool ConfirmDependencyRoundTrips() {
    bool ok = true;
    const dao::LogPayModel model;
    for (int64_t i = 0; i < sqlPerConfirm; ++i) ok &= model.GetOrder(templateOrder).has_value();
    vantuclient::VANTU v = vantu->NewClient();
    for (int64_t i = 0; i < vantuPerConfirm; ++i) {
      ok &= v.UserInfoNoLoginData(vantuclient::Player(uint64_t{7001})).ID == 7001;
    }
    const base::Value buyer(std::to_string(kFirstBuyer + int64_t(seq++ % kBuyers)));
    for (int64_t i = 0; i < mongoFinds; ++i) (void)mongo->FindOne("user_redis", buyer);
    for (int64_t i = 0; i < mongoUpdates; ++i) {
      ok &= mongo->UpdateOne("user_redis", buyer, platform::mongo::Update::kInc, {{"bench", 1}})
                .has_value();
    }
    for (int64_t i = 0; i < mongoInserts; ++i) {
      ok &= mongo->InsertOne("bench_insert", {{"_id", base::Value(std::to_string(seq++))}})
                .has_value();
    }
    for (int64_t i = 0; i < mongoPings; ++i) ok &= mongo->Ping().has_value();
    for (int64_t i = 0; i < propPerConfirm; ++i) {
      ok &= prop->Action(base::Context(), "recharge", 7001, {{15, 1}}, 0, {}).IsOK();
    }
    for (int64_t i = 0; i < redisPerConfirm; ++i) ok &= redis->Do({"PING"}).has_value();
    return ok;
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
    for (int64_t i = 0; i < redisPerOrder; ++i) ok &= redis->Do({"PING"}).has_value();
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
  took.reserve(state.max_iterations);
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
  // Counters are summed over the threads: only thread 0 gives the service's memory.
  const int pid = state.thread_index() == 0 ? Environment()->rig.pid() : -1;
  state.counters["rss_mb"] = pid > 0 ? bench::ProcStatusMiB(pid, "VmRSS") : 0;
  state.counters["peak_rss_mb"] = pid > 0 ? bench::ProcStatusMiB(pid, "VmHWM") : 0;
}

bench::LatencyRecorder order_latency;
bench::LatencyRecorder deps_latency;
bench::LatencyRecorder confirm_latency;
bench::LatencyRecorder confirm_deps_latency;

// The environment, or nullptr after the run was marked as failed.
Env* Usable(benchmark::State& state) {
  Env* env = Environment();
  if (env != nullptr && env->error.empty()) return env;
  state.SkipWithError(env ? env->error.c_str() : "PAY_TEST_MYSQL and PAY_TEST_REDIS not set");
  for (auto _ : state) {
  }
  return nullptr;
}

void BM_OrderOverHttp(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  platform::http::Client http;  // this thread's keep-alive connection
  (void)env->PlaceOrder(http);
  Measure(state, order_latency, [&] { return env->PlaceOrder(http); });
}

void BM_DependencyRoundTrips(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  Measure(state, deps_latency, [&] { return env->DependencyRoundTrips(); });
}

// Before each confirmation run: a fresh unpaid order for every call of the run.
void MakeConfirmRows(const benchmark::State&) {
  Env* env = Environment();
  if (env != nullptr && env->error.empty()) env->MakeOrdersToConfirm(kCallsPerRun);
}

void BM_ConfirmOverRpc(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  Measure(state, confirm_latency, [&] { return env->Confirm(); });
}

void BM_ConfirmDependencyRoundTrips(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  Measure(state, confirm_deps_latency, [&] { return env->ConfirmDependencyRoundTrips(); });
}

// Every bench at every client count, each run kCallsPerRun calls in all.
const int registered = [] {
  using Fn = void (*)(benchmark::State&);
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, Fn>>{
           {"BM_OrderOverHttp", BM_OrderOverHttp},
           {"BM_DependencyRoundTrips", BM_DependencyRoundTrips},
           {"BM_ConfirmOverRpc", BM_ConfirmOverRpc},
           {"BM_ConfirmDependencyRoundTrips", BM_ConfirmDependencyRoundTrips}}) {
    for (int clients : kClients) {
      auto* b = benchmark::RegisterBenchmark(name, fn)
                    ->Iterations(kCallsPerRun / clients)
                    ->Threads(clients)
                    ->UseRealTime();
      if (fn == BM_ConfirmOverRpc) b->Setup(MakeConfirmRows);
    }
  }
  return 0;
}();

}  // namespace

BENCHMARK_MAIN();
