#include "options/goods_delivery.h"

#include <optional>
#include <string>
#include <utility>

#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/params.h"
#include "options/card_counter.h"
#include "options/prop_delivery.h"
#include "platform/phpserialize/phpserialize.h"

namespace options {
namespace {

// The texts of one delivery: its error lines and the causes its prop_fail rows name.
struct DeliveryTexts {
  const char* unreadable;    // ",道具反序列化失败：【"
  const char* amount;        // ",道具数量类型转换错误"
  const char* wrong_type;    // ",道具类型转换失败：【"
  bool type_line_has_error;  // the type line carries the reader's error after a read failure
  const char* fail_unreadable;
  const char* fail_amount;
  const char* fail_wrong_type;
};

constexpr DeliveryTexts kGoodsTexts{
    ",道具反序列化失败：【", ",道具数量类型转换错误", ",道具类型转换失败：【", false,
    "道具反序列化失败：",    "道具数量类型转换错误",  "道具类型转换失败",
};
constexpr DeliveryTexts kVipTexts{
    ",VIP 赠送反序列化失败：【", ",VIP道具数量类型转换错误", ",VIP赠送道具类型转换失败：【", true,
    "VIP 赠送反序列化失败：",    "VIP道具数量类型转换错误",  "VIP赠送道具类型转换失败",
};

// The item map of a text, or none with its error lines written and its prop_fail row left. Only
// a keyed map whose values are all PHP integers gives items; a key that is not a number is item
// 0. A value that is not an integer drops the whole map (an empty map comes back).
std::optional<PropMap> ReadItems(const dao::LogPayModel& logPay, const std::string& text,
                                 const DeliveryTexts& t) {
  const std::string& no = logPay.OrderID;
  base::Result<base::Value> read = platform::phpserialize::Unserialize(text);
  // The empty map ("a:0:{}", read as an empty list): goods that give nothing by design.
  if (read && read->AsList() && read->AsList()->empty()) return PropMap{};
  if (read && read->AsMap()) {
    PropMap items;
    for (const auto& [key, value] : *read->AsMap()) {
      const int64_t id = common::utils::Atoi(base::Text(key));
      common::logs::Debug{id};
      const int64_t* amount = value.AsInt();
      if (!amount) {
        common::logs::Error(no, t.amount);
        RecordPropFail(logPay, t.fail_amount);
        return PropMap{};
      }
      items[id] = *amount;
    }
    return items;
  }
  std::string type_line = std::string(t.wrong_type) + no + "】";
  if (!read) {
    common::logs::Error(no, std::string(t.unreadable) + no + "】" + read.error().Text());
    if (t.type_line_has_error) type_line += read.error().Text();
    RecordPropFail(logPay, std::string(t.fail_unreadable) + read.error().Text());
  } else {
    RecordPropFail(logPay, t.fail_wrong_type);
  }
  common::logs::Error(no, type_line);
  return std::nullopt;
}

// Card-counter days go to the card counter; the rest, when any, to the prop server. False only
// when the prop server refused.
bool GiveItems(const dao::LogPayModel& logPay, PropMap items, dao::UserData& userData,
               std::vector<std::string> ext, SharedUserData* known) {
  if (auto it = items.find(kCardCounterItem); it != items.end() && it->second > 0) {
    auto [rest, data] = OptJpq(logPay, std::move(items), std::move(userData), known);
    items = std::move(rest);
    userData = std::move(data);
  }
  if (items.empty()) return true;
  return OpDataXX(static_cast<uint32_t>(logPay.UserID), kRechargeOp, items, ext, 0);
}

}  // namespace

void DeliverGoodsProps(const dao::LogPayModel& logPay, dao::UserData& userData,
                       SharedUserData* known) {
  std::optional<PropMap> items = ReadItems(logPay, logPay.Prop, kGoodsTexts);
  if (!items) return;
  const char* kind = configs::InGoodsRechargeReturn(logPay.GoodsTag) ? "recharge_return" : "";
  if (!GiveItems(logPay, std::move(*items), userData, DeliveryExt(logPay, {kind}), known)) {
    RecordPropFail(logPay, "操作道具失败");
    common::logs::Error("道具操作失败,用户ID:", logPay.UserID, ",订单ID:", logPay.OrderID,
                        ",道具操作结果:", false);
  }
}

void DeliverVipProps(const dao::LogPayModel& logPay, dao::UserData& userData,
                     SharedUserData* known) {
  if (logPay.VipProp.empty() || logPay.VipProp == "a:0:{}") return;
  std::optional<PropMap> items = ReadItems(logPay, logPay.VipProp, kVipTexts);
  if (!items) return;
  if (!GiveItems(logPay, std::move(*items), userData, DeliveryExt(logPay, {"recharge_vip"}),
                 known)) {
    RecordPropFail(logPay, "棋牌VIP赠送发货失败: 道具操作失败");
    common::logs::Error("VANTU操作失败,用户ID:", logPay.UserID, ",订单ID:", logPay.OrderID,
                        ",VIP赠送道具操作失败:【", logPay.OrderID, "】");
  }
}

void DeliverAutoHitTime(const dao::LogPayModel& logPay) {
  if (logPay.GameID != kWhackAMoleGame) return;
  if (!OpDataXX(static_cast<uint32_t>(logPay.UserID), kRechargeOp,
                {{kAutoHitItem, kAutoHitSeconds}}, DeliveryExt(logPay, {"recharge"}), 0)) {
    RecordPropFail(logPay, "打地鼠充值自动打击道具时间:操作失败");
    common::logs::Error("道具操作失败,用户ID:", logPay.UserID, ",订单ID:", logPay.OrderID,
                        ",打地鼠充值自动打击道具时间:【", logPay.OrderID, "】", ",操作失败");
  }
}

}  // namespace options
