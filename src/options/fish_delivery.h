// Delivery of an order of a fishing app, in two stages: NormalGift gives the goods items (with
// the month-card rule on item 290) and the VIP gift and moves the goods' purchase counter; only
// when it succeeded does payFishSuccessProp credit item 292 for the money paid and keep the
// user's first-recharge record. Every delivery that gives nothing leaves a prop_fail row naming
// the cause (a refused operation, an unreadable text, an amount that is not a number, a month
// card refused or whose stored date could not be read).
//
//   if (!options::PayUser(order)) logs::Error(order.OrderID, ",捕鱼发货异常！orderid:", ...);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/value.h"
#include "dao/log_pay.h"

namespace options {

// The stage result of NormalGift: "userProp" (the user's amounts read for the month card),
// "propMap" and "vipMap" (the items given; both present after a successful stage), "fail" (text,
// only on failure).
using FishStage = std::map<std::string, base::Value>;

// Item ids of the fishing delivery.
inline constexpr int64_t kMonthCardItem = 290;   // date of the last month card, YYYYMMDD
inline constexpr int64_t kFishCreditItem = 292;  // 4000 per whole yuan paid
inline constexpr int64_t kFishCreditPerYuan = 4000;

class SharedUserData;

// Runs NormalGift, then payFishSuccessProp when it succeeded; gives NormalGift's flag. known, the
// confirmation's shared user data, goes to the goods counter.
bool PayUser(const dao::LogPayModel& logPay, SharedUserData* known = nullptr);

// The first stage: goods items, month card, VIP gift, purchase counter.
std::pair<FishStage, bool> NormalGift(const dao::LogPayModel& logPay,
                                      SharedUserData* known = nullptr);

// The second stage: item 292 and the first-recharge record (kept when dataMap holds "propMap").
void payFishSuccessProp(const dao::LogPayModel& logPay, const FishStage& dataMap);

// Whole days from t2's local date to t1's local date, truncated toward zero (negative when t2's
// date is later).
int64_t TimeSub(base::SysTime t1, base::SysTime t2);

// The fishing goods' purchase counter that the first stage moves once its items are out (the
// delivery counters' GoodSum); the first confirmation sets it (once, before any delivery).
// Unset, no counter moves.
// It is given the order and the confirmation's shared user data (null outside a confirmation).
using FishGoodsCounterFn = std::function<void(const dao::LogPayModel&, SharedUserData*)>;
void SetFishGoodsCounter(FishGoodsCounterFn counter);

}  // namespace options
