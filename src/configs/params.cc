/*
 * Loads the purchase rules and the merchant payment table from YAML into two process-wide objects
 * and answers small lookups on them. InitParams and InitPmPayment each decode into a local object
 * and then move it into place without a lock, so they must finish before other threads read. The
 * getters go through the read-only names paramConfig and payment. An absent key gives a zero
 * value, a false flag or an empty optional rather than an error.
 */
#include "configs/params.h"

#include <algorithm>
#include <functional>

#include "base/no_destructor.h"
#include "common/logs/logs.h"
#include "configs/catalogue.h"

namespace configs {

// Each field has the same name in YAML and JSON, but it does not always follow the member's name:
// GoodsGoodLuck is goodLuckAward and VipLevelMap is level_map.
const base::FieldTable<ParamConfig>& ParamConfig::Fields() {
  using P = ParamConfig;
  static const base::FieldTable<ParamConfig> t{
      "ParamConfig",
      {
          {&P::SpbillCreateIP,
           "SpbillCreateIP",
           {.yaml = "spbill_create_ip", .json = "spbill_create_ip"}},
          {&P::MonthCardCallbackURL,
           "MonthCardCallbackURL",
           {.yaml = "month_card_callback_url", .json = "month_card_callback_url"}},
          {&P::FirstRechargeCallbackURL,
           "FirstRechargeCallbackURL",
           {.yaml = "first_recharge_callback_url", .json = "first_recharge_callback_url"}},
          {&P::CurrencyVerifyUser,
           "CurrencyVerifyUser",
           {.yaml = "currency_verify_user", .json = "currency_verify_user"}},
          {&P::GoodsLimitMonth,
           "GoodsLimitMonth",
           {.yaml = "goods_limit_month", .json = "goods_limit_month"}},
          {&P::GoodsLimitDay, "GoodsLimitDay", {.yaml = "goods_limit_day", .json = "goods_limit_day"}},
          {&P::GoodsLimitTime,
           "GoodsLimitTime",
           {.yaml = "goods_limit_time", .json = "goods_limit_time"}},
          {&P::GoodsLimitPrize,
           "GoodsLimitPrize",
           {.yaml = "goods_limit_prize", .json = "goods_limit_prize"}},
          {&P::GoodsRechargeReturn,
           "GoodsRechargeReturn",
           {.yaml = "goods_recharge_return", .json = "goods_recharge_return"}},
          {&P::GoodsGoodLuck, "GoodsGoodLuck", {.yaml = "goodLuckAward", .json = "goodLuckAward"}},
          {&P::VipLevelMap, "VipLevelMap", {.yaml = "level_map", .json = "level_map"}},
          {&P::GoodsOverdue, "GoodsOverdue", {.yaml = "goods_overdue", .json = "goods_overdue"}},
          {&P::WeekLimit, "WeekLimit", {.yaml = "week_limit", .json = "week_limit"}},
          {&P::ForeverLimit, "ForeverLimit", {.yaml = "forever_limit", .json = "forever_limit"}},
          {&P::RechargeLimit, "RechargeLimit", {.yaml = "recharge_limit", .json = "recharge_limit"}},
          {&P::TurnplateProbability,
           "TurnplateProbability",
           {.yaml = "turnplate_probability", .json = "turnplate_probability"}},
          {&P::TurnplateGoods,
           "TurnplateGoods",
           {.yaml = "turnplate_goods", .json = "turnplate_goods"}},
          {&P::PreciousGoods, "PreciousGoods", {.yaml = "precious_goods", .json = "precious_goods"}},
          {&P::GoodsLimitPreferential,
           "GoodsLimitPreferential",
           {.yaml = "goods_limit_preferential", .json = "goods_limit_preferential"}},
          {&P::GoodsLimitPreferentialSuper,
           "GoodsLimitPreferentialSuper",
           {.yaml = "goods_limit_preferential_super", .json = "goods_limit_preferential_super"}},
          {&P::GoodsPigpyBank,
           "GoodsPigpyBank",
           {.yaml = "goods_pigpybank", .json = "goods_pigpybank"}},
      },
  };
  return t;
}

const base::FieldTable<Payment>& Payment::Fields() {
  static const base::FieldTable<Payment> t{
      "Payment",
      {
          {&Payment::Platform, "Platform", {.yaml = "platform", .json = "platform"}},
          {&Payment::Mchid, "Mchid", {.yaml = "mchid", .json = "mchid"}},
          {&Payment::Payments, "Payments", {.yaml = "payments", .json = "payments"}},
      },
  };
  return t;
}

const base::FieldTable<Payconfig>& Payconfig::Fields() {
  static const base::FieldTable<Payconfig> t{
      "Payconfig",
      {
          {&Payconfig::Mchid, "Mchid", {.yaml = "mchid", .json = "mchid"}},
          {&Payconfig::PayId, "PayId", {.yaml = "pay_id", .json = "pay_id"}},
      },
  };
  return t;
}

namespace {

// Process-wide state, never destroyed: request tasks may still read it while the process ends.
ParamConfig& Params() {
  static base::NoDestructor<ParamConfig> p;
  return *p;
}
std::vector<Payment>& Payments() {
  static base::NoDestructor<std::vector<Payment>> p;
  return *p;
}

// Uses find rather than operator[], which would insert the missing key and does not work on a
// const map. A stored zero or false cannot be told from an absent key; Lookup is for callers who
// need the difference.
template <class M>
typename M::mapped_type ValueOr(const M& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? typename M::mapped_type{} : it->second;
}

// The flag tells whether the key was present, so an entry holding a zero value gives {0, true} and
// an absent one {0, false}.
template <class M>
std::pair<typename M::mapped_type, bool> Lookup(const M& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return {typename M::mapped_type{}, false};
  return {it->second, true};
}

}  // namespace

// Bound to the objects that the loaders assign into, so the references remain valid after a load
// and show its result.
const ParamConfig& paramConfig = Params();
const std::vector<Payment>& payment = Payments();

// Starts from a fresh record, so a key missing from the file gets its default rather than an
// earlier value. The record is stored even when decoding fails, so the caller must check the
// returned status to know whether it is complete.
base::Status InitParams() {
  ParamConfig p;
  base::Status s = DecodeCatalogue("yamls/param.yaml", p);
  common::logs::Debug("GoodsOverdue:", p.GoodsOverdue);
  common::logs::Debug("WeekLimit:", p.WeekLimit);
  Params() = std::move(p);
  return s;
}

// Finds the highest threshold that the value reaches and returns its level. With thresholds 0, 100
// and 500 for levels 0, 1 and 2, a value of 300 skips 500, stops at 100 and gives 1. A value below
// the lowest threshold, or an empty map, gives 0.
int64_t GetVipLevelByValue(int64_t vipValue) {
  std::vector<int64_t> keys;
  keys.reserve(paramConfig.VipLevelMap.size());
  for (const auto& [threshold, level] : paramConfig.VipLevelMap) keys.push_back(threshold);
  // Descending order makes the first threshold that fits the greatest one; in ascending order the
  // loop would stop at the lowest.
  std::sort(keys.begin(), keys.end(), std::greater<>());
  // The braces matter: Debug is a type, and with parentheses this statement would declare a
  // variable named keys instead of logging the list.
  common::logs::Debug{keys};
  for (int64_t k : keys) {
    if (k <= vipValue) return paramConfig.VipLevelMap.at(k);
  }
  return 0;
}

// The flag's value decides, not its presence: a tag listed with false answers the same as an
// unlisted one. The time, month, prize, recharge-return and precious-goods checks work the same
// way.
bool InGoodsLimitDay(const std::string& tag) { return ValueOr(paramConfig.GoodsLimitDay, tag); }
bool InGoodsLimitTime(const std::string& tag) { return ValueOr(paramConfig.GoodsLimitTime, tag); }
bool InGoodsLimitMonth(const std::string& tag) {
  return ValueOr(paramConfig.GoodsLimitMonth, tag);
}
bool InGoodsLimitPrize(const std::string& tag) {
  return ValueOr(paramConfig.GoodsLimitPrize, tag);
}
bool InGoodsRechargeReturn(const std::string& tag) {
  return ValueOr(paramConfig.GoodsRechargeReturn, tag);
}
// Presence decides here, so a tag listed with a limit of 0 still answers true. InGoodsForeverLimit
// follows the same rule.
bool InGoodsLimitWeek(const std::string& tag) { return paramConfig.WeekLimit.contains(tag); }
bool InGoodsForeverLimit(const std::string& tag) {
  return paramConfig.ForeverLimit.contains(tag);
}
// Gives 0 both for a tag without a limit and for one listed with 0; InGoodsLimitWeek tells the two
// apart.
int64_t GetGoodsLimitWeek(const std::string& tag) { return ValueOr(paramConfig.WeekLimit, tag); }
int64_t GetGoodsForeverLimit(const std::string& tag) {
  return ValueOr(paramConfig.ForeverLimit, tag);
}
// Returns a copy of the range with a found flag. The flag is needed because an absent tag gives
// the range 0, 0, which a listed tag could also hold.
std::pair<VipLevel, bool> InGoodsGoodLuck(const std::string& tag) {
  return Lookup(paramConfig.GoodsGoodLuck, tag);
}
std::pair<PreferentialLevels, bool> InGoodsLimitPreferential(const std::string& tag) {
  return Lookup(paramConfig.GoodsLimitPreferential, tag);
}
// A false flag means that the tag is not listed; the number is then 0 and carries no meaning.
std::pair<int64_t, bool> GetGoodsPigpyBank(const std::string& tag) {
  return Lookup(paramConfig.GoodsPigpyBank, tag);
}
bool GetPreciousGoods(const std::string& tag) { return ValueOr(paramConfig.PreciousGoods, tag); }
int64_t GetRechargeLimit(const std::string& key) {
  return ValueOr(paramConfig.RechargeLimit, key);
}
// This and the getters below that return references expose the live record without copying, so a
// later InitParams changes what a holder sees and invalidates iterators into it.
const std::vector<std::string>& GoodsOverDue() { return paramConfig.GoodsOverdue; }
const std::map<std::string, bool>& GetTurnplateGoods() { return paramConfig.TurnplateGoods; }
const std::vector<int64_t>& GetTurnplateProbability() {
  return paramConfig.TurnplateProbability;
}
const std::map<std::string, int64_t>& GetGoodsPigpyBankData() {
  return paramConfig.GoodsPigpyBank;
}

// As in InitParams, the list replaces the old one even when decoding fails, and the status reports
// the failure.
base::Status InitPmPayment() {
  std::vector<Payment> list;
  base::Status s = DecodeCatalogue("yamls/pmpayment.yaml", list);
  Payments() = std::move(list);
  return s;
}

// Looks for the most specific payment id first. For app "264" and channel "818" it tries "264_818"
// and then "264", so a channel entry overrides the one for the whole app. Either way the merchant
// id comes from the platform's entry. An unknown platform, or one with neither key, gives nullopt.
std::optional<Payconfig> GetPayment(const std::string& platform, const std::string& appid,
                                    const std::string& channelid) {
  // The first entry of the platform is the one used; a second entry for the same platform is not
  // searched, even when the first lacks the app.
  auto entry = std::find_if(payment.begin(), payment.end(),
                            [&](const Payment& p) { return p.Platform == platform; });
  if (entry == payment.end()) return std::nullopt;
  if (auto it = entry->Payments.find(appid + "_" + channelid); it != entry->Payments.end()) {
    return Payconfig{entry->Mchid, it->second};
  }
  if (auto it = entry->Payments.find(appid); it != entry->Payments.end()) {
    return Payconfig{entry->Mchid, it->second};
  }
  return std::nullopt;
}

}  // namespace configs
