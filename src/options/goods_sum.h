// The purchase counters a paid order moves once its items are delivered, written to the user data
// in the format of options/user_counters.h, so that the order-side limits (options/goods_limit.h)
// see the purchase. GoodsSum serves the goods delivered through the prop server; GoodSum the
// total counter of a fishing goods.
//
//   options::GoodsSum(order);  // ordinary orders, under the confirmation's per-user lock
//
// The confirmation serialises the updates of one user around these calls; they take no lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/user.h"
#include "options/user_counters.h"

namespace options {

// The buyer's user data for the delivery side: the MongoDB document, or, when that reads empty,
// the JSON object of the user's MySQL user_redis row (a failed read or a text that does not
// decode is logged with the order number and the map stays empty).
dao::UserData LoadUserData(const dao::LogPayModel& logPay);

// Advances, from the user data read once at the start, each counter the goods has: day counter
// (order date), week counter, month marker, daily-special streak with last_pay_th, daily
// treasure, piggy-bank level, and, for numbered goods and goods of forever_limit that are not
// day-, week-limited, daily specials or wheel-doubled orders, the limited-time pack counter or
// the plain counter. Nothing is written when the user data is empty. Always gives no error.
base::Status GoodsSum(const dao::LogPayModel& logPay);

// The total counter of a goods of fish_limit: dated today, sum + 1, written to the user data and
// merged into the user's user_redis row. Other goods are left alone.
void GoodSum(const dao::LogPayModel& logPay);

// The fishing counters the confirmation moves for a fishing order, from the user data it read
// before the delivery: the total of a fish_limit goods, else the day and week counters of
// fish_day_limit and fish_week_limit in the one object under the tag. Other goods are left alone.
void FishSum(const dao::LogPayModel& logPay, const dao::UserData& data);

// The daily-special streak after a purchase now from its stored text: continuous goes on when
// the last purchase was yesterday, else restarts at 1.
PreferentialData UpdatePreferential(const std::string& data,
                                    const CounterDates& dates = CounterDates::Now());
// The daily-treasure count after a purchase now; first resets the user's pay_precious_log row to
// the default treasure.
PreciousData UpdatePrecious(int64_t userid, const std::string& data,
                            const CounterDates& dates = CounterDates::Now());

}  // namespace options
