#include "options/recharge_cap.h"

#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/sprintf.h"
#include "common/db/builder.h"
#include "common/logs/logs.h"
#include "configs/conn.h"
#include "configs/params.h"

namespace options {

namespace db = common::db;
namespace logs = common::logs;

namespace {

// A month table of the local month now.
std::string ThisMonthTable(const char* prefix) {
  return prefix + base::FormatLocal(base::Now(), "%y%m");
}

// The single value of a one-row query; nullopt for NULL (an aggregate over no rows).
base::Result<std::optional<int64_t>> QueryNumber(db::SB& sb, const db::Args& args) {
  // Building the SQL first reports a builder error before the query is run.
  if (base::Result<std::string> text = sb.ToSql(); !text) return base::Fail(text.error());
  std::optional<int64_t> value;
  if (base::Status st = sb.DB(configs::mySQLLog()).QueryRow(args).Scan(&value); !st) {
    return base::Fail(std::move(st.error()));
  }
  return value;
}

constexpr const char* kToday = "`date` = DATE_FORMAT(CURDATE(), '%Y-%m-%d')";

// The rows of the day's sum: the ID card's, or the user's without a card.
std::pair<const char*, base::Value> DayRows(uint64_t userID, const std::string& idCard) {
  if (idCard.empty()) return {"userid = ?", base::Value(userID)};
  return {"idcard = ?", base::Value(idCard)};
}

// The rows of the month's sum: the user's, or the ID card's for user id 0.
std::pair<const char*, base::Value> MonthRows(uint64_t userID, const std::string& idCard) {
  if (userID != 0) return {"userid = ?", base::Value(userID)};
  return {"idcard = ?", base::Value(idCard)};
}

// Whether the month's sum is over month_max with this order.
bool MonthPassed(int64_t goodsPrice, int64_t dayRecharge, const std::optional<int64_t>& month,
                 uint64_t userID, const std::string& idCard, int64_t monthMax) {
  if (!month) return false;
  if (logs::Enabled(logs::kDebug)) {
    logs::Debug(base::Sprintf("UserID:%d,IDCard:%s：今日当前充值总金额:%v 今月充值总金额：%v",
                              userID, idCard, dayRecharge, *month));
  }
  return goodsPrice + *month > monthMax;
}

}  // namespace

base::Result<DailyRecharge> CheckDailyRechargeAmount(int64_t goodsPrice, uint64_t userID,
                                                     const std::string& idCard) {
  const std::string table = ThisMonthTable("idcard_for_recharge_");
  logs::Debug("查询的表名：", table);
  auto [dayRows, dayKey] = DayRows(userID, idCard);
  std::optional<int64_t> total;
  DailyRecharge out;
  if (configs::GetRechargeLimit("month_max") > 0) {
    // Both sums in one query: each sums the rows that meet its own condition.
    auto [monthRows, monthKey] = MonthRows(userID, idCard);
    db::SB sb = db::Select(std::string("sum(CASE WHEN ") + dayRows + " AND " + kToday +
                           " THEN money END) as total_money, sum(CASE WHEN " + monthRows +
                           " THEN money END) as month_money");
    sb.Table(table).Where(std::string("(") + dayRows + ") OR (" + monthRows + ")");
    if (base::Result<std::string> text = sb.ToSql(); !text) return base::Fail(text.error());
    if (base::Status st = sb.DB(configs::mySQLLog())
                              .QueryRow({dayKey, monthKey, dayKey, monthKey})
                              .Scan(&total, &out.month);
        !st) {
      return base::Fail(std::move(st.error()));
    }
    out.month_read = true;
  } else {
    db::SB sb = db::Select("sum(money) as total_money");
    sb.Table(table).Where(std::string(dayRows) + " AND " + kToday);
    base::Result<std::optional<int64_t>> day = QueryNumber(sb, {dayKey});
    if (!day) return base::Fail(std::move(day.error()));
    total = *day;
  }
  if (!total) {
    out.ok = true;
    return out;
  }
  out.sum = *total;
  if (logs::Enabled(logs::kDebug)) {
    logs::Debug(base::Sprintf("UserID:%d,IDCard:%s：当前充值总金额:%v", userID, idCard, out.sum));
  }
  out.ok = goodsPrice + out.sum < kDailyRechargeCap;
  return out;
}

bool PayLimit(int64_t goodsPrice, int64_t DayRecharge, uint64_t userID, const std::string& idCard) {
  const int64_t dayMax = configs::GetRechargeLimit("day_max");
  if (dayMax > 0 && goodsPrice + DayRecharge > dayMax) return true;
  const int64_t monthMax = configs::GetRechargeLimit("month_max");
  if (monthMax <= 0) return false;
  const std::string table = ThisMonthTable("idcard_for_recharge_");
  logs::Debug("PayLimit 查询的表名：", table);
  auto [monthRows, monthKey] = MonthRows(userID, idCard);
  db::SB sb = db::Select("sum(money) as total_money");
  sb.Table(table).Where(monthRows);
  base::Result<std::optional<int64_t>> month = QueryNumber(sb, {monthKey});
  if (!month) return false;
  return MonthPassed(goodsPrice, DayRecharge, *month, userID, idCard, monthMax);
}

bool PayLimit(int64_t goodsPrice, const DailyRecharge& day, uint64_t userID,
              const std::string& idCard) {
  if (!day.month_read) return PayLimit(goodsPrice, day.sum, userID, idCard);
  const int64_t dayMax = configs::GetRechargeLimit("day_max");
  if (dayMax > 0 && goodsPrice + day.sum > dayMax) return true;
  const int64_t monthMax = configs::GetRechargeLimit("month_max");
  if (monthMax <= 0) return false;
  return MonthPassed(goodsPrice, day.sum, day.month, userID, idCard, monthMax);
}

// Only orders with status 2 are counted, so pending ones do not matter. A failed query gives
// false, which leaves the attribute bit unset in getOrderAttr.
bool CheckIsDailyFirstRecharge(uint64_t userID, const std::string& rechargeDate) {
  db::SB sb = db::Select("count(*) as total");
  sb.Table(ThisMonthTable("pay_")).Where("userid = ? AND `date` = ? AND `status` = 2");
  base::Result<std::optional<int64_t>> count = QueryNumber(sb, {userID, rechargeDate});
  return count && *count && **count == 0;
}

}  // namespace options
