/*
 * Turns a purchase request into the catalogue records the order will use, changing only the
 * request's own copy of the goods. Each step works on what the one before left: the first-charge
 * pack replaces the items, the turnplate multiplies that result, and the piggy-bank check sees the
 * amount after both. The first refusal ends the run.
 */
#include "options/goods_check.h"

#include <string>

#include "base/panic.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/brand.h"
#include "configs/config.h"
#include "configs/params.h"
#include "options/pig_turnplate.h"
#include "options/user_counters.h"

namespace options {

namespace logs = common::logs;
using common::utils::Atoi;

namespace {

constexpr char kGoodsUnknown[] = "商品数据异常";
constexpr int64_t kMainCurrency = 15;

}  // namespace

base::Result<CheckedGoods> checkGoods(const ParmMap& parmMap) {
  const std::string tag = ValueOf(parmMap, "goods");
  const std::string channel = ValueOf(parmMap, "channel_id");
  const std::string target = ValueOf(parmMap, "target_goodstag");
  const std::string userid = ValueOf(parmMap, "userid");
  const int64_t appID = Atoi(ValueOf(parmMap, "app_id"));
  const int64_t channelID = Atoi(channel);

  auto [goods, found] = configs::GetGoodsConfig(tag, appID, channelID);
  if (!found) return base::Fail(kGoodsUnknown);

  if (tag == "firstCharge" && channel == "841" &&
      configs::GivesFirstChargePack(configs::GetBrand().ID)) {
    // The whole item list is replaced, so whatever the catalogue listed for this goods is dropped.
    goods.Props = {{kMainCurrency, 60000}};
  }

  const std::string beforeOrd = ValueOf(parmMap, "beforeOrd");
  const std::string probability = ValueOf(parmMap, "probability");
  if (!beforeOrd.empty() && !probability.empty()) {
    if (base::Status st = CheckTurnplate(userid, beforeOrd, probability, tag); !st) {
      logs::Infof("转盘充值数据非法 userid:%s ord:%s good:%s probability:%s", logs::Outside(userid),
                  logs::Outside(beforeOrd), logs::Outside(tag), logs::Outside(probability));
      return base::Fail(std::move(st.error()));
    }
    if (!goods.Props.empty() && goods.Props.front().PropID == kMainCurrency) {
      // The probability counts in tenths: 15 on 60000 gives 15 * 60000 / 10 = 90000. Multiplying
      // first keeps the fraction until the final division, and items after the first are dropped.
      goods.Props = {{kMainCurrency, Atoi(probability) * goods.Props.front().Amount / 10}};
    }
  }

  if (auto [level, listed] = configs::GetGoodsPigpyBank(tag); listed) {
    // Must stay ahead of front(), which is undefined on an empty list.
    if (goods.Props.empty()) throw base::Panic("piggy-bank goods " + tag + " lists no item");
    if (base::Status st = CheckPigLevel(level, userid, goods.Props.front().Amount); !st) {
      return base::Fail(std::move(st.error()));
    }
  }

  // The target is compared by its request text, before its lookup, so a withdrawn target gets this
  // refusal even when the catalogue has no record of it.
  for (const std::string& withdrawn : configs::GoodsOverDue()) {
    if (withdrawn == goods.Tag || withdrawn == target) return base::Fail("此商品已经下架不能购买");
  }

  if (target.empty()) return CheckedGoods{.goods = std::move(goods), .target = std::nullopt};
  auto [targetGoods, targetFound] = configs::GetGoodsConfig(target, appID, channelID);
  if (!targetFound) return base::Fail(kGoodsUnknown);
  return CheckedGoods{.goods = std::move(goods), .target = std::move(targetGoods)};
}

}  // namespace options
