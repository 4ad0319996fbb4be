#include "handler/pay_order.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "configs/fish.h"
#include "configs/msg.h"
#include "configs/params.h"
#include "dao/active.h"
#include "dao/recharge.h"
#include "handler/ext_map.h"
#include "handler/get_app.h"
#include "handler/in_flight.h"
#include "handler/order_bounds.h"
#include "handler/pay_link.h"
#include "handler/working_set.h"
#include "options/goods_check.h"
#include "options/goods_limit.h"
#include "options/item_payload.h"
#include "options/order_info.h"
#include "options/recharge_cap.h"
#include "options/vip_level.h"
#include "paysdk/protocol/pay.h"
#include "payutils/order_no.h"
#include "vantuclient/instance.h"
#include "vantuclient/vantu.h"
#include "ziruvar/client.h"

namespace handler {
namespace logs = common::logs;
using common::utils::Atoi;
using paysdk::protocol::ReplyOrder;
using paysdk::protocol::UnifiedOrder;

namespace {

// The status of a request that leaves without an Exit, such as one whose encrypted body cannot be
// parsed.
constexpr int64_t kStartStatus = 120;

// What one request has reached: the reply state, the working set and the success keys.
struct OrderRequest {
  InFlight work{"order"};
  int64_t status = kStartStatus;
  std::string msg = configs::Msg(kStartStatus);
  ParmMap parm;
  base::Map reply;

  // A way out: the status (and message); false, so that a stage can end with it.
  bool Exit(int64_t code) {
    status = code;
    return false;
  }
  bool Exit(int64_t code, std::string text) {
    status = code;
    msg = std::move(text);
    return false;
  }
  std::string Field(const std::string& key) const {
    auto it = parm.find(key);
    return it == parm.end() ? std::string() : it->second;
  }
};

// The order for the debug line, the secrets among its extension fields masked.
std::string OrderText(const UnifiedOrder& o) {
  std::map<std::string, std::string> ext(o.ext().begin(), o.ext().end());
  return base::Sprintf(
      "{OpenID:%s TradeNo:%s PayType:%s GoodsTag:%s GoodsName:%s MchID:%s AppID:%s IsDebug:%d "
      "Attach:%s ClientIP:%s ClientType:%s Ext:%s}",
      o.openid(), o.tradeno(), logs::Outside(o.paytype()), logs::Outside(o.goodstag()),
      o.goodsname(), o.mchid(), o.appid(), static_cast<int64_t>(o.isdebug()),
      logs::Outside(o.attach()), o.clientip(), o.clienttype(), MaskedText(ext));
}

// The player by user id (when the working set has the key) or by token. A call that raises is
// logged and reads as no player.
vantuclient::User FetchUser(const OrderRequest& r) {
  try {
    vantuclient::VANTU vantu = vantuclient::Client();
    if (r.parm.contains("userid")) {
      return vantu.UserInfoNoLoginData(
          vantuclient::Player(common::utils::AtoUi(r.Field("userid"))));
    }
    return vantu.UserInfoNoLoginData(vantuclient::Player(r.Field("token")));
  } catch (const std::exception& e) {
    logs::Error("UserInfoNoLoginData err:", logs::Outside(e.what()));
    return {};
  }
}

// Steps 2 to 6: the working set from the request's fields, headers and path.
void CollectParameters(platform::http::Context& c, OrderRequest& r) {
  AddFields(r.parm, c.Method() == "GET" ? c.QueryValues() : c.PostFormValues());
  base::StdoutLine(c.Path());
  if (c.Path().find("place/order") != std::string::npos) {
    // A header replaces a request field of exactly the same name, and only the first value of a
    // repeated header counts.
    for (const auto& [name, values] : c.Headers()) {
      r.parm[name] = values.empty() ? std::string() : values.front();
    }
    // The encrypted body is parked in the map here because parsing it needs the app, which
    // PlaceOrder looks up later.
    if (auto data = c.GetHeader("Data")) r.parm[kAuthcodeBodyKey] = *data;
    // Stored under the same four keys the path parameters use on the other route, so later steps
    // need not know which route was taken.
    r.parm["app_id"] = c.Header("Appid");
    r.parm["channel_id"] = c.Header("Channelid");
    r.parm["version"] = c.Header("Version");
    r.parm["region"] = c.Header("Region");
  } else {
    // Written after the query and form fields, so a field of the same name cannot replace a path
    // parameter.
    for (const char* key : {"app_id", "channel_id", "version", "region"}) {
      r.parm[key] = c.Param(key);
    }
  }
  // Set after the fields and headers, so an ip entry among them is overwritten.
  r.parm["ip"] = c.ClientIP();
}

// What the stages of a placement hand on to the next one.
struct Placement {
  vantuclient::User user;
  bool isFish = false;
  options::CheckedGoods checked;
  options::DailyRecharge day;
  options::PropMap propMap;
  // An exchange for target goods, with its price and items after the quantity.
  bool exchange = false;
  std::optional<ScaledExchange> scaled;
  // One clock reading for the number, the row's date and so its month table.
  base::SysTime now;
  std::string orderNo;
  ReplyOrder reply;
  // Started before the pay platform is asked; the row's attribute bits wait for it.
  base::Joined<bool> dailyFirstRecharge;
};

// The buyer: the working set from the request and the app, the encrypted body opened, the
// player found and the working set completed (ways out A to D).
bool Buyer(platform::http::Context& c, OrderRequest& r, Placement& p) {
  CollectParameters(c, r);
  ParmMap& parm = r.parm;

  if (base::Status st = CheckBuiltinApp(parm["app_id"], parm["channel_id"]); !st) {
    logs::Error(st.error().Text());
    return false;  // as A: its body cannot be trusted
  }
  auto [app, version] = GetApp(parm["app_id"], parm["channel_id"], parm["version"]);
  parm["productid"] = std::to_string(app.ProductId);
  parm["platformid"] = std::to_string(app.PlatformId);
  parm["appkey"] = app.AppKey;
  if (auto body = parm.find(kAuthcodeBodyKey); body != parm.end()) {
    std::string text = body->second;
    if (base::Status st = AuchCodeParser(text, parm, app); !st) {
      logs::Error(st.error().Text());
      return false;  // A
    }
  }
  parm["isreview"] = std::to_string(version.IsReview);

  if (r.Field("token").empty() && r.Field("userid").empty()) {
    logs::Errorf("请求用户信息为空: %+v", base::Value(Masked(parm)));
    return r.Exit(121);  // B
  }
  p.user = FetchUser(r);
  if (p.user.ID == 0) return r.Exit(122, "用户不存在");  // C

  p.isFish = configs::IsFishApp(Atoi(parm["app_id"]));
  parm["userid"] = std::to_string(p.user.ID);
  parm["isfish"] = p.isFish ? "true" : "false";
  parm["viplevel"] = std::to_string(options::getVipLevel(p.user, p.isFish));
  parm["regdate"] = p.user.RegDate;
  parm["type"] = base::AsciiLower(parm["type"]);
  if (parm["type"] == "appstore" && parm["isreview"] == "1") parm["debug"] = "1";

  for (const char* key : {"app_id", "channel_id", "type", "goods"}) {
    if (r.Field(key).empty()) return r.Exit(123, "参数错误");  // D
  }
  if (std::optional<TextBound> bad = OrderTextOutOfBounds(parm)) {
    logs::Infof(
        "参数错误: %s 过长或不是有效的 UTF-8 (%s)", bad->key,
        *bad->table ? base::Sprintf("%s.%s", bad->table, bad->column) : std::string("支付平台"));
    return r.Exit(123, "参数错误");  // D
  }
  return true;
}

// The purchase rules: the goods, the day's recharge cap, the purchase limits and the exchange's
// quantity (ways out E, F, G and M).
bool Rules(OrderRequest& r, Placement& p) {
  ParmMap& parm = r.parm;
  base::Result<options::CheckedGoods> checked = options::checkGoods(parm);
  if (!checked) {
    logs::Error(logs::Outside(checked.error().Text()));
    return r.Exit(124, checked.error().Text());  // E
  }
  p.checked = std::move(*checked);
  configs::GoodsConfig& goods = p.checked.goods;
  // The user data the limits need is read meanwhile: the day's recharge sums are a wait of
  // their own.
  base::Joined<base::Result<dao::UserData>> userData(options::StartUserDataRead(parm));

  base::Result<options::DailyRecharge> day =
      options::CheckDailyRechargeAmount(goods.Price, p.user.ID, p.user.IDCard);
  if (!day) {
    logs::Info("用户ID:", parm["userid"], " 金额检查错误:", day.error().Text());
    return r.Exit(125, "金额检查错误" + day.error().Text());  // F
  }
  if (!day->ok) {
    logs::Info("用户ID:", parm["userid"], " 本日充值已超限额");
    return r.Exit(125, "本日充值已超限额");  // G
  }
  p.day = *day;

  options::PropMap targetPropMap;
  if (base::Status st = options::checkGoodsLimit(parm, goods, p.propMap, userData.future()); !st) {
    logs::Error(logs::Outside(st.error().Text()));
    return r.Exit(124, st.error().Text());  // E
  }
  p.exchange = !r.Field("target_goodstag").empty() && p.checked.target.has_value();
  if (!p.exchange) return true;
  configs::GoodsConfig& target = *p.checked.target;
  if (base::Status st = options::checkGoodsLimit(parm, target, targetPropMap); !st) {
    logs::Error(logs::Outside(st.error().Text()));
    return r.Exit(124, st.error().Text());  // E
  }
  // The exchange's price and items, refused before the pay platform holds an order for it when
  // the quantity is out of range or a product overflows.
  p.scaled = ScaledExchange{.price = target.Price, .items = targetPropMap};
  if (!r.Field("buy_num").empty()) {
    std::optional<int64_t> n = BuyNum(parm["buy_num"]);
    if (n) p.scaled = ScaleExchange(target, *n, std::move(targetPropMap));
    if (!n || !p.scaled) return r.Exit(130, "数量不能为空");  // M
  }
  return true;
}

// The platform order: its number, the payment settings and the pay platform's order call
// (ways out H to K).
bool PlatformOrder(OrderRequest& r, Placement& p) {
  ParmMap& parm = r.parm;
  // The row's daily-first-recharge bit is read meanwhile: the number and the platform's answer
  // are waits of their own.
  p.dailyFirstRecharge = base::Joined<bool>(options::StartDailyFirstRecharge(parm));
  p.now = base::Now();
  base::Result<std::string> orderNo = parm["type"] == "baidu" ? payutils::BaiDuBuildOrderNo(p.now)
                                                              : payutils::ReserveOrderNo(p.now);
  if (!orderNo) {
    logs::Error("用户ID:", parm["userid"], " 订单生成错误:", orderNo.error().Text());
    return r.Exit(126);  // H
  }
  p.orderNo = *orderNo;
  r.work.Name(p.orderNo);

  std::optional<configs::Payconfig> payment =
      configs::GetPayment(p.isFish ? "by" : "qp", parm["app_id"], parm["channel_id"]);
  base::StdoutLine(payment ? "{Mchid:" + payment->Mchid + " PayId:" + payment->PayId + "}"
                           : std::string("<nil>"));
  if (!payment) {
    logs::Error("没有支付配置");
    return r.Exit(127, "找不到支付配置");  // I
  }

  const int64_t brandID = configs::GetBrand().ID;
  UnifiedOrder order;
  order.set_openid(parm["userid"]);
  order.set_tradeno(p.orderNo);
  order.set_paytype(parm["type"]);
  order.set_goodstag(parm["goods"]);
  order.set_goodsname(p.checked.goods.Name);
  order.set_mchid(payment->Mchid);
  order.set_appid(payment->PayId);
  order.set_isdebug(static_cast<uint32_t>(Atoi(r.Field("debug"))));
  order.set_clientip(parm["ip"]);
  if (parm.contains("is_wechatpub") && !configs::PaysOfficialAccountThroughLink(brandID)) {
    order.set_clienttype("wxpub");
  } else if (parm.contains("new_h5")) {
    order.set_clienttype("h5");
  }
  for (auto& [key, value] : GetExtMap(parm)) (*order.mutable_ext())[key] = value;
  if (logs::Enabled(logs::kDebug)) logs::Debug(base::Sprintf("pelmar parm:%v", OrderText(order)));

  auto [ctx, cancel] = base::WithTimeout(
      base::Context(), std::chrono::seconds(std::max<int64_t>(1, configs::GetOrderTimeout())));
  base::Status st =
      ziruvar::Client().Call(ctx, configs::PlatformOrderMethod(brandID), order, p.reply);
  cancel();
  if (!st) {
    logs::Error(logs::Outside(st.error().Text()));
    return r.Exit(120, st.error().Text());  // J
  }
  if (p.reply.status() != 0) return r.Exit(p.reply.status(), p.reply.msg());  // K
  return true;
}

// The store: the turnplate relation, the order's row and the exchange's diamond row (ways out
// L and N). The order's log record is sent once the answer is on its way.
bool Store(platform::http::Context& c, OrderRequest& r, Placement& p) {
  ParmMap& parm = r.parm;
  if (!r.Field("beforeOrd").empty() && !r.Field("probability").empty()) {
    dao::TurnplateRelationLog relation{
        .ID = 0, .UserID = p.user.ID, .OrderID = p.orderNo, .BeforeOrderID = parm["beforeOrd"]};
    // The order is placed without its link when the insert fails, as the placing goes on.
    (void)relation.CreateRelationOrder();
  }

  options::OrderRecord record = options::OrderInfo(
      p.orderNo, p.checked.goods, parm, p.propMap, p.user, p.now,
      {.later = [&c](std::function<void()> send) { c.AfterResponse(std::move(send)); },
       .dailyFirstRecharge = p.dailyFirstRecharge.future()});
  if (!record.err || record.id == 0) {
    base::Value err = record.err ? base::Value() : base::Value(record.err.error().Text());
    logs::Error("用户ID:", parm["userid"], " 订单信息创建失败,请求参数:", MaskedText(parm),
                " 错误:", err);
    return r.Exit(129);  // L
  }
  if (!p.exchange) return true;

  dao::PayDiamond diamond{.ID = 0,
                          .ProductId = Atoi(parm["productid"]),
                          .AppId = Atoi(parm["app_id"]),
                          .ChannelId = Atoi(parm["channel_id"]),
                          .Region = parm["region"],
                          .OrderId = p.orderNo,
                          .Date = base::DateText(p.now),
                          .Status = 0,
                          .Starttime = base::DateTimeText(p.now),
                          .Endtime = "",
                          .Before = 0,
                          .After = 0,
                          .TargetGoodstag = parm["target_goodstag"],
                          .Goodstag = parm["goods"],
                          .Prop = options::GetGoodsPropData(*p.checked.target, p.scaled->items),
                          .DataValue = p.scaled->price / 10,
                          .UserId = record.record.UserID};
  base::Result<int64_t> rows = dao::CreatePayDiamond(diamond);
  if (!rows || *rows == 0) {
    base::Value err = rows ? base::Value() : base::Value(rows.error().Text());
    logs::Error("用户ID:", parm["userid"], " 钻石订单信息创建失败,请求参数:", MaskedText(parm),
                " 错误:", err);
    return r.Exit(130);  // N
  }
  return true;
}

// The reply: the pay links, success, the recharge-limit flag, the number and the platform's
// extension entries.
void Reply(OrderRequest& r, Placement& p) {
  ParmMap& parm = r.parm;
  detailReply(p.reply, parm);
  r.Exit(0, configs::Msg(0));
  bool limit = parm["app_id"] + "-" + parm["channel_id"] == "398-818" ||
               options::PayLimit(p.checked.goods.Price, p.day, p.user.ID, p.user.IDCard);
  r.reply[base::Value("recharge_limit")] = base::Value(limit);
  r.reply[base::Value("orderid")] = base::Value(p.orderNo);
  for (const auto& [key, value] : p.reply.ext()) r.reply[base::Value(key)] = base::Value(value);
  if (!p.reply.ext2().empty()) {
    std::map<std::string, std::string> ext2(p.reply.ext2().begin(), p.reply.ext2().end());
    r.reply[base::Value("ext")] = base::Value(ext2);
  }
}

// The order up to the reply's success keys, stage by stage; a stage that gives false has set the
// way out (or, for a request that cannot be trusted, left the starting state).
void PlaceOrder(platform::http::Context& c, OrderRequest& r) {
  Placement p;
  if (Buyer(c, r, p) && Rules(r, p) && PlatformOrder(r, p) && Store(c, r, p)) Reply(r, p);
}

// The reply writer: the status and message under their route's names, then the answer.
void WriteReply(platform::http::Context& c, OrderRequest& r) {
  const bool headerMode = c.Path().find("place/order") != std::string::npos;
  r.reply[base::Value(headerMode ? "code" : "status")] = base::Value(r.status);
  r.reply[base::Value(headerMode ? "info" : "msg")] = base::Value(r.msg);
  const std::string type = r.Field("type");
  if (type == "wechatpc" || type == "alipaypc") {
    auto ext = r.reply.find(base::Value("ext"));
    c.Data(200, "text/html", ext == r.reply.end() ? "<nil>" : base::Text(ext->second));
    return;
  }
  base::Value reply(std::move(r.reply));
  base::Result<std::string> body = base::EncodeJson(reply);
  c.JSON(200, body ? *body : std::string("{}"));
  if (logs::Enabled(logs::kInfo)) {
    // The line of what was asked and answered is made and written once the answer is on its
    // way; it names this place as its origin.
    c.AfterResponse([at = base::FormatAt("请求参数:%s  返回参数:%s"), parm = std::move(r.parm),
                     reply = std::move(reply)] {
      logs::Infof(at, MaskedText(parm), MaskedText(*reply.AsMap()));
    });
  }
}

}  // namespace

void PayOrder(platform::http::Context& c) {
  // Declared outside the try block, so what was reached before an exception is still there for
  // WriteReply, which runs in every case.
  OrderRequest r;
  try {
    PlaceOrder(c, r);
  } catch (const std::exception& e) {
    logs::Error(e.what());
  } catch (...) {
    logs::Error("unknown failure");
  }
  WriteReply(c, r);
}

}  // namespace handler
