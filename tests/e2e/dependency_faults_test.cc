// Dependencies that go away and come back while orders are placed and confirmed: afterwards no
// confirmed order is lost or delivered twice, every delivery that gave nothing has its prop_fail
// row, and the service serves again without a restart. And a graceful stop in the middle of
// placements keeps every order the pay platform already holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/order_helpers.h"
#include "e2e/service_rig.h"
#include "platform/net/conn.h"
#include "support/kafka.h"
#include "support/mysql_db.h"
#include "support/redis.h"

namespace e2e {
namespace {

constexpr int64_t kFirstUser = 8100;
constexpr uint32_t kPrice = 600;    // goods18
constexpr int32_t kGoodsItem = 15;  // the item goods18 gives
// App 1001 on channel 5 with its version, and players kFirstUser.. kFirstUser + players - 1,
// each with an ID card of its own so no daily limit is shared.
void Seed(ServiceRig& rig, int players) {
  SeedApp(rig, "Cd34Ef56Ab12Cd34Ef56Ab12Cd34Ef56", {5});
  for (int i = 0; i < players; ++i) {
    const int64_t id = kFirstUser + i;
    ASSERT_TRUE(rig.vantu().SetPlayer(id, PlayerJson(id, "11010119900101" + std::to_string(id))));
  }
}

// Places goods18 for the user; gives the order number, or "" with the failure in *why.
std::string Place(ServiceRig& rig, int64_t user, std::string* why) {
  auto r = rig.Request("POST", kOrderPath,
                       "userid=" + std::to_string(user) + "&goods=goods18&type=wxpay", kForm);
  if (!r) {
    *why = r.error().Text();
    return "";
  }
  if (std::optional<std::string> no = OrderNoOf(r->body)) return *no;
  *why = r->body;
  return "";
}

// The pay platform's confirmation over RPC; gives "0 ok", "<status> <msg>" or "error: ...".
std::string Confirm(ServiceRig& rig, const std::string& no) {
  paysdk::protocol::VerifyOrder v;
  v.set_orderno(no);
  v.set_transactionid("wx-" + no);
  v.set_price(kPrice);
  auto r = rig.payplatform().Callback(rig.config()["server"]["name"].as<std::string>(), v);
  if (!r) return "error: " + r.error().Text();
  return std::to_string(r->status()) + " " + r->msg();
}

// One buyer's order in a stream: its number and every answer to its confirmations.
struct StreamOrder {
  int64_t user = 0;
  std::string no;      // "" when the placement failed
  std::string placed;  // the placement's failure
  std::vector<std::string> answers;
  bool Confirmed() const {
    for (const std::string& a : answers) {
      if (a == "0 ok") return true;
    }
    return false;
  }
};

// Orders of distinct buyers, each placed and then confirmed once, by a few clients at once.
class Stream {
 public:
  Stream(ServiceRig& rig, int orders, int clients) : orders_(orders) {
    for (int i = 0; i < orders; ++i) orders_[i].user = kFirstUser + i;
    for (int c = 0; c < clients; ++c) {
      clients_.emplace_back([this, &rig] {
        for (;;) {
          size_t i = next_.fetch_add(1);
          if (i >= orders_.size()) return;
          Mark(begun_);
          StreamOrder& o = orders_[i];
          o.no = Place(rig, o.user, &o.placed);
          if (!o.no.empty()) o.answers.push_back(Confirm(rig, o.no));
          Mark(done_);
        }
      });
    }
  }
  ~Stream() { Join(); }

  // Waits until n orders have been begun (or done) in all; false after Wait().
  bool WaitBegun(int n) { return WaitCount(begun_, n); }
  bool WaitDone(int n) { return WaitCount(done_, n); }
  int Begun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }
  std::vector<StreamOrder>& Join() {
    for (std::thread& t : clients_) {
      if (t.joinable()) t.join();
    }
    return orders_;
  }

 private:
  void Mark(int& count) {
    std::lock_guard lock(mu_);
    ++count;
    changed_.notify_all();
  }
  bool WaitCount(const int& count, int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, Wait(), [&] { return count >= n; });
  }

  std::vector<StreamOrder> orders_;
  std::atomic<size_t> next_{0};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int begun_ = 0, done_ = 0;
  std::vector<std::thread> clients_;
};

// How many item operations that give the goods' item reached the prop server, by user.
std::map<int64_t, int> GoodsDeliveries(ServiceRig& rig) {
  std::map<int64_t, int> out;
  for (const standins::PropRequest& r : rig.prop().Requests()) {
    if (r.OpType != "recharge") continue;
    for (const auto& [item, amount] : r.Entries) {
      if (item == kGoodsItem) ++out[r.UserID];
    }
  }
  return out;
}

// What the stream left: each order's row status ("" without a row), deliveries and prop_fail
// rows, checked against what must hold whatever failed on the way.
void CheckNothingLostOrDoubled(ServiceRig& rig, const std::vector<StreamOrder>& orders) {
  std::map<std::string, std::string> status;
  for (const auto& row : rig.orders().Query("SELECT order_id, status FROM pay_" + Month())) {
    status[row[0].value_or("")] = row[1].value_or("");
  }
  auto failRows = [&rig] {
    std::map<std::string, int> fails;
    for (const auto& row : rig.orders().Query("SELECT order_id FROM prop_fail")) {
      ++fails[row[0].value_or("")];
    }
    return fails;
  };
  std::map<std::string, int> fails = failRows();
  // An order left paid whose record could not be written then (the database was away) is found
  // by the stale-order sweep once it is back.
  for (const auto& [no, s] : status) {
    if (s == "1" && fails[no] == 0) {
      EXPECT_TRUE(rig.WaitForLine(no + ",paid, delivery not finished")) << no;
      fails = failRows();
    }
  }
  std::map<int64_t, int> delivered = GoodsDeliveries(rig);
  std::map<std::string, int> summary;
  for (const StreamOrder& o : orders) {
    SCOPED_TRACE("user " + std::to_string(o.user) + " order " + o.no + " placement " + o.placed +
                 " answers " + testing::PrintToString(o.answers));
    const int given = delivered[o.user];
    EXPECT_LE(given, 1) << "delivered twice";
    if (o.no.empty()) {
      EXPECT_EQ(given, 0) << "delivered without an order";
      ++summary["not placed"];
      continue;
    }
    const std::string& s = status[o.no];
    ++summary["status " + s];
    if (o.Confirmed()) {
      EXPECT_EQ(s, "2") << "confirmed but not delivered";
    }
    if (s == "0" || s.empty()) {
      EXPECT_EQ(given, 0) << "delivered while unpaid";
    }
    if (s == "1" || s == "2") {
      EXPECT_TRUE(given == 1 || fails[o.no] > 0) << "paid, nothing given";
    }
    if (s == "1") {
      EXPECT_GT(fails[o.no], 0) << "left paid without a prop_fail row";
    }
  }
  std::cout << "stream outcome: " << testing::PrintToString(summary) << "\n";
}

// A fresh order placed and confirmed in full: the service serves again.
void CheckServesAgain(ServiceRig& rig, int64_t user) {
  std::string why;
  const std::string no = Place(rig, user, &why);
  ASSERT_FALSE(no.empty()) << why;
  EXPECT_EQ(Confirm(rig, no), "0 ok");
  EXPECT_EQ(GoodsDeliveries(rig)[user], 1);
}

enum class Dependency { kMariaDb, kRedis, kPropServer, kVantu, kMongo };

struct FaultCase {
  const char* name;
  Dependency dep;
  // A text of the line the service writes once it meets the dependency gone.
  const char* noticed;
};

// The fault's actions on the rig and the private servers.
struct Fault {
  std::function<void()> stop, start;
  // Waits until the service uses the dependency again (its own reconnection timer).
  std::function<void()> recovered = [] {};
};

class DependencyFaultTest : public testing::TestWithParam<FaultCase> {};

// The dependency goes away after a few orders went through, stays away until the service met it
// gone (and at least a short while, so that several orders meet the outage), then comes back.
TEST_P(DependencyFaultTest, NoConfirmedOrderIsLostOrDoubledAndServiceRecovers) {
  constexpr int kOrders = 20, kClients = 4, kBefore = 4;
  const Dependency dep = GetParam().dep;
  std::unique_ptr<testsupport::MariaDbServer> mysql;
  std::unique_ptr<testsupport::RedisServer> redis;
  RigOptions options;
  if (dep == Dependency::kMariaDb) {
    mysql = std::make_unique<testsupport::MariaDbServer>();
    options.mysql = mysql->addr();
  }
  if (dep == Dependency::kRedis) {
    redis = std::make_unique<testsupport::RedisServer>();
    options.redis = redis->addr();
  }
  ServiceRig rig(options);
  // Peers that are down answer within these bounds.
  rig.config()["prop_server"]["timeout"] = 1;
  rig.config()["vantu"]["dial_timeout"] = 200;
  rig.config()["vantu"]["retry_interval"] = 20;
  rig.config()["vantu"]["retry_count"] = 2;
  // Orders left paid are recorded by the sweep a few seconds later (not at once, so that the
  // orders still being delivered are not taken for them).
  rig.config()["deploy"]["stale_paid_after"] = 5;
  rig.config()["deploy"]["stale_paid_scan"] = 1;
  Seed(rig, kOrders + 1);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  Fault fault;
  int accepted = 0;  // the prop server's connections before it listens again
  switch (dep) {
    case Dependency::kMariaDb:
      fault = {[&] { mysql->Stop(); }, [&] { mysql->Start(); }};
      break;
    case Dependency::kRedis:
      fault = {[&] { redis->Stop(); }, [&] { redis->Start(); }};
      break;
    case Dependency::kPropServer:
      fault = {[&] {
                 ASSERT_TRUE(rig.prop().SetListening(false));
                 rig.prop().DropConnections();
               },
               [&] {
                 accepted = rig.prop().Accepted();
                 ASSERT_TRUE(rig.prop().SetListening(true));
               },
               [&] { ASSERT_TRUE(rig.prop().WaitAccepted(accepted + 1, Wait())); }};
      break;
    case Dependency::kVantu:
      fault = {[&] { rig.vantu().Down(); }, [&] { ASSERT_TRUE(rig.vantu().Up()); }};
      break;
    case Dependency::kMongo:
      fault = {[&] {
                 ASSERT_TRUE(rig.mongo().SetListening(false));
                 rig.mongo().DropConnections();
               },
               [&] { ASSERT_TRUE(rig.mongo().SetListening(true)); }};
      break;
  }

  std::vector<StreamOrder> orders;
  {
    Stream stream(rig, kOrders, kClients);
    ASSERT_TRUE(stream.WaitDone(kBefore));
    const auto at_least = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    fault.stop();
    EXPECT_TRUE(rig.WaitForLine(GetParam().noticed));
    std::this_thread::sleep_until(at_least);  // the outage's length, not a wait for an event
    fault.start();
    orders = stream.Join();
  }
  // The pay platform repeats a confirmation until it is acknowledged.
  for (StreamOrder& o : orders) {
    if (!o.no.empty() && !o.Confirmed()) o.answers.push_back(Confirm(rig, o.no));
  }
  CheckNothingLostOrDoubled(rig, orders);
  fault.recovered();
  CheckServesAgain(rig, kFirstUser + kOrders);
  EXPECT_EQ(rig.LineIndex("panic"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    , DependencyFaultTest,
    testing::Values(FaultCase{"MariaDb", Dependency::kMariaDb, "to server"},
                    FaultCase{"Redis", Dependency::kRedis, "connection losed,reconnecting"},
                    FaultCase{"PropServer", Dependency::kPropServer, "道具操作失败"},
                    FaultCase{"Vantu", Dependency::kVantu, "UserInfoNoLoginData err:"},
                    FaultCase{"Mongo", Dependency::kMongo, "[mongodb]断线重连"}),
    [](const testing::TestParamInfo<FaultCase>& i) { return i.param.name; });

// Holds the given statements (INSERT, UPDATE) on this month's order table: each waits, inside a
// trigger, for a lock the test takes now, until Release.
class OrderTableGate {
 public:
  OrderTableGate(ServiceRig& rig, std::initializer_list<const char*> statements)
      : rig_(rig), lock_("'" + rig.orders().name() + "'") {
    for (const char* when : statements) {
      rig_.orders().Exec(std::string("CREATE TRIGGER gate_") + when + " BEFORE " + when +
                         " ON pay_" + Month() + " FOR EACH ROW SET @held = GET_LOCK(" + lock_ +
                         ", 20), @freed = RELEASE_LOCK(" + lock_ + ")");
    }
    rig_.orders().Exec("DO GET_LOCK(" + lock_ + ", 5)");
  }
  void Release() { rig_.orders().Exec("DO RELEASE_LOCK(" + lock_ + ")"); }

 private:
  ServiceRig& rig_;
  const std::string lock_;
};

// SIGTERM while placements wait on the order insert, after the pay platform took their orders:
// the stop lets them finish, so every order the platform holds is stored and answered.
TEST(GracefulStopTest, EveryOrderThePlatformHoldsIsStored) {
  constexpr int kClients = 8;
  ServiceRig rig;
  Seed(rig, kClients);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The inserts of order rows wait for a lock this test holds.
  OrderTableGate gate(rig, {"INSERT"});

  std::vector<std::string> numbers(kClients), why(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { numbers[i] = Place(rig, kFirstUser + i, &why[i]); });
  }
  ASSERT_TRUE(rig.payplatform().WaitOrders(kClients, Wait()));
  ASSERT_TRUE(rig.orders().Query("SELECT order_id FROM pay_" + Month()).empty());  // all held
  rig.Signal(SIGTERM);
  ASSERT_TRUE(rig.WaitForLine("letting the work in flight finish"));
  gate.Release();
  // The shared RPC client closes only once the placements have finished.
  ASSERT_TRUE(rig.WaitForLine("service stop: <nil>"));
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(rig.WaitExit(), 0);

  std::map<std::string, std::string> stored;
  for (const auto& row : rig.orders().Query("SELECT order_id, status FROM pay_" + Month())) {
    stored[row[0].value_or("")] = row[1].value_or("");
  }
  for (const standins::PayOrderRequest& held : rig.payplatform().Orders()) {
    EXPECT_EQ(stored[held.order.tradeno()], "0") << held.order.tradeno() << " lost";
  }
  for (int i = 0; i < kClients; ++i) EXPECT_FALSE(numbers[i].empty()) << why[i];
}

// Both kinds of work the pay platform waits on, held at the order table by a lock of the test:
// a confirmation (at its paid update) and a placement (at its insert, after the pay platform
// took the order).
struct HeldWork {
  std::string confirmed;  // the confirmation's answer
  std::string placed;     // the placement's order number ("" on failure)
  std::string why;
};

// Whether n statements of the service wait for the test's lock (on the test's own database:
// other tests share the server).
bool WaitLockWaiters(ServiceRig& rig, int n) {
  const auto until = std::chrono::steady_clock::now() + Wait();
  while (std::chrono::steady_clock::now() < until) {
    auto rows = rig.orders().Query(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE state LIKE 'User lock%' "
        "AND db = DATABASE()");
    if (!rows.empty() && rows[0][0].value_or("0") == std::to_string(n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls another process
  }
  return false;
}

class StopSignalTest : public testing::TestWithParam<int> {};

// Any stop signal lets a confirmation and a placement in flight finish before the process ends;
// SIGTERM also deregisters and closes the shared client ("service stop:"), SIGHUP does neither.
TEST_P(StopSignalTest, HeldConfirmationAndOrderFinish) {
  const int sig = GetParam();
  ServiceRig rig;
  Seed(rig, 2);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  std::string why;
  const std::string first = Place(rig, kFirstUser, &why);
  ASSERT_FALSE(first.empty()) << why;

  OrderTableGate gate(rig, {"INSERT", "UPDATE"});
  HeldWork held;
  std::thread confirm([&] { held.confirmed = Confirm(rig, first); });
  std::thread place([&] { held.placed = Place(rig, kFirstUser + 1, &held.why); });
  ASSERT_TRUE(WaitLockWaiters(rig, 2));

  rig.Signal(sig);
  ASSERT_TRUE(rig.WaitForLine("letting the work in flight finish"));
  gate.Release();
  confirm.join();
  place.join();
  EXPECT_EQ(rig.WaitExit(), 0);

  EXPECT_EQ(held.confirmed, "0 ok") << testing::PrintToString(rig.Lines());
  ASSERT_FALSE(held.placed.empty()) << held.why;
  std::map<std::string, std::string> stored;
  for (const auto& row : rig.orders().Query("SELECT order_id, status FROM pay_" + Month())) {
    stored[row[0].value_or("")] = row[1].value_or("");
  }
  EXPECT_EQ(stored[first], "2");
  EXPECT_EQ(stored[held.placed], "0");
  EXPECT_EQ(rig.LineIndex("service stop: <nil>") != -1, sig != SIGHUP);
  EXPECT_EQ(rig.LineIndex("still running"), -1);
}

INSTANTIATE_TEST_SUITE_P(, StopSignalTest, testing::Values(SIGHUP, SIGTERM),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGHUP ? "Sighup" : "Sigterm");
                         });

// Work still running when deploy.shutdown_timeout runs out is cut, and named by its order number.
TEST(StopBoundTest, WorkCutByTheBoundIsLoggedWithItsOrderNumber) {
  ServiceRig rig;
  rig.config()["deploy"]["shutdown_timeout"] = 1;
  Seed(rig, 1);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  std::string why;
  const std::string no = Place(rig, kFirstUser, &why);
  ASSERT_FALSE(no.empty()) << why;
  OrderTableGate gate(rig, {"UPDATE"});
  std::string confirmed;
  std::thread confirm([&] { confirmed = Confirm(rig, no); });
  ASSERT_TRUE(WaitLockWaiters(rig, 1));

  rig.Signal(SIGTERM);
  EXPECT_TRUE(
      rig.WaitForLine("stop: still running when the stop bound ran out: confirmation " + no));
  EXPECT_EQ(rig.WaitExit(), 0);
  gate.Release();
  confirm.join();
  EXPECT_TRUE(confirmed.starts_with("error: ")) << confirmed;  // the platform confirms again
}

// --- floods and stalls ---

using Conns = std::vector<std::unique_ptr<platform::net::Conn>>;

// Up to n connections to addr (fewer when dials stop succeeding).
Conns Open(const std::string& addr, int n) {
  Conns out;
  for (int i = 0; i < n; ++i) {
    auto c = platform::net::Dial("tcp", addr, std::chrono::seconds(1));
    if (!c) break;
    out.push_back(std::move(*c));
  }
  return out;
}

// Whether the peer ends the connection (end of stream or reset) within Wait(); what it sent
// before goes to *got.
bool Ended(platform::net::Conn& c, std::string* got = nullptr) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + Wait());
  char buf[4096];
  for (;;) {
    base::Result<size_t> n = c.Read(buf, sizeof buf);
    if (!n) return !n.error().Is(platform::net::ErrTimeout());
    if (got != nullptr) got->append(buf, *n);
  }
}

// Reads until the end of an answer's header block; "" when the connection ends first.
std::string ReadHead(platform::net::Conn& c) {
  c.SetReadDeadline(std::chrono::steady_clock::now() + Wait());
  std::string got;
  char ch;
  while (!got.ends_with("\r\n\r\n")) {
    base::Result<size_t> n = c.Read(&ch, 1);
    if (!n) return "";
    got.push_back(ch);
  }
  return got;
}

// The first 8 bytes of an RPC frame that declares total bytes.
std::string FramePrefix(uint32_t total) {
  std::string p = {'\xAC', '\xDF', '\0', '\0'};
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(total >> shift));
  return p;
}

struct FloodCase {
  std::string name;
  std::optional<uint64_t> descriptor_limit;
  std::map<std::string, int64_t> deploy;  // settings of the deploy section
  std::function<void(ServiceRig&)> flood;
  // With the Kafka stand-in, and app 1001 also on channel 818, where mini-game payments send
  // the advertising event.
  bool kafka = false;
};

class FloodTest : public testing::TestWithParam<FloodCase> {};

// After each flood or stall, a normal order and its confirmation succeed.
TEST_P(FloodTest, TheServiceServesAfterwards) {
  const FloodCase& c = GetParam();
  if (c.kafka && testsupport::kKafkaThreadsUntraced) {
    GTEST_SKIP() << testsupport::kKafkaSkipReason;
  }
  ServiceRig rig({.kafka = c.kafka, .descriptor_limit = c.descriptor_limit});
  for (const auto& [key, value] : c.deploy) rig.config()["deploy"][key] = value;
  Seed(rig, 1);
  if (c.kafka) {
    rig.apps().Exec(
        "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
        "(7, 1001, 818, 2, 'Cd34Ef56Ab12Cd34Ef56Ab12Cd34Ef56')");
    rig.apps().Exec(
        "INSERT INTO versions_relation (vid, app_id, channel_id) VALUES (1, 1001, 818)");
  }
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  c.flood(rig);
  if (testing::Test::HasFatalFailure()) return;

  std::string why;
  const std::string no = Place(rig, kFirstUser, &why);
  ASSERT_FALSE(no.empty()) << why;
  EXPECT_EQ(Confirm(rig, no), "0 ok");
  EXPECT_EQ(rig.LineIndex("panic"), -1);
}

void ExhaustDescriptors(ServiceRig& rig) {
  EXPECT_TRUE(rig.WaitForLine("descriptor limit: 256"));
  // More idle HTTP connections than the service has descriptors: accepting fails until they go.
  Conns held = Open(rig.HttpAddress(), 300);
  EXPECT_TRUE(rig.WaitForLine("http: accept failed: "));
  held.clear();
}

void DeclareOversizedFrames(ServiceRig& rig) {
  Conns conns = Open(rig.RpcAddress(), 40);
  ASSERT_EQ(conns.size(), 40u);
  for (auto& c : conns) ASSERT_TRUE(c->WriteAll(FramePrefix(16 << 20)));
  for (auto& c : conns) EXPECT_TRUE(Ended(*c));  // refused before anything is read or kept
  EXPECT_TRUE(rig.WaitForLine(
      "frame refused: message length 16777216 exceeds the maximum frame size 1048576"));
}

void StallAFrame(ServiceRig& rig) {
  Conns conns = Open(rig.RpcAddress(), 1);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_TRUE(conns[0]->WriteAll(FramePrefix(512 << 10) + std::string(100, 'x')));
  EXPECT_TRUE(Ended(*conns[0]));
  EXPECT_TRUE(rig.WaitForLine("frame not complete within the read time-out"));
}

void HoldIdleRPCConnections(ServiceRig& rig) {
  Conns idle = Open(rig.RpcAddress(), 4);
  ASSERT_EQ(idle.size(), 4u);
  Conns extra = Open(rig.RpcAddress(), 1);
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_TRUE(Ended(*extra[0]));
  EXPECT_TRUE(rig.WaitForLine("connection refused: 4 connections open"));
  for (auto& c : idle) EXPECT_TRUE(Ended(*c));  // the idle time-out closes them
}

void SendOverlongRequests(ServiceRig& rig) {
  struct Refusal {
    std::string name, request, answer;
  };
  const std::string kBody413 = "Request Entity Too Large\n";
  const std::vector<Refusal> refusals = {
      {"long target", "GET /" + std::string(70 << 10, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 21\r\nConnection: close\r\n\r\nRequest-URI Too Long\n"},
      {"long header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 << 10, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nContent-Length: 32\r\nConnection: close\r\n\r\n"
       "Request Header Fields Too Large\n"},
      {"large body", "POST /place/order HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 25\r\nConnection: close\r\n\r\n" +
           kBody413},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Conns c = Open(rig.HttpAddress(), 1);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(c[0]->WriteAll(r.request));
    std::string got;
    EXPECT_TRUE(Ended(*c[0], &got));
    EXPECT_EQ(got, r.answer);
  }
  // A body within the limit that waits to be told to go on.
  Conns c = Open(rig.HttpAddress(), 1);
  ASSERT_EQ(c.size(), 1u);
  const std::string body(600 << 10, 'z');
  ASSERT_TRUE(c[0]->WriteAll("POST /no/such/path HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(ReadHead(*c[0]), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c[0]->WriteAll(body));
  EXPECT_TRUE(ReadHead(*c[0]).starts_with("HTTP/1.1 404 "));
}

void StallMongo(ServiceRig& rig) {
  rig.mongo().Stall(true);
  // A placement reads the buyer's data: with MongoDB hung it is answered within the MongoDB
  // time-outs (its result does not matter here). The caller waits longer than the rig's other
  // requests do, for the few one-second waits of that path on a loaded machine, but not as long
  // as the driver's own ten-second socket and handshake waits per call would take.
  platform::http::Client patient(3 * Wait());
  auto r = patient.PostForm("http://" + rig.HttpAddress() + "/order/new/1001/5/1.0.0/0",
                            "userid=" + std::to_string(kFirstUser) + "&goods=goods18&type=wxpay");
  EXPECT_TRUE(r) << r.error().Text();
  rig.mongo().Stall(false);
}

// With the broker down, a mini-game payment's confirmation gives its advertising event up at the
// delivery time-out and is answered all the same; then the broker comes back.
void TakeKafkaDown(ServiceRig& rig) {
  ASSERT_TRUE(rig.kafka()->SetBrokerUp(1, false));
  const std::string order = "userid=" + std::to_string(kFirstUser) + "&goods=goods18&type=minigame";
  auto placed = rig.Request("POST", "/order/new/1001/818/1.0.0/0", order, kForm);
  ASSERT_TRUE(placed) << placed.error().Text();
  const std::vector<standins::PayOrderRequest> held = rig.payplatform().Orders();
  ASSERT_EQ(held.size(), 1u) << placed->body;
  EXPECT_EQ(Confirm(rig, held[0].order.tradeno()), "0 ok");
  EXPECT_TRUE(rig.WaitForLine("failed to add sync queue"));
  ASSERT_TRUE(rig.kafka()->SetBrokerUp(1, true));
}

INSTANTIATE_TEST_SUITE_P(
    , FloodTest,
    testing::Values(
        FloodCase{"DescriptorExhaustion", 256, {{"http_max_conns", 1000}}, ExhaustDescriptors},
        FloodCase{"OversizedFrameDeclarations", std::nullopt, {}, DeclareOversizedFrames},
        FloodCase{"StalledFrame", std::nullopt, {{"rpc_read_timeout", 1}}, StallAFrame},
        FloodCase{"IdleRPCConnections",
                  std::nullopt,
                  {{"rpc_idle_timeout", 1}, {"rpc_max_conns", 4}},
                  HoldIdleRPCConnections},
        FloodCase{"OverlongRequests", std::nullopt, {}, SendOverlongRequests},
        FloodCase{"StalledMongo", std::nullopt, {{"mongo_timeout", 1}}, StallMongo},
        FloodCase{"KafkaDown",
                  std::nullopt,
                  {{"kafka_delivery_timeout", 1}},
                  TakeKafkaDown,
                  /*kafka=*/true}),
    [](const testing::TestParamInfo<FloodCase>& i) { return i.param.name; });

}  // namespace
}  // namespace e2e
