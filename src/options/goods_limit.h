// The purchase limits an order must pass before its number is made (checkGoodsLimit): returned
// beans, the goods' VIP range, lifetime, day, week and month limits, the fishing limits, the
// limited-time pack and jackpot activities, and the three goods families whose items the check
// decides (daily special, lucky pack, daily treasure). The counts come from the user data in the
// format of options/user_counters.h; the activity switches from options/active_check.h.
//
//   std::map<int64_t, int64_t> propMap;
//   if (base::Status st = options::checkGoodsLimit(parmMap, goods, propMap); !st) {
//     reply(124, st.error().Text());  // the refusal's text is shown to the buyer
//   }
//
// A refusal is an error whose text is the message for the buyer. The checks store nothing but
// the user's `tjlb_order_time` (limited-time packs) and, through the daily treasure, an empty
// `pay_precious_log` row for a user without one.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "configs/fish.h"
#include "configs/goods.h"
#include "configs/params.h"
#include "dao/user.h"
#include "options/active_check.h"
#include "options/user_counters.h"

namespace options {

// Runs every rule in order; the first refusal ends it. A failed read of the user data is a
// refusal with the read's error text. On success propMap may hold item 15
// (returned beans) and goodsPointer.Props may be replaced (daily special, lucky pack, treasure).
// Reads `viplevel`, `back_dou`, `userid`, `beforeOrd`, `probability`, `isfish`, `app_id`,
// `channel_id`, `isreview`, `propGroup` and, through the activity check, `region`.
// With userData (StartUserDataRead) the user data is the one already being read.
base::Status checkGoodsLimit(const ParmMap& parmMap, configs::GoodsConfig& goodsPointer,
                             PropMap& propMap,
                             const std::shared_future<base::Result<dao::UserData>>& userData = {});

// The read of the user data that checkGoodsLimit makes (dao::ReadMongoUserInfo of "userid"),
// started on a task of its own: the order handler starts it before it reads the day's recharge
// sums, so that the two reads are one wait of the order.
std::shared_future<base::Result<dao::UserData>> StartUserDataRead(const ParmMap& parmMap);

// The day limit of a goods with a stored value: its day counter for goods of goods_limit_day,
// else the `sum` of an object stored under the tag (goods neither limited-time nor weekly).
base::Status DayGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data);
// The weekly count of week_limit against the counter of this week's Monday.
base::Status WeekGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data);
// Once per calendar month for goods of goods_limit_month.
base::Status MonthGoodsCheck(const configs::GoodsConfig& goods, const dao::UserData& data);
// The fishing limits: the total of fish_limit alone, else the day and week limits.
base::Status CheckFishLimt(const std::string& goodsTag, const dao::UserData& data,
                           const configs::FishConfig& rules);
// The limited-time pack: the "tjlb" activity open, the window recorded under tjlb_order_time,
// and the pack's counter of this window below the goods' Limit.
base::Status LimitTimeGoods(const dao::UserData& data, const configs::GoodsConfig& goods,
                            const ParmMap& parmMap);

// The daily special's item group for today (group propGroup of the streak level, group 0 when
// out of range) and whether it was already bought today.
std::pair<std::vector<configs::GoodsProp>, bool> PreferentialGoodsCheck(
    const std::string& goodsTag, const std::string& propGroup,
    const configs::PreferentialLevels& levels, const dao::UserData& data);
// The streak level of a purchase today: 1 unless the last one was yesterday, then continuous + 1,
// at most 3.
int64_t GetPreferentialProp(const PreferentialData& d,
                            const CounterDates& dates = CounterDates::Now());

// The daily treasure's multiple for this goods, or the refusal.
base::Result<int64_t> CheckPrecious(const std::string& goodsTag, const std::string& precious,
                                    int64_t userid);

}  // namespace options
