/*
 * Decides whether a buyer may still purchase a goods by holding counters from the user's data
 * against configured limits, and replaces the goods' items where the amount depends on a streak, a
 * multiple or the day's link. checkGoodsLimit drives the checks in turn over one reading of the
 * user data and stops at the first refusal, whose text is the error. Day, week and window counters
 * carry the period they belong to, so a counter from an older period stops counting without being
 * reset. The checks compare counters but do not raise them.
 */
#include "options/goods_limit.h"

#include "base/saturating.h"
#include "base/task_pool.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "dao/active.h"

namespace options {

namespace {

using common::utils::Atoi64;

// The treasure offered when the user's link is not set for today.
constexpr const char* kDefaultPreciousTag = "goods223";
constexpr int64_t kDefaultPreciousMultiple = 12;
// Compared with >=, so a count of 3 dated today refuses the fourth purchase.
constexpr int64_t kPreciousPerDay = 3;
constexpr int64_t kMainCurrency = 15;

// Group n of a level, group 0 when n is out of range; empty when the level has no group.
std::vector<configs::GoodsProp> GroupOf(const std::vector<std::vector<configs::GoodsProp>>& groups,
                                        int64_t n) {
  if (groups.empty()) return {};
  // n comes from request text, so both bounds are tested before indexing: with two groups, 1 gives
  // the second, while 2 and -1 give the first.
  if (n >= 0 && n < static_cast<int64_t>(groups.size())) return groups[n];
  return groups[0];
}

// A stored object for a check that logs a value it cannot read and then passes.
std::optional<CounterObject> ReadLogged(const dao::UserData& data, const std::string& key,
                                        const char* what) {
  const std::string value = ValueOf(data, key);
  auto parsed = ParseCounterObject(value);
  if (!parsed) {
    common::logs::Error(what, " data error, goods:", common::logs::Outside(key),
                        " data:", common::logs::Outside(value),
                        " err:", common::logs::Outside(parsed.error().Text()));
    // None makes the calling check pass, so a damaged counter does not block the buyer.
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

// Applies goods.Limit per day to goods on the day list, and over the counter's whole life to goods
// on neither the day, time nor week list. With a limit of 2, a sum of 2 dated today refuses, while
// the same object passes tomorrow.
base::Status DayGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data) {
  if (configs::InGoodsLimitDay(goods.Tag)) {
    CounterObject day = ReadCounterObject(data, goods.Tag);
    if (Member(day, "time") == CounterDates::Now().today &&
        MemberCount(day, "sum") >= goods.Limit) {
      return base::Fail("当天已经无法购买过此商品");
    }
    return {};
  }
  // Time-window and week goods are left out because their sum belongs to a period that
  // LimitTimeGoods and WeekGoodsCheck compare; judged here, an old period's sum would still
  // refuse.
  if (!configs::InGoodsLimitTime(goods.Tag) && !configs::InGoodsLimitWeek(goods.Tag)) {
    if (MemberCount(ReadCounterObject(data, goods.Tag), "sum") >= goods.Limit) {
      return base::Fail("您已经无法购买此商品.次数超额");
    }
  }
  return {};
}

// The number allowed comes from the week list, not from goods.Limit, and the counter's "time" must
// hold this week's Monday for its sum to count.
base::Status WeekGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data) {
  if (!configs::InGoodsLimitWeek(goods.Tag) || !data.contains(goods.Tag)) return {};
  std::optional<CounterObject> week = ReadLogged(data, goods.Tag, "week limit");
  if (!week) return {};
  const std::string monday = CounterDates::Now().monday;
  common::logs::Debug("周限购数据:", CounterText(*week), " monday:", monday);
  if (Member(*week, "time") == monday &&
      MemberCount(*week, "sum") >= configs::GetGoodsLimitWeek(goods.Tag)) {
    return base::Fail("本周购买次数超过限制");
  }
  return {};
}

// The stored value is compared whole with the current month's text rather than parsed as a counter
// object. There is no count, so a match alone refuses.
base::Status MonthGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data) {
  if (configs::InGoodsLimitMonth(goods.Tag) &&
      ValueOf(data, goods.Tag) == CounterDates::Now().month) {
    return base::Fail("本月购买次数超过限制");
  }
  return {};
}

// A goods with a total limit is judged by that alone; the others can be held to a day limit and a
// week limit together, and must pass both.
base::Status CheckFishLimt(const std::string& goodsTag, const dao::UserData& data,
                           const configs::FishConfig& rules) {
  if (auto total = rules.FishLimit.find(goodsTag); total != rules.FishLimit.end()) {
    if (!data.contains(goodsTag)) return {};
    std::optional<CounterObject> counters = ReadLogged(data, goodsTag, "fish limit");
    if (counters && MemberCount(*counters, "sum") >= total->second) {
      return base::Fail("超过购买限制");
    }
    return {};
  }
  // Taken once, so the day and week comparisons cannot fall on different sides of midnight.
  const CounterDates dates = CounterDates::Now();
  if (auto day = rules.FishDayLimit.find(goodsTag); day != rules.FishDayLimit.end()) {
    if (!data.contains(goodsTag)) return {};
    std::optional<CounterObject> counters = ReadLogged(data, goodsTag, "fish day limit");
    // An unreadable day counter passes the goods at once, so the week rule below is not consulted
    // either.
    if (!counters) return {};
    if (counters->contains("time") && Member(*counters, "time") == dates.today &&
        MemberCount(*counters, "sum") >= day->second) {
      return base::Fail("本日购买次数超过限制");
    }
  }
  if (auto week = rules.FishWeekLimit.find(goodsTag);
      week != rules.FishWeekLimit.end() && data.contains(goodsTag)) {
    // The week count sits under a key that is the Monday date itself, beside "time" and "sum" in
    // the same object. A new week looks up a new key, so last week's count no longer matters.
    std::optional<CounterObject> counters = ReadLogged(data, goodsTag, "fish week limit");
    if (counters && counters->contains(dates.monday) &&
        MemberCount(*counters, dates.monday) >= week->second) {
      return base::Fail("本周购买次数超过限制");
    }
  }
  return {};
}

// Needs an open activity, whose "tjlb_buy_time" text identifies the sales window. A purchase
// counter applies only when its "tjlb_time" equals that window, so the limit starts afresh with
// each new window.
base::Status LimitTimeGoods(const dao::UserData& data, const configs::GoodsConfig& goods,
                            const ParmMap& parmMap) {
  common::logs::Debug("限时礼包购买， 进入校验");
  auto [active, open] = PayCheckGoodsActive(kActiveLimitTime, goods.Tag, parmMap);
  if (!open) return base::Fail("限时特价礼包活动未开启");
  const std::string window = ValueOf(active, "tjlb_buy_time");
  // Written only when the window changed, and before the count is judged, so the stored window can
  // move even if the order is then refused. The data in hand is not updated, which is harmless to
  // the check below because it uses the local window text.
  if (ValueOf(data, kTjlbOrderTime) != window) {
    // A failed write prints itself; the check goes on with the window read above.
    (void)dao::UpdateMongoUserInfo({{kTjlbOrderTime, base::Value(window)}},
                                   ValueOf(parmMap, "userid"));
  }
  if (!ValueOf(data, goods.Tag).empty()) {
    CounterObject pack = ReadCounterObject(data, goods.Tag);
    if (Member(pack, "tjlb_time") == window && MemberCount(pack, "sum") >= goods.Limit) {
      return base::Fail("您此次活动已经次数超额，不能再购买");
    }
  }
  common::logs::Debug("限时礼包购买， 结束校验");
  return {};
}

// Gives the reward level, 1 to 3 for a non-negative streak. Paid yesterday with Continuous 1 gives
// level 2, and 2 or more gives 3; a missed day falls back to 1. A payment made today would also
// give 1, so the caller has to rule that out first. The saturating add keeps a huge stored count
// from overflowing before the cap.
int64_t GetPreferentialProp(const PreferentialData& d, const CounterDates& dates) {
  if (d.PayTime != dates.yesterday) return 1;
  return std::min<int64_t>(base::SaturatingAdd(d.Continuous, 1), 3);
}

// Picks the item group for the buyer's streak level. The flag means "already bought today", not
// "found"; when it is true the caller refuses and ignores the group. The fallback is the level 1
// group, used for a first purchase, an unreadable streak or a level that is not configured.
std::pair<std::vector<configs::GoodsProp>, bool> PreferentialGoodsCheck(
    const std::string& goodsTag, const std::string& propGroup,
    const configs::PreferentialLevels& levels, const dao::UserData& data) {
  const int64_t n = Atoi64(propGroup);
  auto first = levels.find(1);
  std::vector<configs::GoodsProp> fallback =
      first == levels.end() ? std::vector<configs::GoodsProp>{} : GroupOf(first->second, n);
  const std::string value = ValueOf(data, goodsTag);
  if (value.empty()) return {fallback, false};
  auto [streak, st] = ParsePreferentialData(value);
  if (!st) {
    common::logs::Errorf("tehui: json  data:%s err:%v", common::logs::Outside(value),
                         common::logs::Outside(st.error().Text()));
    return {fallback, false};
  }
  const CounterDates dates = CounterDates::Now();
  if (streak.PayTime == dates.today) return {fallback, true};
  const int64_t level = GetPreferentialProp(streak, dates);
  if (auto it = levels.find(level); it != levels.end()) return {GroupOf(it->second, n), false};
  common::logs::Errorf("未配置特惠礼包奖励:%s_%d", common::logs::Outside(goodsTag), level);
  return {fallback, false};
}

// Gives the multiple for the day's link, or refuses. Unlike the other counters here, an unreadable
// count is a refusal, not a pass.
base::Result<int64_t> CheckPrecious(const std::string& goodsTag, const std::string& precious,
                                    int64_t userid) {
  const CounterDates dates = CounterDates::Now();
  if (!precious.empty()) {
    auto [count, st] = ParsePreciousData(precious);
    if (!st) {
      common::logs::Errorf("Precious: json  data:%s err:%v", common::logs::Outside(precious),
                           common::logs::Outside(st.error().Text()));
      return base::Fail("数据格式异常,请联系客服");
    }
    if (count.PayTime == dates.today && count.Count >= kPreciousPerDay) {
      return base::Fail("今日购买次数已超过,明天再来");
    }
  }
  dao::Precious row;
  row.UserID = userid;
  if (!row.GetPrecious()) return base::Fail("获取Precious error");
  std::string tag = row.Goodstag;
  int64_t multiple = row.Multiple;
  // A stored link holds only on its own date. One that is missing a date, dated another day, or
  // has neither tag nor multiple gives way to the default goods and multiple, so the comparison
  // below always has a link to test.
  if (!row.Date.Valid || row.Date.String != dates.today || (tag.empty() && multiple == 0)) {
    tag = kDefaultPreciousTag;
    multiple = kDefaultPreciousMultiple;
  }
  if (tag != goodsTag) return base::Fail("该链接已经失效,请重新下单");
  return multiple;
}

std::shared_future<base::Result<dao::UserData>> StartUserDataRead(const ParmMap& parmMap) {
  // The user id is copied into the task, so the read does not depend on parmMap still existing
  // when it runs.
  return base::StartReused(
      [uid = ValueOf(parmMap, "userid")] { return dao::ReadMongoUserInfo(base::Value(uid)); });
}

// goodsPointer and propMap are changed along the way, so after a refusal they may already hold
// part of the changes and should not be used for an order. Later item replacements win over
// earlier ones when a tag is on several lists.
base::Status checkGoodsLimit(const ParmMap& parmMap, configs::GoodsConfig& goodsPointer,
                             PropMap& propMap,
                             const std::shared_future<base::Result<dao::UserData>>& userData) {
  const std::string& tag = goodsPointer.Tag;

  // Beans returned to the buyer, up to the goods' Ext.
  const int64_t backDou = Atoi64(ValueOf(parmMap, "back_dou"));
  // A negative Ext turns the return off: back_dou is then ignored, not refused. With Ext 500, a
  // back_dou of 500 is accepted and 501 is refused.
  if (backDou > 0 && goodsPointer.Ext >= 0) {
    if (backDou > goodsPointer.Ext) return base::Fail("返还数值大于规定值");
    propMap[kMainCurrency] = backDou;
  }

  const int64_t vip = Atoi64(ValueOf(parmMap, "viplevel"));
  if (vip < goodsPointer.VipLevel.Min) return base::Fail("VIP等级未到达制定购买等级");
  // A negative Max means no upper bound; otherwise both ends are included, so Min 2 and Max 5
  // admit levels 2 to 5.
  if (goodsPointer.VipLevel.Max >= 0 && vip > goodsPointer.VipLevel.Max) {
    return base::Fail("VIP等级超过制定购买等级");
  }

  const std::string uid = ValueOf(parmMap, "userid");
  // Limits checked against counters that could not be read would let every limit pass.
  base::Result<dao::UserData> read =
      userData.valid() ? userData.get() : dao::ReadMongoUserInfo(base::Value(uid));
  if (!read) return base::Fail(std::move(read.error()));
  // get() on a shared future gives a const reference, so read is a copy of its result. Moving out
  // of that copy leaves the data intact for other holders of the future.
  const dao::UserData data = *std::move(read);

  // A turnplate follow-up order is not held to the lifetime limit.
  const bool turnplate =
      !ValueOf(parmMap, "beforeOrd").empty() && !ValueOf(parmMap, "probability").empty();
  if (!turnplate && configs::InGoodsForeverLimit(tag) &&
      CountOf(ValueOf(data, tag)) >= configs::GetGoodsForeverLimit(tag)) {
    return base::Fail("该商品已经达到限购次数！");
  }

  // The day, week and month rules all hang on a positive catalogue Limit, including the week rule,
  // whose own number comes from the week list.
  if (goodsPointer.Limit > 0) {
    if (!ValueOf(data, tag).empty()) {
      if (base::Status st = DayGoodsCheck(goodsPointer, data); !st) return st;
    }
    if (base::Status st = WeekGoodsCheck(goodsPointer, data); !st) return st;
    if (base::Status st = MonthGoodsCheck(goodsPointer, data); !st) return st;
  }

  if (ValueOf(parmMap, "isfish") == "true") {
    if (base::Status st = CheckFishLimt(tag, data, configs::FishConfigs); !st) return st;
  }

  const bool reviewedApp = ValueOf(parmMap, "app_id") == "1001" &&
                           ValueOf(parmMap, "channel_id") == "16" &&
                           ValueOf(parmMap, "isreview") == "1";
  // This one combination of app, channel and review flag skips only the two activity checks; every
  // limit before and after still applies.
  if (!reviewedApp && !tag.empty()) {
    common::logs::Info("goodstag:", common::logs::Outside(tag));
    if (configs::InGoodsLimitTime(tag)) {
      if (base::Status st = LimitTimeGoods(data, goodsPointer, parmMap); !st) return st;
    }
    if (configs::InGoodsLimitPrize(tag) &&
        !PayCheckGoodsActive(kActiveJackpot, tag, parmMap).second) {
      return base::Fail("超豪大奖池活动未开启");
    }
  }

  if (auto [levels, found] = configs::InGoodsLimitPreferential(tag); found) {
    auto [group, bought] = PreferentialGoodsCheck(tag, ValueOf(parmMap, "propGroup"), levels, data);
    if (bought) return base::Fail("该商品今日已达到购买次数！");
    // An empty group leaves the catalogue's items in place instead of producing an order with
    // nothing to give.
    if (!group.empty()) goodsPointer.Props = std::move(group);
  }

  if (auto [range, found] = configs::InGoodsGoodLuck(tag); found) {
    const int64_t p = Atoi64(ValueOf(parmMap, "probability"));
    if (p > range.Max || p < range.Min) return base::Fail("鸿运礼包倍数不合法");
    // The range test above bounds p before it is multiplied. p counts in tenths and each unit of
    // Price is worth 100: p 15 at Price 6 gives 15 * 6 * 100 / 10 = 900.
    goodsPointer.Props = {{kMainCurrency, p * goodsPointer.Price * 100 / 10}};
  }

  if (configs::GetPreciousGoods(tag)) {
    auto multiple = CheckPrecious(tag, ValueOf(data, kPreciousKey), Atoi64(uid));
    if (!multiple) return base::Fail(multiple.error());
    // Here the multiple is whole and each unit of Price gives 10 per multiple: the default 12 at
    // Price 6 gives 10 * 12 * 6 = 720.
    goodsPointer.Props = {{kMainCurrency, 10 * *multiple * goodsPointer.Price}};
  }
  return {};
}

}  // namespace options
