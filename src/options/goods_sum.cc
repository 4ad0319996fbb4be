/*
 * Moves a user's purchase counters after a paid order so that later limit checks see it. GoodsSum
 * takes one snapshot of the user's data, works out each new value from it and writes each counter
 * separately, without reading earlier writes back. GoodSum and FishSum advance fishing counters
 * the same way, GoodSum from data it reads itself and FishSum from the caller's copy. Two
 * overlapping confirmations for one user could start from the same counts and lose a purchase, so
 * the caller must keep them apart.
 */
#include "options/goods_sum.h"

#include "base/json.h"
#include "base/sprintf.h"
#include "common/logs/logs.h"
#include "configs/fish.h"
#include "configs/params.h"
#include "dao/active.h"
#include "options/order_info.h"
#include "options/pig_turnplate.h"

namespace options {
namespace {

// Writes one or a few keys of the user's data.
void Write(const dao::LogPayModel& logPay, dao::UserFields fields) {
  (void)dao::UpdateMongoUserInfo(fields, std::to_string(logPay.UserID));
}

// The lifetime and limited-time counters of a numbered goods or one of forever_limit.
void LifetimeCounters(const dao::LogPayModel& logPay, const dao::UserData& data) {
  const std::string& tag = logPay.GoodsTag;
  common::logs::Debug(logPay.OrderID, ",商品的KEY:", GoodsNumber(tag));
  if (!IsNumberedGoods(tag) && !configs::InGoodsForeverLimit(tag)) return;
  if (configs::InGoodsLimitTime(tag)) {
    const std::string window = ValueOf(data, kTjlbOrderTime);
    common::logs::Debug("tjlb_order_time:", window);
    // The window comes from what LimitTimeGoods recorded at the order check, so the purchase
    // counts toward that window even if the activity has changed since.
    CounterObject counter = AdvanceLimitTimeCounter(ReadCounterObject(data, tag), window);
    Write(logPay, {{tag, CounterText(counter)}});
    return;
  }
  Write(logPay, {{tag, AdvancePlainCounter(ValueOf(data, tag))}});
}

}  // namespace

dao::UserData LoadUserData(const dao::LogPayModel& logPay) {
  dao::UserData data = dao::GetMongoUserInfo(logPay.UserID);
  if (!data.empty()) return data;
  // The row is read only when the document is empty; it does not fill in single fields missing
  // from existing data.
  auto [row, st] = dao::UserRedisModel{}.Get(logPay.UserID);
  if (!st) {
    common::logs::Error(logPay.OrderID, base::Sprintf(",读取user_redis 错误ID:%d, 错误信息：%v",
                                                      logPay.UserID, st.error().Text()));
  }
  if (!row.Data.empty()) {
    if (base::Status decoded = base::DecodeJson(row.Data, data); !decoded) {
      common::logs::Error(logPay.OrderID,
                          base::Sprintf(",转换user_redis 错误,ID:%d,数据源：%v, 错误信息：%v",
                                        logPay.UserID, row.Data, decoded.error().Text()));
    }
  }
  return data;
}

base::Status GoodsSum(const dao::LogPayModel& logPay) {
  const dao::UserData data = LoadUserData(logPay);
  common::logs::Debug(logPay.OrderID, ",商品数量处理逻辑");
  if (data.empty()) return {};

  const CounterDates dates = CounterDates::Now();
  const std::string& tag = logPay.GoodsTag;
  // Dated by the order, not by the clock like the week and month values, so an order confirmed
  // after midnight keeps its own day.
  if (configs::InGoodsLimitDay(tag)) {
    Write(logPay,
          {{tag, CounterText(AdvanceDayCounter(ReadCounterObject(data, tag), logPay.Date))}});
  }
  if (configs::InGoodsLimitWeek(tag)) {
    CounterObject stored = ReadCounterObject(data, tag);
    common::logs::Debug("周限购数据:", stored);
    Write(logPay, {{tag, CounterText(AdvanceWeekCounter(std::move(stored), dates.monday))}});
  }
  if (configs::InGoodsLimitMonth(tag)) Write(logPay, {{tag, dates.month}});
  const bool preferential = configs::InGoodsLimitPreferential(tag).second;
  if (preferential) {
    PreferentialData streak = UpdatePreferential(ValueOf(data, tag), dates);
    Write(logPay, {{tag, PreferentialText(streak)}, {kLastPayTh, tag}});
  }
  // One key serves all treasure goods, so the three purchases a day that CheckPrecious allows are
  // shared between them.
  if (configs::GetPreciousGoods(tag)) {
    PreciousData precious = UpdatePrecious(logPay.UserID, ValueOf(data, kPreciousKey), dates);
    Write(logPay, {{kPreciousKey, PreciousText(precious)}});
  }
  if (auto [level, ok] = configs::GetGoodsPigpyBank(tag); ok) {
    SetPigLevel(NextPigLevel(level), std::to_string(logPay.UserID));
  }
  // The excluded lists keep their own text under the same tag; a counter worked out here from the
  // older snapshot would overwrite it.
  if (!configs::InGoodsLimitDay(tag) && !configs::InGoodsLimitWeek(tag) && !preferential &&
      (logPay.Attr & kAttrTurnplate) == 0) {
    LifetimeCounters(logPay, data);
  }
  return {};
}

void GoodSum(const dao::LogPayModel& logPay) {
  const dao::UserData data = dao::GetMongoUserInfo(logPay.UserID);
  common::logs::Debug(logPay.OrderID, "GoodSum begin");
  const std::string& tag = logPay.GoodsTag;
  if (!configs::FishConfigs.FishLimit.contains(tag)) return;
  std::optional<CounterObject> total = AdvanceFishCounters(
      ReadCounterObject(data, tag), tag, configs::FishConfigs, CounterDates::Now());
  // Dereferencing total relies on the FishLimit test above, which lets only goods with a total
  // counter reach this line.
  const std::string text = CounterText(*total);
  common::logs::Debug(logPay.OrderID, text);
  Write(logPay, {{tag, text}});
  dao::UserRedisModel mirror;
  mirror.UserID = logPay.UserID;
  // LoadUserData falls back to this row when the document is empty, so the total is kept in both
  // places. A failure here is logged and the first write stands.
  if (!mirror.AddOrUpdate({{tag, text}})) {
    common::logs::Error(logPay.OrderID, ",捕鱼GoodSum更新数据库失败！用户ID:", logPay.UserID);
  }
}

void FishSum(const dao::LogPayModel& logPay, const dao::UserData& data) {
  const std::string& tag = logPay.GoodsTag;
  std::optional<CounterObject> counters = AdvanceFishCounters(
      ReadCounterObject(data, tag), tag, configs::FishConfigs, CounterDates::Now());
  if (counters) Write(logPay, {{tag, CounterText(*counters)}});
}

PreferentialData UpdatePreferential(const std::string& data, const CounterDates& dates) {
  auto [stored, st] = ParsePreferentialData(data);
  // Unreadable text does not stop the update: what the parser handed back is advanced, and the
  // caller writes the result over the old text.
  if (!st) common::logs::Errorf("UpdatePreferential: json data:%s err:%v", data, st.error().Text());
  return AdvancePreferential(std::move(stored), dates);
}

// The reset's result is dropped, so the count advances even if the row could not be reset.
PreciousData UpdatePrecious(int64_t userid, const std::string& data, const CounterDates& dates) {
  (void)dao::UpdatePreciousData(userid);
  auto [stored, st] = ParsePreciousData(data);
  if (!st) common::logs::Errorf("UpdatePrecious: json data:%s err:%v", data, st.error().Text());
  return AdvancePrecious(std::move(stored), dates);
}

}  // namespace options
