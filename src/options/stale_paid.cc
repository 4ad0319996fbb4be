/*
 * Looks through two monthly order tables for paid orders past the cut-off and hands each one to
 * dao::CreatePropFailOnce. SweepStalePaid makes one bounded pass, and StalePaidSweep repeats it
 * with a sleep after each. Nothing is remembered between passes.
 */
#include "options/stale_paid.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logs/logs.h"
#include "configs/config.h"
#include "dao/log_pay.h"
#include "dao/recharge.h"
#include "dao/schema.h"

namespace options {

namespace logs = common::logs;

namespace {

// Applies to each month's query, so one sweep handles up to 2000 orders.
constexpr int64_t kRowsPerPass = 1000;
constexpr int64_t kDefaultScanSeconds = 60;

}  // namespace

int64_t SweepStalePaid(base::SysTime now) {
  // A negative setting counts as 0, which keeps the cut-off from lying after now.
  const int64_t after = std::max<int64_t>(0, configs::GetDeploy().StalePaidAfter);
  const std::string before = base::DateTimeText(now - std::chrono::seconds(after));
  const std::string month = dao::MonthOf(now);
  int64_t written = 0;
  for (const std::string& yymm : {dao::PreviousMonth(month), month}) {
    base::Result<std::vector<dao::LogPayModel>> stale =
        dao::LogPayModel{}.StalePaid(yymm, before, kRowsPerPass);
    if (!stale) {
      logs::Error("stale paid orders of pay_", yymm, " unreadable:", stale.error().Text());
      // One unreadable month does not keep the other from being swept.
      continue;
    }
    for (const dao::LogPayModel& order : *stale) {
      base::Result<int64_t> id = dao::CreatePropFailOnce(order, kStalePaidMsg);
      // An id of 0 is neither logged nor counted.
      if (!id) {
        logs::Error("插入失败PropFail表失败，订单ID:", order.OrderID);
      } else if (*id > 0) {
        logs::Error(order.OrderID, ",", kStalePaidMsg, ",userid:", order.UserID,
                    ",money:", order.Money);
        ++written;
      }
    }
  }
  return written;
}

void StalePaidSweep() {
  for (;;) {
    (void)SweepStalePaid(base::Now());  // the count is for tests; a pass logs its own failures
    int64_t scan = configs::GetDeploy().StalePaidScan;
    if (scan <= 0) scan = kDefaultScanSeconds;
    std::this_thread::sleep_for(std::chrono::seconds(scan));
  }
}

}  // namespace options
