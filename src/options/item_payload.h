// The item texts of an order row: the goods' items merged into the order's item map, the VIP
// bonus, the give props and the fishing VIP giving. Every text is PHP serialize of a map from
// item id to amount with its entries in ascending item id; the empty map is "a:0:{}".
//
//   options::PropMap propMap;  // what the limit checks put there
//   std::string prop = options::GetGoodsPropData(goods, propMap);
//   auto [bonusText, bonus] = options::GetVipGiveData(goods, vipLevel);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "configs/fish.h"
#include "configs/goods.h"
#include "options/order_maps.h"

namespace options {

// The text of an item map; "a:0:{}" when it is empty.
std::string PropText(const PropMap& props);

// Adds every item of goods.Props that propMap lacks (an item already there keeps its amount, so
// of repeated goods items the first counts); "goods122" also sets item 401 to 7. The text of
// the merged map.
std::string GetGoodsPropData(const configs::GoodsConfig& goods, PropMap& propMap);

// The VIP bonus of the level: {prop id: amount * give_percent / 100} over the first goods item
// of the gift's prop id, and that amount; ("a:0:{}", 0) without a gift of the level, with a prop
// id below 1, or when the goods lack the item.
std::pair<std::string, int64_t> GetVipGiveData(const configs::GoodsConfig& goods, int64_t vipLevel);

// The give props as a map (a repeated id keeps its last amount) and the sum of every amount,
// repeats included; ("a:0:{}", 0) without give props.
std::pair<std::string, int64_t> GetGiveProp(const configs::GoodsConfig& goods);

// The fishing VIP giving of a goods: "prop" (the catalogue's item 287 times the level's
// factor), "287" (the ext's 287 times the factor) and "288" (the ext's 288, no factor), each
// only where the catalogue entry has it. The factor is percentage / 100 + 1 of the level's entry
// of the fishing level_map (0 when the level has none); goods of fish_one, and goods that the
// catalogue (nullable) lacks, get nothing.
std::map<std::string, int64_t> GetGiving(int64_t vipLevel, const std::string& goodsTag,
                                         const configs::FishCatalogue* fish);

}  // namespace options
