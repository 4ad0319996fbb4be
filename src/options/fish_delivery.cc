#include "options/fish_delivery.h"

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/fish.h"
#include "dao/cas.h"
#include "dao/recharge.h"
#include "options/prop_delivery.h"
#include "platform/mysql/pool.h"
#include "platform/phpserialize/phpserialize.h"
#include "ziruvar/prop/client.h"

namespace options {
namespace {

// The user's items read for the month-card rule.
const std::vector<int32_t> kMonthCardRead = {287, 288, 289, 290, 293};
// A month card bought again within this many days of the last one (counting both) is refused.
constexpr int64_t kMonthCardDays = 30;

FishGoodsCounterFn& FishGoodsCounter() {
  static FishGoodsCounterFn counter;
  return counter;
}

// An item text read leniently: a keyed map, each key an item id (0 when not a number), each
// value's text form a decimal integer, a leading '+' allowed (0 when not, counted in bad_amounts).
struct FishItems {
  PropMap items;
  std::string unread;  // the reader's error, or why the text is no keyed map
  int bad_amounts = 0;
};
FishItems ReadFishItems(const std::string& text) {
  FishItems out;
  base::Result<base::Value> read = platform::phpserialize::Unserialize(text);
  if (!read) {
    out.unread = read.error().Text();
    return out;
  }
  if (!read->AsMap()) {
    out.unread = "not a keyed map: " + text;
    return out;
  }
  for (const auto& [key, value] : *read->AsMap()) {
    std::optional<int64_t> amount = base::ParseInt64(base::Text(value), base::PlusSign::kAllowed);
    if (!amount) ++out.bad_amounts;
    out.items[common::utils::Atoi(base::Text(key))] = amount.value_or(0);
  }
  return out;
}

// Packs a date into decimal digits, so 5 March 2024 becomes 20240305. Differences of such numbers
// are not day counts, which is why the month-card rule measures its period with TimeSub.
int64_t DateNumber(const base::LocalTime& lt) {
  return int64_t{lt.year} * 10000 + lt.month * 100 + lt.day;
}

// The local midnight of a stored month-card date: its first eight digits as year, month and
// day. None when there are fewer than eight digits or they name no calendar date.
std::optional<base::SysTime> MonthCardDate(int64_t v) {
  const std::string s = std::to_string(v);
  if (s.size() < 8) return std::nullopt;
  base::LocalTime lt{.year = std::stoi(s.substr(0, 4)),
                     .month = std::stoi(s.substr(4, 2)),
                     .day = std::stoi(s.substr(6, 2))};
  // The range test still lets 31 February through. The round trip through a real time catches it,
  // because no time converts back to that day, so the compared fields differ.
  if (lt.month < 1 || lt.month > 12 || lt.day < 1 || lt.day > 31) return std::nullopt;
  base::SysTime t = base::FromLocal(lt);
  base::LocalTime back = base::ToLocal(t);
  if (back.year != lt.year || back.month != lt.month || back.day != lt.day) return std::nullopt;
  return t;
}

// Records a stage failure: the fail text, the prop_fail row naming it, and false.
std::pair<FishStage, bool> Refuse(const dao::LogPayModel& logPay, FishStage dataMap,
                                  const std::string& fail) {
  dataMap["fail"] = fail;
  RecordPropFail(logPay, fail);
  return {std::move(dataMap), false};
}

// The month-card rule on the goods map: item 290 becomes the difference that brings the
// user's stored date to today. The fail text when the card is refused.
std::optional<std::string> ApplyMonthCard(const dao::LogPayModel& logPay, PropMap& goods,
                                          FishStage& dataMap) {
  const base::SysTime now = base::Now();
  const int64_t today = DateNumber(base::ToLocal(now));
  ziruvar::prop::ItemMap have = ziruvar::prop::GetOnlineProps(
      base::Context::Background(), static_cast<uint32_t>(logPay.UserID), kMonthCardRead);
  dataMap["userProp"] = base::Value(have);
  if (have.empty()) {
    // A read always answers every asked item, so an empty answer is a failed read: adding
    // today's date to a stored date that could not be read would corrupt it.
    common::logs::Error(logPay.OrderID, ",月卡日期读取失败");
    return "月卡日期读取失败,月卡未发放！";
  }
  // The index operator yields 0 when the answer lacks item 290, which then counts as no card so
  // far. With 0 stored, the whole date number is the amount to give.
  const int64_t v = have[kMonthCardItem];
  if (v <= 0) {
    goods[kMonthCardItem] = today;
    return std::nullopt;
  }
  // A stored value that names no date counts as a date long past.
  if (std::optional<base::SysTime> last = MonthCardDate(v)) {
    // Counting both days, a card of 20240101 is refused on 20240130 (29 + 1 = 30) and accepted on
    // 20240131 (30 + 1 = 31).
    if (TimeSub(now, *last) + 1 <= kMonthCardDays) {
      common::logs::Error(logPay.OrderID, ",此次月卡充值在有效期内充值无效");
      return "此次月卡充值在有效期内充值无效！";
    }
  }
  // The amount the goods text gave for item 290 is replaced. With 20240101 stored and today
  // 20240205, the amount is 104, which added to the stored number gives 20240205.
  goods[kMonthCardItem] = today - v;
  return std::nullopt;
}

using Grants = std::map<std::string, std::map<std::string, std::string>>;

// The stored first-recharge data with the order's grants merged in, as text; none when it cannot
// be written.
std::optional<std::string> MergedGrants(const dao::LogPayModel& logPay, const std::string& stored,
                                        const Grants& grants) {
  const std::string& no = logPay.OrderID;
  Grants data;
  if (!stored.empty()) {
    if (base::Status dst = base::DecodeJson(stored, data); !dst) {
      common::logs::Error(no, ",捕鱼首充数据解析失败:", dst.error().Text());
      data.clear();
    }
  }
  for (const auto& [k, v] : grants) data[k] = v;
  base::Result<std::string> text = base::EncodeJson(data);
  if (!text) {
    common::logs::Error(no, ",捕鱼首充数据生成失败:", text.error().Text());
    return std::nullopt;
  }
  common::logs::Debug(no, *text);
  return *std::move(text);
}

// The user's first-recharge row: made by the first fishing order, its data merged with every
// later order's grants. The merge writes only while the row holds the data read, and a row made
// by another instance meanwhile makes the insert merge instead, so no grant is lost.
void KeepFirstRecharge(const dao::LogPayModel& logPay) {
  const std::string& no = logPay.OrderID;
  const std::string uid = std::to_string(logPay.UserID);

  Grants grants;
  const configs::FishGoods* goods = nullptr;
  if (const configs::FishCatalogue* c = configs::GetFish(logPay.AppID, logPay.ChannelID)) {
    if (auto it = c->find(logPay.GoodsTag); it != c->end()) goods = &it->second;
  }
  const std::string now = base::DateTimeText(base::Now());
  if (goods) {
    const auto& p = goods->Prop;
    if (auto it = p.find("287"); it != p.end()) {
      grants["287"] = {{it->second, now}};
    } else if (auto it288 = p.find("288"); it288 != p.end()) {
      grants["288"] = {{it288->second, now}};
    }
    for (const auto& [k, amount] : p) {
      if (k != "287" && k != "288") grants[k] = {{amount, now}};
    }
  }

  auto merge = [&](const dao::FirstRechargeFish& first) -> base::Result<bool> {
    common::logs::Debug(no, "非首充！");
    std::optional<std::string> text = MergedGrants(logPay, first.Data, grants);
    if (!text) return true;  // logged; nothing to write
    if (*text == first.Data) return true;
    base::Result<int64_t> rows = dao::UpdateFirstRechargeFishIf(uid, first.Data, *text);
    if (!rows) {
      common::logs::Error(no, ",捕鱼首充表更新数据失败！用户ID:", logPay.UserID);
      return base::Fail(std::move(rows.error()));
    }
    return *rows > 0;
  };
  auto create = [&]() -> base::Result<bool> {
    common::logs::Debug(no, "首充");
    std::string data;
    if (!grants.empty()) {
      base::Result<std::string> text = base::EncodeJson(grants);
      if (!text) {
        common::logs::Error(no, ",捕鱼首充数据生成失败:", text.error().Text());
      } else {
        data = *text;
      }
    }
    if (goods) {
      common::logs::Debug(no, "fish：", base::Value(*goods));
      common::logs::Debug(base::Value(goods->Prop));
    }
    common::logs::Debug(no, "dataMap：", base::Value(grants));
    common::logs::Debug{data};
    dao::FirstRechargeFish row{.Userid = logPay.UserID,
                               .ProductId = logPay.ProductID,
                               .ChannelId = logPay.ChannelID,
                               .Data = data,
                               .Time = now,
                               .Money = logPay.Money,
                               .OrderId = logPay.OrderID};
    base::Result<int64_t> id = dao::CreateFirstRechargeFish(row);
    if (!id && id.error().Is(platform::mysql::ErrDuplicateEntry())) return false;  // merge now
    if (!id) {
      common::logs::Error(no, ",捕鱼首充插入错误!用户ID:", logPay.UserID);
      common::logs::Error(no, ",", id.error().Text());
      return base::Fail(std::move(id.error()));
    }
    return true;
  };

  base::Result<int> kept =
      dao::RetryOnConflict("first_recharge_fish " + uid, [&]() -> base::Result<bool> {
        base::Result<dao::FirstRechargeFish> first = dao::QueryFirstRechargeFishByUserid(uid);
        common::logs::Debug(no, "fisrstdata userid:", first ? first->Userid : 0);
        if (!first && !first.error().Is(dao::ErrFishFirstNotExist())) {
          return base::Fail(std::move(first.error()));
        }
        return first && first->Userid != 0 ? merge(*first) : create();
      });
  if (!kept) {
    common::logs::Error(no, ",捕鱼首充记录失败:", kept.error().Text());
    RecordPropFail(logPay, "捕鱼首充记录失败: " + kept.error().Text());
  }
}

}  // namespace

void SetFishGoodsCounter(FishGoodsCounterFn counter) {
  FishGoodsCounter() = std::move(counter);
}

// Both times are cut to local midnight first, so 23:50 and 00:10 the next day are one day apart
// although only twenty minutes passed.
int64_t TimeSub(base::SysTime t1, base::SysTime t2) {
  auto midnight = [](base::SysTime t) {
    base::LocalTime lt = base::ToLocal(t);
    return base::FromLocal({.year = lt.year, .month = lt.month, .day = lt.day});
  };
  const double hours =
      std::chrono::duration<double, std::ratio<3600>>(midnight(t1) - midnight(t2)).count();
  return static_cast<int64_t>(std::trunc(hours / 24));
}

bool PayUser(const dao::LogPayModel& logPay, SharedUserData* known) {
  common::logs::Debug(logPay.OrderID, "PayUser begin");
  auto [dataMap, ok] = NormalGift(logPay, known);
  if (ok) payFishSuccessProp(logPay, dataMap);
  return ok;
}

std::pair<FishStage, bool> NormalGift(const dao::LogPayModel& logPay, SharedUserData* known) {
  const std::string& no = logPay.OrderID;
  const auto uid = static_cast<uint32_t>(logPay.UserID);
  common::logs::Debug(no, "normalGift begin");
  common::logs::Debug(no, "logPay:", base::Value(logPay));
  FishStage dataMap;

  PropMap goods;
  if (!logPay.Prop.empty() && logPay.Prop != "a:0:{}") {
    FishItems read = ReadFishItems(logPay.Prop);
    if (!read.unread.empty()) {
      common::logs::Error(no, ",normalGift 反序列化出错！", read.unread);
      dataMap["fail"] = "反序列化出错！";
      RecordPropFail(logPay, "捕鱼道具反序列化出错！");
      return {std::move(dataMap), false};
    }
    if (read.bad_amounts > 0) {
      common::logs::Error(no, ",捕鱼道具数量不是整数,按0发放");
      RecordPropFail(logPay, "捕鱼道具数量不是整数");
    }
    goods = std::move(read.items);
    if (goods.contains(kMonthCardItem)) {
      if (std::optional<std::string> fail = ApplyMonthCard(logPay, goods, dataMap)) {
        return Refuse(logPay, std::move(dataMap), *fail);
      }
    }
    common::logs::Debug("捕鱼月卡--:", base::Value(goods));
    common::logs::Debug(no, "捕鱼道具操作:", base::Value(goods));
    if (!OpDataXX(uid, kRechargeOp, goods, DeliveryExt(logPay, {}), 0)) {
      RecordPropFail(logPay, "捕鱼道具操作失败");
      common::logs::Error("道具操作失败,用户ID:", logPay.UserID, ",订单ID:", no,
                          ",捕鱼-道具操作结果:", false, ", MSG：道具操作失败");
    }
  }

  PropMap vip;
  if (!logPay.VipProp.empty() && logPay.VipProp != "a:0:{}") {
    FishItems read = ReadFishItems(logPay.VipProp);
    if (!read.unread.empty()) {
      common::logs::Error(no, "err", read.unread);
      dataMap["fail"] = "VIP反序列化出错！";
      RecordPropFail(logPay, "捕鱼VIP赠送反序列化出错！");
      return {std::move(dataMap), false};
    }
    if (read.bad_amounts > 0) {
      common::logs::Error(base::Value(logPay), "VIP道具数量不是整数,按0发放");
      RecordPropFail(logPay, "捕鱼VIP赠送道具数量不是整数");
    }
    vip = std::move(read.items);
    if (!vip.empty()) {
      common::logs::Debug(no, "VIP商品");
      common::logs::Debug(no, "捕鱼VIPProp道具操作：", base::Value(vip));
      if (!OpDataXX(uid, kRechargeOp, vip, DeliveryExt(logPay, {"vip"}), 0)) {
        RecordPropFail(logPay, "捕鱼VIP赠送发货失败: VIP赠送道具失败");
        common::logs::Error("道具操作失败,订单ID:", no, ",捕鱼VIP-道具操作结果:", false,
                            ", MSG:道具操作失败");
      }
    }
  }

  dataMap["propMap"] = base::Value(goods);
  dataMap["vipMap"] = base::Value(vip);
  if (const auto& counter = FishGoodsCounter()) counter(logPay, known);
  return {std::move(dataMap), true};
}

void payFishSuccessProp(const dao::LogPayModel& logPay, const FishStage& dataMap) {
  const std::string& no = logPay.OrderID;
  common::logs::Debug(no, "payFishSuccessProp begin");
  common::logs::Debug(no, "dataMap:", base::Value(dataMap));
  PropMap credit;
  // Integer division drops the part below a whole yuan: Money 650 gives 6 and a credit of 24000,
  // while Money 99 gives 0 and no operation is sent.
  if (const int64_t yuan = logPay.Money / 100; yuan > 0) {
    credit[kFishCreditItem] = yuan * kFishCreditPerYuan;
  }
  common::logs::Debug(no, ",捕鱼-payFishSuccessProp 操作道具:", base::Value(credit));
  if (!credit.empty() && !OpDataXX(static_cast<uint32_t>(logPay.UserID), kRechargeOp, credit,
                                   DeliveryExt(logPay, {"recharge"}), 0)) {
    RecordPropFail(logPay, "捕鱼记录步骤失败:道具操作失败");
    common::logs::Error("VANTU操作失败,用户ID:", logPay.UserID, ",订单ID:", no,
                        ",捕鱼-道具操作结果:", false, " ,MSG:道具操作失败");
  }
  auto prop = dataMap.find("propMap");
  if (prop == dataMap.end()) return;
  common::logs::Debug(no, "propMaps:", prop->second);
  KeepFirstRecharge(logPay);
}

}  // namespace options
