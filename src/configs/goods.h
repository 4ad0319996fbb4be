// The goods catalogue: what each goods tag costs and delivers, read once at start-up from
// yamls/goods.yaml, the published goods list built from yamls/loadgoods.yaml, and the lookup the
// order, count and delivery paths make (fishing apps are served from the fishing catalogues).
//
//   configs::InitGoodsConfig();                                // start-up, after InitFishConfig
//   auto [goods, err] = configs::GetGoodsConfig("goods152", 264, 818);
//
// After start-up the catalogue, returnTag and AppStoreMap are only read, without locks. The
// published list has one later writer and is guarded by its own lock (PublishedGoods).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/rwlock.h"
#include "base/value.h"

namespace configs {

// One item of a goods: an item id and its amount.
struct GoodsProp {
  int64_t PropID = 0;
  int64_t Amount = 0;

  bool operator==(const GoodsProp&) const = default;
  static const base::FieldTable<GoodsProp>& Fields();
};

// An inclusive VIP-level range; -1 in both bounds means no range.
struct VipLevel {
  int64_t Min = 0;
  int64_t Max = 0;

  bool operator==(const VipLevel&) const = default;
  static const base::FieldTable<VipLevel>& Fields();
};

// The VIP bonus of one level: a percentage of the amount of one of the goods' items.
struct VipGive {
  int64_t PropID = 0;
  int64_t GivePercent = 0;

  bool operator==(const VipGive&) const = default;
  static const base::FieldTable<VipGive>& Fields();
};

// One goods of the catalogue. Fishing goods are made from a fishing entry by GetGoodsConfig.
struct GoodsConfig {
  std::string Tag{};
  std::string Name{};
  configs::VipLevel VipLevel{};  // -1, -1: no range; a record without the key has 0, 0
  int64_t Ext = 0;               // -1: none
  int64_t Price = 0;             // fen
  int64_t OriPrice = 0;
  int64_t Limit = 0;
  std::vector<GoodsProp> Props{};
  std::vector<GoodsProp> GiveProps{};
  double ExtRatio = 0;                    // 0: none
  std::map<int64_t, VipGive> VipGives{};  // by VIP level; YAML only
  std::map<std::string, std::string> FishExt{};
  std::map<std::string, std::string> FishProp{};  // item id to amount, both as text
  bool IsFriend = false;
  std::string FriendId{};
  std::string FromType{};  // source type of a fishing goods

  bool operator==(const GoodsConfig&) const = default;
  static const base::FieldTable<GoodsConfig>& Fields();
};

// The load-goods file: the tags of the published goods list, in order.
struct LoadGoods {
  std::vector<std::string> Goods;

  static const base::FieldTable<LoadGoods>& Fields();
};

// One entry of the published goods list: "price", "ori_price", "limit", "prop" (item id in
// decimal text to amount), "name", and where set "vip_level" ([min, max]), "ext", "ext_ratio".
using LoadGoodsEntry = std::map<std::string, base::Value>;
using LoadGoodsMap = std::map<std::string, LoadGoodsEntry>;

// The published goods list and its own writer-preferring lock: readers hold the read side for
// as long as they use `goods`, the one writer (the goods-snapshot endpoint) the write side.
struct PublishedGoods {
  base::RWLock mu;
  LoadGoodsMap goods;
};
PublishedGoods& loadGoodsMap();
// A copy of the published list taken under the read side of its lock.
LoadGoodsMap GetLoadGoodsMap();

// The catalogue by tag; empty until InitGoodsConfig.
extern const std::map<std::string, GoodsConfig>& goodsConfigs;

// The 21 gift-bag goods tags, in their fixed order.
extern const std::vector<std::string>& returnTag;
// Whether a goods tag is one of returnTag.
bool IsReturnTag(const std::string& goodsTag);

// yamls/appstore.yaml: three levels of mappings ending in flags. Decoded on first use (a
// decoding error is a debug line and leaves what was decoded). Nothing reads it.
using AppStore = std::map<std::string, std::map<std::string, std::map<std::string, bool>>>;
const AppStore& AppStoreMap();

// Loads yamls/goods.yaml into goodsConfigs (a later record of a tag replaces the earlier one)
// and builds the published list from yamls/loadgoods.yaml, skipping tags the catalogue lacks.
// Errors: "init goods error," or "init loadGoods error," followed by the decoding error, which
// names the file and the line. A missing file is an empty catalogue or list, without error.
base::Status InitGoodsConfig();
// Decodes yamls/goods.yaml: its records in file order.
base::Result<std::vector<GoodsConfig>> InitGoods();
// Decodes a load-goods file into its list of tags; an error is also written as an error line.
base::Result<std::vector<std::string>> InitLoadGoods(const std::string& filePath);

// The catalogue record of a tag; an empty record when absent.
GoodsConfig GetGoodsConfigByKey(const std::string& key);

// A copy of the goods of a tag for an app and channel. For a fishing app (fish_app of the
// fishing rules) the record is made from the entry of the fishing catalogue that GetFish picks:
// tag, name, price read as a decimal integer (0 when not one), one GoodsProp per pair of its
// item map (in no fixed order), its item map, ext and source type, VIP range -1, -1. For other
// apps it is the catalogue record. An absent tag gives "No such goods config" with the record
// made so far (the bare tag for a fishing app, an empty record otherwise).
std::pair<GoodsConfig, base::Status> GetGoodsConfig(const std::string& goodsTag, int64_t appId,
                                                    int64_t channelId);
// The status GetGoodsConfig gives for a tag, app and channel, without copying the record: for
// callers that only need to know the goods exist.
base::Status GoodsConfigKnown(const std::string& goodsTag, int64_t appId, int64_t channelId);

}  // namespace configs
