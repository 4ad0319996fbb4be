#include "options/diamond.h"

#include <string>
#include <vector>

#include "base/json.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "options/goods_sum.h"
#include "options/pay_records.h"
#include "options/prop_delivery.h"
#include "options/vantu_calls.h"
#include "platform/phpserialize/phpserialize.h"

namespace options {

namespace {

// The diamonds item.
constexpr int64_t kDiamondItem = 17;

// The target goods' items: the PHP text as read (for the JSON of the records) and as item
// amounts.
struct TargetItems {
  base::Value read;
  PropMap amounts;
};

// Reads the items of the sub-order's prop text; an unreadable text is logged and the error.
base::Result<TargetItems> ReadTargetItems(const dao::PayDiamond& diamond) {
  auto read = platform::phpserialize::Unserialize(diamond.Prop);
  if (!read) {
    common::logs::Error(diamond.OrderId,
                        ",道具反序列化失败：【" + diamond.OrderId + "】" + read.error().Text());
    return base::Fail(read.error());
  }
  TargetItems items{.read = *read, .amounts = {}};
  auto add = [&](const std::string& key, const base::Value& amount) {
    items.amounts[common::utils::Atoi(key)] = common::utils::Atoi64(base::Text(amount));
  };
  if (const base::Map* m = read->AsMap()) {
    for (const auto& [key, amount] : *m) add(base::Text(key), amount);
  } else if (const base::List* l = read->AsList()) {
    for (size_t i = 0; i < l->size(); ++i) add(std::to_string(i), (*l)[i]);
  } else {
    return base::Fail("not an item map");
  }
  return items;
}

// Moves the row; false (logged with the step's text) when the move failed or moved no row.
bool Move(const dao::PayDiamond& diamond, int64_t from, int64_t to, const char* failText) {
  auto moved = dao::UpdatePayDiamond(from, to, diamond.OrderId, 0, 0);
  if (moved && *moved > 0) return true;
  common::logs::Error(diamond.OrderId, failText, moved.value_or(0), ",",
                      moved ? std::string() : moved.error().Text());
  return false;
}

// The failure of a step after the diamonds were asked for: a prop_fail row for the order, then
// the step's error.
base::Status Stopped(const dao::LogPayModel& logPay, const char* failMsg, std::string error) {
  RecordPropFail(logPay, failMsg);
  return base::Fail(std::move(error));
}

void SendDiamondRecord(const dao::PayDiamond& d, const std::string& propJson) {
  vantuclient::TextMap record{
      {"app_id", std::to_string(d.AppId)},
      {"channel_id", std::to_string(d.ChannelId)},
      {"region", d.Region},
      {"order_id", d.OrderId},
      {"date", d.Date},
      {"status", std::to_string(d.Status)},
      {"starttime", d.Starttime},
      {"endtime", d.Endtime},
      {"before", std::to_string(d.Before)},
      {"after", std::to_string(d.After)},
      {"target_goodstag", d.TargetGoodstag},
      {"goodstag", d.Goodstag},
      {"prop", propJson},
      {"data_value", std::to_string(d.DataValue)},
      {"user_id", std::to_string(d.UserId)},
  };
  common::logs::Debug{SendSLS("pay_diamond", record)};
}

}  // namespace

base::Status DiamondProp(const dao::PayDiamond& diamond, const dao::LogPayModel& logPay,
                         SharedUserData* known) {
  const std::string& ord = diamond.OrderId;
  const uint32_t user = static_cast<uint32_t>(diamond.UserId);
  const std::vector<std::string> ext{"exchange", diamond.TargetGoodstag, diamond.Goodstag};

  if (!Move(diamond, 0, 1, ",订单状态更新失败,结果为 ")) return base::Fail("order update err");

  if (!OpDataXX(user, kRechargeOp, {{kDiamondItem, -diamond.DataValue}}, ext, 2)) {
    return Stopped(logPay, kDiamondTakeFailMsg, "opdata err:" + ord);
  }
  if (!Move(diamond, 1, 2, ",订单状态更新失败2,结果为 ")) {
    return Stopped(logPay, kDiamondStatus2FailMsg, "order update err2");
  }

  // The diamonds are gone: target items that cannot be given are recorded for the operators.
  auto items = ReadTargetItems(diamond);
  if (!items) return Stopped(logPay, kDiamondPropsUnreadableMsg, "diamond props err:" + ord);
  if (!items->amounts.empty() && !OpDataXX(user, kRechargeOp, items->amounts, ext, 2)) {
    return Stopped(logPay, kDiamondGiveFailMsg, "Vantu opdata2 err:" + ord);
  }
  if (!Move(diamond, 2, 3, ",订单状态更新失败3,结果为 ")) {
    return Stopped(logPay, kDiamondStatus3FailMsg, "order update err3");
  }

  const std::string prop_json = base::EncodeJson(items->read).value_or(std::string());
  dao::LogPayModel target = logPay;
  target.GoodsTag = diamond.TargetGoodstag;
  target.Prop = prop_json;
  AddNum(target);
  GoodsSum(target, known);

  SendDiamondRecord(diamond, prop_json);
  return {};
}

}  // namespace options
