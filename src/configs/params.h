// The parameter catalogue (yamls/param.yaml: the goods marks of the day, week, month, lifetime,
// activity and bonus rules, the VIP level table, the recharge caps) and the payment-merchant
// catalogue (yamls/pmpayment.yaml: merchant id and pay id per platform, app and channel). Both
// are read once at start-up and only read afterwards, without locks.
//
// The In... lookups over flag maps test the value (a tag listed with false is not marked); those
// over integer maps test presence (a tag listed with 0 is limited to 0).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "configs/goods.h"

namespace configs {

// Daily-special item groups: per consecutive-day level a list of groups, each a list of items.
using PreferentialLevels = std::map<int64_t, std::vector<std::vector<GoodsProp>>>;

struct ParamConfig {
  std::string SpbillCreateIP;
  std::string MonthCardCallbackURL;
  std::string FirstRechargeCallbackURL;
  bool CurrencyVerifyUser = false;
  std::map<std::string, bool> GoodsLimitMonth;
  std::map<std::string, bool> GoodsLimitDay;
  std::map<std::string, bool> GoodsLimitTime;
  std::map<std::string, bool> GoodsLimitPrize;
  std::map<std::string, bool> GoodsRechargeReturn;
  std::map<std::string, VipLevel> GoodsGoodLuck;  // good-luck multiple range per tag
  std::map<int64_t, int64_t> VipLevelMap;         // VIP value threshold to VIP level
  std::vector<std::string> GoodsOverdue;          // goods no longer sold
  std::map<std::string, int64_t> WeekLimit;
  std::map<std::string, int64_t> ForeverLimit;
  std::map<std::string, int64_t> RechargeLimit;  // "day_max", "month_max" (fen)
  std::vector<int64_t> TurnplateProbability;
  std::map<std::string, bool> TurnplateGoods;  // listed: takes part, whatever the value
  std::map<std::string, bool> PreciousGoods;
  std::map<std::string, PreferentialLevels> GoodsLimitPreferential;
  std::map<std::string, PreferentialLevels> GoodsLimitPreferentialSuper;
  std::map<std::string, int64_t> GoodsPigpyBank;  // piggy-bank level per tag

  bool operator==(const ParamConfig&) const = default;
  static const base::FieldTable<ParamConfig>& Fields();
};

// The process-wide parameter catalogue; empty until InitParams.
extern const ParamConfig& paramConfig;

// Decodes yamls/param.yaml into paramConfig and writes the debug lines "GoodsOverdue:" and
// "WeekLimit:" with those tables, then gives the decoding error, if any.
base::Status InitParams();

// The level of the largest threshold of level_map not above the value; 0 when there is none.
int64_t GetVipLevelByValue(int64_t vipValue);

bool InGoodsLimitDay(const std::string& tag);
bool InGoodsLimitTime(const std::string& tag);
bool InGoodsLimitMonth(const std::string& tag);
bool InGoodsLimitPrize(const std::string& tag);
bool InGoodsRechargeReturn(const std::string& tag);
bool InGoodsLimitWeek(const std::string& tag);     // week_limit has the tag
bool InGoodsForeverLimit(const std::string& tag);  // forever_limit has the tag
int64_t GetGoodsLimitWeek(const std::string& tag);
int64_t GetGoodsForeverLimit(const std::string& tag);
std::pair<VipLevel, bool> InGoodsGoodLuck(const std::string& tag);
std::pair<PreferentialLevels, bool> InGoodsLimitPreferential(const std::string& tag);
std::pair<int64_t, bool> GetGoodsPigpyBank(const std::string& tag);
bool GetPreciousGoods(const std::string& tag);
int64_t GetRechargeLimit(const std::string& key);
const std::vector<std::string>& GoodsOverDue();
const std::map<std::string, bool>& GetTurnplateGoods();
const std::vector<int64_t>& GetTurnplateProbability();
const std::map<std::string, int64_t>& GetGoodsPigpyBankData();

// One pay platform's merchant entry of yamls/pmpayment.yaml.
struct Payment {
  std::string Platform;  // "qp", "by", ...
  std::string Mchid;
  std::map<std::string, std::string> Payments;  // "<app>_<channel>" or "<app>" to pay id

  bool operator==(const Payment&) const = default;
  static const base::FieldTable<Payment>& Fields();
};

// The merchant settings of an order.
struct Payconfig {
  std::string Mchid;
  std::string PayId;

  bool operator==(const Payconfig&) const = default;
  static const base::FieldTable<Payconfig>& Fields();
};

// The merchant entries in file order; empty until InitPmPayment.
extern const std::vector<Payment>& payment;

// Decodes yamls/pmpayment.yaml into payment (what fits is kept) and gives the decoding error.
base::Status InitPmPayment();

// The first entry of the platform: its merchant id with the pay id under "<appid>_<channelid>",
// else under "<appid>"; none when the platform has no entry or its entry neither key.
std::optional<Payconfig> GetPayment(const std::string& platform, const std::string& appid,
                                    const std::string& channelid);

}  // namespace configs
