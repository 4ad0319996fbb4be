/*
 * Matches a stored order, or the details of one, against activity records and settles which
 * record, if any, covers it. CheckGoodsActive picks one record for a given code and puts it
 * through the goods, status, place and window tests; CheckAmount walks a candidate list and stops
 * at the first record that AmountApplies accepts. Both take records from the Redis hash first and
 * turn to the database only when the hash yields nothing they can use. The two paths differ on
 * purpose-built details such as empty open conditions and test users, so a change to one does not
 * carry over to the other.
 */
#include "options/active_lookup.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "options/active_check.h"
#include "options/user_counters.h"

namespace options {

namespace {

using dao::as::ActiveSwitch;

// The string_view parameter makes these comparisons go by text; two plain const char pointers
// would be compared by address.
bool IsAccumulatedRecharge(std::string_view code) {
  return code == kActiveLcshl || code == kActiveLcsfl || code == kActiveLcshf;
}

// The whole switch hash, fields in ascending name order; a failed read is logged (led by who)
// and counts as empty.
std::map<std::string, std::string> SwitchHash(const std::string& who, std::string_view message) {
  auto hash = configs::GetRedis()->HGetAll(dao::as::kActiveSwitchKey);
  if (!hash) {
    common::logs::Error(who, std::string(message), hash.error().Text());
    // With an empty map both callers find no record and go on to the table, so a failed Redis read
    // does not by itself refuse the order.
    return {};
  }
  return *std::move(hash);
}

// Whether the open condition admits the order's pair and region; an empty condition admits
// everybody. Lines are led by who.
bool OrderConditionAdmits(const ActiveSwitch& rec, const std::string& who, const std::string& pair,
                          const std::string& region) {
  if (rec.OpenCondition.empty()) return true;
  auto cond = JsonTextMembers(rec.OpenCondition);
  if (!cond) {
    common::logs::Error(who, "active switch open condition error,", rec.ActiveID);
    return false;
  }
  const std::string channel_app = ValueOf(*cond, "channel_app");
  // A channel_app stored as a number or a list reads as "" and limits nothing, while a condition
  // that does not decode at all has been refused above.
  if (!channel_app.empty() && !ChannelAppCovered(channel_app, pair)) {
    common::logs::Debug(who, "活动不在本游戏地区内开通,APP，CHANNELID", pair);
    return false;
  }
  const std::string record_region = ValueOf(*cond, "region");
  if (!RegionAdmitted(record_region, region)) {
    common::logs::Debug(who, "活动不在地区开通,region:", record_region);
    return false;
  }
  return true;
}

}  // namespace

const base::Error& ErrActiveSwitchNotExist() {
  // Built on the first call, which C++ makes thread-safe; the returned reference stays valid while
  // the program runs.
  static const base::Error e = base::Error::Sentinel("active switch not exist");
  return e;
}

std::pair<std::map<std::string, std::string>, bool> CheckGoodsActive(
    const std::string& activeID, const dao::LogPayModel& logPay) {
  const std::string& ord = logPay.OrderID;
  const std::pair<std::map<std::string, std::string>, bool> refused{{}, false};

  // The first record of each field with the code, whatever its status; a later field wins.
  std::optional<ActiveSwitch> taken = ScanActiveSwitches(
      SwitchHash(ord, ",获取活动redis数据错误"), activeID, false,
      [&](const base::Error& e) { common::logs::Error(ord, ",活动数据转换失败:", e.Text()); });
  // A hash record whose id reads as 0 counts as not found, and the table's row replaces it even
  // though the code matched.
  if (!taken || common::utils::Atoi64(taken->ID) == 0) {
    common::logs::Debug(ord, ",数据库查询的活动数据：", activeID);
    auto [row, st] = ActiveSwitch{}.Get(activeID);
    common::logs::Debug(ord, ",数据库查询结果：", row);
    taken = std::move(row);
  }
  // Either the scan or the table branch has filled taken, so the dereference is valid. rec refers
  // into taken, which must not be reassigned below.
  const ActiveSwitch& rec = *taken;

  // A "tjlb" record goes on with its data unread, even when that is empty; for other codes empty
  // data refuses.
  if (activeID != kActiveLimitTime) {
    if (rec.Data.empty()) return refused;
    auto data = JsonTextMembers(rec.Data);
    if (!data) {
      common::logs::Error(logPay.UserID, "active switch data error,", activeID);
      return refused;
    }
    const std::string goodids = ValueOf(*data, "goodids");
    if (goodids.empty()) return refused;
    if (!GoodsTagCovered(goodids, logPay.GoodsTag)) {
      common::logs::Debug(ord, "goods tag 不在活动里面", activeID, " - ", logPay.GoodsTag);
      return refused;
    }
  }

  // A test user skips both the closed and the debug-only refusal but must still pass the pair,
  // region and window tests below.
  if (!GetTestUser(logPay.UserID)) {
    if (common::utils::Atoi64(rec.Status) == 0) {
      common::logs::Debug(ord, "活动关闭:", activeID);
      return refused;
    }
    if (common::utils::Atoi64(rec.IsDebug) == 1) {
      common::logs::Debug(ord, "活动是调试的:", activeID);
      return refused;
    }
  }

  // The channel comes first: channel 15 and app 7 give "15-7,", which is found in a channel_app of
  // "3-7,15-7" once that has its closing comma.
  const std::string pair =
      ChannelAppPair(std::to_string(logPay.ChannelID), std::to_string(logPay.AppID));
  if (!OrderConditionAdmits(rec, ord, pair, logPay.Region)) return refused;

  // Unlike an empty open condition, which admits everybody, empty open times refuse, test users
  // included.
  if (rec.OpenTimes.empty()) {
    common::logs::Debug(ord, "后台未设置活动时间,active type:", activeID);
    return refused;
  }
  std::optional<ActiveWindow> window =
      CheckActiveWindow(rec.OpenTimes, rec.IsTimeOffOn, base::Now(), WindowLog{.prefix = ord});
  if (!window) return refused;
  // The window leaves as text: a start of 100 and an end of 200 give "100_200".
  return {{{"id", rec.ID}, {"tjlb_buy_time", window->Text()}}, true};
}

namespace {

// The candidates of CheckAmount: the hash's records of the three codes, else the table's rows.
std::vector<ActiveSwitch> AmountCandidates(int64_t userID) {
  std::vector<ActiveSwitch> out;
  // The map returned by value lives until the loop ends, so field and value stay valid throughout.
  for (const auto& [field, value] : SwitchHash(std::to_string(userID), "获取活动redis数据错误")) {
    auto records = dao::as::ActiveSwitchesOfHashValue(value);
    if (!records) {
      common::logs::Error(userID, ",活动数据转换失败：", records.error().Text());
      // Only the undecodable value is skipped; the other fields still supply candidates.
      continue;
    }
    for (ActiveSwitch& r : *records) {
      if (IsAccumulatedRecharge(r.ActiveID)) out.push_back(std::move(r));
    }
  }
  // One record of the three codes, even a closed one, is enough to keep the table from being read.
  if (!out.empty()) return out;
  // The codes are spelled out again here, so a code added to IsAccumulatedRecharge must join this
  // list too, or the table would not supply it.
  auto rows = ActiveSwitch{}.GetActives("'lcshl','lcsfl','lcshf'");
  if (!rows) {
    common::logs::Error(userID, ",从数据库获取活动数据失败，", rows.error().Text());
    // Without candidates CheckAmount returns its not-exist error, so a failed table read shows
    // only in the log.
    return {};
  }
  return *std::move(rows);
}

// Whether a candidate applies to the buyer's order; each refusal logs why, led by the user id.
bool AmountApplies(const ActiveSwitch& rec, int64_t userID, const std::string& goodsTag,
                   const std::string& pair, const std::string& region) {
  const std::string uid = std::to_string(userID);
  // Called only where the answer matters, since each call reads the list anew; a record that is
  // both closed and debug-only asks twice.
  auto ask_test_user = [&] {
    bool test_user = GetTestUser(userID);
    common::logs::Debug("回调活动处理ok：", test_user);
    return test_user;
  };

  // Gate: a closed activity admits test users unless it is not for debugging either; a
  // debug-only one admits test users only.
  if (common::utils::Atoi64(rec.Status) == 0) {
    // The flag is compared as text: a closed record with is_debug "1" or "" lets test users on,
    // while "0" refuses them too.
    if (!ask_test_user() || rec.IsDebug == "0") return false;
  }
  if (common::utils::Atoi64(rec.IsDebug) == 1 && !ask_test_user()) return false;

  // Goods.
  auto data = rec.Data.empty()
                  ? base::Result<std::map<std::string, std::string>>(base::Fail("empty data"))
                  : JsonTextMembers(rec.Data);
  // Empty data was turned into an error above so that it shares the logged refusal of malformed
  // text.
  if (!data) {
    common::logs::Error(uid, ",active switch data error,", rec.Data);
    return false;
  }
  const std::string goodids = ValueOf(*data, "goodids");
  if (goodids.empty()) return false;
  if (!GoodsTagCovered(goodids, goodsTag)) {
    common::logs::Debug(userID, rec.ActiveID);
    return false;
  }

  // Open condition: required here.
  if (rec.OpenCondition.empty()) return false;
  auto cond = JsonTextMembers(rec.OpenCondition);
  if (!cond) {
    common::logs::Error(uid, ",active switch open condition error,", rec.OpenCondition);
    return false;
  }
  const std::string channel_app = ValueOf(*cond, "channel_app");
  common::logs::Debug(uid, ",channelApps debug:", channel_app);
  if (!channel_app.empty()) {
    bool found = ChannelAppCovered(channel_app, pair);
    // Braces are needed: with parentheses the statement would declare a variable named found
    // instead of logging it.
    common::logs::Debug{found};
    if (!found) {
      common::logs::Debug(uid, "活动不在本游戏地区内开通,CHANNELID，APP", pair);
      return false;
    }
  }
  const std::string record_region = ValueOf(*cond, "region");
  if (!RegionAdmitted(record_region, region)) {
    common::logs::Debug(uid, "活动不在地区开通,region:", record_region);
    return false;
  }

  // Time window.
  if (rec.OpenTimes.empty()) {
    common::logs::Debug(uid, "后台未设置活动时间");
    return false;
  }
  // Malformed text stops here without a log line, before the window rules read it.
  if (!JsonTextMembers(rec.OpenTimes)) return false;
  // Only the presence of a window counts here; its bounds are dropped.
  return CheckActiveWindow(rec.OpenTimes, rec.IsTimeOffOn, base::Now(),
                           WindowLog{.prefix = uid,
                                     .bad_month_entry = ",活动月份日期转换失败",
                                     .bad_month_entry_level = common::logs::kError})
      .has_value();
}

}  // namespace

std::pair<ActiveSwitch, base::Status> CheckAmount(int64_t userID, const std::string& goodsTag,
                                                  int64_t appID, int64_t channelID,
                                                  const std::string& region) {
  const std::string uid = std::to_string(userID);
  const std::string pair = ChannelAppPair(std::to_string(channelID), std::to_string(appID));
  for (const ActiveSwitch& rec : AmountCandidates(userID)) {
    common::logs::Debug(uid, ",回调活动处理：", rec.ActiveID);
    common::logs::Debug(uid, ",回调活动处理 debug：", rec.Data);
    common::logs::Debug(uid, ",回调活动处理 debug status：", rec.Status);
    if (AmountApplies(rec, userID, goodsTag, pair, region)) {
      common::logs::Debug(uid, "return data:", rec);
      // rec is copied into the pair because the candidate list ends with the loop.
      return {rec, {}};
    }
  }
  common::logs::Debug("return asmdata:", ActiveSwitch{});
  return {ActiveSwitch{}, base::Fail(ErrActiveSwitchNotExist())};
}

}  // namespace options
