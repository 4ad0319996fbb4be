// The activity lookups of the payment confirmation: which accumulated-recharge activity a paid
// order counts towards (CheckAmount) and whether the jackpot activity is open for it
// (CheckGoodsActive). Both apply the order-side rules of options/active_check.h to the stored
// order instead of the request, with the confirmation side's own record choice and log lines.
//
//   auto [active, err] = options::CheckAmount(uid, tag, app, channel, region);
//   if (err) ... active.Data ...                       // the award levels
//   auto [result, open] = options::CheckGoodsActive("chdjc", order);
//   if (open) activity_id = result.at("id");
//
// Nothing is cached across calls: every lookup reads the "ActiveSwitch" hash, maybe the
// `active_switch` table, and the test-user list afresh, and writes nothing. The lookups of one
// confirmation share one ActiveSwitchReads, so the hash and the table are read once for both.
//
//   options::ActiveSwitchReads reads;
//   auto [active, err] = options::CheckAmount(uid, tag, app, channel, region, &reads);
//   auto [result, open] = options::CheckGoodsActive("chdjc", order, &reads);
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dao/as/active_switch.h"
#include "dao/log_pay.h"

namespace options {

// The accumulated-recharge activity codes.
inline constexpr const char* kActiveLcshl = "lcshl";
inline constexpr const char* kActiveLcsfl = "lcsfl";
inline constexpr const char* kActiveLcshf = "lcshf";

// "active switch not exist": no accumulated-recharge activity applies to the order.
const base::Error& ErrActiveSwitchNotExist();

// The "ActiveSwitch" hash and the `active_switch` rows of the accumulated-recharge and jackpot
// codes, each read at most once, on first need, for the lookups that share them. A failed read
// is kept, and each lookup logs it with its own line. Used by one thread at a time.
class ActiveSwitchReads {
 public:
  ActiveSwitchReads() = default;
  // With the hash's read started already (StartSwitchHashRead): Hash() takes its result.
  explicit ActiveSwitchReads(
      std::shared_future<base::Result<std::map<std::string, std::string>>> hash)
      : started_(std::move(hash)) {}

  // The whole hash, fields in ascending name order, or the read's error.
  const base::Result<std::map<std::string, std::string>>& Hash();
  // The table's rows of "lcshl", "lcsfl", "lcshf" and "chdjc" in the database's order, or the
  // query's error.
  const base::Result<std::vector<dao::as::ActiveSwitch>>& Rows();

 private:
  std::shared_future<base::Result<std::map<std::string, std::string>>> started_;
  std::optional<base::Result<std::map<std::string, std::string>>> hash_;
  std::optional<base::Result<std::vector<dao::as::ActiveSwitch>>> rows_;
};

// The read of the "ActiveSwitch" hash that every lookup starts with, started on a task of its
// own: a confirmation starts it once the order is paid, so that it runs while the items are
// delivered.
std::shared_future<base::Result<std::map<std::string, std::string>>> StartSwitchHashRead();

// The order-side check run on a stored order: buyer, goods tag, channel and app pair and region
// come from the order, and the hash's first record of each field with the code is taken whatever
// its status (a closed record in the hash settles the answer; a later field's record wins, the
// fields being visited in ascending name order). The result {"id", "tjlb_buy_time"} and true when
// open, else an empty map and false. Log lines begin with the order number.
// With reads, the hash (and for the jackpot code the table) come from there.
std::pair<std::map<std::string, std::string>, bool> CheckGoodsActive(
    const std::string& activeID, const dao::LogPayModel& logPay, ActiveSwitchReads* reads = nullptr);

// The first accumulated-recharge activity ("lcshl", "lcsfl", "lcshf", any status) that applies
// to the buyer's order, with no error; else an empty record and ErrActiveSwitchNotExist(). The
// candidates are the hash's records of those codes, fields in ascending name order and each
// field's array in order; only when the hash holds none, the table's rows in the database's
// order. A closed candidate applies to test users only, unless its is_debug is "0"; a debug-only
// one to test users only; an empty open_condition or open_times never applies. With reads, the
// hash and the table come from there.
std::pair<dao::as::ActiveSwitch, base::Status> CheckAmount(
    int64_t userID, const std::string& goodsTag, int64_t appID, int64_t channelID,
    const std::string& region, ActiveSwitchReads* reads = nullptr);

}  // namespace options
