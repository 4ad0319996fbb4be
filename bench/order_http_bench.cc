// Order placement over HTTP and payment confirmation over RPC, each against the limit its round
// trips set, at 1, 16 and 64 concurrent clients. The built pay-service runs against the stand-ins
// and the test databases (the end-to-end rig, started once, stopped when the runs end).
//
// BM_OrderOverHttp: each thread places orders on its keep-alive connection. Its baseline
// BM_DependencyRoundTrips issues, alone, every round trip one order makes: the call itself (one
// HTTP request on a keep-alive connection to a bare HTTP server in this process), then as many
// of each peer's as the service made: SQL statements, Vantu requests, MongoDB commands, item
// operations at the prop server, Redis commands and RPC calls to the pay platform.
//
// BM_ConfirmOverRpc: each thread confirms orders as the pay platform does (Callback over RPC,
// the service found in Nacos, a connection per call), each order a row of its own made before
// the run, the orders spread over many buyers that have all been confirmed once before (the
// steady state). Its baseline BM_ConfirmDependencyRoundTrips issues, alone, the same set for one
// confirmation: the call itself (the platform's Callback, on a connection of its own, to a bare
// RPC server in this process whose method answers at once) and every peer's round trips.
//
// The round trips of one order and one confirmation are counted before the runs, by peer and by
// kind, from the servers' own statistics and the stand-ins' records, and printed, with the time
// of one round trip of each kind alone. A baseline issues each as counted: the SQL statements
// the service runs, statement for statement (the same texts, prepared, on the same tables of the
// same databases, with arguments of the same kinds and sizes: an order inserts a whole row of a
// new order number into the month's order table; a confirmation reads, marks paid and marks
// delivered an unpaid order row of its own made before the run, and writes the rows the
// service's confirmation writes, for the same buyers); MongoDB finds, updates ("$inc") and pings
// as such, inserts into a bounded set of ids; every Vantu request as a player look-up; item
// operations as counted; every Redis command as a PING; the pay platform's Order over RPC. The
// statements the service ran while counted (the server's general log, literals taken out) are
// compared with the baselines' own, and a difference stops every run with an error, so that a
// change of the service's SQL cannot leave a baseline behind. The baselines' SQL writes add one
// row per call to the tables the service adds one to per call; their other writes go to bounded
// sets of documents. Each run is bounded (a fixed number of calls per run, shared out over the
// threads); p50_us and p99_us are the percentiles of one call over all threads, "failed" counts
// the calls that did not succeed, and rss_mb is the service's resident memory after the run
// (peak_rss_mb its peak so far). Needs PAY_TEST_MYSQL and PAY_TEST_REDIS, as dev/bench and
// dev/test export them, on a server of its own (the counts are the server's).
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/rwlock.h"
#include "base/task.h"
#include "common/utils/utils.h"
#include "e2e/service_rig.h"
#include "latency.h"
#include "proc_status.h"
#include "service_bench.h"
#include "pelmar/client.h"
#include "pelmar/codec/proto/codec.h"
#include "pelmar/protocol/tcp/tcp_protocol.h"
#include "pelmar/registry/nacos/nacos_registry.h"
#include "pelmar/server.h"
#include "pelmar/slots.h"
#include "pelmar/transport/socket/socket.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/mongo/client.h"
#include "platform/mysql/pool.h"
#include "platform/redis/client.h"
#include "support/env.h"
#include "support/mysql_options.h"
#include "vantuclient/instance.h"
#include "ziruvar/prop/client.h"

namespace {

constexpr int kCallsPerRun = 2048;  // shared out over the threads of a run
constexpr int kCallsAlone = 512;    // the calls of a run with one client
constexpr int kClients[] = {1, 16, 64};
constexpr char kOrderForm[] = "userid=7001&goods=goods18&type=wxpay";
constexpr uint32_t kPrice = 600;  // goods18
// The confirmed orders belong to this many buyers in turn, so that confirmations of one buyer
// (which the service runs one at a time) are rarely at the server together.
constexpr int kBuyers = 1024;
constexpr int64_t kFirstBuyer = 20000;
// Buyers never confirmed before the count of a buyer's first confirmation.
constexpr int64_t kFreshBuyer = 10000;
// Calls whose round trips are counted, one at a time.
constexpr int kCounted = 50;
// The documents the baselines insert, in turn.
constexpr int kBaselineRows = 1024;
// The players' registration date, which an order's count of paid orders of a date is given.
constexpr char kRegDate[] = "2020-01-02";
// The order numbers after the month are 12 digits: the day, the second of the day and the
// millisecond for the service's own, from 900000000000 for the bench's copies of an order that
// the service confirms and from 910000000000 for those of the baselines (no day is 90 or 91).
constexpr uint64_t kConfirmedOrders = 900000000000ULL;
constexpr uint64_t kBaselineOrders = 910000000000ULL;

// Round trips by peer ("SQL", "MongoDB", ...) and kind within the peer (a statement, command or
// operation name), counted since the servers started.
using Trips = std::map<std::string, std::map<std::string, int64_t>>;

Trips Minus(const Trips& after, const Trips& before) {
  Trips d;
  for (const auto& [peer, kinds] : after) {
    for (const auto& [kind, n] : kinds) {
      auto p = before.find(peer);
      int64_t was = 0;
      if (p != before.end()) {
        auto k = p->second.find(kind);
        if (k != p->second.end()) was = k->second;
      }
      if (n != was) d[peer][kind] = n - was;
    }
  }
  return d;
}

// "SQL 9 (select 4, insert 2, update 3), Vantu 4 (...), ..." per call of n calls.
std::string Describe(const Trips& t, int n) {
  std::string out;
  for (const auto& [peer, kinds] : t) {
    int64_t all = 0;
    std::string parts;
    for (const auto& [kind, c] : kinds) {
      all += c;
      char buf[96];
      std::snprintf(buf, sizeof buf, "%s%s %.4g", parts.empty() ? "" : ", ", kind.c_str(),
                    c / double(n));
      parts += buf;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%s %.4g (", out.empty() ? "" : "; ", peer.c_str(),
                  all / double(n));
    out += buf + parts + ")";
  }
  return out;
}

// Statements the MariaDB server has run so far, by kind (its "Com_" counters). A prepared
// statement's execution counts both as its kind and as stmt_execute: the second is left out, and
// so are the SHOW statements (only this bench sends them) and statement closes (no answer).
std::map<std::string, int64_t> SqlStatements(testsupport::TestDatabase& db) {
  std::map<std::string, int64_t> n;
  for (const auto& row : db.Query("SHOW GLOBAL STATUS LIKE 'Com\\_%'")) {
    std::string kind = row[0].value_or("").substr(4);
    int64_t v = std::atoll(row[1].value_or("0").c_str());
    if (v != 0 && !kind.starts_with("show_") && kind != "stmt_execute" && kind != "stmt_close") {
      n[kind] = v;
    }
  }
  return n;
}

// Redis commands served so far, by command, but INFO (which only this bench sends).
std::map<std::string, int64_t> RedisCommands(testsupport::TestRedis& redis) {
  std::istringstream info(redis.Command({"INFO", "commandstats"}));
  std::map<std::string, int64_t> n;
  for (std::string line; std::getline(info, line);) {
    size_t colon = line.find(':');
    size_t at = line.find("calls=");
    if (!line.starts_with("cmdstat_") || colon == std::string::npos || at == std::string::npos) {
      continue;
    }
    std::string name = line.substr(8, colon - 8);
    if (name != "info") n[name] = std::atoll(line.c_str() + at + 6);
  }
  return n;
}

// A statement's text with every literal (a quoted string, a number, NULL) made "?" and its
// spaces collapsed: the same for the text a statement is prepared with and for the server's log
// of one execution of it, which shows the arguments in the placeholders' places.
std::string Shape(std::string_view text) {
  auto word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (!out.empty()) out += ' ';
      continue;
    }
    if (c == '`') {  // a quoted name, as it stands
      const size_t end = text.find('`', i + 1);
      const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
      out.append(text.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == '\'' || c == '"') {  // a string: escapes, and a doubled quote inside
      ++i;
      while (i < text.size()) {
        if (text[i] == '\\') {
          i += 2;
        } else if (text[i] == c && i + 1 < text.size() && text[i + 1] == c) {
          i += 2;
        } else if (text[i++] == c) {
          break;
        }
      }
      out += '?';
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) && (out.empty() || !word(out.back()))) {
      while (i < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
        ++i;
      }
      // A minus sign before it belongs to the literal when it follows an operator or a comma.
      if (out.ends_with('-')) {
        size_t before = out.size() - 1;
        while (before > 0 && out[before - 1] == ' ') --before;
        if (before == 0 ||
            std::string_view("(,=<>+-*/").find(out[before - 1]) != std::string_view::npos) {
          out.pop_back();
        }
      }
      out += '?';
      continue;
    }
    if (word(c)) {
      size_t end = i;
      while (end < text.size() && word(text[end])) ++end;
      std::string w(text.substr(i, end - i));
      std::string upper = w;
      for (char& u : upper) u = char(std::toupper(static_cast<unsigned char>(u)));
      out += upper == "NULL" ? "?" : w;
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  while (out.ends_with(' ')) out.pop_back();
  return out;
}

// One call's own values in a baseline: the order it places or confirms and its buyer.
struct Call {
  std::string order;
  int64_t buyer = 0;
};

// A statement of the service as a baseline issues it: the text the service prepares, on the
// service's database, with arguments of the kinds and sizes of the service's, made for each call.
struct Statement {
  std::string name;  // what the printouts call it
  platform::mysql::Pool* db = nullptr;
  std::string text;
  std::function<std::vector<base::Value>(const Call&)> args;
  int64_t changes = -1;  // the rows it changes when it runs as the service's does; -1: any

  // "select", "insert", "update", ...: the kind the server counts it as.
  std::string Kind() const {
    std::string k = text.substr(0, text.find(' '));
    for (char& c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
    return k;
  }
};

// Orders made before a run, each taken by one call.
struct Queue {
  std::vector<Call> calls;
  std::atomic<size_t> next{0};

  // The next order, or nullptr once every one was taken.
  const Call* Take() {
    const size_t i = next++;
    return i < calls.size() ? &calls[i] : nullptr;
  }
  bool Empty() const { return next >= calls.size(); }
};

// The round trips of one call of a path as counted, issued in turn by the baseline's calls:
// the k-th call issues of each kind the share that brings the first k calls to k / n of the
// count, so that the baseline's calls average exactly the counted ones.
// The SQL statements are issued as the service runs them instead: each of sql once per call, in
// its order (the counted ones, by kind, only check them).
struct Plan {
  Trips counted;
  std::vector<Statement> sql;
  int calls = 1;
  std::atomic<uint64_t> next{0};

  // issue(peer, kind) makes one round trip of a counted kind, issueSql(statement) one statement;
  // took, when given, adds up the microseconds spent in each kind and statement.
  template <class Issue, class IssueSql>
  bool Run(Issue issue, IssueSql issueSql, std::map<std::string, double>* took = nullptr) {
    const uint64_t k = next++ % uint64_t(calls);
    bool ok = true;
    auto timed = [&](const std::string& peer, const std::string& kind, auto&& run) {
      auto t0 = std::chrono::steady_clock::now();
      run();
      if (took != nullptr) {
        (*took)[peer + " " + kind] +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count();
      }
    };
    for (const auto& [peer, kinds] : counted) {
      if (peer == "SQL") continue;
      for (const auto& [kind, total] : kinds) {
        const int64_t n = int64_t((k + 1) * total / calls) - int64_t(k * total / calls);
        timed(peer, kind, [&] {
          for (int64_t i = 0; i < n; ++i) ok &= issue(peer, kind);
        });
      }
    }
    for (const Statement& st : sql) timed("SQL", st.name, [&] { ok &= issueSql(st); });
    return ok;
  }

  // Empty when the statements a window of calls ran (shapes, as logged, and kinds, as counted)
  // are the baseline's, calls times over; otherwise what differs.
  std::string Differences(const std::map<std::string, int64_t>& logged) const {
    std::map<std::string, int64_t> want, kinds;
    for (const Statement& st : sql) {
      want[Shape(st.text)] += calls;
      kinds[st.Kind()] += calls;
    }
    std::string out;
    auto compare = [&](const std::map<std::string, int64_t>& service,
                       const std::map<std::string, int64_t>& limit) {
      std::map<std::string, bool> keys;
      for (const auto& m : {&service, &limit}) {
        for (const auto& [key, _] : *m) keys[key] = true;
      }
      for (const auto& [key, _] : keys) {
        auto s = service.find(key);
        auto l = limit.find(key);
        const int64_t ns = s == service.end() ? 0 : s->second;
        const int64_t nl = l == limit.end() ? 0 : l->second;
        if (ns == nl) continue;
        char buf[96];
        std::snprintf(buf, sizeof buf, "\n  service %.4g, baseline %.4g per call: ",
                      ns / double(calls), nl / double(calls));
        out += buf + key;
      }
    };
    compare(logged, want);
    std::map<std::string, int64_t> counts;
    if (auto it = counted.find("SQL"); it != counted.end()) counts = it->second;
    counts.erase("stmt_prepare");  // a connection's first use of a statement, on both sides
    compare(counts, kinds);
    return out;
  }
};

// The service's RPC method, answering at once: the far end of the confirmations' baseline call.
struct PmPayStub {
  base::Status Callback(const base::Context&, const paysdk::protocol::VerifyOrder*,
                        paysdk::protocol::ReplyCommon* reply) const {
    reply->set_status(0);
    reply->set_msg("ok");
    return {};
  }
};

// The service with one app and one player, and the peers' clients made as the service makes
// its own.
struct Env {
  e2e::ServiceRig rig;
  std::mutex vantuMu;
  std::map<std::string, int64_t> vantuByOp;  // Vantu requests so far, by operation
  std::shared_ptr<pelmar::Client> rpc;
  vantuclient::Option vantuOption;
  base::RWLock vantuLock;
  std::unique_ptr<vantuclient::Instance> vantu;
  std::shared_ptr<platform::redis::Client> redis;
  std::shared_ptr<platform::mongo::Client> mongo;
  // The service's order database (mysql_log) and its database of users and activities
  // (mysql_ext), as the service's pools reach them.
  std::shared_ptr<platform::mysql::Pool> sql, ext;
  std::shared_ptr<ziruvar::prop::Client> prop;
  platform::http::Server bare;  // answers the orders' baseline HTTP requests
  std::string url, bareUrl;
  std::string bareRpc;  // "127.0.0.1:port" of a bare RPC server with the method Callback
  std::string service;  // the service's name in Nacos
  Plan orderPlan, confirmPlan;
  std::string templateOrder;  // a placed order whose row the confirmation rows copy
  std::string month;          // its month, "YYMM", the suffix of the month tables
  std::string orderTable;
  std::vector<base::Value> orderRow;  // the template's values of the columns an order inserts
  Queue toConfirm;       // the service's confirmations of a run
  Queue limitToConfirm;  // the confirmation baseline's of a run
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> limitOrders{0};  // the baselines' order numbers so far
  // The service's statements of the counted orders and confirmations, by shape.
  std::map<std::string, int64_t> orderLogged, confirmLogged;
  std::pair<std::string, std::string> logWas;  // the server's general_log and log_output
  std::string error;  // why the environment is not usable

  Env() {
    rig.config()["logs"]["level"] = 2;  // information, as a deployment logs
    // Connection pools sized for the runs' 64 callers, as the baselines' pool is: with the
    // sample configuration's few idle connections (2 to 10) a pool closes most connections it
    // gets back at 64 clients and opens new ones (about one per 11 statements).
    for (const char* db : {"mysql", "mysql_log", "mysql_ext", "mysql_main"}) {
      rig.config()[db]["max_open"] = 64;
      rig.config()[db]["max_idle"] = 64;
    }
    rig.apps().Exec(
        "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
        "(7, 1001, 5, 2, 'Ab12Cd34Ef56Ab12Cd34Ef56Ab12Cd34')");
    // The client version the players order with, released (not in review), as a live app has
    // it: without it every order logs that its version is unknown.
    rig.apps().Exec(
        "INSERT INTO versions (id, game_id, parent_vid, version, is_review, status) VALUES "
        "(1, 0, 0, '1.0.0', 0, 2)");
    rig.apps().Exec("INSERT INTO versions_relation (vid, app_id, channel_id) VALUES (1, 1001, 5)");
    auto player = [&](int64_t id) {
      rig.vantu().SetPlayer(id, "{\"id\":" + std::to_string(id) +
                                    ",\"appid\":1001,\"channelid\":5,\"regdate\":\"" +
                                    kRegDate + "\"}");
    };
    player(7001);
    for (int64_t id = kFirstBuyer; id < kFirstBuyer + kBuyers; ++id) player(id);
    for (int64_t id = kFreshBuyer; id < kFreshBuyer + kCounted; ++id) player(id);
    rig.vantu().OnRequest([this](const standins::Vantu::Request& r) {
      std::lock_guard lock(vantuMu);
      ++vantuByOp[r.name];
    });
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

    auto pool = [](testsupport::TestDatabase& db) {
      platform::mysql::Options mysql = testsupport::PoolOptions(db);
      mysql.max_open = 64;
      mysql.max_idle = 64;
      return platform::mysql::Pool::Open(mysql);
    };
    sql = pool(rig.orders());
    ext = pool(rig.ext());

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

    bare.Post("/order", [](platform::http::Context& c) {
      c.Data(200, "application/json", R"({"status":0})");
    });
    if (auto st = bare.Start("127.0.0.1:0"); !st) {
      error = "http: " + st.error().Text();
      return;
    }
    bareUrl = "http://" + bare.LoopbackAddress() + "/order";
    auto pmpay = pelmar::NewServer("pmpay");
    if (!pmpay) {
      error = "rpc: " + pmpay.error().Text();
      return;
    }
    (void)(*pmpay)->Register(
        pelmar::NewReceiver(PmPayStub{}, pelmar::Method("Callback", &PmPayStub::Callback)), {});
    bareRpc = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    base::Go([s = *pmpay, addr = bareRpc] { (void)s->Serve("tcp", addr); });
    // Serving begins on a task of its own: the first calls may find no listener yet.
    for (int i = 0; i < 500 && !BareCallback(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!BareCallback()) {
      error = "the bare RPC server does not answer";
      return;
    }

    CountOrderTrips();
    if (error.empty()) MakeStatements();
    CountConfirmTrips();
    if (error.empty()) CheckStatements();
    if (error.empty()) TimeRoundTrips();
  }

  // One confirmation call to the bare RPC server, as the platform makes it.
  bool BareCallback() {
    paysdk::protocol::VerifyOrder v;
    v.set_orderno("bench");
    v.set_transactionid("wx-bench");
    v.set_price(kPrice);
    auto r = rig.payplatform().Callback(bareRpc, "pmpay", v);
    return r && r->status() == 0;
  }

  // The service's statements of one order and of one confirmation as the baselines issue them,
  // in the order the service runs them, with the texts it prepares.
  void MakeStatements() {
    const std::string recharge = "idcard_for_recharge_" + month;
    // The columns an order's insert names, in its order; the template order's row gives their
    // values.
    constexpr const char* kOrderColumns[] = {
        "userid", "starttime", "date", "money", "dataid", "data_value", "type", "order_id",
        "platform", "product_id", "app_id", "channel_id", "version", "room_id", "game_id",
        "is_debug", "attr", "devicecode", "goodstag", "goodsname", "source", "data", "vip_level",
        "vip_prop", "prop", "order_api_version", "region", "pay_stage", "roomtype", "ip", "from",
        "version_grade", "from_type"};
    std::string columns, marks;
    for (const char* c : kOrderColumns) {
      columns += std::string(columns.empty() ? "" : ",") + "`" + c + "`";
      marks += marks.empty() ? "?" : ",?";
    }
    auto row = sql->Query("SELECT " + columns + " FROM " + orderTable + " WHERE order_id = ?",
                          {base::Value(templateOrder)});
    if (!row || row->rows.size() != 1) {
      error = "the template order's row cannot be read";
      return;
    }
    orderRow = row->rows[0];
    const uint64_t start = 1, date = 2, orderID = 7;  // the row's columns that change per order
    auto buyer = [](const Call& c) { return base::Value(uint64_t(c.buyer)); };
    auto now = [] { return base::Now(); };

    orderPlan.sql = {
        {"recharge sums", sql.get(),
         "SELECT sum(CASE WHEN userid = ? AND `date` = DATE_FORMAT(CURDATE(), '%Y-%m-%d') THEN "
         "money END) as total_money, sum(CASE WHEN userid = ? THEN money END) as month_money "
         "FROM " + recharge + " WHERE (userid = ?) OR (userid = ?)",
         [=](const Call& c) { return std::vector<base::Value>(4, buyer(c)); }},
        {"paid orders of a date", sql.get(),
         "SELECT count(*) as total FROM " + orderTable +
             " WHERE userid = ? AND `date` = ? AND `status` = 2",
         [=](const Call& c) { return std::vector<base::Value>{buyer(c), kRegDate}; }},
        {"order insert", sql.get(),
         "INSERT INTO " + orderTable + " (" + columns + ") VALUES (" + marks + ")",
         [=, this](const Call& c) {
           std::vector<base::Value> v = orderRow;
           const base::SysTime t = now();
           v[start] = base::DateTimeText(t);
           v[date] = base::DateText(t);
           v[orderID] = c.order;
           return v;
         },
         1},
    };
    confirmPlan.sql = {
        {"order read", sql.get(),
         "SELECT order_id, `status`, userid, starttime, date, money, dataid, data_value, `type`, "
         "order_id, platform, product_id, app_id, channel_id, version, room_id, game_id, "
         "is_debug, attr, devicecode, goodstag, goodsname, source, `data`, vip_level, vip_prop, "
         "prop, order_api_version, region, pay_stage, roomtype, ip, version_grade, `from`, "
         "from_type FROM " + orderTable + " WHERE order_id = ?",
         [](const Call& c) { return std::vector<base::Value>{c.order}; }},
        {"order paid", sql.get(),
         "UPDATE " + orderTable +
             " SET `status` = ?, transaction_id = ?, callback_api_version = ?, confirm_token = ?, "
             "updatetime = ? WHERE order_id = ? AND `status` = 0",
         [=, this](const Call& c) {
           char token[33];  // 32 hexadecimal digits, as the service's
           const uint64_t n = seq++;
           std::snprintf(token, sizeof token, "%016llx%016llx",
                         static_cast<unsigned long long>(n * 0x9e3779b97f4a7c15ULL),
                         static_cast<unsigned long long>(~n * 0xc2b2ae3d27d4eb4fULL));
           return std::vector<base::Value>{int64_t{1}, "wx-" + c.order, "2.0.0", token,
                                           base::DateTimeText(now()), c.order};
         },
         1},
        {"goods count insert", ext.get(),
         "INSERT INTO `goods_num` (`userid`,`goodstag`,`time`,`date`) VALUES (?,?,?,?)",
         [=](const Call& c) {
           const base::SysTime t = now();
           return std::vector<base::Value>{buyer(c), "goods18", base::DateTimeText(t),
                                           base::DateText(t)};
         },
         1},
        {"order delivered", sql.get(),
         "UPDATE " + orderTable +
             " SET `status` = ?, endtime = NOW() WHERE order_id = ? AND `status` = ?",
         [](const Call& c) { return std::vector<base::Value>{int64_t{2}, c.order, int64_t{1}}; },
         1},
        {"diamond order read", sql.get(),
         "select * from pay_diamond_" + month + " where order_id = ? ",
         [](const Call& c) { return std::vector<base::Value>{c.order}; }},
        {"user money", ext.get(), "UPDATE `user` SET `money` = `money` + ? WHERE `id` = ?",
         [=](const Call& c) { return std::vector<base::Value>{int64_t{kPrice}, buyer(c)}; }},
        {"activity switches", ext.get(),
         "SELECT `id`, `title`, `status`, `active_id`, `open_condition`, `open_times`, "
         "`begin_show_time`, `end_show_time`, `begin_show_date`, `end_show_date`, `is_debug`, "
         "`sort`, `istimeoffon`, `push`, `rule_title`, `rule`, `grade`, `grade_ratio`, `data` "
         "FROM `active_switch` WHERE `active_id` IN (?,?,?,?)",
         [](const Call&) {
           return std::vector<base::Value>{"lcshl", "lcsfl", "lcshf", "chdjc"};
         }},
        {"recharge insert", sql.get(),
         "INSERT INTO " + recharge +
             " (`userid`,`idcard`,`date`,`order_id`,`money`) VALUES (?,?,?,?,?)",
         [=](const Call& c) {
           return std::vector<base::Value>{buyer(c), "", base::DateText(now()), c.order,
                                           int64_t{kPrice}};
         },
         1},
    };
  }

  // Fails the environment when the statements the service ran while counted are not the
  // baselines' own.
  void CheckStatements() {
    std::string diff;
    for (auto [name, plan, logged] :
         {std::tuple{"order", &orderPlan, &orderLogged},
          std::tuple{"confirmation", &confirmPlan, &confirmLogged}}) {
      const std::string d = plan->Differences(*logged);
      if (!d.empty()) diff += std::string("\n") + name + ":" + d;
    }
    if (diff.empty()) {
      std::printf("SQL statements of the baselines as the service's: order %zu, confirmation %zu\n",
                  orderPlan.sql.size(), confirmPlan.sql.size());
      return;
    }
    std::fprintf(stderr, "the service's SQL statements differ from the baselines':%s\n",
                 diff.c_str());
    error = "the service's SQL statements differ from the baselines' (listed on standard error): "
            "update the baselines' statements";
  }

  // The server logs every statement from now on, for a window of counted calls. The log needs
  // the server's administration rights: without them the environment fails with the server's
  // text.
  void StartStatementLog() {
    try {
      auto global = rig.orders().Query("SELECT @@global.general_log, @@global.log_output");
      logWas = {global[0][0].value_or("0"), global[0][1].value_or("FILE")};
      rig.orders().Exec("SET GLOBAL log_output = 'TABLE'");
      rig.orders().Exec("TRUNCATE TABLE mysql.general_log");
      rig.orders().Exec("SET GLOBAL general_log = 1");
    } catch (const std::exception& e) {
      error = std::string("the server's general log: ") + e.what();
    }
  }

  // Stops the log and gives the statements logged since StartStatementLog by their shape, but
  // this bench's own (on the connection it counts with); the server is this bench's alone.
  std::map<std::string, int64_t> StopStatementLog() {
    std::map<std::string, int64_t> shapes;
    if (!error.empty()) return shapes;
    try {
      rig.orders().Exec("SET GLOBAL general_log = 0");
      for (const auto& row : rig.orders().Query(
               "SELECT argument FROM mysql.general_log WHERE command_type IN ('Query', 'Execute') "
               "AND thread_id <> CONNECTION_ID()")) {
        ++shapes[Shape(row[0].value_or(""))];
      }
      rig.orders().Exec("TRUNCATE TABLE mysql.general_log");
      rig.orders().Exec("SET GLOBAL log_output = '" + logWas.second + "'");
      rig.orders().Exec("SET GLOBAL general_log = " + logWas.first);
    } catch (const std::exception& e) {
      error = std::string("the server's general log: ") + e.what();
    }
    return shapes;
  }

  // Runs one of the baselines' statements for call c.
  static bool RunStatement(const Statement& st, const Call& c) {
    const std::vector<base::Value> args = st.args(c);
    if (st.Kind() == "select") return st.db->Query(st.text, args).has_value();
    auto done = st.db->Exec(st.text, args);
    return done && (st.changes < 0 || done->rows_affected == st.changes);
  }

  // A new order of the order baseline: a number the service never draws, the order form's
  // buyer.
  Call NextOrder() {
    return {month + std::to_string(kBaselineOrders + limitOrders++), 7001};
  }

  // One call of a path's baseline: the order it places or the next one it confirms.
  bool RunBaseline(Plan& plan, platform::http::Client& http) {
    Call c;
    if (&plan == &orderPlan) {
      c = NextOrder();
    } else if (const Call* next = limitToConfirm.Take()) {
      c = *next;
    } else {
      return false;
    }
    return plan.Run([&](const std::string& peer, const std::string& kind) {
      return RoundTrip(peer, kind, http);
    }, [&](const Statement& st) { return RunStatement(st, c); });
  }

  // Prints how long one round trip of each kind the baselines issue takes alone, and one
  // statement of each path's SQL when a path's statements are issued alone one after the other,
  // and how the time of one baseline call of each path, issued one at a time, is shared out over
  // the kinds and statements.
  void TimeRoundTrips() {
    constexpr int kTimes = 100;
    std::map<std::pair<std::string, std::string>, bool> kinds;
    for (const Plan* plan : {&orderPlan, &confirmPlan}) {
      for (const auto& [peer, ks] : plan->counted) {
        if (peer == "SQL") continue;
        for (const auto& k : ks) kinds[{peer, k.first}] = true;
      }
    }
    platform::http::Client http;
    std::string out;
    for (const auto& [kind, _] : kinds) {
      (void)RoundTrip(kind.first, kind.second, http);
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kTimes; ++i) (void)RoundTrip(kind.first, kind.second, http);
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                      .count() /
                  kTimes;
      char buf[128];
      std::snprintf(buf, sizeof buf, "%s%s %s %.0f", out.empty() ? "" : ", ", kind.first.c_str(),
                    kind.second.c_str(), us);
      out += buf;
    }
    std::printf("one round trip alone, microseconds: %s\n", out.c_str());
    auto print = [](const char* what, const std::map<std::string, double>& took, int calls) {
      double all = 0;
      std::string out;
      for (const auto& [kind, us] : took) {
        all += us;
        char buf[128];
        std::snprintf(buf, sizeof buf, ", %s %.0f", kind.c_str(), us / calls);
        out += buf;
      }
      std::printf("%s, microseconds: all %.0f%s\n", what, all / calls, out.c_str());
    };
    for (auto [name, plan] : {std::pair{"order", &orderPlan}, {"confirmation", &confirmPlan}}) {
      if (plan == &confirmPlan) MakeOrdersToConfirm(limitToConfirm, kTimes + plan->calls);
      Plan alone;
      alone.sql = plan->sql;
      std::map<std::string, double> took;
      for (int i = 0; i < kTimes; ++i) {
        const Call c = plan == &orderPlan ? NextOrder() : *limitToConfirm.Take();
        (void)alone.Run([](const std::string&, const std::string&) { return true; },
                        [&](const Statement& st) { return RunStatement(st, c); }, &took);
      }
      print((std::string(name) + " SQL alone, one statement").c_str(), took, kTimes);
      took.clear();
      for (int i = 0; i < plan->calls; ++i) {
        const Call c = plan == &orderPlan ? NextOrder() : *limitToConfirm.Take();
        (void)plan->Run([&](const std::string& p, const std::string& k) {
          return RoundTrip(p, k, http);
        }, [&](const Statement& st) { return RunStatement(st, c); }, &took);
      }
      print((std::string(name) + " baseline, one call at a time").c_str(), took, plan->calls);
    }
  }

  // Every peer's round trips so far.
  Trips Snapshot() {
    Trips t;
    t["SQL"] = SqlStatements(rig.orders());
    t["Redis"] = RedisCommands(rig.redis());
    for (const std::string& c : rig.mongo().Commands()) ++t["MongoDB"][c];
    for (const auto& req : rig.prop().Requests()) ++t["prop"][req.OpType];
    {
      std::lock_guard lock(vantuMu);
      t["Vantu"] = vantuByOp;
    }
    t["RPC"]["Order"] = int64_t(rig.payplatform().Orders().size());
    return t;
  }

  // A snapshot once the round trips have stopped coming: the service makes some after its answer
  // (an order's log record), so a snapshot taken as soon as a call is answered could miss them.
  Trips Settled() {
    Trips last = Snapshot();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Trips now = Snapshot();
      if (now == last) break;
      last = std::move(now);
    }
    return last;
  }

  // Places orders one at a time and counts their round trips.
  void CountOrderTrips() {
    platform::http::Client http;
    for (int i = 0; i < 5; ++i) (void)http.PostForm(url, kOrderForm);  // connections, caches
    StartStatementLog();
    Trips before = Settled();
    int ok = 0;
    for (int i = 0; i < kCounted; ++i) ok += PlaceOrder(http);
    orderPlan.counted = Minus(Settled(), before);
    orderLogged = StopStatementLog();
    orderPlan.calls = kCounted;
    std::printf("order, per call (%d of %d placed): %s\n", ok, kCounted,
                Describe(orderPlan.counted, kCounted).c_str());
    orderPlan.counted["HTTP"]["the call"] = kCounted;  // the order's own request
    if (ok != kCounted) error = "orders failed while counting their round trips";
    auto v = common::utils::JsonDecode(http.PostForm(url, kOrderForm)->body);
    const base::Value* no = v ? v->Find("orderid") : nullptr;
    if (no == nullptr || !no->AsString()) {
      error = "no order to copy for the confirmations";
      return;
    }
    templateOrder = *no->AsString();
    month = templateOrder.substr(0, 4);
    orderTable = "pay_" + month;
  }

  // Makes n rows of unpaid orders, copies of the template order's row under new numbers, the
  // i-th of buyer firstBuyer + i % buyers, and queues them in q: the service's confirmations
  // (toConfirm) or the baseline's (limitToConfirm).
  void MakeOrdersToConfirm(Queue& q, int n, int64_t firstBuyer = kFirstBuyer,
                           int buyers = kBuyers) {
    const uint64_t first = &q == &toConfirm ? kConfirmedOrders + seq.fetch_add(n)
                                            : kBaselineOrders + limitOrders.fetch_add(n);
    std::string columns, values;
    for (const auto& row : rig.orders().Query(
             "SELECT column_name FROM information_schema.columns WHERE table_schema = '" +
             rig.orders().name() + "' AND table_name = '" + orderTable +
             "' AND column_name NOT IN ('id', 'order_id') ORDER BY ordinal_position")) {
      const std::string column = "`" + row[0].value_or("") + "`";
      columns += ", " + column;
      values += ", " + (column == "`userid`" ? std::to_string(firstBuyer) + " + seq % " +
                                                   std::to_string(buyers)
                                             : column);
    }
    // The sequence engine's table seq_0_to_N gives the numbers 0..N.
    rig.orders().Exec("INSERT INTO " + orderTable + " (order_id" + columns + ") SELECT CONCAT('" +
                      month + "', " + std::to_string(first) + " + seq)" + values + " FROM " +
                      orderTable + ", seq_0_to_" + std::to_string(n - 1) + " WHERE order_id = '" +
                      templateOrder + "'");
    q.calls.clear();
    for (int i = 0; i < n; ++i) {
      q.calls.push_back({month + std::to_string(first + i), firstBuyer + i % buyers});
    }
    q.next = 0;
  }

  // Confirms every queued order on threads threads; gives how many were confirmed.
  int ConfirmAll(int threads) {
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&] {
        while (!toConfirm.Empty()) ok += Confirm();
      });
    }
    for (auto& t : ts) t.join();
    return ok;
  }

  // Confirms orders one at a time and counts their round trips: the first confirmation of a
  // buyer, then (after every bench buyer was confirmed once) one of a buyer seen before, the
  // steady state that the runs measure.
  void CountConfirmTrips() {
    if (!error.empty()) return;
    MakeOrdersToConfirm(toConfirm, 5);
    (void)ConfirmAll(1);  // connections, caches
    MakeOrdersToConfirm(toConfirm, kCounted, kFreshBuyer, kCounted);
    Trips before = Settled();
    int ok = ConfirmAll(1);
    std::printf("confirmation of a buyer's first order, per call (%d of %d confirmed): %s\n", ok,
                kCounted, Describe(Minus(Settled(), before), kCounted).c_str());
    MakeOrdersToConfirm(toConfirm, kBuyers);
    int warmed = ConfirmAll(16);
    MakeOrdersToConfirm(toConfirm, kCounted);
    StartStatementLog();
    before = Settled();
    ok += ConfirmAll(1);
    confirmPlan.counted = Minus(Settled(), before);
    confirmLogged = StopStatementLog();
    confirmPlan.calls = kCounted;
    std::printf("confirmation of a later order, per call (%d of %d confirmed): %s\n",
                ok - kCounted, kCounted, Describe(confirmPlan.counted, kCounted).c_str());
    confirmPlan.counted["RPC"]["the call"] = kCounted;  // the platform's Callback itself
    if (ok != 2 * kCounted || warmed != kBuyers) {
      error = "confirmations failed while counting their round trips";
    }
  }

  // Confirms the next queued order as the pay platform does.
  bool Confirm() {
    const Call* c = toConfirm.Take();
    if (c == nullptr) return false;
    paysdk::protocol::VerifyOrder v;
    v.set_orderno(c->order);
    v.set_transactionid("wx-" + c->order);
    v.set_price(kPrice);
    auto r = rig.payplatform().Callback(service, v);
    return r && r->status() == 0;
  }

  bool PlaceOrder(platform::http::Client& http) {
    auto r = http.PostForm(url, kOrderForm);
    return r && r->status == 200 && r->body.find("\"status\":0") != std::string::npos;
  }

  // One round trip of the peer of that kind, as the baselines issue them, but SQL (Plan::sql);
  // http is the calling thread's keep-alive connection.
  bool RoundTrip(const std::string& peer, const std::string& kind, platform::http::Client& http) {
    const uint64_t n = seq++;
    const base::Value row(int64_t(n % kBaselineRows));
    const base::Value buyer(std::to_string(kFirstBuyer + int64_t(n % kBuyers)));
    if (peer == "HTTP") {
      auto r = http.PostForm(bareUrl, kOrderForm);
      return r && r->status == 200;
    }
    if (peer == "Vantu") {
      vantuclient::VANTU v = vantu->NewClient();
      return v.UserInfoNoLoginData(vantuclient::Player(uint64_t{7001})).ID == 7001;
    }
    if (peer == "MongoDB") {
      if (kind == "find") return mongo->FindOne("user_redis", buyer).has_value();
      if (kind == "update") {
        return mongo->UpdateOne("user_redis", buyer, platform::mongo::Update::kInc, {{"bench", 1}})
            .has_value();
      }
      if (kind == "insert") {
        // Into a bounded set of ids: once each is there, the insert is refused as a duplicate,
        // still one command of its kind, and the collection stops growing.
        (void)mongo->InsertOne("bench_insert", {{"_id", row}});
        return true;
      }
      return mongo->Ping().has_value();  // a ping, or a command of another kind
    }
    if (peer == "prop") {
      return prop->Action(base::Context(), kind, 7001, {{15, 1}}, 0, {}).IsOK();
    }
    if (peer == "Redis") return redis->Do({"PING"}).has_value();
    if (peer == "RPC" && kind == "Order") {
      std::string no = std::to_string(9000000000000000ULL + n);
      no.replace(0, 4, templateOrder.substr(0, 4));
      paysdk::protocol::UnifiedOrder o;
      o.set_openid("7001");
      o.set_tradeno(no);
      o.set_paytype("wxpay");
      o.set_goodstag("goods18");
      paysdk::protocol::ReplyOrder reply;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
      bool ok = rpc->Call(ctx, "payservice.Order", o, reply).has_value();
      cancel();
      return ok;
    }
    if (peer == "RPC") return BareCallback();  // the confirmation's own call
    return false;
  }
};

Env* env_ = nullptr;  // made by the first run that needs it

Env* Environment() {
  if (!std::getenv("PAY_TEST_MYSQL") || !std::getenv("PAY_TEST_REDIS")) return nullptr;
  static Env* env = env_ = new Env();  // lives until the process ends; main stops its service
  return env;
}

// One timed call per iteration; the run's p50/p99 and the failed calls become counters.
template <class Call>
void Measure(benchmark::State& state, bench::LatencyRecorder& latency, Call call) {
  bench::TimeCalls(state, latency, call);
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
Env* Usable(benchmark::State& state) { return bench::Usable(state, Environment()); }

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
  platform::http::Client http;  // this thread's keep-alive connection
  (void)http.PostForm(env->bareUrl, kOrderForm);
  Measure(state, deps_latency, [&] { return env->RunBaseline(env->orderPlan, http); });
}

// Before each confirmation run: a fresh unpaid order for every call of the run, of the
// service's or of the baseline's.
void MakeConfirmRows(const benchmark::State&) {
  Env* env = Environment();
  if (env != nullptr && env->error.empty()) env->MakeOrdersToConfirm(env->toConfirm, kCallsPerRun);
}
void MakeBaselineConfirmRows(const benchmark::State&) {
  Env* env = Environment();
  if (env != nullptr && env->error.empty()) {
    env->MakeOrdersToConfirm(env->limitToConfirm, kCallsPerRun);
  }
}

void BM_ConfirmOverRpc(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  Measure(state, confirm_latency, [&] { return env->Confirm(); });
}

void BM_ConfirmDependencyRoundTrips(benchmark::State& state) {
  Env* env = Usable(state);
  if (env == nullptr) return;
  platform::http::Client http;  // unused: a confirmation makes no HTTP request
  Measure(state, confirm_deps_latency, [&] { return env->RunBaseline(env->confirmPlan, http); });
}

// Every bench at every client count, each run kCallsPerRun calls in all (kCallsAlone with one
// client).
void Register() {
  using Fn = void (*)(benchmark::State&);
  for (auto [name, fn] : std::initializer_list<std::pair<const char*, Fn>>{
           {"BM_OrderOverHttp", BM_OrderOverHttp},
           {"BM_DependencyRoundTrips", BM_DependencyRoundTrips},
           {"BM_ConfirmOverRpc", BM_ConfirmOverRpc},
           {"BM_ConfirmDependencyRoundTrips", BM_ConfirmDependencyRoundTrips}}) {
    for (int clients : kClients) {
      auto* b = benchmark::RegisterBenchmark(name, fn)
                    ->Iterations(clients == 1 ? kCallsAlone : kCallsPerRun / clients)
                    ->Threads(clients)
                    ->UseRealTime();
      if (fn == BM_ConfirmOverRpc) b->Setup(MakeConfirmRows);
      if (fn == BM_ConfirmDependencyRoundTrips) b->Setup(MakeBaselineConfirmRows);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  bench::RunThenStopServices(argc, argv, [] {
    return env_ != nullptr ? std::vector<e2e::ServiceRig*>{&env_->rig}
                           : std::vector<e2e::ServiceRig*>{};
  });
}
