/*
 * Builds the item texts and bonus amounts that OrderInfo puts into an order row. GetGoodsPropData
 * also changes the caller's map, which OrderInfo serializes again afterwards, while the other
 * functions only read the goods and fishing configuration. A missing gift, level or catalogue
 * entry gives an empty or zero result and never an error.
 */
#include "options/item_payload.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/error.h"
#include "base/saturating.h"
#include "base/sprintf.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "platform/phpserialize/phpserialize.h"

namespace options {

namespace logs = common::logs;

namespace {

constexpr char kEmptyMap[] = "a:0:{}";

// A decimal fraction such as "15", "-2.5" or "1e3"; the error names the text.
base::Result<double> ParseFraction(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  // The whole text has to be consumed: "15%" stops at the percent sign and fails, as do a leading
  // space or plus sign. A value out of range is reported with the same message.
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) {
    return base::Fail(base::Sprintf("strconv.ParseFloat: parsing %q: invalid syntax", text));
  }
  return v;
}

// A fraction of a fishing catalogue text, 0 (logged) when it does not parse.
double FractionOrZero(const std::string& text) {
  base::Result<double> v = ParseFraction(text);
  if (!v) {
    logs::Error(v.error());
    return 0;
  }
  return *v;
}

}  // namespace

std::string PropText(const PropMap& props) {
  return platform::phpserialize::SerializeIntegerMap(props);
}

std::string GetGoodsPropData(const configs::GoodsConfig& goods, PropMap& propMap) {
  for (const configs::GoodsProp& p : goods.Props) propMap.try_emplace(p.PropID, p.Amount);
  // Assigned and not emplaced, so 7 replaces an amount already in the map.
  if (goods.Tag == "goods122") propMap[401] = 7;
  return PropText(propMap);
}

std::pair<std::string, int64_t> GetVipGiveData(const configs::GoodsConfig& goods,
                                               int64_t vipLevel) {
  auto gift = goods.VipGives.find(vipLevel);
  const int64_t propID = gift == goods.VipGives.end() ? 0 : gift->second.PropID;
  if (propID < 1) return {kEmptyMap, 0};
  for (const configs::GoodsProp& p : goods.Props) {
    if (p.PropID != propID) continue;
    // Multiplying before dividing keeps the fraction until the end: 99 items at 15 percent are
    // 1485 / 100, which gives 14.
    const int64_t bonus = p.Amount * gift->second.GivePercent / 100;
    return {PropText({{propID, bonus}}), bonus};
  }
  return {kEmptyMap, 0};
}

std::pair<std::string, int64_t> GetGiveProp(const configs::GoodsConfig& goods) {
  PropMap give;
  int64_t total = 0;
  for (const configs::GoodsProp& p : goods.GiveProps) {
    give[p.PropID] = p.Amount;
    // Amounts {15, 100} and {15, 50} leave 50 in the map but add up to 150 here.
    total = base::SaturatingAdd(total, p.Amount);
  }
  return {PropText(give), total};
}

std::map<std::string, int64_t> GetGiving(int64_t vipLevel, const std::string& goodsTag,
                                         const configs::FishCatalogue* fish) {
  const configs::FishConfig& rules = configs::FishConfigs;
  double factor = 0;
  if (auto level = rules.LevelMap.find(std::to_string(vipLevel)); level != rules.LevelMap.end()) {
    for (const auto& [threshold, percent] : level->second) {
      // "25" gives 1.25. A percentage that does not parse gives 1, so no bonus, whereas a level
      // without an entry keeps 0 and zeroes both 287 amounts.
      factor = FractionOrZero(percent) / 100 + 1;
    }
  }
  logs::Debug("GetGiving 捕鱼VIP加成倍数:", factor);

  std::map<std::string, int64_t> giving;
  const configs::FishGoods* entry = nullptr;
  if (fish != nullptr && !rules.FishOne.contains(goodsTag)) {
    if (auto it = fish->find(goodsTag); it != fish->end()) entry = &it->second;
  }
  if (entry != nullptr) {
    if (auto prop = entry->Prop.find("287"); prop != entry->Prop.end()) {
      // Rounds toward zero: "50" at a factor of 1.25 is 62.5 and gives 62. The ext amount of 287
      // is looked at only when the entry has item 287 itself.
      giving["prop"] = static_cast<int64_t>(std::trunc(FractionOrZero(prop->second) * factor));
      if (auto ext = entry->Ext.find("287"); ext != entry->Ext.end()) {
        giving["287"] = static_cast<int64_t>(std::trunc(FractionOrZero(ext->second) * factor));
      }
    }
    if (auto ext = entry->Ext.find("288"); entry->Prop.contains("288") && ext != entry->Ext.end()) {
      giving["288"] = common::utils::Atoi(ext->second);
    }
  }
  logs::Debug("GetGiving 捕鱼VIP返回赠送数值:", giving);
  return giving;
}

}  // namespace options
