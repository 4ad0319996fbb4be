// The first purchase rule of an order: the catalogue records of the goods bought and of a
// diamond exchange's target goods, with the goods' items adjusted for the first-charge pack,
// a turnplate doubling and the piggy bank, and withdrawn goods refused.
//
//   base::Result<options::CheckedGoods> checked = options::checkGoods(parmMap);
//   if (!checked) reply(124, checked.error().Text());  // the text is shown to the buyer
#pragma once

#include <optional>

#include "base/error.h"
#include "configs/goods.h"
#include "options/order_maps.h"

namespace options {

// The request's own copies of the catalogue records.
struct CheckedGoods {
  configs::GoodsConfig goods;
  std::optional<configs::GoodsConfig> target;  // present when target_goodstag is not empty
};

// Reads `goods`, `app_id`, `channel_id`, `target_goodstag`, `beforeOrd`, `probability` and
// `userid`. Refusals: "商品数据异常" (goods or target goods unknown), the turnplate's and the
// piggy bank's own texts, "此商品已经下架不能购买" (goods or target goods withdrawn). A piggy-bank
// goods without items raises base::Panic (the catalogue must give it one).
base::Result<CheckedGoods> checkGoods(const ParmMap& parmMap);

}  // namespace options
