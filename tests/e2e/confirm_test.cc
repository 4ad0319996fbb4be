// Payment confirmation end to end: orders placed over HTTP, confirmed by the pay-platform
// stand-in calling Callback over RPC (found through Nacos) or by the partner's signed
// notification, and everything a delivered order leaves in the databases and the peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/order_helpers.h"
#include "e2e/service_rig.h"
#include "pelmar/header.h"
#include "platform/http/server.h"
#include "platform/http/url.h"
#include "platform/redis/client.h"
#include "platform/redis/subscription.h"
#include "support/answer_cutter.h"
#include "support/kafka.h"

namespace e2e {
namespace {

using paysdk::protocol::ReplyCommon;
using paysdk::protocol::VerifyOrder;

constexpr char kAppKey[] = "Cd34Ef56Ab12Cd34Ef56Ab12Cd34Ef56";      // app 1001, channels 5, 818
constexpr char kBuiltinKey[] = "0123456789abcdefABCDEF0123456789";  // dev/local/pay.yaml
constexpr char kPartnerKey[] = "0123456789abcdef0123456789abcdef";  // dev/local/pay.yaml
constexpr char kIDCard[] = "110101199001011234";
constexpr int64_t kUser = 7101;
// App 1001 on channels 5 and 818 and its version, and the buyer.
void Seed(ServiceRig& rig) {
  SeedApp(rig, kAppKey, {5, 818});
  ASSERT_TRUE(rig.vantu().SetPlayer(kUser, PlayerJson(kUser, kIDCard)));
}

// The pay platform's confirmation over RPC, through Nacos.
base::Result<ReplyCommon> Confirm(ServiceRig& rig, const std::string& no, uint32_t price,
                                  int32_t status = 0, const std::string& openid = "") {
  VerifyOrder v;
  v.set_status(status);
  v.set_orderno(no);
  v.set_transactionid("wx-" + no);
  v.set_price(price);
  v.set_openid(openid);
  return rig.payplatform().Callback(rig.config()["server"]["name"].as<std::string>(), v);
}

// The partner's signature of a notification.
std::string Sign(const std::string& no, int64_t money) {
  std::string digest = common::utils::Md5Sum("money=" + std::to_string(money) + "&orderNo=" + no +
                                             "&key=" + kPartnerKey);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return digest;
}

// The partner's notification as a form body; gives the plain-text answer.
std::string Notify(ServiceRig& rig, const std::string& no, int64_t money,
                   std::optional<std::string> sign = std::nullopt) {
  std::string body = platform::http::EncodeForm({{"orderNo", {no}},
                                                 {"money", {std::to_string(money)}},
                                                 {"sign", {sign.value_or(Sign(no, money))}}});
  auto r = rig.Request("POST", "/yxpay/notify", body, kForm);
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  EXPECT_EQ(r->status, 200);
  return r->body;
}

std::string ReplyText(const base::Result<ReplyCommon>& r) {
  if (!r) return "error: " + r.error().Text();
  return std::to_string(r->status()) + " " + r->msg();
}

// Columns of the order's row.
std::map<std::string, std::string> Row(ServiceRig& rig, const std::string& no) {
  auto rows = rig.orders().Query(
      "SELECT status, transaction_id, callback_api_version, endtime IS NOT NULL FROM pay_" +
      Month() + " WHERE order_id = '" + no + "'");
  if (rows.size() != 1) return {};
  return {{"status", rows[0][0].value_or("NULL")},
          {"transaction_id", rows[0][1].value_or("NULL")},
          {"callback_api_version", rows[0][2].value_or("NULL")},
          {"endtime", rows[0][3].value_or("NULL")}};
}

std::string Status(ServiceRig& rig, const std::string& no) { return Row(rig, no)["status"]; }

// The item operations of the user, each as its entries.
std::vector<std::map<int32_t, int64_t>> PropOps(ServiceRig& rig, uint32_t user = kUser) {
  std::vector<std::map<int32_t, int64_t>> out;
  for (const standins::PropRequest& r : rig.prop().Requests()) {
    if (r.UserID != user || r.OpType != "recharge") continue;
    out.emplace_back(r.Entries.begin(), r.Entries.end());
  }
  return out;
}

// The Vantu requests of one operation, as their payloads (texts travel in them as they are).
std::vector<std::string> VantuCalls(ServiceRig& rig, const std::string& op) {
  std::vector<std::string> out;
  for (const auto& r : rig.vantu().Requests()) {
    if (r.name == op) out.push_back(r.payload);
  }
  return out;
}

// Whether one of the texts holds every part.
bool AnyContains(const std::vector<std::string>& texts, const std::vector<std::string>& parts) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](const std::string& p) { return t.find(p) != std::string::npos; });
  });
}

// The user's data document in the MongoDB stand-in.
nlohmann::json UserDoc(ServiceRig& rig, int64_t user = kUser) {
  std::string db = rig.config()["mongodb_user"]["database"].as<std::string>();
  std::optional<std::string> doc =
      rig.mongo().Find(db, "user_redis", "{\"_id\":\"" + std::to_string(user) + "\"}");
  return doc ? nlohmann::json::parse(*doc) : nlohmann::json::object();
}

// A member of an extended-JSON document as text: strings as they are, numbers in decimal.
std::string Member(const nlohmann::json& doc, const std::string& key) {
  if (!doc.contains(key)) return "";
  const nlohmann::json& v = doc[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && !v.empty()) return v.begin()->get<std::string>();  // {"$numberLong": ..}
  return v.dump();
}

// A trigger that refuses every update of the order table to status with the message.
void RefuseMoveTo(ServiceRig& rig, int status, const std::string& trigger,
                  const std::string& message) {
  rig.orders().Exec("CREATE TRIGGER " + trigger + " BEFORE UPDATE ON pay_" + Month() +
                    " FOR EACH ROW BEGIN IF NEW.status = " + std::to_string(status) +
                    " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" + message +
                    "'; END IF; END");
}

// Starts the rig and a second instance of the service on the same stores (after seeding, for
// the callers that seed).
void StartTwoInstances(ServiceRig& rig) {
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_EQ(rig.StartInstance(), 1);
}

// Seeds and starts the rig and places one goods18 order; its number ("" after a failure).
std::string StartWithAnOrder(ServiceRig& rig) {
  Seed(rig);
  rig.Start();
  if (testing::Test::HasFatalFailure()) return "";
  return Place(rig, "userid=7101&goods=goods18&type=wxpay");
}

TEST(ConfirmTest, AnOrdinaryOrderFromPlacementToDelivery) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  ServiceRig rig({.kafka = true});
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ASSERT_TRUE(rig.kafka()->CreateTopic("advertising", 1));

  std::string no =
      Place(rig, "userid=7101&goods=goods18&type=minigame", "/order/new/1001/818/1.0.0/0");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600, 0, "op-7101")), "0 ok");

  EXPECT_EQ(Row(rig, no), (std::map<std::string, std::string>{{"status", "2"},
                                                              {"transaction_id", "wx-" + no},
                                                              {"callback_api_version", "2.0.0"},
                                                              {"endtime", "1"}}));
  // The goods' items, then the VIP experience of six yuan.
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}, {{19, 6}}}));
  // The log record, the purchase notice and the promotion totals on the Vantu service.
  EXPECT_EQ(SlsTables(rig, no), (std::vector<std::string>{"pay_order", "pay"}));
  EXPECT_TRUE(AnyContains(VantuCalls(rig, "CmdMsg"), {"pop_pay"}));
  EXPECT_FALSE(AnyContains(VantuCalls(rig, "CmdMsg"), {"pay_result"}));  // not for minigame
  EXPECT_EQ(rig.vantu().Promotion(kUser),
            (std::map<std::string, int64_t>{{"total_money", 600}, {"total_paycount", 1}}));
  // The advertising event through the JSON writer.
  auto events = testsupport::ReadKafka(rig.kafka()->Address(), "advertising", 0, 0, 1, Wait());
  ASSERT_EQ(events.size(), 1u);
  nlohmann::json event = nlohmann::json::parse(events[0].value);
  EXPECT_EQ(event["openid"], "op-7101");
  EXPECT_EQ(event["type"], "pay");
  EXPECT_EQ(event["appid"], "1001");
  EXPECT_NEAR(event["__time__"].get<int64_t>(), base::UnixSeconds(base::Now()), 60);
  // Counters and records.
  nlohmann::json doc = UserDoc(rig);
  EXPECT_EQ(Member(doc, "rechargetimes"), "1") << doc.dump();
  EXPECT_EQ(Member(doc, "pay_money"), "600") << doc.dump();
  EXPECT_EQ(Count(rig.ext(),
                  "SELECT COUNT(*) FROM goods_num WHERE userid = 7101 AND "
                  "goodstag = 'goods18'"),
            1);
  auto card = rig.orders().Query("SELECT userid, idcard, money FROM idcard_for_recharge_" +
                                 Month() + " WHERE order_id = '" + no + "'");
  ASSERT_EQ(card.size(), 1u);
  EXPECT_EQ(card[0][0], "7101");
  EXPECT_EQ(card[0][1], kIDCard);
  EXPECT_EQ(card[0][2], "600");
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);

  // Only a mini-game payment on channel 818 sends the event; the open id is escaped by the
  // writer. The last order's event follows the first one's.
  for (const auto& [path, type, openid] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"/order/new/1001/5/1.0.0/0", "minigame", "op-none"},
           {"/order/new/1001/818/1.0.0/0", "wxpay", "op-none"},
           {"/order/new/1001/818/1.0.0/0", "minigame", "op\"<&>"},
       }) {
    std::string other = Place(rig, "userid=7101&goods=goods18&type=" + type, path);
    ASSERT_FALSE(other.empty());
    EXPECT_EQ(ReplyText(Confirm(rig, other, 600, 0, openid)), "0 ok");
  }
  events = testsupport::ReadKafka(rig.kafka()->Address(), "advertising", 0, 0, 2, Wait());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].value.find(R"("openid":"op\"\u003c\u0026\u003e")"), std::string::npos)
      << events[1].value;
}

// A fishing app's order: the fishing delivery, item 292, the first-recharge record and the
// broadcast on Redis; none of the ordinary orders' records.
TEST(ConfirmTest, AFishingOrderIsDeliveredAndBroadcast) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  platform::redis::Options o;
  o.addr = rig.redis().addr().Text();
  platform::redis::Client subscriber(o);
  auto sub = subscriber.Subscribe({"devezAruvSoltema.topic.charge"});
  ASSERT_TRUE(sub) << sub.error().Text();

  std::string no = Place(rig, Encrypted("userid=7101&goods=buyu_6&type=wxpay", "263", kBuiltinKey),
                         "/order/new/263/31/9.9.9/0");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_EQ(Status(rig, no), "2");

  std::optional<nlohmann::json> event;
  while (!event) {
    auto m = (*sub)->ReceiveFor(Wait());
    ASSERT_TRUE(m) << m.error().Text();
    nlohmann::json j = nlohmann::json::parse(m->payload);
    if (j["orderId"] == no) event = j;
  }
  EXPECT_EQ((*event)["userId"], kUser);
  EXPECT_EQ((*event)["money"], 600);
  EXPECT_EQ((*event)["goodsTag"], "buyu_6");
  (*sub)->Close();

  // The goods' coins with the fishing experience, the goods' extension items, then the
  // fishing credit of six yuan; no VIP experience for a fishing order.
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{
                              {{15, 60000}, {289, 600}}, {{287, 60000}}, {{292, 24000}}}));
  EXPECT_EQ(
      Count(rig.orders(), "SELECT COUNT(*) FROM first_recharge_fish WHERE order_id = '" + no + "'"),
      1);
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), 0);
  EXPECT_EQ(Member(UserDoc(rig), "rechargetimes"), "1");
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM idcard_for_recharge_" + Month() +
                                    " WHERE order_id = '" + no + "'"),
            1);
}

// A friends-circle order is delivered by the friends-circle server; a refusal there leaves a
// prop_fail row and the order still reaches status 2.
TEST(ConfirmTest, AFriendsCircleOrderGoesToTheFriendsCircleServer) {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::string answer = "success";
  platform::http::Server friends;
  friends.Post("/api/pay/deliver", [&](platform::http::Context& c) {
    std::lock_guard lock(mu);
    bodies.push_back(c.Body());
    c.String(200, answer);
  });
  ASSERT_TRUE(friends.Start("127.0.0.1:0"));

  ServiceRig rig;
  rig.config()["friend_domain"] = "http://" + friends.LoopbackAddress() + "/api/pay/deliver";
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  std::string accepted = Place(rig, "userid=7101&goods=friend_group_1&type=wxpay&data_value=9001");
  std::string refused = Place(rig, "userid=7101&goods=friend_group_1&type=wxpay&data_value=9001");
  ASSERT_FALSE(accepted.empty() || refused.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, accepted, 1000)), "0 ok");
  {
    std::lock_guard lock(mu);
    answer = "busy";
  }
  EXPECT_EQ(ReplyText(Confirm(rig, refused, 1000)), "0 ok");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "goods=friend_group_1&orderid=9001");
  }
  EXPECT_EQ(Status(rig, accepted), "2");
  EXPECT_EQ(Status(rig, refused), "2");
  auto fails = rig.orders().Query("SELECT order_id, fail_msg FROM prop_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0][0], refused);
  EXPECT_EQ(fails[0][1], "亲友圈返回错误: busy");
  // No goods items and no ordinary-order records; only the VIP experience.
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{19, 10}}, {{19, 10}}}));
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), 0);
  friends.Stop();
}

// An order that exchanges diamonds for other goods: after the paid goods, the diamonds are
// taken and the target goods given, and the sub-order ends at status 3.
TEST(ConfirmTest, ADiamondExchangeRunsAfterDelivery) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  std::string no =
      Place(rig, "userid=7101&goods=goods18&type=wxpay&target_goodstag=goods19&buy_num=2");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_EQ(Status(rig, no), "2");
  auto rows = rig.orders().Query("SELECT status FROM pay_diamond_" + Month() +
                                 " WHERE order_id = '" + no + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "3");
  std::vector<std::map<int32_t, int64_t>> ops = PropOps(rig);
  ASSERT_GE(ops.size(), 4u) << testing::PrintToString(ops);
  EXPECT_EQ(ops[0], (std::map<int32_t, int64_t>{{15, 60000}}));
  EXPECT_EQ(ops[2], (std::map<int32_t, int64_t>{{17, -600}}));      // the diamonds
  EXPECT_EQ(ops[3].at(15), 660000) << testing::PrintToString(ops);  // two of goods19's items
  // The target goods count as bought.
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num WHERE goodstag = 'goods19'"), 1);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
}

// The diamond sub-order cannot be read at confirmation: the order is delivered and completes,
// and the exchange that may have been skipped is left for the operators.
TEST(ConfirmTest, AnUnreadableDiamondSubOrderIsRecorded) {
  ServiceRig rig;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  rig.orders().Exec("DROP TABLE pay_diamond_" + Month());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_EQ(Status(rig, no), "2");
  EXPECT_NE(rig.LineIndex(no + ",钻石子订单读取失败:"), -1);
  auto fails = rig.orders().Query("SELECT order_id, fail_msg FROM prop_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0][0], no);
  EXPECT_EQ(fails[0][1], "钻石兑换失败: 兑换子订单读取失败");
}

// The partner's notification in each of its encodings confirms with transaction id "yanxuan"
// and tells the buyer of the payment whatever the pay type.
TEST(ConfirmTest, ThePartnerNotificationConfirmsInProcess) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  struct Encoding {
    std::string name;
    std::function<base::Result<platform::http::ClientResponse>(const std::string& no)> send;
  };
  auto form = [](const std::string& no, bool lower) {
    std::string sign = Sign(no, 600);
    if (lower) sign = base::AsciiLower(sign);
    return platform::http::EncodeForm(
        {{"orderNo", {no}}, {"money", {"600"}}, {"sign", {sign}}, {"extra", {"x"}}});
  };
  for (const Encoding& e : std::vector<Encoding>{
           {"form body",
            [&](const std::string& no) {
              return rig.Request("POST", "/yxpay/notify", form(no, false), kForm);
            }},
           {"query with a lower-case sign",
            [&](const std::string& no) {
              return rig.Request("POST", "/yxpay/notify?" + form(no, true), "", kForm);
            }},
           {"JSON body",
            [&](const std::string& no) {
              nlohmann::json j = {{"orderNo", no}, {"money", 600}, {"sign", Sign(no, 600)}};
              return rig.Request("POST", "/yxpay/notify", j.dump(),
                                 {{"Content-Type", "application/json"}});
            }},
       }) {
    SCOPED_TRACE(e.name);
    std::string no = Place(rig, "userid=7101&goods=goods18&type=wxpay");
    ASSERT_FALSE(no.empty());
    auto r = e.send(no);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Type").value_or("").substr(0, 10), "text/plain");
    EXPECT_EQ(r->body, "success");
    EXPECT_EQ(Row(rig, no)["transaction_id"], "yanxuan");
    EXPECT_EQ(Status(rig, no), "2");
    EXPECT_TRUE(AnyContains(VantuCalls(rig, "CmdMsg"), {"pay_result", no}));
  }
  EXPECT_EQ(PropOps(rig).size(), 6u);  // three orders, items and experience each
}

// A prop server that refuses every operation: the confirmation still answers success and the
// order reaches status 2, with a prop_fail row for each delivery that gave nothing. Brand 3 sends
// no promotion totals.
TEST(ConfirmTest, RefusedDeliveriesAreRecordedAndTheOrderCompletes) {
  ServiceRig rig;
  rig.config()["brand"]["id"] = 3;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  rig.prop().SetResultCode(6);
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_EQ(Status(rig, no), "2");
  auto fails = rig.orders().Query("SELECT order_id, fail_msg FROM prop_fail ORDER BY id");
  ASSERT_EQ(fails.size(), 2u) << testing::PrintToString(fails);
  EXPECT_EQ(fails[0][0], no);
  EXPECT_EQ(fails[1][0], no);
  EXPECT_EQ(fails[1][1], "道具操作失败");  // the VIP experience
  EXPECT_TRUE(rig.vantu().Promotion(kUser).empty());
  EXPECT_TRUE(VantuCalls(rig, "UpdatePromotionData").empty());
}

// When the delivered update fails the call fails with its error: the row stays at 1 with the
// items given, none of the later records is written, and a repeated confirmation delivers
// nothing again.
TEST(ConfirmTest, AFailedDeliveredUpdateStopsBeforeTheRecords) {
  ServiceRig rig;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  RefuseMoveTo(rig, 2, "refuse_delivered", "delivered update refused");
  base::Result<ReplyCommon> r = Confirm(rig, no, 600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("delivered update refused"), std::string::npos)
      << r.error().Text();
  EXPECT_EQ(Status(rig, no), "1");
  EXPECT_TRUE(rig.WaitForLine(no + ",发货订单更新失败"));
  // Step 8's items and ordinary-order records are in; nothing after the update is.
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}}));
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), 1);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM idcard_for_recharge_" + Month() +
                                    " WHERE order_id = '" + no + "'"),
            0);
  EXPECT_EQ(SlsTables(rig, no), (std::vector<std::string>{"pay_order"}));
  EXPECT_TRUE(rig.vantu().Promotion(kUser).empty());

  // The steps that did not run are left for the operators.
  auto fails = rig.orders().Query("SELECT order_id, fail_msg FROM prop_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0][0], no);
  EXPECT_EQ(fails[0][1],
            "发货订单更新失败, 未执行: VIP经验与充值累计, 日志记录, 支付结果通知, "
            "身份证充值记录, 推广累计, 捕鱼计数与充值广播, 钻石兑换");

  rig.orders().Exec("DROP TRIGGER refuse_delivered");
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "error: 订单状态更新失败");
  EXPECT_EQ(Status(rig, no), "1");
  EXPECT_EQ(PropOps(rig).size(), 1u);
}

// The database connection breaks while the paid update is under way: once after the database ran
// it (its answer lost), once before the update reached it. Either way the confirmation learns by
// reading the row back whether its own update moved it, delivers exactly once and answers
// success; a repeated confirmation is refused and gives nothing more.
TEST(ConfirmTest, APaidUpdateWhoseOutcomeWasLostIsReadBack) {
  using Cut = testsupport::AnswerCutter::Cut;
  for (Cut cut : {Cut::kAnswer, Cut::kRequest}) {
    SCOPED_TRACE(cut == Cut::kAnswer ? "answer lost" : "request lost");
    testsupport::AnswerCutter cutter(testsupport::MysqlAddr());
    ServiceRig rig({.mysql = cutter.addr()});
    const std::string no = StartWithAnOrder(rig);
    ASSERT_FALSE(no.empty());

    cutter.Arm("wx-" + no, cut);  // only the paid update carries the transaction id
    EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
    EXPECT_TRUE(cutter.WaitCut(std::chrono::milliseconds(0)));
    EXPECT_EQ(Status(rig, no), "2");
    EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}, {{19, 6}}}));
    EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);

    EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "error: 订单状态更新失败");
    EXPECT_EQ(PropOps(rig).size(), 2u);
  }
}

// Waits until the order database of the rig runs n paid updates at once, all waiting for the row
// lock the test holds (there is no event to wait on: the server's process list is read until it
// shows them).
bool LockWaits(ServiceRig& rig, int n) {
  const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          rig.orders().name() + "' AND INFO LIKE 'UPDATE pay\\_%confirm\\_token%'";
  const auto until = std::chrono::steady_clock::now() + Wait();
  while (Count(rig.orders(), sql) < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The paid update's answer is lost while the database still holds the statement behind a row
// lock: the read-back finds the row at 0 and sends the update again, which waits behind the same
// lock. Once the lock goes, only the row's token tells whose update moved it: the first update
// of this confirmation (delivered once), or another confirmation that held the lock (nothing
// delivered, the row keeps the other's mark).
TEST(ConfirmTest, APaidUpdateHeldBehindALockIsDecidedByTheRowsToken) {
  using Cut = testsupport::AnswerCutter::Cut;
  struct Case {
    std::string name;
    std::string hold;  // the statement of the test's transaction that takes the row's lock
    std::string answer;
    std::string status;
    size_t ops;
  };
  for (const Case& c : std::vector<Case>{
           {"this confirmation's first update applies after its resend",
            "SELECT status FROM pay_{M} WHERE order_id = '{NO}' FOR UPDATE", "0 ok", "2", 2},
           {"another confirmation wins",
            "UPDATE pay_{M} SET status = 1, transaction_id = 'wx-other', confirm_token = 'other' "
            "WHERE order_id = '{NO}' AND status = 0",
            "error: 订单状态更新失败", "1", 0},
       }) {
    SCOPED_TRACE(c.name);
    testsupport::AnswerCutter cutter(testsupport::MysqlAddr());
    ServiceRig rig({.mysql = cutter.addr()});
    const std::string no = StartWithAnOrder(rig);
    ASSERT_FALSE(no.empty());

    std::string hold = c.hold;
    hold.replace(hold.find("{M}"), 3, Month());
    hold.replace(hold.find("{NO}"), 4, no);
    rig.orders().Exec("BEGIN");
    (void)rig.orders().Query(hold);
    cutter.Arm("wx-" + no, Cut::kAfterSend);
    std::string answer;
    std::thread confirm([&] { answer = ReplyText(Confirm(rig, no, 600)); });
    const bool waiting = LockWaits(rig, 2);  // the first update and its resend
    rig.orders().Exec("COMMIT");
    confirm.join();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(cutter.WaitCut(std::chrono::milliseconds(0)));
    EXPECT_NE(rig.LineIndex(no + ",订单状态更新结果未知,重新读取订单:"), -1);

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Status(rig, no), c.status);
    EXPECT_EQ(PropOps(rig).size(), c.ops);
    EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
  }
}

// The paid update's answer is lost and every resend is refused: once deploy.paid_recheck_timeout
// has run out the confirmation fails, and the order, paid at the platform and delivered nothing,
// has its prop_fail row at once.
TEST(ConfirmTest, APaidUpdateThatStaysUnknownIsLeftForTheOperators) {
  testsupport::AnswerCutter cutter(testsupport::MysqlAddr());
  ServiceRig rig({.mysql = cutter.addr()});
  rig.config()["deploy"]["paid_recheck_timeout"] = 1;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  RefuseMoveTo(rig, 1, "refuse_paid", "paid update refused");
  cutter.Arm("wx-" + no, testsupport::AnswerCutter::Cut::kAfterSend);
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "error: 订单状态更新失败");
  EXPECT_NE(rig.LineIndex(no + ",订单状态更新结果仍未知,需核对订单"), -1);
  EXPECT_NE(rig.LineIndex(no + ",paid, delivery not finished"), -1);
  EXPECT_EQ(Status(rig, no), "0");
  EXPECT_TRUE(PropOps(rig).empty());
  auto fails = rig.orders().Query("SELECT order_id, fail_msg, status FROM prop_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0][0], no);
  EXPECT_EQ(fails[0][1], "paid, delivery not finished");
  EXPECT_EQ(fails[0][2], "1");
}

// The delivered update's answer is lost after the database ran it: the row, at 2 with this
// confirmation's token, says it applied, and the records after delivery are all written.
TEST(ConfirmTest, ADeliveredUpdateWhoseAnswerWasLostIsReadBack) {
  testsupport::AnswerCutter cutter(testsupport::MysqlAddr());
  ServiceRig rig({.mysql = cutter.addr()});
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  // Only the delivered update's parameters hold the order number followed by the old status 1
  // (a length-prefixed text, then a little-endian 64-bit integer).
  std::string marker = std::string(1, '\x10') + no + std::string("\x01\0\0\0\0\0\0\0", 8);
  cutter.Arm(marker);
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_TRUE(cutter.WaitCut(std::chrono::milliseconds(0)));
  EXPECT_EQ(Status(rig, no), "2");
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}, {{19, 6}}}));
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM idcard_for_recharge_" + Month() +
                                    " WHERE order_id = '" + no + "'"),
            1);
  EXPECT_EQ(SlsTables(rig, no), (std::vector<std::string>{"pay_order", "pay"}));
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
}

// The service is killed while a delivery waits on the prop server: the order stays at 1. After
// the restart the sweep finds it and leaves one prop_fail row for it; nothing is delivered again
// and the row stays where it was.
TEST(ConfirmTest, AnOrderLeftPaidByAKilledServiceIsFoundAfterTheRestart) {
  ServiceRig rig;
  rig.config()["deploy"]["stale_paid_after"] = 3600;  // not yet stale while the service runs
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  rig.prop().SetAnswering(false);
  std::thread confirm([&] { (void)Confirm(rig, no, 600); });
  ASSERT_TRUE(rig.prop().WaitRequests(1, Wait()));
  EXPECT_EQ(Status(rig, no), "1");
  rig.Signal(SIGKILL);
  EXPECT_EQ(rig.WaitExit(), 128 + SIGKILL);
  confirm.join();
  rig.prop().SetAnswering(true);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);

  rig.config()["deploy"]["stale_paid_after"] = 0;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  EXPECT_TRUE(rig.WaitForLine(no + ",paid, delivery not finished,userid:7101,money:600"));
  auto fails = rig.orders().Query("SELECT order_id, fail_msg, status, money FROM prop_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0][0], no);
  EXPECT_EQ(fails[0][1], "paid, delivery not finished");
  EXPECT_EQ(fails[0][2], "1");
  EXPECT_EQ(fails[0][3], "600");
  EXPECT_EQ(Status(rig, no), "1");
  EXPECT_EQ(PropOps(rig).size(), 1u);
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "error: 订单状态更新失败");
}

// The turnplate road through the database `log`: a paid turnplate goods entitles its buyer to
// one wheel order, which is placed against it (the relation row) and, once paid, uses the
// entitlement up; a second wheel order against the same one is refused.
TEST(ConfirmTest, TheTurnplateRoadRunsThroughTheLogDatabase) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string first = Place(rig, "userid=7101&goods=goods230&type=wxpay");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, first, 1000)), "0 ok");
  auto check = [&] {
    auto rows = rig.velmoa().Query(
        "SELECT userid, goodstag, status FROM `log`.turnplate_check_log WHERE order_id = '" +
        first + "'");
    return rows.size() == 1 ? rows[0][0].value_or("") + " " + rows[0][1].value_or("") + " " +
                                  rows[0][2].value_or("")
                            : "rows: " + std::to_string(rows.size());
  };
  EXPECT_EQ(check(), "7101 goods230 0");

  const std::string wheel =
      "userid=7101&goods=goods230&type=wxpay&probability=15&beforeOrd=" + first;
  const std::string second = Place(rig, wheel);
  ASSERT_FALSE(second.empty());
  auto relation = rig.velmoa().Query(
      "SELECT userid, before_order_id FROM `log`.turnplate_relation_log WHERE order_id = '" +
      second + "'");
  ASSERT_EQ(relation.size(), 1u);
  EXPECT_EQ(relation[0][0], "7101");
  EXPECT_EQ(relation[0][1], first);
  EXPECT_EQ(ReplyText(Confirm(rig, second, 1000)), "0 ok");
  EXPECT_EQ(check(), "7101 goods230 1");

  auto r = rig.Request("POST", "/order/new/1001/5/1.0.0/0", wheel, kForm);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->body.find("该笔已参与转盘活动"), std::string::npos) << r->body;
}

// A buyer registered today counts for the registration totals as well.
TEST(ConfirmTest, PromotionTotalsOfABuyerRegisteredToday) {
  ServiceRig rig;
  Seed(rig);
  std::string db = rig.config()["mongodb_user"]["database"].as<std::string>();
  ASSERT_TRUE(rig.mongo().Seed(db, "user_redis",
                               "{\"_id\":\"7101\",\"reg_time\":\"" +
                                   base::FormatLocal(base::Now(), "%Y-%m-%dT%H:%M:%S") + "\"}"));
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string no = Place(rig, "userid=7101&goods=goods18&type=wxpay");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  EXPECT_EQ(
      rig.vantu().Promotion(kUser),
      (std::map<std::string, int64_t>{
          {"reg_money", 600}, {"reg_paycount", 1}, {"total_money", 600}, {"total_paycount", 1}}));
}

// Every refusal, each leaving the row as it was and delivering nothing; a confirmation after a
// refused one still goes through.
TEST(ConfirmTest, RefusalsLeaveTheOrderAsItWas) {
  ServiceRig rig;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  const std::string unknown = no.substr(0, 4) + "999999999999";
  // "2012'; --" names the month table pay_2012; its quote travels as a value and finds no row.
  rig.orders().Exec("CREATE TABLE pay_2012 LIKE pay_" + Month());
  struct Case {
    std::string name;
    std::function<std::string()> confirm;
    std::string answer;
    std::string status;  // of the order's row afterwards
    size_t ops;          // item operations of the user so far
  };
  for (const Case& c : std::vector<Case>{
           {"status not 0", [&] { return ReplyText(Confirm(rig, no, 600, 1)); },
            "error: status err", "0", 0},
           {"one fen off", [&] { return ReplyText(Confirm(rig, no, 599)); },
            "error: 通知金额与订单金额不符", "0", 0},
           {"the partner's money one fen off", [&] { return Notify(rig, no, 601); },
            "通知金额与订单金额不符", "0", 0},
           {"an unknown order", [&] { return ReplyText(Confirm(rig, unknown, 600)); },
            "error: sql: no rows in result set", "0", 0},
           {"an order number that names no month",
            [&] { return ReplyText(Confirm(rig, "20ab345678901234", 600)); },
            "error: sql: no rows in result set", "0", 0},
           {"an order number with SQL in it",
            [&] { return ReplyText(Confirm(rig, "2012'; --", 600)); },
            "error: sql: no rows in result set", "0", 0},
           {"the partner's unknown order", [&] { return Notify(rig, unknown, 600); },
            "sql: no rows in result set", "0", 0},
           {"a bad signature", [&] { return Notify(rig, no, 600, std::string(32, 'A')); },
            "验证签名失败", "0", 0},
           {"a signature of another key",
            [&] { return Notify(rig, no, 600, common::utils::Md5Sum("money=600&orderNo=" + no)); },
            "验证签名失败", "0", 0},
           {"money 0", [&] { return Notify(rig, no, 0); }, "缺少参数", "0", 0},
           {"money beyond a 32-bit price", [&] { return Notify(rig, no, 4294967296LL + 600); },
            "缺少参数", "0", 0},
           {"no sign", [&] { return Notify(rig, no, 600, ""); }, "缺少参数", "0", 0},
           {"the correct confirmation", [&] { return ReplyText(Confirm(rig, no, 600)); }, "0 ok",
            "2", 2},
           {"a repeated confirmation", [&] { return ReplyText(Confirm(rig, no, 600)); },
            "error: 订单状态更新失败", "2", 2},
           {"a repeated partner notification", [&] { return Notify(rig, no, 600); },
            "订单状态更新失败", "2", 2},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.confirm(), c.answer);
    EXPECT_EQ(Status(rig, no), c.status);
    EXPECT_EQ(PropOps(rig).size(), c.ops);
  }
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), 1);
  EXPECT_EQ(Member(UserDoc(rig), "rechargetimes"), "1");
  // The refusals' log lines, with the texts as written.
  for (const std::string& line : std::vector<std::string>{
           "状态错误", no + ",通知金额与订单金额不符,通知金额:599,订单金额:600",
           "get order failed:sql: no rows in result set", no + ",订单状态更新失败,结果为 0,",
           "验证签名失败 failed:map[money:600 orderNo:" + no}) {
    EXPECT_TRUE(rig.WaitForLine(line)) << line;
  }
}

// Only a platform service of deploy.callback_callers, with its key, confirms over RPC; every
// other call is refused before anything is read or written, and no key reaches the log.
TEST(ConfirmTest, OnlyAListedPlatformServiceConfirms) {
  ServiceRig rig;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());
  const std::string rpc = rig.config()["server"]["addr"].as<std::string>();
  const std::string name = rig.config()["server"]["name"].as<std::string>();
  VerifyOrder v;
  v.set_orderno(no);
  v.set_transactionid("forged-" + no);
  v.set_price(600);
  struct Case {
    std::string name;
    bool platform;          // sent by the stand-in with its identity, else bare with meta
    pelmar::MetaData meta;  // empty: no metadata at all
    std::string answer, status;
    size_t ops;
  };
  const std::string refused = "error: caller not allowed";
  for (const Case& c : std::vector<Case>{
           {"no metadata", false, {}, refused, "0", 0},
           {"a wrong key",
            false,
            {{"app", "payservice"}, {"appkey", "forged-key-1"}},
            refused,
            "0",
            0},
           {"an unknown app",
            false,
            {{"app", "evilservice"}, {"appkey", "local-payplatform-key"}},
            refused,
            "0",
            0},
           {"the key alone", false, {{"appkey", "local-payplatform-key"}}, refused, "0", 0},
           {"the pay platform", true, {}, "0 ok", "2", 2},
       }) {
    SCOPED_TRACE(c.name);
    base::Result<ReplyCommon> r = c.platform ? rig.payplatform().Callback(rpc, name, v)
                                             : rig.payplatform().Send(rpc, name, v, c.meta);
    EXPECT_EQ(ReplyText(r), c.answer);
    EXPECT_EQ(Status(rig, no), c.status);
    EXPECT_EQ(PropOps(rig).size(), c.ops);
  }
  EXPECT_EQ(Row(rig, no)["transaction_id"], "forged-" + no);
  EXPECT_TRUE(rig.WaitForLine("[Callback] caller not allowed: 127.0.0.1:"));
  EXPECT_TRUE(rig.WaitForLine(" app \"evilservice\""));
  EXPECT_EQ(rig.LineIndex("forged-key-1"), -1);
  EXPECT_EQ(rig.LineIndex("local-payplatform-key"), -1);
}

// Waits until n lines hold text; false after Wait().
bool WaitForLines(ServiceRig& rig, const std::string& text, size_t n) {
  const auto until = std::chrono::steady_clock::now() + Wait();
  for (;;) {
    std::vector<std::string> lines = rig.Lines();
    size_t have = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    });
    if (have >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Secrets that are empty or of the wrong form refuse their work and say so at start-up: the
// partner route signed with the empty key confirms nothing (the key is read at each
// notification, so a corrected key applies at once; the other wrong forms are those of
// configs::IsPartnerKey), and an empty list of callers refuses the pay platform itself.
TEST(ConfirmTest, ThePartnerRouteNeedsAKeyOfThePartnersForm) {
  ServiceRig rig;
  rig.config()["deploy"]["partner_key"] = "";
  rig.config()["deploy"].remove("callback_callers");
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  for (const char* line :
       {"allowed networks of the internal routes and the RPC port: [127.0.0.0/8 ::1/128]",
        "deploy.callback_callers is empty: every payment confirmation is refused",
        "deploy.partner_key is not 32 hex digits: partner notifications are refused"}) {
    EXPECT_TRUE(rig.WaitForLine(line)) << line;
  }
  const std::string no = Place(rig, "userid=7101&goods=goods18&type=wxpay");
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(ReplyText(Confirm(rig, no, 600)), "error: caller not allowed");

  const std::string refusal = "[YanXuanNotify] deploy.partner_key is not 32 hex digits";
  struct Case {
    std::string key, answer, status;
  };
  size_t reloads = 1, refusals = 0;
  for (const Case& c : std::vector<Case>{
           {"", "验证签名失败", "0"},
           {kPartnerKey, "success", "2"},
       }) {
    SCOPED_TRACE("key \"" + c.key + "\"");
    if (c.key != "") {
      rig.config()["deploy"]["partner_key"] = c.key;
      std::stringstream yaml;
      yaml << rig.config();
      rig.apollo().PublishContent("pay", "default", "pay.yaml", yaml.str());
      ASSERT_TRUE(WaitForLines(rig, "load new config", ++reloads));
    }
    // Signed as anyone who knows (or guesses) the key would sign.
    std::string sign = common::utils::Md5Sum("money=600&orderNo=" + no + "&key=" + c.key);
    EXPECT_EQ(Notify(rig, no, 600, sign), c.answer);
    EXPECT_EQ(Status(rig, no), c.status);
    if (c.status == "0") {
      EXPECT_TRUE(WaitForLines(rig, refusal, ++refusals));
    }
  }
  EXPECT_EQ(PropOps(rig).size(), 2u);
}

// 200 confirmations of one order at once, over RPC and the partner route: one delivers, every
// other is refused at the paid update.
TEST(ConfirmTest, ConcurrentConfirmationsOfOneOrderDeliverOnce) {
  ServiceRig rig;
  const std::string no = StartWithAnOrder(rig);
  ASSERT_FALSE(no.empty());

  std::mutex mu;
  std::map<std::string, int> answers;
  std::vector<std::thread> callers;
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&, i] {
      std::string a = i % 2 == 0 ? ReplyText(Confirm(rig, no, 600)) : Notify(rig, no, 600);
      std::lock_guard lock(mu);
      ++answers[a];
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(answers["0 ok"] + answers["success"], 1) << testing::PrintToString(answers);
  EXPECT_EQ(answers["error: 订单状态更新失败"] + answers["订单状态更新失败"], 199)
      << testing::PrintToString(answers);
  EXPECT_EQ(Status(rig, no), "2");
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}, {{19, 6}}}));
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), 1);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM idcard_for_recharge_" + Month() +
                                    " WHERE order_id = '" + no + "'"),
            1);
}

// 50 orders of one user confirmed at once: every update of the user's totals is kept.
TEST(ConfirmTest, ConcurrentOrdersOfOneUserLoseNoCounterUpdate) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  std::vector<std::string> orders;
  for (int i = 0; i < 50; ++i) {
    orders.push_back(Place(rig, "userid=7101&goods=goods18&type=wxpay"));
    ASSERT_FALSE(orders.back().empty());
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (const std::string& no : orders) {
    callers.emplace_back([&, no] { ok += ReplyText(Confirm(rig, no, 600)) == "0 ok"; });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok.load(), 50);
  nlohmann::json doc = UserDoc(rig);
  EXPECT_EQ(Member(doc, "rechargetimes"), "50") << doc.dump();
  EXPECT_EQ(Member(doc, "pay_money"), "30000") << doc.dump();
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month() + " WHERE status = 2"), 50);
  EXPECT_EQ(rig.vantu().Promotion(kUser),
            (std::map<std::string, int64_t>{{"total_money", 30000}, {"total_paycount", 50}}));
}

// A buyer's later confirmation reads the user data once and writes each step's keys in one
// command: the recharge count, the read, the recharge totals; a handle in use is not pinged.
TEST(ConfirmTest, ALaterConfirmationMakesThreeMongoDBCommands) {
  ServiceRig rig;
  std::string first = StartWithAnOrder(rig);
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(ReplyText(Confirm(rig, first, 600)), "0 ok");
  std::string no = Place(rig, "userid=7101&goods=goods18&type=wxpay");
  ASSERT_FALSE(no.empty());
  auto data_commands = [&] {
    std::vector<std::string> out;
    for (const std::string& c : rig.mongo().Commands()) {
      if (c == "find" || c == "update" || c == "insert" || c == "ping") out.push_back(c);
    }
    return out;
  };
  const size_t before = data_commands().size();
  ASSERT_EQ(ReplyText(Confirm(rig, no, 600)), "0 ok");
  std::vector<std::string> made = data_commands();
  made.erase(made.begin(), made.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(made, (std::vector<std::string>{"update", "find", "update"}));
  nlohmann::json doc = UserDoc(rig);
  EXPECT_EQ(Member(doc, "rechargetimes"), "2") << doc.dump();
  EXPECT_EQ(Member(doc, "pay_money"), "1200") << doc.dump();
  EXPECT_EQ(Member(doc, "last_pay_money"), "600") << doc.dump();
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
}

// A user-data read that fails is a failure: the order is refused with the limit check's status
// and the read's text, and a confirmation makes none of the writes that would compute from it,
// leaving a prop_fail row for each instead of counters rebuilt from nothing.
TEST(ConfirmTest, AFailedUserDataReadIsNeverTakenForAnEmptyDocument) {
  ServiceRig rig;
  Seed(rig);
  ASSERT_TRUE(rig.mongo().Seed(rig.config()["mongodb_user"]["database"].as<std::string>(),
                               "user_redis", R"({"_id": "7101", "pay_money": "500"})"));
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string placed = Place(rig, "userid=7101&goods=goods18&type=wxpay");
  ASSERT_FALSE(placed.empty());

  rig.mongo().FailNextCommands(1, 2, "find refused", "find");
  auto r = rig.Request("POST", "/order/new/1001/5/1.0.0/0", "userid=7101&goods=goods18&type=wxpay",
                       kForm);
  ASSERT_TRUE(r) << r.error().Text();
  auto reply = nlohmann::json::parse(r->body);
  EXPECT_EQ(reply["status"], 124) << r->body;
  EXPECT_EQ(reply["msg"], "find refused") << r->body;

  rig.mongo().FailNextCommands(1000, 2, "find refused", "find");
  EXPECT_EQ(ReplyText(Confirm(rig, placed, 600)), "0 ok");
  rig.mongo().FailNextCommands(0);
  EXPECT_EQ(Status(rig, placed), "2");
  EXPECT_EQ(PropOps(rig), (std::vector<std::map<int32_t, int64_t>>{{{15, 60000}}, {{19, 6}}}))
      << "the items are delivered";
  EXPECT_EQ(Member(UserDoc(rig), "pay_money"), "500") << "not rebuilt from nothing";
  auto fails = rig.orders().Query("SELECT fail_msg FROM prop_fail WHERE order_id = '" + placed +
                                  "' ORDER BY id");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0][0], "GoodsSum用户数据读取失败,未写入: find refused");
  EXPECT_EQ(fails[1][0], "Activetive用户数据读取失败,未写入: find refused");
}

// --- Several instances on one set of stores ---

// The pay platform's confirmation sent to one instance.
std::string ConfirmOn(ServiceRig& rig, int instance, const std::string& no, uint32_t price) {
  VerifyOrder v;
  v.set_orderno(no);
  v.set_transactionid("wx-" + no);
  v.set_price(price);
  return ReplyText(rig.payplatform().Callback(rig.RpcAddress(instance),
                                              rig.config()["server"]["name"].as<std::string>(), v));
}

// Runs every call on a thread of its own, all at once.
void AllAtOnce(size_t n, const std::function<void(size_t)>& call) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; ++i) threads.emplace_back(call, i);
  for (std::thread& t : threads) t.join();
}

// Every order confirmed many times at once, the confirmations spread over two instances: each
// order is delivered exactly once.
TEST(SeveralInstancesTest, DuplicateConfirmationsDeliverEachOrderOnce) {
  ServiceRig rig;
  Seed(rig);
  StartTwoInstances(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  constexpr size_t kOrders = 20, kCopies = 10;
  std::vector<std::string> orders;
  for (size_t i = 0; i < kOrders; ++i) {
    orders.push_back(
        Place(rig, "userid=7101&goods=goods18&type=wxpay", kOrderPath, static_cast<int>(i % 2)));
    ASSERT_FALSE(orders.back().empty());
  }
  std::atomic<int> ok{0};
  AllAtOnce(kOrders * kCopies, [&](size_t i) {
    ok += ConfirmOn(rig, static_cast<int>(i % 2), orders[i / kCopies], 600) == "0 ok";
  });
  EXPECT_EQ(ok.load(), static_cast<int>(kOrders));
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month() + " WHERE status = 2"),
            static_cast<int64_t>(kOrders));
  EXPECT_EQ(PropOps(rig).size(), 2 * kOrders) << "the goods' items and the VIP experience";
  EXPECT_EQ(Count(rig.ext(), "SELECT COUNT(*) FROM goods_num"), static_cast<int64_t>(kOrders));
  EXPECT_EQ(Member(UserDoc(rig), "pay_money"), std::to_string(600 * kOrders));
}

// One buyer's orders of every kind of counted goods, confirmed at once half through each
// instance: every counter and total is what one instance confirming them one by one leaves.
TEST(SeveralInstancesTest, OneBuyersCountersAndTotalsStayExact) {
  ServiceRig rig;
  Seed(rig);
  // A buyer of this test's own: the activity tables live in the database "log" that every rig on
  // the server shares.
  constexpr int64_t kBuyer = 7191;
  ASSERT_TRUE(rig.vantu().SetPlayer(
      kBuyer, R"({"id":7191,"appid":1001,"channelid":5,"regdate":"2020-01-02",)"
              R"("vipvalue":0,"idcard":""})"));
  for (std::string ddl : dao::SchemaStatements(dao::Schema::kLog)) {
    const std::string create = "CREATE TABLE IF NOT EXISTS `";
    if (ddl.find(create) == std::string::npos) continue;
    ddl.replace(ddl.find(create), create.size(), create + "log`.`");
    rig.orders().Exec(ddl);
  }
  for (const char* table : {"memory_card", "active_rank"}) {
    rig.orders().Exec(std::string("DELETE FROM `log`.`") + table + "` WHERE userid = 7191");
  }
  // A card-counter pack and fishing packs sold in app 1001's mall.
  std::ifstream goods(PAY_SOURCE_DIR "/yamls/goods.yaml");
  std::string catalogue((std::istreambuf_iterator<char>(goods)), {});
  for (const char* tag : {"goods163", "buyu_first", "buyu_day", "buyu_week"}) {
    const bool card = std::string(tag) == "goods163";
    catalogue += std::string("\n- tag: ") + tag +
                 "\n  name: \"pack\"\n  vip_level: {min: -1, max: -1}\n  ext: -1\n  price: " +
                 (card ? "600" : "100") + "\n  ori_price: 600\n  limit: -1\n  props:\n    - " +
                 (card ? "{prop_id: 401, amount: 7}" : "{prop_id: 15, amount: 1000}") + "\n";
  }
  rig.SetCatalogue("goods.yaml", catalogue);
  // An accumulated-recharge activity of two levels and the jackpot activity, for every goods.
  const std::string tags =
      "goods18,goods160,goods161,goods165,goods163,buyu_first,buyu_day,buyu_week";
  auto activity = [&](const std::string& id, const std::string& code, const std::string& data) {
    nlohmann::json r = {
        {"id", id},
        {"status", "1"},
        {"active_id", code},
        {"open_condition", R"({"region":"0"})"},
        {"open_times", R"({"time_start":"0:00:00","time_end":"23:59:59","type":"day"})"},
        {"is_debug", "0"},
        {"data", data}};
    return nlohmann::json::array({r}).dump();
  };
  rig.redis().Command(
      {"HSET", "ActiveSwitch", "f0",
       activity("5", "lcshl",
                R"({"goodids":")" + tags +
                    R"(","grand_total":[)"
                    R"({"level_value":"20","props":[{"props_id":"15","num":"100"}]},)"
                    R"({"level_value":"60","props":[{"props_id":"19","num":"3"}]}]})"),
       "f1", activity("11", "chdjc", R"({"goodids":")" + tags + R"("})")});
  StartTwoInstances(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  struct Kind {
    std::string tag;
    uint32_t price;
  };
  const std::vector<Kind> kinds = {{"goods18", 600},  {"goods160", 100}, {"goods161", 1200},
                                   {"goods165", 600}, {"goods163", 600}, {"buyu_first", 100},
                                   {"buyu_day", 100}, {"buyu_week", 100}};
  constexpr int kEach = 4;
  std::vector<std::pair<std::string, uint32_t>> orders;
  int64_t total = 0;
  for (const Kind& k : kinds) {
    for (int i = 0; i < kEach; ++i) {
      orders.emplace_back(
          Place(rig, "userid=7191&goods=" + k.tag + "&type=wxpay", kOrderPath, i % 2), k.price);
      ASSERT_FALSE(orders.back().first.empty()) << k.tag;
      total += k.price;
    }
  }
  const int64_t first_grant = base::UnixSeconds(base::Now());
  std::atomic<int> ok{0};
  AllAtOnce(orders.size(), [&](size_t i) {
    ok += ConfirmOn(rig, static_cast<int>(i % 2), orders[i].first, orders[i].second) == "0 ok";
  });
  ASSERT_EQ(ok.load(), static_cast<int>(orders.size()));

  const base::SysTime now = base::Now();
  const std::string today = base::DateText(now);
  const std::string monday =
      base::DateText(now - std::chrono::hours(24) * ((base::ToLocal(now).weekday + 6) % 7));
  const std::string n = std::to_string(kEach);
  nlohmann::json doc = UserDoc(rig, kBuyer);
  const std::string yuan = std::to_string(total / 100);
  struct Want {
    std::string key, value;
  } wants[] = {
      {"rechargetimes", std::to_string(orders.size())},
      {"pay_money", std::to_string(total)},
      {"goods160", R"({"sum":")" + n + R"(","time":")" + today + R"("})"},
      {"goods161", R"({"sum":")" + n + R"(","time":")" + monday + R"("})"},
      {"goods165", n},
      {"buyu_first", R"({"sum":")" + n + R"(","time":")" + today + R"("})"},
      {"buyu_day", R"({"sum":")" + n + R"(","time":")" + today + R"("})"},
      {"buyu_week", R"({")" + monday + R"(":")" + n + R"("})"},
      {"lcshl_money_" + today, yuan},
      {"lcshl_awards_" + today, R"({"20":{"awards":{"15":"100"},"status":2},)"
                                R"("60":{"awards":{"19":"3"},"status":2}})"},
      {"lcshl_date", R"([")" + today + R"("])"},
  };
  for (const Want& w : wants) EXPECT_EQ(Member(doc, w.key), w.value) << w.key;

  // The card counter went on from each grant: kEach rows, a week apart, the last one stored.
  auto expiries = rig.orders().Query(
      "SELECT expiry_time FROM `log`.memory_card WHERE userid = 7191 "
      "ORDER BY expiry_time");
  ASSERT_EQ(expiries.size(), static_cast<size_t>(kEach));
  const int64_t first = std::stoll(expiries[0][0].value_or("0"));
  EXPECT_NEAR(first, first_grant + 7 * 86400, 60);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(std::stoll(expiries[i][0].value_or("0")), first + i * 7 * 86400) << i;
  }
  EXPECT_EQ(Member(doc, "memory_card"), expiries.back()[0].value_or(""));
  // One jackpot row with every order's money.
  EXPECT_EQ(rig.orders().Query("SELECT money FROM `log`.active_rank WHERE userid = 7191"),
            (std::vector<std::vector<std::optional<std::string>>>{{std::to_string(total)}}));
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
}

// A fishing app's orders of one buyer, confirmed at once half through each instance: the
// total-limited goods counts each order once (its delivery and the confirmation's fishing step
// never both), the mirror row carries the stored counter, and one first-recharge row keeps the
// grants of all.
TEST(SeveralInstancesTest, FishingOrdersOfOneBuyerCountOnceEach) {
  ServiceRig rig;
  Seed(rig);
  StartTwoInstances(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  constexpr int kOrders = 8;
  std::vector<std::pair<std::string, uint32_t>> orders;
  for (int i = 0; i < kOrders; ++i) {
    const bool first = i % 2 == 0;
    const std::string tag = first ? "buyu_first" : "buyu_day";
    auto r = rig.Request("POST", "/order/new/263/31/9.9.9/0",
                         Encrypted("userid=7101&goods=" + tag + "&type=wxpay", "263", kBuiltinKey),
                         kForm, i % 2);
    ASSERT_TRUE(r) << r.error().Text();
    std::optional<std::string> no = OrderNoOf(r->body);
    ASSERT_TRUE(no) << r->body;
    orders.emplace_back(*no, first ? 100 : 300);
  }
  std::atomic<int> ok{0};
  AllAtOnce(orders.size(), [&](size_t i) {
    ok += ConfirmOn(rig, static_cast<int>(i % 2), orders[i].first, orders[i].second) == "0 ok";
  });
  ASSERT_EQ(ok.load(), kOrders);

  const std::string today = base::DateText(base::Now());
  const std::string counted =
      R"({"sum":")" + std::to_string(kOrders / 2) + R"(","time":")" + today + R"("})";
  nlohmann::json doc = UserDoc(rig);
  EXPECT_EQ(Member(doc, "buyu_first"), counted);
  EXPECT_EQ(Member(doc, "buyu_day"), counted);
  EXPECT_EQ(Member(doc, "rechargetimes"), std::to_string(kOrders));
  auto mirror = rig.ext().Query("SELECT data FROM user_redis WHERE userid = 7101");
  ASSERT_EQ(mirror.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(mirror[0][0].value_or("{}"))["buyu_first"], counted);
  auto first = rig.orders().Query("SELECT data FROM first_recharge_fish WHERE userid = 7101");
  ASSERT_EQ(first.size(), 1u);
  nlohmann::json grants = nlohmann::json::parse(first[0][0].value_or("{}"));
  for (const char* item : {"15", "288", "293"}) EXPECT_TRUE(grants.contains(item)) << grants;
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM prop_fail"), 0);
}

// Placements spread over two instances at once never hand out one number twice.
TEST(SeveralInstancesTest, OrderNumbersNeverRepeatAcrossInstances) {
  ServiceRig rig;
  Seed(rig);
  StartTwoInstances(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  constexpr size_t kPlacers = 16, kEach = 250;
  std::mutex mu;
  std::set<std::string> numbers;
  size_t placed = 0;
  AllAtOnce(kPlacers, [&](size_t t) {
    for (size_t i = 0; i < kEach; ++i) {
      std::string no = Place(rig, "userid=7101&goods=goods18&type=wxpay", kOrderPath,
                             static_cast<int>((t + i) % 2));
      std::lock_guard lock(mu);
      if (no.empty()) continue;
      ++placed;
      EXPECT_TRUE(numbers.insert(no).second) << no << " handed out twice";
    }
  });
  EXPECT_EQ(placed, kPlacers * kEach);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(DISTINCT order_id) FROM pay_" + Month()),
            static_cast<int64_t>(kPlacers * kEach));
}

}  // namespace
}  // namespace e2e
