#include "options/active_lookup.h"

#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "base/task_pool.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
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

// Whether a code read from the table is the one asked for as the table's query compares them:
// ASCII case and trailing blanks ignored.
bool SameCode(std::string_view stored, std::string_view code) {
  while (!stored.empty() && stored.back() == ' ') stored.remove_suffix(1);
  return base::EqualFold(stored, code);
}

bool IsAccumulatedRechargeRow(const ActiveSwitch& row) {
  return SameCode(row.ActiveID, kActiveLcshl) || SameCode(row.ActiveID, kActiveLcsfl) ||
         SameCode(row.ActiveID, kActiveLcshf);
}

// The codes whose table rows ActiveSwitchReads holds: the accumulated-recharge ones (in the order
// CheckAmount asks for them) and the jackpot.
constexpr const char* kSharedTableCodes = "'lcshl','lcsfl','lcshf','chdjc'";

// The whole switch hash, fields in ascending name order (from reads when given, else read into
// own, which keeps it while the caller uses it); a failed read is logged (led by who) and counts
// as empty.
const std::map<std::string, std::string>& SwitchHash(
    const std::string& who, std::string_view message, ActiveSwitchReads* reads,
    std::optional<base::Result<std::map<std::string, std::string>>>& own) {
  static const std::map<std::string, std::string> kEmpty;
  if (reads == nullptr) own = dao::as::ReadSwitchHash();
  const base::Result<std::map<std::string, std::string>>& hash =
      reads != nullptr ? reads->Hash() : *own;
  if (!hash) {
    common::logs::Error(who, std::string(message), hash.error().Text());
    return kEmpty;
  }
  return *hash;
}

}  // namespace

const base::Error& ErrActiveSwitchNotExist() {
  // Built on the first call, which C++ makes thread-safe; the returned reference stays valid while
  // the program runs.
  static const base::Error e = base::Error::Sentinel("active switch not exist");
  return e;
}

const base::Result<std::map<std::string, std::string>>& ActiveSwitchReads::Hash() {
  if (!hash_) {
    hash_ = started_.valid() ? started_.get() : dao::as::ReadSwitchHash();
  }
  return *hash_;
}

std::shared_future<base::Result<std::map<std::string, std::string>>> StartSwitchHashRead() {
  return base::StartReused(dao::as::ReadSwitchHash);
}

const base::Result<std::vector<ActiveSwitch>>& ActiveSwitchReads::Rows() {
  if (!rows_) rows_ = ActiveSwitch{}.GetActives(kSharedTableCodes);
  return *rows_;
}

namespace {

// The table's record of the code as ActiveSwitch::Get reads it (the first row, else an empty
// record), taken from the shared rows when they hold the code.
ActiveSwitch TableRecord(const std::string& activeID, ActiveSwitchReads* reads) {
  if (reads == nullptr || activeID != kActiveJackpot) return TableActiveSwitch(activeID);
  const base::Result<std::vector<ActiveSwitch>>& rows = reads->Rows();
  if (!rows) {
    common::logs::Error("活动数据获取失败,活动ID：", activeID, ",错误:", rows.error().Text());
    return ActiveSwitch{};
  }
  for (const ActiveSwitch& row : *rows) {
    if (SameCode(row.ActiveID, activeID)) return row;
  }
  return ActiveSwitch{};
}

}  // namespace

std::pair<std::map<std::string, std::string>, bool> CheckGoodsActive(const std::string& activeID,
                                                                     const dao::LogPayModel& logPay,
                                                                     ActiveSwitchReads* reads) {
  const std::string& ord = logPay.OrderID;
  const std::pair<std::map<std::string, std::string>, bool> refused{{}, false};

  // The first record of each field with the code, whatever its status; a later field wins.
  std::optional<base::Result<std::map<std::string, std::string>>> own_hash;
  const ActiveSwitch taken =
      ChooseActiveSwitch(SwitchHash(ord, ",获取活动redis数据错误", reads, own_hash), activeID, false,
                         SwitchChoiceLog{.who = ord,
                                         .bad_value = ",活动数据转换失败:",
                                         .prefix = ord,
                                         .table_asked = ",数据库查询的活动数据：",
                                         .table_read = ",数据库查询结果："},
                         [&] { return TableRecord(activeID, reads); });
  // The order side's gate, every line led by the order number but the data's (by the user id),
  // and a malformed open condition logged as an error with the record's own code.
  const std::string uid = std::to_string(logPay.UserID);
  ActiveGate gate = OrderSideGate(activeID, logPay.GoodsTag, uid, ord, ord);
  gate.bad_condition = {ord, {"active switch open condition error,", taken.ActiveID},
                        common::logs::kError};
  std::optional<ActiveWindow> window = CheckActiveGate(
      taken,
      GateBuyer{
          .user_id = logPay.UserID,
          .goods_tag = logPay.GoodsTag,
          .pair = ChannelAppPair(std::to_string(logPay.ChannelID), std::to_string(logPay.AppID)),
          .region = logPay.Region},
      gate);
  if (!window) return refused;
  return {{{"id", taken.ID}, {"tjlb_buy_time", window->Text()}}, true};
}

namespace {

// The candidates of CheckAmount: the hash's records of the three codes, else the table's rows.
std::vector<ActiveSwitch> AmountCandidates(int64_t userID, ActiveSwitchReads* reads) {
  std::vector<ActiveSwitch> out;
  std::optional<base::Result<std::map<std::string, std::string>>> own_hash;
  for (const auto& [field, value] :
       SwitchHash(std::to_string(userID), "获取活动redis数据错误", reads, own_hash)) {
    auto records = dao::as::ActiveSwitchesOfHashValue(value);
    if (!records) {
      common::logs::Error(userID, ",活动数据转换失败：", records.error().Text());
      continue;
    }
    for (ActiveSwitch& r : *records) {
      if (IsAccumulatedRecharge(r.ActiveID)) out.push_back(std::move(r));
    }
  }
  if (!out.empty()) return out;
  std::optional<base::Result<std::vector<ActiveSwitch>>> own;
  if (reads == nullptr) own = ActiveSwitch{}.GetActives("'lcshl','lcsfl','lcshf'");
  const base::Result<std::vector<ActiveSwitch>>& rows = reads != nullptr ? reads->Rows() : *own;
  if (!rows) {
    common::logs::Error(userID, ",从数据库获取活动数据失败，", rows.error().Text());
    return {};
  }
  for (const ActiveSwitch& row : *rows) {
    if (IsAccumulatedRechargeRow(row)) out.push_back(row);
  }
  return out;
}

// Whether a candidate applies to the buyer's order; each refusal logs why, led by the user id.
bool AmountApplies(const ActiveSwitch& rec, const GateBuyer& buyer) {
  const std::string uid = std::to_string(buyer.user_id);
  const ActiveGate gate{
      .switch_rule = SwitchRule::kClosedForTestUsers,
      .empty_data_logged = true,
      .condition_required = true,
      .bad_data = {uid, {",active switch data error,", rec.Data}, common::logs::kError},
      .goods_missing = {uid, {rec.ActiveID}},
      .test_user_answer = {"", {"回调活动处理ok："}},
      .bad_condition = {uid, {",active switch open condition error,", rec.OpenCondition},
                        common::logs::kError},
      .channel_apps = {uid, {",channelApps debug:"}},
      .pair_missing = {uid, {"活动不在本游戏地区内开通,CHANNELID，APP"}},
      .region_refused = {uid, {"活动不在地区开通,region:"}},
      .no_times = {uid, {"后台未设置活动时间"}},
      .window = {.prefix = uid,
                 .bad_month_entry = ",活动月份日期转换失败",
                 .bad_month_entry_level = common::logs::kError},
  };
  return CheckActiveGate(rec, buyer, gate).has_value();
}

}  // namespace

std::pair<ActiveSwitch, base::Status> CheckAmount(int64_t userID, const std::string& goodsTag,
                                                  int64_t appID, int64_t channelID,
                                                  const std::string& region,
                                                  ActiveSwitchReads* reads) {
  const std::string uid = std::to_string(userID);
  const GateBuyer buyer{.user_id = userID,
                        .goods_tag = goodsTag,
                        .pair = ChannelAppPair(std::to_string(channelID), std::to_string(appID)),
                        .region = region};
  for (const ActiveSwitch& rec : AmountCandidates(userID, reads)) {
    common::logs::Debug(uid, ",回调活动处理：", rec.ActiveID);
    common::logs::Debug(uid, ",回调活动处理 debug：", rec.Data);
    common::logs::Debug(uid, ",回调活动处理 debug status：", rec.Status);
    if (AmountApplies(rec, buyer)) {
      common::logs::Debug(uid, "return data:", rec);
      return {rec, {}};
    }
  }
  common::logs::Debug("return asmdata:", ActiveSwitch{});
  return {ActiveSwitch{}, base::Fail(ErrActiveSwitchNotExist())};
}

}  // namespace options
