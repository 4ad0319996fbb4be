// Order placement and the remaining purchase counts over HTTP, end to end: the built service
// against the pay-platform, Vantu, prop and MongoDB stand-ins and test databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "dao/schema.h"
#include "e2e/order_helpers.h"
#include "e2e/service_rig.h"
#include "platform/http/url.h"

namespace e2e {
namespace {

using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;

// SeedApp stores this key and Encrypted builds tokens from it, so both ends of the encrypted-body
// cases share it. The log checks also search for its plain text.
constexpr char kAppKey[] = "Ab39Tf12Gb94Jn82Fc51Ye91Mh19Gw90";      // app 1001 on channel 5
constexpr char kBuiltinKey[] = "0123456789abcdefABCDEF0123456789";  // dev/local/pay.yaml
constexpr char kToken[] = "tok-secret-7001";
// The rig with one app, its versions, two players and a token.
void Seed(ServiceRig& rig) {
  SeedApp(rig, kAppKey, {5});
  // App 263 gets a database key that differs from kBuiltinKey on purpose. The case for its
  // built-in entry encrypts under kBuiltinKey, so it can pass only if the service prefers the
  // built-in key to this row.
  rig.apps().Exec(
      "INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES "
      "(1, 263, 31, 1, 'NotTheBuiltinKeyNotTheBuiltinKey')");
  // Version 2.0.0 is the one under review (is_review 1). The AppStore debug case goes through it,
  // while 1.0.0 from SeedApp is not under review and serves as the contrast.
  rig.apps().Exec(
      "INSERT INTO versions (id, version, is_review, status) VALUES (2, '2.0.0', 1, 2)");
  rig.apps().Exec("INSERT INTO versions_relation (vid, app_id, channel_id) VALUES (2, 1001, 5)");
  // A failed ASSERT here leaves only Seed, not the test that called it; the HasFatalFailure check
  // after Start is what stops the test.
  for (int64_t id : {7001, 7002}) ASSERT_TRUE(rig.vantu().SetPlayer(id, PlayerJson(id)));
  // The token resolves to player 7001, which is why the cases with a token and no userid expect
  // openid 7001.
  rig.vantu().SetToken(kToken, 7001);
  // User 7002 has reached the daily cap but for one yuan.
  rig.orders().Exec("INSERT INTO idcard_for_recharge_" + Month() +
                    " (userid, idcard, date, order_id, money) VALUES (7002, '', CURDATE(), "
                    "'x', 1999500)");
}

// One request and what must follow from it. The defaults describe an accepted POST to kOrderPath,
// so a case names only what differs. Designated initializers must keep the order in which the
// fields are declared here.
struct Case {
  std::string name;
  std::string method = "POST";
  std::string path = kOrderPath;
  std::string body{};  // the form (POST) or appended as the query (GET)
  // Setting this replaces the whole list, the form content type included; append to it instead
  // when the body must still be read as a form.
  std::vector<std::pair<std::string, std::string>> headers = kForm;
  // Runs after the pay platform's reply and error are reset, so what it sets there holds for its
  // own case only. Changes to Redis, Vantu or the tables stay for the cases that follow.
  std::function<void(ServiceRig&)> before{};  // pay-platform reply, Redis state ...
  // The code inside the JSON answer, not the HTTP status, which is 200 for failures too.
  int status = 0;
  std::string msg = "ok";
  // Whether the platform got an order, and what it must hold.
  bool ordered = true;
  // Called only when ordered is true, with the newest order the platform received. The reply check
  // below runs for any case that sets it.
  std::function<void(const UnifiedOrder&)> order{};
  std::function<void(const base::Value& reply)> reply{};
};

const base::Value* Member(const base::Value& v, const std::string& key) { return v.Find(key); }
// Gives "" both for a missing key and for a value that is not a string, so it cannot tell the two
// apart. Members that may be numbers or booleans are compared through base::Text instead.
std::string TextOf(const base::Value& v, const std::string& key) {
  const base::Value* m = v.Find(key);
  return m && m->AsString() ? *m->AsString() : "";
}

// Runs each case against the service: status and message, then what the platform received.
void RunCases(ServiceRig& rig, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty reply means acceptance. Without this reset, the refusal or the error of one case
    // would carry over into the next.
    rig.payplatform().SetReply(ReplyOrder());
    rig.payplatform().SetError("");
    if (c.before) c.before(rig);
    size_t before = rig.payplatform().Orders().size();
    std::string path = c.path;
    std::string body = c.body;
    // A GET carries the same parameters as the form would, moved behind "?" with an empty body. A
    // GET case must therefore not put a query into its path.
    if (c.method == "GET") {
      path += "?" + body;
      body.clear();
    }
    auto r = rig.Request(c.method, path, body, c.headers);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    auto decoded = common::utils::JsonDecode(r->body);
    ASSERT_TRUE(decoded) << r->body;
    // The header route names its members code and info where the other routes use status and msg.
    // The check further down makes sure that the name of the other style is absent, so an answer
    // never mixes both.
    const bool headerMode = c.path == "/place/order";
    const base::Value* status = Member(*decoded, headerMode ? "code" : "status");
    ASSERT_NE(status, nullptr) << r->body;
    EXPECT_EQ(base::Text(*status), std::to_string(c.status)) << r->body;
    EXPECT_EQ(TextOf(*decoded, headerMode ? "info" : "msg"), c.msg) << r->body;
    EXPECT_EQ(Member(*decoded, headerMode ? "status" : "code"), nullptr) << r->body;
    std::vector<standins::PayOrderRequest> orders = rig.payplatform().Orders();
    // This must stop the run rather than merely record a failure, since orders.back() below needs
    // a non-empty list. An order that the platform refuses or fails still counts here, because the
    // request reached it.
    ASSERT_EQ(orders.size(), before + (c.ordered ? 1 : 0));
    if (c.ordered && c.order) c.order(orders.back().order);
    if (c.reply) c.reply(*decoded);
  }
}

// The pending row of an order number, read back from its month table.
std::map<std::string, std::string> Row(ServiceRig& rig, const std::string& orderNo) {
  auto rows = rig.orders().Query(
      "SELECT status, userid, money, goodstag, type, app_id, channel_id, product_id, date, ip "
      "FROM pay_" +
      orderNo.substr(0, 4) + " WHERE order_id = '" + orderNo + "'");
  std::map<std::string, std::string> out;
  if (rows.size() != 1) return out;
  // These names pair with the SELECT list by position, so a column added to one must be added at
  // the same place in the other.
  const char* names[] = {"status", "userid",     "money",      "goodstag", "type",
                         "app_id", "channel_id", "product_id", "date",     "ip"};
  for (size_t i = 0; i < rows[0].size(); ++i) out[names[i]] = rows[0][i].value_or("NULL");
  return out;
}

// All cases run against one service and share its state, so their order matters: those that break
// a Vantu call for good stand at the end. The rows and log lines are judged after the whole run.
TEST(OrderTest, EveryWayOutOfTheThreeRoutes) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The upper-case WXPAY is deliberate: the platform and the stored row must both show it in lower
  // case.
  const std::string plain = "userid=7001&goods=goods18&type=WXPAY";
  // Filled by the first case's reply check, which holds it by reference, and used after RunCases
  // to find the stored row.
  std::string placed;  // the number of the first order

  std::vector<Case> cases = {
      {.name = "a POST form places the order",
       .body = plain,
       .order =
           [](const UnifiedOrder& o) {
             EXPECT_EQ(o.openid(), "7001");
             EXPECT_EQ(o.paytype(), "wxpay");
             EXPECT_EQ(o.goodstag(), "goods18");
             EXPECT_EQ(o.goodsname(), "6元豆豆");
             EXPECT_EQ(o.mchid(), "1500000001");
             EXPECT_EQ(o.appid(), "qp_1001");
             EXPECT_EQ(o.isdebug(), 0u);
             EXPECT_EQ(o.clienttype(), "");
             EXPECT_EQ(o.clientip(), "127.0.0.1");
             EXPECT_EQ(o.tradeno().size(), 16u);
             EXPECT_TRUE(o.ext().empty());
           },
       .reply =
           [&](const base::Value& v) {
             placed = TextOf(v, "orderid");
             EXPECT_EQ(placed.size(), 16u);
             ASSERT_NE(v.Find("recharge_limit"), nullptr);
             EXPECT_EQ(base::Text(*v.Find("recharge_limit")), "false");
           }},
      {.name = "a GET with the same parameters", .method = "GET", .body = plain},
      {.name = "a POST with its parameters in the query only",
       .path = "/order/new/1001/5/1.0.0/0?" + plain,
       .status = 121,
       .msg = "unknow",
       .ordered = false},
      {.name = "an unknown user",
       .body = "userid=9999&goods=goods18&type=wxpay",
       .status = 122,
       .msg = "用户不存在",
       .ordered = false},
      {.name = "an empty user id beside a token looks up user 0",
       .body = std::string("userid=&token=") + kToken + "&goods=goods18&type=wxpay",
       .status = 122,
       .msg = "用户不存在",
       .ordered = false},
      {.name = "a token alone",
       .body = std::string("token=") + kToken + "&goods=goods18&type=wxpay",
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.openid(), "7001"); }},
      {.name = "a token alone in a GET's query",
       .method = "GET",
       .body = std::string("token=") + kToken + "&goods=goods18&type=wxpay",
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.openid(), "7001"); }},
      {.name = "no goods",
       .body = "userid=7001&type=wxpay",
       .status = 123,
       .msg = "参数错误",
       .ordered = false},
      {.name = "unknown goods",
       .body = "userid=7001&goods=nosuch&type=wxpay",
       .status = 124,
       .msg = "商品数据异常",
       .ordered = false},
      {.name = "the daily cap",
       .body = "userid=7002&goods=goods18&type=wxpay",
       .status = 125,
       .msg = "本日充值已超限额",
       .ordered = false},
      {.name = "the order counter cannot be drawn",
       .body = "userid=7001&goods=goods18&type=baidu",
       .before =
           [](ServiceRig& r) {
             // Redis cannot increment a value that is not a number. The key keeps this value for
             // the rest of the run, which does no harm to the later cases since none of them pays
             // by baidu.
             r.redis().Command({"SET", "b_order_no", "x"});
           },
       .status = 126,
       .msg = "unknow",
       .ordered = false},
      {.name = "no merchant for the app",
       .path = "/order/new/1002/5/1.0.0/0",
       .body = plain,
       .status = 127,
       .msg = "找不到支付配置",
       .ordered = false},
      {.name = "the pay platform fails",
       .body = plain,
       .before = [](ServiceRig& r) { r.payplatform().SetError("platform down"); },
       .status = 120,
       .msg = "platform down"},
      {.name = "the pay platform refuses",
       .body = plain,
       .before =
           [](ServiceRig& r) {
             // The platform's own status and message go through to the client unchanged. The case
             // still has ordered true, as the platform was asked, but it leaves no row.
             ReplyOrder refused;
             refused.set_status(5);
             refused.set_msg("余额不足");
             r.payplatform().SetReply(refused);
           },
       .status = 5,
       .msg = "余额不足"},
      {.name = "AppStore from a version under review is a debug order",
       .path = "/order/new/1001/5/2.0.0/0",
       .body = "userid=7001&goods=goods18&type=AppStore",
       .order =
           [](const UnifiedOrder& o) {
             // The request sends no debug parameter, so the 1 can come only from the version being
             // under review.
             EXPECT_EQ(o.isdebug(), 1u);
             EXPECT_EQ(o.paytype(), "appstore");
           }},
      {.name = "AppStore not under review keeps the request's debug",
       .body = "userid=7001&goods=goods18&type=AppStore&debug=0",
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.isdebug(), 0u); }},
      {.name = "an official-account payment of brand 1",
       .body = plain + "&is_wechatpub=1&new_h5=1",
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.clienttype(), "wxpub"); }},
      {.name = "a new H5 payment",
       .body = plain + "&new_h5=",
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.clienttype(), "h5"); }},
      {.name = "wechath5 gains the redirect to the open page",
       .body = "userid=7001&goods=goods18&type=wechath5&new_h5=1&is_wechatpub=1",
       .before =
           [](ServiceRig& r) {
             ReplyOrder reply;
             (*reply.mutable_ext())["callbackurl"] = "http://pay.test/cb?x=1";
             r.payplatform().SetReply(reply);
           },
       .order =
           [](const UnifiedOrder& o) {
             // Copying into a std::map allows one comparison of the whole extension, which also
             // fails on extra entries. apilevel is expected as an empty entry although the request
             // never sent it.
             std::map<std::string, std::string> ext(o.ext().begin(), o.ext().end());
             EXPECT_EQ(ext, (std::map<std::string, std::string>{
                                {"apilevel", ""}, {"is_wechatpub", "1"}, {"new_h5", "1"}}));
           },
       .reply =
           [](const base::Value& v) {
             // The redirect is added with "&" behind the query that the callback URL already has,
             // and its own address is not percent-encoded.
             EXPECT_EQ(TextOf(v, "callbackurl"),
                       "http://pay.test/cb?x=1&redirect_url=http://127.0.0.1:8080/open/"
                       "soltema7?n=soltema7");
           }},
      {.name = "the platform's orderid and status entries",
       .body = plain,
       .before =
           [](ServiceRig& r) {
             // The two entries are treated differently: the platform's orderid replaces the
             // service's number in the answer, while its status 7 does not, since RunCases still
             // expects status 0.
             ReplyOrder reply;
             (*reply.mutable_ext())["orderid"] = "platform-no";
             (*reply.mutable_ext())["status"] = "7";
             (*reply.mutable_ext())["prepay"] = "wx123";
             (*reply.mutable_ext2())["k"] = "v";
             r.payplatform().SetReply(reply);
           },
       .reply =
           [](const base::Value& v) {
             EXPECT_EQ(TextOf(v, "orderid"), "platform-no");
             EXPECT_EQ(TextOf(v, "prepay"), "wx123");
             ASSERT_NE(v.Find("ext"), nullptr);
             EXPECT_EQ(base::Text(*v.Find("ext")), "map[k:v]");
           }},
      {.name = "the encrypted body in the form",
       .body = Encrypted("userid=7001&goods=goods18&type=wxpay&openid=o1", "1001", kAppKey),
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.paytype(), "wxpay"); }},
      {.name = "an encrypted body under another key",
       .body = Encrypted(plain, "1001", "AnotherKeyAnotherKeyAnotherKey00"),
       .status = 120,
       .msg = "unknow",
       .ordered = false},
      {.name = "header mode with the encrypted body in Data",
       .path = "/place/order",
       .headers = {{"Appid", "1001"},
                   {"Channelid", "5"},
                   {"Version", "1.0.0"},
                   {"Region", "0"},
                   {"Data", Encrypted(plain, "1001", kAppKey)}},
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.openid(), "7001"); },
       .reply = [](const base::Value& v) { EXPECT_EQ(TextOf(v, "orderid").size(), 16u); }},
      {.name = "header mode without a user",
       .path = "/place/order",
       .headers = {{"Appid", "1001"}, {"Channelid", "5"}},
       .status = 121,
       .msg = "unknow",
       .ordered = false},
      {.name = "the built-in entry of app 263 on channel 31",
       .path = "/order/new/263/31/9.9.9/0",
       .body = Encrypted("userid=7001&goods=buyu_6&type=wxpay", "263", kBuiltinKey),
       .order =
           [](const UnifiedOrder& o) {
             EXPECT_EQ(o.appid(), "by_263");
             EXPECT_EQ(o.mchid(), "1500000002");
             EXPECT_EQ(o.goodstag(), "buyu_6");
           }},
      {.name = "a diamond exchange of quantity 0 asks the platform nothing",
       .body = plain + "&target_goodstag=goods19&buy_num=0",
       .status = 130,
       .msg = "数量不能为空",
       .ordered = false},
      // Failing Vantu calls, last as they stay failing: a log record that cannot be sent leaves
      // the order placed; a player look-up that fails reads as no player.
      {.name = "the log store refuses the order record",
       .body = plain,
       .before = [](ServiceRig& r) { r.vantu().SetErrorReply("InsertSLS", "store down"); }},
      {.name = "the player look-up fails",
       .body = plain,
       .before = [](ServiceRig& r) { r.vantu().SetErrorReply("UserInfoNoLoginData", "down"); },
       .status = 122,
       .msg = "用户不存在",
       .ordered = false},
  };
  // Taken before the run, so that the later check counts only the rows these cases add.
  int64_t rowsBefore = Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month());
  RunCases(rig, cases);

  // These lines come from the last two cases, whose Vantu calls fail. The first failure leaves the
  // answer a success, so the log is the only place where it shows.
  EXPECT_TRUE(rig.WaitForLine("UserInfoNoLoginData err:"));
  EXPECT_TRUE(rig.WaitForLine("pay_order InsertSLS error:"));

  // The first order's row, read back from the table its number names.
  ASSERT_EQ(placed.size(), 16u);
  std::map<std::string, std::string> row = Row(rig, placed);
  EXPECT_EQ(row["status"], "0");
  EXPECT_EQ(row["userid"], "7001");
  EXPECT_EQ(row["money"], "600");
  EXPECT_EQ(row["goodstag"], "goods18");
  EXPECT_EQ(row["type"], "wxpay");
  EXPECT_EQ(row["app_id"], "1001");
  EXPECT_EQ(row["channel_id"], "5");
  EXPECT_EQ(row["product_id"], "7");
  // The number's prefix is the year and month of the row's date: a date starting 2024-01 gives
  // "24" and "01", so the number must begin with 2401.
  EXPECT_EQ(row["date"].substr(2, 2) + row["date"].substr(5, 2), placed.substr(0, 4));
  // Rows only for the orders the platform accepted.
  int64_t accepted = 0;
  // Being asked is not enough for a row. The cases "platform down" (120) and the refusal (5) have
  // ordered true, yet add nothing to this count.
  for (const Case& c : cases) accepted += c.ordered && c.status == 0;
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month()) - rowsBefore, accepted);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM pay_diamond_" + Month()), 0);

  // The payment settings of the first order, on a standard output line of their own.
  const std::vector<std::string> lines = rig.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "{Mchid:1500000001 PayId:qp_1001}"), lines.end());
  // No line shows the token; the request line of the GET shows it masked.
  EXPECT_EQ(rig.LineIndex(kToken), -1) << rig.Lines()[rig.LineIndex(kToken)];
  EXPECT_TRUE(rig.WaitForLine("GET     \"/order/new/1001/5/1.0.0/0?token=******&goods=goods18"));
  // The log line of a successful order shows neither the app key nor the token.
  bool seen = false;
  for (const std::string& line : rig.Lines()) {
    if (line.find("返回参数:") == std::string::npos) continue;
    EXPECT_EQ(line.find(kAppKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kBuiltinKey), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    // Both masks must appear on one and the same line. Without the final check on seen, the loop
    // would also pass if no answer line had been logged at all.
    if (line.find("token:******") != std::string::npos &&
        line.find("appkey:******") != std::string::npos)
      seen = true;
  }
  EXPECT_TRUE(seen);
}

// Requests the order row could not hold, and exchange quantities out of range or whose price or
// items would overflow: refused before the pay platform is asked, so no order is held that could
// be paid and never stored.
TEST(OrderTest, OutOfBoundsRequestsAskThePlatformNothing) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string plain = "userid=7001&goods=goods18&type=wxpay";
  const std::string exchange = plain + "&target_goodstag=goods19&buy_num=";
  // Builds a case that must end before the platform is asked. The message follows from the status:
  // 123 is a bad field, and the other status used here, 130, is a bad quantity. An empty path
  // keeps the default route.
  auto refused = [](std::string name, std::string body, int status, std::string path = "") {
    Case c{.name = std::move(name),
           .body = std::move(body),
           .status = status,
           .msg = status == 123 ? "参数错误" : "数量不能为空",
           .ordered = false};
    if (!path.empty()) c.path = std::move(path);
    return c;
  };
  // The overflow quantity 4611686018427387905 is 2^62 + 1. At 3000 fen each, the price wraps in
  // 64-bit arithmetic to 3000, the price of a single item, so a check of the computed price alone
  // would see nothing odd.
  std::vector<Case> cases = {
      refused("a negative quantity", exchange + "-2", 130),
      refused("a quantity whose price overflows", exchange + "4611686018427387905", 130),
      refused("a quantity over the limit", exchange + "1001", 130),
      refused("a quantity that is not a number", exchange + "two", 130),
      refused("a version of 33 characters", plain, 123,
              "/order/new/1001/5/" + std::string(33, '1') + "/0"),
      refused("a region of 33 characters", plain, 123,
              "/order/new/1001/5/1.0.0/" + std::string(33, 'r')),
      refused("a pay type of 33 characters",
              "userid=7001&goods=goods18&type=" + std::string(33, 'w'), 123),
      refused("a 200-byte udid", plain + "&udid=" + std::string(200, 'u'), 123),
      refused("an 80-byte min_from", plain + "&min_from=" + std::string(80, 'm'), 123),
      refused("invalid UTF-8 in the udid", plain + "&udid=ab%FF", 123),
      refused("invalid UTF-8 in a field the platform gets",
              "userid=7001&goods=goods18&type=wxpub&openid=o%C0%80", 123),
  };
  Case forwarded = refused("a 100-byte X-Forwarded-For", plain, 123);
  // Appended to the default headers, so the body is still read as a form. The overlong part is the
  // first address of the list, and the log names the field as ip.
  forwarded.headers.emplace_back("X-Forwarded-For", std::string(100, '1') + ", 10.0.0.1");
  cases.push_back(forwarded);
  // The counterpart of the refused 1001, and the only accepted case in the list, which is why
  // exactly one new row is expected afterwards.
  cases.push_back({.name = "a quantity at the limit",
                   .body = exchange + "1000",
                   .reply = [&](const base::Value& v) {
                     auto rows =
                         rig.orders().Query("SELECT data_value FROM pay_diamond_" + Month() +
                                            " WHERE order_id = '" + TextOf(v, "orderid") + "'");
                     ASSERT_EQ(rows.size(), 1u);
                     EXPECT_EQ(rows[0][0], "300000");  // 1000 of 3000 fen, by 10
                   }});
  const int64_t rowsBefore = Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month());
  RunCases(rig, cases);
  EXPECT_EQ(Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month()) - rowsBefore, 1);
  // Each field refused above must be named in a log line of its own, because the client gets the
  // same message for all of them.
  for (const char* field : {"version", "region", "type", "udid", "min_from", "ip", "openid"}) {
    EXPECT_NE(rig.LineIndex(std::string("参数错误: ") + field + " 过长或不是有效的 UTF-8"), -1)
        << field;
  }
}

TEST(OrderTest, PcPayTypesAnswerTheExtensionMapAsHtml) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  ReplyOrder reply;
  (*reply.mutable_ext2())["qrcode"] = "weixin://x";
  (*reply.mutable_ext2())["amount"] = "600";
  // The reply stays set for all three requests, as this test does not go through RunCases and its
  // resets.
  rig.payplatform().SetReply(reply);
  struct Html {
    std::string body, want;
  };
  // The map is printed in key order, so amount comes before qrcode although it was set second. A
  // failed order has no map and answers <nil> with no error code. The pay type matches in any
  // letter case.
  for (const Html& h : std::vector<Html>{
           {"userid=7001&goods=goods18&type=WeChatPC", "map[amount:600 qrcode:weixin://x]"},
           {"userid=7001&goods=goods18&type=alipaypc", "map[amount:600 qrcode:weixin://x]"},
           {"userid=9999&goods=goods18&type=wechatpc", "<nil>"},
       }) {
    SCOPED_TRACE(h.body);
    auto r = rig.Request("POST", kOrderPath, h.body, kForm);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    // Only the media type is compared, so a charset parameter behind it does not matter.
    EXPECT_EQ(r->Header("Content-Type").value_or("").substr(0, 9), "text/html");
    EXPECT_EQ(r->body, h.want);
  }
}

// The answer is handed over before the order's log record is sent: with the log store holding
// the record longer than the client waits for its answer, the order is still answered, and the
// record goes out once the store lets go.
TEST(OrderTest, TheAnswerDoesNotWaitForTheOrderLogRecord) {
  ServiceRig rig;
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  std::promise<void> release;
  // The hook is a copyable callback that may run for several requests, so it needs a shared
  // future; a plain one can be neither copied nor waited on again after its value is taken.
  std::shared_future<void> released = release.get_future().share();
  rig.vantu().OnRequest([released](const standins::Vantu::Request& r) {
    if (r.name == "InsertSLS") (void)released.wait_for(2 * Wait());
  });
  const std::string no = Place(rig, "userid=7001&goods=goods18&type=wxpay");
  release.set_value();
  ASSERT_FALSE(no.empty());
  EXPECT_EQ(
      Count(rig.orders(), "SELECT COUNT(*) FROM pay_" + Month() + " WHERE order_id = '" + no + "'"),
      1);
  const std::vector<std::string> sent = {"pay_order"};
  const auto deadline = std::chrono::steady_clock::now() + Wait();
  // The record arrives at some time after the answer, so the test polls for it. Comparing the
  // whole list also fails on a second record for the same order.
  while (SlsTables(rig, no) != sent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(SlsTables(rig, no), sent);
  rig.vantu().OnRequest(nullptr);
}

// Brand 3: the other service name, the pay link, and the exits of failed stores.
TEST(OrderTest, BrandThreeAndTheExitsOfFailedStores) {
  ServiceRig rig;
  rig.config()["brand"]["id"] = 3;
  rig.config()["deploy"]["pay_host_brand3"] = "pay3.test";
  Seed(rig);
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string plain = "userid=7001&goods=goods18&type=wxpay";
  ReplyOrder linkReply;
  (*linkReply.mutable_ext())["callbackurl"] = "http://pay.test/cb?x=1";
  // The last two cases drop a table each, so they must come after the cases that store rows. Both
  // keep ordered true, because the platform is asked before the rows are stored.
  std::vector<Case> cases = {
      {.name = "wechath5 of an official account becomes the pay link",
       .body = "userid=7001&goods=goods18&type=wechath5&is_wechatpub=1",
       .before = [&](ServiceRig& r) { r.payplatform().SetReply(linkReply); },
       .order = [](const UnifiedOrder& o) { EXPECT_EQ(o.clienttype(), ""); },
       .reply =
           [](const base::Value& v) {
             // The redirect is first added to the callback URL, and the result is then packed
             // whole, in Base64, into the url parameter of the pay link on the brand's own host.
             std::string want =
                 "http://pay.test/cb?x=1&redirect_url=http://pay3.test/open/"
                 "quorvane7/?n=quorvane7";
             EXPECT_EQ(TextOf(v, "callbackurl"),
                       "http://pay3.test/pay/link?url=" + common::utils::Base64Encode(want));
           }},
      {.name = "a diamond exchange of two",
       .body = plain + "&target_goodstag=goods19&buy_num=2",
       .reply =
           [&](const base::Value& v) {
             std::string no = TextOf(v, "orderid");
             ASSERT_EQ(no.size(), 16u);
             // The query has no WHERE, so it also proves that this exchange is the only sub-order
             // in the month's table.
             auto rows = rig.orders().Query(
                 "SELECT data_value, target_goodstag, goodstag, status, order_id FROM "
                 "pay_diamond_" +
                 no.substr(0, 4));
             ASSERT_EQ(rows.size(), 1u);
             EXPECT_EQ(rows[0][0], "600");  // two of 3000 fen, by 10
             EXPECT_EQ(rows[0][1], "goods19");
             EXPECT_EQ(rows[0][2], "goods18");
             EXPECT_EQ(rows[0][3], "0");
             EXPECT_EQ(rows[0][4], no);
           }},
      {.name = "the diamond sub-order cannot be stored",
       .body = plain + "&target_goodstag=goods19",
       .before = [](ServiceRig& r) { r.orders().Exec("DROP TABLE pay_diamond_" + Month()); },
       .status = 130,
       .msg = "unknow"},
      {.name = "the order row cannot be stored",
       .body = plain,
       .before = [](ServiceRig& r) { r.orders().Exec("DROP TABLE pay_" + Month()); },
       .status = 129,
       .msg = "unknow"},
  };
  RunCases(rig, cases);
  for (const standins::PayOrderRequest& o : rig.payplatform().Orders()) {
    EXPECT_EQ(o.service, "pay-service");
  }

  // The daily-recharge query fails: the order stops before any number is made.
  rig.orders().Exec("DROP TABLE idcard_for_recharge_" + Month());
  size_t before = rig.payplatform().Orders().size();
  auto r = rig.Request("POST", kOrderPath, plain, kForm);
  ASSERT_TRUE(r) << r.error().Text();
  auto v = common::utils::JsonDecode(r->body);
  ASSERT_TRUE(v) << r->body;
  EXPECT_EQ(base::Text(*v->Find("status")), "125");
  // The prefix must be followed by more text: the answer carries the detail of the failed query,
  // which the second check demands.
  EXPECT_TRUE(TextOf(*v, "msg").starts_with("金额检查错误")) << r->body;
  EXPECT_NE(TextOf(*v, "msg"), "金额检查错误");
  EXPECT_EQ(rig.payplatform().Orders().size(), before);
}

TEST(GoodTimesTest, RemainingCountsOfTheSeededUserData) {
  ServiceRig rig;
  Seed(rig);
  // The date goes into the time of goods160, so its two purchases count as today's; with another
  // day the pack would not be bought up.
  const std::string today = base::DateText(base::Now());
  // Each count is itself JSON text inside a string, hence the escaped quotes that the raw literals
  // keep as they are. goods160 is stored as an object in text form with the members sum and time.
  ASSERT_TRUE(rig.mongo().Seed(
      rig.config()["mongodb_user"]["database"].as<std::string>(), "user_redis",
      R"({"_id":"7001","goods160":"{\"sum\":\"2\",\"time\":\")" + today +
          R"(\"}","goods152":"1","goods100":"1","goods170":"{\"sum\":\"1\",\"tjlb_time\":\"1_2\"}"})"));
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // goods160: bought up today; goods100: its one purchase made; goods170: limited-time pack
  // while the activity is closed; goods18: no limit.
  struct Case {
    // An empty want means an answer with counts, checked member by member below; any other text
    // must equal the whole body.
    std::string path, body, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/goods/times/1001/5/1.0.0/0", "userid=7001", ""},
           {"/goods/times/1001/5/1.0.0/0", Encrypted("userid=7001&x=1", "1001", kAppKey), ""},
           {"/goods/times/1001/851/1.0.0/0", "userid=7001", ""},
           {"/goods/times/1001/5/1.0.0/0?userid=7001", "",
            R"({"status":200,"msg":"缺少参数","data":null})"},
           {"/goods/times/1001/5/1.0.0/0", "userid=abc",
            R"({"status":200,"msg":"缺少参数","data":null})"},
           {"/goods/times/1001/5/1.0.0/0", Encrypted("userid=7001&x=1", "1001", "WrongKey"),
            R"({"status":200,"msg":"缺少参数","data":null})"},
       }) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = rig.Request("POST", c.path, c.body, kForm);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    if (!c.want.empty()) {
      EXPECT_EQ(r->body, c.want);
      continue;
    }
    auto v = common::utils::JsonDecode(r->body);
    ASSERT_TRUE(v) << r->body;
    EXPECT_EQ(base::Text(*v->Find("status")), "0") << r->body;
    EXPECT_EQ(TextOf(*v, "msg"), "ok");
    const base::Value* data = v->Find("data");
    ASSERT_TRUE(data && data->AsMap()) << r->body;
    std::map<std::string, std::string> got;
    for (const auto& [tag, n] : *data->AsMap()) got[base::Text(tag)] = base::Text(n);
    // Absence is checked with count, since got[...] would add the missing key. Bought-up goods are
    // left out of the answer, which differs from goods170, present with 0.
    EXPECT_EQ(got.count("goods160"), 0u);
    EXPECT_EQ(got.count("goods100"), 0u);
    EXPECT_EQ(got["goods152"], "2");
    EXPECT_EQ(got["goods170"], "0");
    EXPECT_EQ(got["goods18"], "-1");
    // The firstCharge entry is expected on channel 5 and must be missing on channel 851.
    EXPECT_EQ(got.count("firstCharge"), c.path.find("/851/") == std::string::npos ? 1u : 0u);
  }
}

}  // namespace
}  // namespace e2e
