#include "options/pay_records.h"

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "common/logs/logs.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "configs/goods.h"
#include "configs/params.h"
#include "dao/active.h"
#include "dao/recharge.h"
#include "options/order_info.h"
#include "options/prop_delivery.h"
#include "options/vantu_calls.h"
#include "platform/phpserialize/phpserialize.h"

namespace options {
namespace {

// The JSON text of an item text in PHP serialize form; empty for no items or a text that does
// not read (logged with what, the order number twice).
std::string PropJson(const std::string& serialized, const std::string& orderID, const char* what) {
  if (serialized.empty() || serialized == "a:0:{}") return "";
  base::Result<base::Value> decoded = platform::phpserialize::Unserialize(serialized);
  // A decode error and an encode error end in the same Result, so the one check below handles
  // both.
  base::Result<std::string> json =
      decoded ? base::EncodeJson(*decoded) : base::Result<std::string>(base::Fail(decoded.error()));
  if (!json) {
    common::logs::Error(orderID, what, orderID);
    return "";
  }
  return *json;
}

}  // namespace

vantuclient::TextMap PayRecord(dao::LogPayModel& logPay, const vantuclient::User& user) {
  if (logPay.EndTime.empty()) logPay.EndTime = base::DateTimeText(base::Now());
  logPay.VipProp = PropJson(logPay.VipProp, logPay.OrderID, ",加入日志的VipProp解析错误:");
  logPay.Prop = PropJson(logPay.Prop, logPay.OrderID, ",加入日志的goods Prop解析错误:");

  // Every column of the row, the order being confirmed, and the buyer's registration product:
  // the odd registration app itself, an even one the odd app before it.
  vantuclient::TextMap texts = OrderTexts(logPay, user);
  const uint64_t regApp = user.AppID;
  const uint64_t regProduct = (regApp % 2 == 1 || regApp == 0) ? regApp : regApp - 1;
  texts["reg_productid"] = std::to_string(regProduct);
  return texts;
}

void AddAlilog(dao::LogPayModel& logPay, const vantuclient::User& user) {
  (void)SendSLS("pay", PayRecord(logPay, user));  // the log service's reply is not needed
}

// The transaction id is tested apart from the type, so "yanxuan" brings a notice whatever the pay
// type.
bool WantsPayResult(const dao::LogPayModel& logPay) {
  const std::string& t = logPay.Type;
  return t == "wechath5" || t == "alipayh5" || t == "wxpub" || t == "minigame_friend" ||
         logPay.TransactionID == "yanxuan";
}

// For a doubled order placed through OrderInfo, the goods name already carries its suffix, so no
// extra wording is added here. An Attr of 0x10001 masked with 0x10000 is non-zero and gives
// "true".
vantuclient::TextMap PayResultMsg(const dao::LogPayModel& logPay) {
  std::string msg = "充值成功！";
  if (!logPay.GoodsName.empty()) msg += "您已成功购买了 " + logPay.GoodsName;
  return {
      {"type", "pay_result"},
      {"msg", msg},
      {"goods", logPay.GoodsTag},
      {"ord", logPay.OrderID},
      {"turnplate", (logPay.Attr & kAttrTurnplate) != 0 ? "true" : "false"},
  };
}

void PayResultNotice(const dao::LogPayModel& logPay) {
  if (!WantsPayResult(logPay)) return;
  vantuclient::TextMap msg = PayResultMsg(logPay);
  common::logs::Debug(logPay.ChannelID, ",H5充值消息发送：", msg);
  if (!SendCmdMsg(logPay.UserID, msg)) {
    common::logs::Error("VANTU操作失败,订单ID:", logPay.OrderID, ",用户ID:", logPay.UserID,
                        ",H5支付的VANTU通知结果:", false);
  }
}

void AddNum(const dao::LogPayModel& logPay) {
  common::logs::Debug("add num begin ------------------------");
  // Only the debug line shows the record; otherwise knowing the goods exist is enough.
  base::Status err = configs::GoodsConfigKnown(logPay.GoodsTag, logPay.AppID, logPay.ChannelID);
  if (!err) common::logs::Error(logPay, err.error());
  if (common::logs::Enabled(common::logs::kDebug)) {
    common::logs::Debug{
        configs::GetGoodsConfig(logPay.GoodsTag, logPay.AppID, logPay.ChannelID).first};
  }

  if (!SendCmdMsg(logPay.UserID, {{"type", "pop_pay"}, {"msg", logPay.GoodsTag}})) {
    common::logs::Error("VANTU CMD失败,订单ID:", logPay.OrderID, "用户ID:", logPay.UserID, " ,  ",
                        false);
  }

  dao::GoodsNumModel row{.UserID = logPay.UserID,
                         .GoodsTag = logPay.GoodsTag,
                         .Time = base::DateTimeText(base::Now()),
                         .Date = logPay.Date};
  base::Result<int64_t> id = row.Create();
  common::logs::Debug(logPay.OrderID, "goods num:", id ? *id : 0,
                      id ? base::Value() : base::Value(id.error()));
  common::logs::Debug(logPay.OrderID, "add num end ------------------------");
}

void AddTurnplateCheckLog(const dao::LogPayModel& logPay) {
  if (!configs::GetTurnplateGoods().contains(logPay.GoodsTag)) return;
  if (!configs::ChecksTurnplateOrders(configs::GetBrand().ID)) return;
  if ((logPay.Attr & kAttrTurnplate) != 0) {
    // The paid wheel order uses up the entitlement that allowed it; one left unused would allow
    // another wheel order, so a failed mark is recorded for a fix.
    base::Result<std::optional<std::string>> before =
        dao::GetRelationOrder(logPay.UserID, logPay.OrderID);
    base::Status marked;
    if (!before) {
      marked = base::Fail(std::move(before.error()));
    } else if (*before) {
      marked = dao::UpdateTurnplateStatus(**before);
    }
    if (!marked) {
      RecordPropFail(logPay, "AddTurnplateCheckLog转盘校验记录更新失败: " + marked.error().Text());
    }
    return;
  }
  dao::TurnplateCheckLog check;
  check.UserID = logPay.UserID;
  check.OrderID = logPay.OrderID;
  check.GoodsTag = logPay.GoodsTag;
  // Without its row the paid wheel order cannot be checked later: the order is recorded for a fix.
  if (base::Result<int64_t> id = check.CreateTurnplateCheck(); !id) {
    RecordPropFail(logPay, "AddTurnplateCheckLog转盘校验记录写入失败: " + id.error().Text());
  }
}

// CheckDailyRechargeAmount and PayLimit sum the money of these rows by user or ID card, so an
// order whose insert fails is absent from those totals. The outcome is logged at debug level only.
void IDCardForRecharge(const dao::LogPayModel& logPay, const vantuclient::User& user) {
  dao::IDCardForRechargeModel row{.UserID = logPay.UserID,
                                  .IDCard = user.IDCard,
                                  .Date = logPay.Date,
                                  .OrderID = logPay.OrderID,
                                  .Money = logPay.Money};
  base::Result<int64_t> id = row.Create();
  common::logs::Debug(id ? *id : 0, id ? base::Value() : base::Value(id.error()));
}

}  // namespace options
