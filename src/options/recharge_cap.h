// What a player has already paid, as three order-time checks read it from the order database:
// the daily cap per ID card (or per user without one) that refuses an order, the recharge-limit
// flag of the order reply (daily and monthly limits of the parameter catalogue), and whether the
// user has no delivered order on a given date (an attribute bit of the order).
//
//   base::Result<options::DailyRecharge> day = options::CheckDailyRechargeAmount(price, id, card);
//   if (!day) reply(125, "金额检查错误" + day.error().Text());
//   else if (!day->ok) reply(125, "本日充值已超限额");
//   bool flag = options::PayLimit(price, day->sum, id, card);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace options {

// A day's total of money (fen) from which an order is refused.
inline constexpr int64_t kDailyRechargeCap = 2000000;

struct DailyRecharge {
  bool ok = false;  // the order may go on
  int64_t sum = 0;  // today's recharges of the ID card (or of the user without one)
  // The month's sum PayLimit compares with month_max, read with the day's when month_max is
  // above 0 (none: no rows); month_read tells whether it was.
  std::optional<int64_t> month;
  bool month_read = false;
};

// Sums money of idcard_for_recharge_YYMM (the month of the local date now) over the ID card's
// rows of the database's current date, or the user's rows when the card is empty. ok is false
// when price plus sum reaches kDailyRechargeCap. A day without rows passes with sum 0. Any other
// database failure is the error, so the cap never opens because the database is away. While
// recharge_limit month_max is above 0 the same query also sums the month for PayLimit.
base::Result<DailyRecharge> CheckDailyRechargeAmount(int64_t goodsPrice, uint64_t userID,
                                                     const std::string& idCard);

// True when the recharge_limit day_max (when above 0) is passed by price plus DayRecharge, or
// month_max (when above 0) by price plus the month's sum of the user (of the ID card for user
// id 0). A failed or empty month query reads false.
bool PayLimit(int64_t goodsPrice, int64_t DayRecharge, uint64_t userID, const std::string& idCard);
// The same with the day's check: the month's sum it read is used instead of a query of its own.
bool PayLimit(int64_t goodsPrice, const DailyRecharge& day, uint64_t userID,
              const std::string& idCard);

// True when the current month's order table has no delivered (status 2) order of the user dated
// rechargeDate; false when the query fails.
bool CheckIsDailyFirstRecharge(uint64_t userID, const std::string& rechargeDate);

}  // namespace options
