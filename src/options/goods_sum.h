// The purchase counters a paid order moves once its items are delivered, written to the user data
// in the format of options/user_counters.h, so that the order-side limits (options/goods_limit.h)
// see the purchase. GoodsSum serves the goods delivered through the prop server; GoodSum the
// total counter of a fishing goods.
//
//   options::GoodsSum(order);  // ordinary orders, under the confirmation's per-user lock
//
// The confirmation serialises the updates of one user inside this process around these calls;
// across instances every counter is written by compare-and-set.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/user.h"
#include "options/user_counters.h"
#include "options/user_writes.h"

namespace options {

// The buyer's user data for the delivery side: the MongoDB document, or, when that reads empty,
// the JSON object of the user's MySQL user_redis row (a failed read of that row or a text that
// does not decode is logged with the order number and the map stays empty). A failed MongoDB read
// is the error: the writes that would compute from it are skipped, never made from nothing.
// With known, the read is the confirmation's shared one (read there, or taken from there).
base::Result<dao::UserData> LoadUserData(const dao::LogPayModel& logPay,
                                         SharedUserData* known = nullptr);
// The mirror's part of LoadUserData: the user_redis row's JSON object, read and logged as there.
dao::UserData MirrorUserData(const dao::LogPayModel& logPay);

// The compare-and-set of a delivery step whose rule computes from the user data: the MongoDB
// document read now (a failed read skips the step with SkipUserWrites), and while the document
// holds no text the mirror's data for the rule (the write's conditions stay those of the
// document). False, nothing written, when the read failed, or when both are empty and the step
// needsData. With known, the document and the mirror are the confirmation's shared reads, and
// what the write found and set is left there for the next step.
bool WriteFromUserData(const dao::LogPayModel& logPay, std::string_view step,
                       const std::function<dao::UserData(const dao::UserData&)>& rule,
                       bool needsData = true, SharedUserData* known = nullptr);

// Advances, from the user data read at the start, each counter the goods has: day counter
// (order date), week counter, month marker, daily-special streak with last_pay_th, daily
// treasure, piggy-bank level, and, for numbered goods and goods of forever_limit that are not
// day-, week-limited, daily specials or wheel-doubled orders, the limited-time pack counter or
// the plain counter. The counter keys go in one compare-and-set (options/user_writes.h): when
// another writer changed one of them meanwhile, they are computed again from the data read
// again. Nothing is written when the user data is empty; a failed read skips the writes with a
// prop_fail row; every failure is logged (and recorded) here, none reaches the caller. With
// known, the user data is the confirmation's shared read and its store (see WriteFromUserData).
void GoodsSum(const dao::LogPayModel& logPay, SharedUserData* known = nullptr);

// The total counter of a goods of fish_limit: dated today, sum + 1, written to the user data
// (compare-and-set) and the written text merged into the user's user_redis row. Other goods are
// left alone. With known, the user data is the confirmation's shared read.
void GoodSum(const dao::LogPayModel& logPay, SharedUserData* known = nullptr);

// The fishing counters the confirmation moves for a fishing order, from the user data it read
// before the delivery (compare-and-set, so a concurrent writer's count is kept): the total of a
// fish_limit goods unless totalCounted (the delivery's GoodSum already moved it for this
// order), else the day and week counters of fish_day_limit and fish_week_limit in the one object
// under the tag. Other goods are left alone; a failed read skips the write with a prop_fail row.
// The write goes to users.
void FishSum(const dao::LogPayModel& logPay, const base::Result<dao::UserData>& data,
             bool totalCounted = false, const UserStore& users = ProcessDeps().users);

// The daily-special streak after a purchase now from its stored text: continuous goes on when
// the last purchase was yesterday, else restarts at 1.
PreferentialData UpdatePreferential(const std::string& data,
                                    const CounterDates& dates = CounterDates::Now());
// The daily-treasure count after a purchase now from its stored text (pure: it stores nothing).
PreciousData PreciousAfter(const std::string& data, const CounterDates& dates);
// The daily-treasure count after a purchase now; first resets the user's pay_precious_log row to
// the default treasure.
PreciousData UpdatePrecious(int64_t userid, const std::string& data,
                            const CounterDates& dates = CounterDates::Now());

}  // namespace options
