// Dependencies that go away and come back while orders are placed and confirmed: afterwards no
// confirmed order is lost or delivered twice, every delivery that gave nothing has its prop_fail
// row, and the service serves again without a restart. And a graceful stop in the middle of
// placements keeps every order the pay platform already holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "support/mysql_db.h"
#include "support/redis.h"

namespace e2e {
namespace {

constexpr int64_t kFirstUser = 8100;
constexpr uint32_t kPrice = 600;    // goods18
constexpr int32_t kGoodsItem = 15;  // the item goods18 gives
const platform::http::HeaderList kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};

std::string Month() { return dao::MonthOf(base::Now()); }

// App 1001 on channel 5 with its version, and players kFirstUser.. kFirstUser + players - 1,
// each with an ID card of its own so no daily limit is shared.
void Seed(ServiceRig& rig, int players) {
  rig.apps().Exec(
      "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
      "(7, 1001, 5, 2, 'Cd34Ef56Ab12Cd34Ef56Ab12Cd34Ef56')");
  rig.apps().Exec(
      "INSERT INTO versions (id, version, is_review, status) VALUES (1, '1.0.0', 0, 2)");
  rig.apps().Exec("INSERT INTO versions_relation (vid, app_id, channel_id) VALUES (1, 1001, 5)");
  for (int i = 0; i < players; ++i) {
    const std::string id = std::to_string(kFirstUser + i);
    ASSERT_TRUE(rig.vantu().SetPlayer(
        kFirstUser + i, "{\"id\":" + id +
                            ",\"appid\":1001,\"channelid\":5,\"regdate\":\"2020-01-02\","
                            "\"vipvalue\":0,\"idcard\":\"11010119900101" +
                            id + "\"}"));
  }
}

// Places goods18 for the user; gives the order number, or "" with the failure in *why.
std::string Place(ServiceRig& rig, int64_t user, std::string* why) {
  auto r = rig.Request("POST", "/order/new/1001/5/1.0.0/0",
                       "userid=" + std::to_string(user) + "&goods=goods18&type=wxpay", kForm);
  if (!r) {
    *why = r.error().Text();
    return "";
  }
  auto v = common::utils::JsonDecode(r->body);
  const base::Value* no = v ? v->Find("orderid") : nullptr;
  if (no && no->AsString() && no->AsString()->size() == 16) return *no->AsString();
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

// SIGTERM while placements wait on the order insert, after the pay platform took their orders:
// the stop lets them finish, so every order the platform holds is stored and answered.
TEST(GracefulStopTest, EveryOrderThePlatformHoldsIsStored) {
  constexpr int kClients = 8;
  ServiceRig rig;
  Seed(rig, kClients);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The inserts of order rows wait for a lock this test holds.
  const std::string gate = "'" + rig.orders().name() + "'";
  rig.orders().Exec("CREATE TRIGGER gate BEFORE INSERT ON pay_" + Month() +
                    " FOR EACH ROW SET @held = GET_LOCK(" + gate + ", 20), @freed = RELEASE_LOCK(" +
                    gate + ")");
  rig.orders().Exec("DO GET_LOCK(" + gate + ", 5)");

  std::vector<std::string> numbers(kClients), why(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { numbers[i] = Place(rig, kFirstUser + i, &why[i]); });
  }
  ASSERT_TRUE(rig.payplatform().WaitOrders(kClients, Wait()));
  ASSERT_TRUE(rig.orders().Query("SELECT order_id FROM pay_" + Month()).empty());  // all held
  rig.Signal(SIGTERM);
  ASSERT_TRUE(rig.WaitForLine("service stop: <nil>"));
  rig.orders().Exec("DO RELEASE_LOCK(" + gate + ")");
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

}  // namespace
}  // namespace e2e
