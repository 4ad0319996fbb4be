/*
 * Moves a paid order's purchase counters by handing WriteUserData a rule that turns stored user
 * data into the new texts. A rule may run again on freshly read data when another writer got in
 * between, so the rules here only compute and log, and writes to other stores follow the
 * compare-and-set. GoodsSum goes through WriteFromUserData and may compute from the user_redis
 * mirror, while GoodSum and FishSum compute from the document alone. After a successful write
 * GoodsSum and GoodSum hand the result to SharedUserData::Wrote, so that the confirmation's next
 * step starts from it.
 */
#include "options/goods_sum.h"

#include <functional>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/sprintf.h"
#include "common/logs/logs.h"
#include "configs/fish.h"
#include "configs/params.h"
#include "dao/active.h"
#include "options/order_info.h"
#include "options/pig_turnplate.h"
#include "options/prop_delivery.h"
#include "options/user_writes.h"

namespace options {
namespace {

// The lifetime and limited-time counters of a numbered goods or one of forever_limit, into out.
void LifetimeCounters(const dao::LogPayModel& logPay, const dao::UserData& data,
                      dao::UserData& out) {
  const std::string& tag = logPay.GoodsTag;
  common::logs::Debug(logPay.OrderID, ",商品的KEY:", GoodsNumber(tag));
  if (!IsNumberedGoods(tag) && !configs::InGoodsForeverLimit(tag)) return;
  // The window is the one LimitTimeGoods records on the order side, so the count moved here is the
  // count that check reads. Goods outside the limited-time list keep a bare text with no window.
  if (configs::InGoodsLimitTime(tag)) {
    const std::string window = ValueOf(data, kTjlbOrderTime);
    common::logs::Debug("tjlb_order_time:", window);
    out[tag] = CounterText(AdvanceLimitTimeCounter(ReadCounterObject(data, tag), window));
    return;
  }
  out[tag] = AdvancePlainCounter(ValueOf(data, tag));
}

// Every counter key GoodsSum writes, each step computed from data (the later step's text wins
// where two write one key).
dao::UserData GoodsCounters(const dao::LogPayModel& logPay, const dao::UserData& data,
                            const CounterDates& dates) {
  // Holds just the keys to write. Each step reads data and not out, so a repeated run after a lost
  // compare-and-set gives a full result from the newer data alone.
  dao::UserData out;
  const std::string& tag = logPay.GoodsTag;
  if (configs::InGoodsLimitDay(tag)) {
    out[tag] = CounterText(AdvanceDayCounter(ReadCounterObject(data, tag), logPay.Date));
  }
  if (configs::InGoodsLimitWeek(tag)) {
    CounterObject stored = ReadCounterObject(data, tag);
    common::logs::Debug("周限购数据:", stored);
    out[tag] = CounterText(AdvanceWeekCounter(std::move(stored), dates.monday));
  }
  if (configs::InGoodsLimitMonth(tag)) out[tag] = dates.month;
  const bool preferential = configs::InGoodsLimitPreferential(tag).second;
  if (preferential) {
    out[tag] = PreferentialText(UpdatePreferential(ValueOf(data, tag), dates));
    out[kLastPayTh] = tag;
  }
  if (configs::GetPreciousGoods(tag)) {
    out[kPreciousKey] = PreciousText(PreciousAfter(ValueOf(data, kPreciousKey), dates));
  }
  // The wheel flag is the one getOrderAttr sets for an order with both beforeOrd and probability.
  // Such an order does not use up the goods' lifetime or limited-time count.
  if (!configs::InGoodsLimitDay(tag) && !configs::InGoodsLimitWeek(tag) && !preferential &&
      (logPay.Attr & kAttrTurnplate) == 0) {
    LifetimeCounters(logPay, data, out);
  }
  return out;
}

// The fishing counters of the order's goods in data, as the text to write; none for other goods.
std::optional<std::string> FishCounterText(const dao::LogPayModel& logPay,
                                           const dao::UserData& data, const CounterDates& dates) {
  const std::string& tag = logPay.GoodsTag;
  std::optional<CounterObject> counters =
      AdvanceFishCounters(ReadCounterObject(data, tag), tag, configs::FishConfigs, dates);
  // Whether there are counters depends on the tag and not on the stored data; FishSum relies on
  // this when it probes with empty data.
  if (!counters) return std::nullopt;
  return CounterText(*counters);
}

}  // namespace

dao::UserData MirrorUserData(const dao::LogPayModel& logPay) {
  dao::UserData data;
  base::Result<dao::UserRedisModel> read = dao::UserRedisModel{}.Get(logPay.UserID);
  if (!read) {
    common::logs::Error(logPay.OrderID, base::Sprintf(",读取user_redis 错误ID:%d, 错误信息：%v",
                                                      logPay.UserID, read.error().Text()));
  }
  // A failed read becomes an empty row, so the caller gets an empty map and cannot tell the
  // failure from a user without a mirror; just the log shows it.
  const dao::UserRedisModel row = read.value_or(dao::UserRedisModel{});
  if (!row.Data.empty()) {
    if (base::Status decoded = base::DecodeJson(row.Data, data); !decoded) {
      common::logs::Error(logPay.OrderID,
                          base::Sprintf(",转换user_redis 错误,ID:%d,数据源：%v, 错误信息：%v",
                                        logPay.UserID, row.Data, decoded.error().Text()));
    }
  }
  return data;
}

base::Result<dao::UserData> LoadUserData(const dao::LogPayModel& logPay, SharedUserData* known) {
  SharedUserData own(logPay.UserID);
  SharedUserData& data = known != nullptr ? *known : own;
  const base::Result<dao::UserData>& read = data.Document();
  // An error is passed on as it is. The mirror is asked only after a read that succeeded and found
  // nothing, so an outage of the document store never makes the older copy count as current.
  if (!read || !read->empty()) return read;
  return data.Mirror(logPay);
}

bool WriteFromUserData(const dao::LogPayModel& logPay, std::string_view step,
                       const std::function<dao::UserData(const dao::UserData&)>& rule,
                       bool needsData, SharedUserData* known) {
  SharedUserData own(logPay.UserID);
  SharedUserData& data = known != nullptr ? *known : own;
  const base::Result<dao::UserData>& read = data.Document();
  if (!read) {
    SkipUserWrites(logPay, step, read.error());
    return false;
  }
  // The compare-and-set holds the document's values; the rule computes from the mirror while
  // the document holds none.
  dao::UserData mirror;
  if (read->empty()) mirror = data.Mirror(logPay);
  // With needsData false the step still runs on an empty map, for rules that can start from
  // nothing.
  if (needsData && read->empty() && mirror.empty()) return false;
  // The conditions come from the document (*read) even when the values come from the mirror.
  // Conditions built from mirror texts would never match a document that lacks those keys.
  std::optional<dao::UserCas> done = WriteUserData(
      logPay, step, *read,
      [&](const dao::UserData& stored) { return rule(stored.empty() ? mirror : stored); },
      data.Users());
  if (done) data.Wrote(std::move(done->stored), done->written);
  // True means that there was data to compute from, not that the write landed: a write that could
  // not be made leaves done empty and still ends here. GoodsSum therefore goes on to its treasure
  // and piggy-bank steps in that case too.
  return true;
}

void GoodsSum(const dao::LogPayModel& logPay, SharedUserData* known) {
  common::logs::Debug(logPay.OrderID, ",商品数量处理逻辑");
  // Taken once and captured by the rule, so that a retry across midnight still counts the purchase
  // on the day it began with.
  const CounterDates dates = CounterDates::Now();
  const std::string& tag = logPay.GoodsTag;
  // Nothing is counted for a user without data.
  if (!WriteFromUserData(
          logPay, "GoodsSum",
          [&](const dao::UserData& data) { return GoodsCounters(logPay, data, dates); },
          /*needsData=*/true, known)) {
    return;
  }
  // The writes to other stores run once, whatever the user data's tries.
  // UpdatePreciousData logs its own failure.
  if (configs::GetPreciousGoods(tag)) (void)dao::UpdatePreciousData(logPay.UserID);
  if (auto [level, ok] = configs::GetGoodsPigpyBank(tag); ok) {
    if (base::Status st = SetPigLevel(NextPigLevel(level), std::to_string(logPay.UserID)); !st) {
      RecordPropFail(logPay, "GoodsSum存钱罐等级写入失败: " + st.error().Text());
    }
  }
}

void GoodSum(const dao::LogPayModel& logPay, SharedUserData* known) {
  SharedUserData own(logPay.UserID);
  SharedUserData& shared = known != nullptr ? *known : own;
  const base::Result<dao::UserData>& data = shared.Document();
  common::logs::Debug(logPay.OrderID, "GoodSum begin");
  const std::string& tag = logPay.GoodsTag;
  if (!configs::FishConfigs.FishLimit.contains(tag)) return;
  if (!data) return SkipUserWrites(logPay, "GoodSum", data.error());
  const CounterDates dates = CounterDates::Now();
  std::optional<dao::UserCas> done = WriteUserData(
      logPay, "GoodSum", *data,
      [&](const dao::UserData& stored) {
        // Dereferencing the text below rests on the FishLimit check above: AdvanceFishCounters has
        // to yield counters for a tag in that table.
        std::optional<std::string> text = FishCounterText(logPay, stored, dates);
        common::logs::Debug(logPay.OrderID, text.value_or(""));
        return dao::UserData{{tag, *text}};
      },
      shared.Users());
  if (!done) return;
  // Only stored is moved out; written must stay intact because the mirror update below reads it.
  shared.Wrote(std::move(done->stored), done->written);
  dao::UserRedisModel mirror;
  mirror.UserID = logPay.UserID;
  // The mirror gets the very text that won the compare-and-set, so both stores agree. When the
  // document write failed, the return above keeps the mirror from running ahead of it.
  if (base::Result<int64_t> kept = mirror.AddOrUpdate({{tag, done->written.at(tag)}}); !kept) {
    common::logs::Error(logPay.OrderID, ",捕鱼GoodSum更新数据库失败！用户ID:", logPay.UserID);
    RecordPropFail(logPay, "捕鱼GoodSum更新user_redis失败: " + kept.error().Text());
  }
}

void FishSum(const dao::LogPayModel& logPay, const base::Result<dao::UserData>& data,
             bool totalCounted, const UserStore& users) {
  const std::string& tag = logPay.GoodsTag;
  // The delivery already moved a total-limited goods' counter for this order.
  if (totalCounted && configs::FishConfigs.FishLimit.contains(tag)) return;
  const CounterDates dates = CounterDates::Now();
  // Probes with empty data whether the goods has fishing counters at all. Being before the error
  // check, it keeps a failed read from leaving a prop_fail row for other goods, and it is what
  // allows the dereference in the rule.
  if (!FishCounterText(logPay, {}, dates)) return;
  if (!data) return SkipUserWrites(logPay, "FishSum", data.error());
  // A write that could not be made is logged and recorded by WriteUserData.
  (void)WriteUserData(
      logPay, "FishSum", *data,
      [&](const dao::UserData& stored) {
        return dao::UserData{{tag, *FishCounterText(logPay, stored, dates)}};
      },
      users);
}

PreferentialData UpdatePreferential(const std::string& data, const CounterDates& dates) {
  auto [stored, st] = ParsePreferentialData(data);
  // A text that does not parse is logged but does not stop the purchase from counting: the advance
  // goes on from what the parser returned.
  if (!st) common::logs::Errorf("UpdatePreferential: json data:%s err:%v", data, st.error().Text());
  return AdvancePreferential(std::move(stored), dates);
}

// GoodsCounters calls this one and not UpdatePrecious, because its rule can run several times
// while the pay_precious_log reset belongs after the write, once.
PreciousData PreciousAfter(const std::string& data, const CounterDates& dates) {
  auto [stored, st] = ParsePreciousData(data);
  if (!st) common::logs::Errorf("UpdatePrecious: json data:%s err:%v", data, st.error().Text());
  return AdvancePrecious(std::move(stored), dates);
}

PreciousData UpdatePrecious(int64_t userid, const std::string& data, const CounterDates& dates) {
  (void)dao::UpdatePreciousData(userid);  // logs its own failure
  return PreciousAfter(data, dates);
}

}  // namespace options
