/*
 * Answers recharge questions by querying month tables in the log database: how much was paid
 * today, whether a purchase would pass the configured limits, and whether paid orders exist for a
 * date. The checks build their query, run it through QueryNumber and only read. The
 * idcard_for_recharge_ totals depend on the rows IDCardForRecharge writes after confirmation.
 */
#include "options/recharge_cap.h"

#include <optional>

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

}  // namespace

base::Result<DailyRecharge> CheckDailyRechargeAmount(int64_t goodsPrice, uint64_t userID,
                                                     const std::string& idCard) {
  const std::string table = ThisMonthTable("idcard_for_recharge_");
  logs::Debug("查询的表名：", table);
  db::SB sb = db::Select("sum(money) as total_money");
  sb.Table(table);
  db::Args args;
  // With an ID card the sum covers every user recorded under that card; without one it covers this
  // user alone.
  if (idCard.empty()) {
    sb.Where("userid = ? AND `date` = DATE_FORMAT(CURDATE(), '%Y-%m-%d')");
    args = {userID};
  } else {
    sb.Where("idcard = ? AND `date` = DATE_FORMAT(CURDATE(), '%Y-%m-%d')");
    args = {idCard};
  }
  base::Result<std::optional<int64_t>> total = QueryNumber(sb, args);
  if (!total) return base::Fail(std::move(total.error()));
  if (!*total) return DailyRecharge{.ok = true, .sum = 0};
  const int64_t sum = **total;
  logs::Debug(base::Sprintf("UserID:%d,IDCard:%s：当前充值总金额:%v", userID, idCard, sum));
  // The comparison is strict, so a total that exactly reaches the cap is not ok.
  return DailyRecharge{.ok = goodsPrice + sum < kDailyRechargeCap, .sum = sum};
}

// True means the purchase is over a limit. A limit of 0 or less is switched off.
bool PayLimit(int64_t goodsPrice, int64_t DayRecharge, uint64_t userID, const std::string& idCard) {
  const int64_t dayMax = configs::GetRechargeLimit("day_max");
  // Reaching the limit exactly is allowed: with a day limit of 1000 and 900 already paid, a price
  // of 100 goes on to the month check and 101 is stopped.
  if (dayMax > 0 && goodsPrice + DayRecharge > dayMax) return true;
  const int64_t monthMax = configs::GetRechargeLimit("month_max");
  if (monthMax <= 0) return false;
  const std::string table = ThisMonthTable("idcard_for_recharge_");
  logs::Debug("PayLimit 查询的表名：", table);
  db::SB sb = db::Select("sum(money) as total_money");
  sb.Table(table);
  db::Args args;
  // The user id takes precedence here, and the card is used only when the id is 0, the reverse of
  // the choice in CheckDailyRechargeAmount.
  if (userID != 0) {
    sb.Where("userid = ?");
    args = {userID};
  } else {
    sb.Where("idcard = ?");
    args = {idCard};
  }
  base::Result<std::optional<int64_t>> month = QueryNumber(sb, args);
  // A failed query and a month without rows both count as not limited.
  if (!month || !*month) return false;
  logs::Debug(base::Sprintf("UserID:%d,IDCard:%s：今日当前充值总金额:%v 今月充值总金额：%v", userID,
                            idCard, DayRecharge, **month));
  return goodsPrice + **month > monthMax;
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
