// What a delivered order adds to the buyer's totals: the account total, VIP experience, the
// recharge totals and accumulated-recharge state of the user data (the day's yuan, the award
// levels reached, the days paid), the "tiredness" event and the jackpot ranking. Nothing here
// fails the confirmation: a failure is logged where it happens (the account total's only at
// debug level, by its data access, and with a prop_fail row; a lost user-data write with a
// prop_fail row) and the next step runs.
//
//   options::UpdateRechargeMoney(order, diamond_row, is_fish_order);
//
// The confirmation host holds the buyer's lock around the call; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "dao/log_pay.h"
#include "dao/recharge.h"
#include "options/confirm_deps.h"
#include "options/user_writes.h"

namespace options {

// The Kafka topic of the recharge event of brand 2.
inline constexpr const char* kTirednessTopic = "tiredness";
// The fixed message of the prop_fail row left by a refused VIP experience grant.
inline constexpr const char* kExperienceFailMsg = "道具操作失败";

// Adds the order's money to the account total, gives VIP experience (item 19, one per whole yuan,
// at least 1) unless it is a fishing order, then runs Activetive on a copy of the order whose
// goods tag is the diamond exchange's target goods when there is one. A refused grant and a
// failed account-total update ("UpdateRechargeMoney用户金额写入失败: <error>") each leave a
// prop_fail row. With known, the user data is the confirmation's shared read; the "tiredness"
// event goes to deps' producer and, without known, the user data to deps' user store.
// With switchHash (StartSwitchHashRead), the activity lookups take the hash already being read.
void UpdateRechargeMoney(
    const dao::LogPayModel& logPay, const std::optional<dao::PayDiamond>& diamond, bool isfish,
    SharedUserData* known = nullptr, const ConfirmDeps& deps = ProcessDeps(),
    const std::shared_future<base::Result<std::map<std::string, std::string>>>& switchHash = {});

// The recharge totals of the user data (pay_money, last_pay_money, last_pay_time), and while an
// accumulated-recharge activity is open for the order the day's yuan ("lcshl_money_<today>"),
// the award levels reached ("lcshl_awards_<today>"), the days paid (lcshl_date) and, for brand
// 2, the "tiredness" event; then the order's money joins the jackpot ranking of the day when the
// jackpot activity is open for it. The two activity lookups share one read of the switch hash
// (and of the table); the totals are one compare-and-set, from known when given (else from deps'
// user store), and the event goes to deps' producer.
void Activetive(
    const dao::LogPayModel& logPay, SharedUserData* known = nullptr,
    const ConfirmDeps& deps = ProcessDeps(),
    const std::shared_future<base::Result<std::map<std::string, std::string>>>& switchHash = {});

}  // namespace options
