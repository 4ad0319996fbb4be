#include "configs/goods.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/no_destructor.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "configs/catalogue.h"
#include "configs/fish.h"

namespace configs {

const base::FieldTable<GoodsProp>& GoodsProp::Fields() {
  static const base::FieldTable<GoodsProp> t{
      "GoodsProp",
      {
          {&GoodsProp::PropID, "PropID", {.yaml = "prop_id"}},
          {&GoodsProp::Amount, "Amount", {.yaml = "amount"}},
      },
  };
  return t;
}

const base::FieldTable<VipLevel>& VipLevel::Fields() {
  static const base::FieldTable<VipLevel> t{
      "VipLevel",
      {
          {&VipLevel::Min, "Min", {.yaml = "min", .json = "min"}},
          {&VipLevel::Max, "Max", {.yaml = "max", .json = "max"}},
      },
  };
  return t;
}

const base::FieldTable<VipGive>& VipGive::Fields() {
  static const base::FieldTable<VipGive> t{
      "VipGive",
      {
          {&VipGive::PropID, "PropID", {.yaml = "prop_id"}},
          {&VipGive::GivePercent, "GivePercent", {.yaml = "give_percent"}},
      },
  };
  return t;
}

// The fishing and friend fields have different YAML and JSON names, such as fishext and FishExt,
// so neither can be derived from the other. GiveProps is read from the singular key give_prop, and
// the JSON name "-" keeps VipGives out of JSON.
const base::FieldTable<GoodsConfig>& GoodsConfig::Fields() {
  static const base::FieldTable<GoodsConfig> t{
      "GoodsConfig",
      {
          {&GoodsConfig::Tag, "Tag", {.yaml = "tag", .json = "tag"}},
          {&GoodsConfig::Name, "Name", {.yaml = "name", .json = "name"}},
          {&GoodsConfig::VipLevel, "VipLevel", {.yaml = "vip_level", .json = "vip_level"}},
          {&GoodsConfig::Ext, "Ext", {.yaml = "ext", .json = "ext"}},
          {&GoodsConfig::Price, "Price", {.yaml = "price", .json = "price"}},
          {&GoodsConfig::OriPrice, "OriPrice", {.yaml = "ori_price", .json = "ori_price"}},
          {&GoodsConfig::Limit, "Limit", {.yaml = "limit", .json = "limit"}},
          {&GoodsConfig::Props, "Props", {.yaml = "props", .json = "props"}},
          {&GoodsConfig::GiveProps, "GiveProps", {.yaml = "give_prop", .json = "give_prop"}},
          {&GoodsConfig::ExtRatio, "ExtRatio", {.yaml = "ext_ratio", .json = "ext_ratio"}},
          {&GoodsConfig::VipGives, "VipGives", {.yaml = "vip_give", .json = "-"}},
          {&GoodsConfig::FishExt, "FishExt", {.yaml = "fishext", .json = "FishExt"}},
          {&GoodsConfig::FishProp, "FishProp", {.yaml = "fishprop", .json = "FishProp"}},
          {&GoodsConfig::IsFriend, "IsFriend", {.yaml = "isfriend", .json = "IsFriend"}},
          {&GoodsConfig::FriendId, "FriendId", {.yaml = "friendid", .json = "FriendId"}},
          {&GoodsConfig::FromType, "FromType", {.yaml = "fromtype", .json = "FromType"}},
      },
  };
  return t;
}

const base::FieldTable<LoadGoods>& LoadGoods::Fields() {
  static const base::FieldTable<LoadGoods> t{
      "LoadGoods",
      {
          {&LoadGoods::Goods, "Goods", {.yaml = "goods", .json = "goods"}},
      },
  };
  return t;
}

namespace {

// Process-wide state, never destroyed: request tasks may still read it while the process ends.
std::map<std::string, GoodsConfig>& Catalogue() {
  static base::NoDestructor<std::map<std::string, GoodsConfig>> m;
  return *m;
}

const std::vector<std::string>& ReturnTags() {
  static base::NoDestructor<const std::vector<std::string>> tags(std::vector<std::string>{
      "goods152", "goods153", "goods154", "goods155", "goods156", "goods157", "goods158",
      "goods171", "goods172", "goods181", "goods182", "goods183", "goods184", "goods185",
      "goods186", "goods190", "goods191", "goods192", "goods193", "goods194", "goods195",
  });
  return *tags;
}

// The published entry of one goods.
LoadGoodsEntry PublishedEntry(const GoodsConfig& g) {
  LoadGoodsEntry e;
  e["price"] = g.Price;
  e["ori_price"] = g.OriPrice;
  e["limit"] = g.Limit;
  // One bound of -1 is enough to leave the range out. A record whose file entry has no vip_level
  // holds 0, 0 and is therefore published with [0, 0].
  if (g.VipLevel.Min != -1 && g.VipLevel.Max != -1) {
    e["vip_level"] = base::List{g.VipLevel.Min, g.VipLevel.Max};
  }
  if (g.Ext != -1) e["ext"] = g.Ext;
  std::map<std::string, int64_t> prop;
  // Keys are the ids as text, and a repeated id keeps its last amount: items (7, 10) and (7, 5)
  // give "7" to 5, not 15.
  for (const GoodsProp& p : g.Props) prop[std::to_string(p.PropID)] = p.Amount;
  e["prop"] = prop;
  e["name"] = g.Name;
  if (g.ExtRatio != 0) e["ext_ratio"] = g.ExtRatio;
  return e;
}

// Integers of the fishing catalogue are decimal texts; anything else reads as 0.
int64_t DecimalOrZero(const std::string& text) { return common::utils::Atoi64(text); }

}  // namespace

// These names are read-only views of the function-local objects. Loading assigns into the same
// object, so the references stay valid and show the new contents.
const std::map<std::string, GoodsConfig>& goodsConfigs = Catalogue();
const std::vector<std::string>& returnTag = ReturnTags();

// Compares whole tags against the list, not a number range: "goods158" and "goods171" match,
// "goods160" between them does not.
bool IsReturnTag(const std::string& goodsTag) {
  return std::find(returnTag.begin(), returnTag.end(), goodsTag) != returnTag.end();
}

// Hands out the list together with its lock; the caller must take p.mu before touching p.goods.
PublishedGoods& loadGoodsMap() {
  static base::NoDestructor<PublishedGoods> p;
  return *p;
}

LoadGoodsMap GetLoadGoodsMap() {
  PublishedGoods& p = loadGoodsMap();
  std::shared_lock lock(p.mu);
  // The copy is complete before the lock is released, so the caller can use it without holding
  // anything.
  return p.goods;
}

const AppStore& AppStoreMap() {
  // The lambda runs once, on the first call, and concurrent first callers wait for it. A failed
  // decoding is not retried later.
  static base::NoDestructor<const AppStore> m([] {
    AppStore out;
    base::Status s = DecodeCatalogue("yamls/appstore.yaml", out);
    if (!s) common::logs::Debug(s.error().Text());
    return out;
  }());
  return *m;
}

base::Result<std::vector<GoodsConfig>> InitGoods() {
  std::vector<GoodsConfig> list;
  base::Status s = DecodeCatalogue("yamls/goods.yaml", list);
  if (!s) return base::Fail("init goods error," + s.error().Text());
  return list;
}

// On failure the partly decoded tags are dropped and the error alone is returned, without the
// prefix that InitGoodsConfig adds.
base::Result<std::vector<std::string>> InitLoadGoods(const std::string& filePath) {
  LoadGoods load;
  base::Status s = DecodeCatalogue(filePath, load);
  if (!s) {
    common::logs::Error(s.error().Text());
    return base::Fail(s.error());
  }
  return load.Goods;
}

base::Status InitGoodsConfig() {
  auto list = InitGoods();
  if (!list) return base::Fail(list.error());
  std::map<std::string, GoodsConfig> catalogue;
  for (GoodsConfig& g : *list) {
    // The key is a copy because g is moved into the map next; moving g.Tag out instead would leave
    // the stored record without its tag.
    std::string tag = g.Tag;
    catalogue.insert_or_assign(std::move(tag), std::move(g));
  }
  // Stored before the tags are read, because the loop below searches goodsConfigs. If
  // loadgoods.yaml then fails, the new catalogue stays in place and the published list is
  // unchanged.
  Catalogue() = std::move(catalogue);

  auto tags = InitLoadGoods("yamls/loadgoods.yaml");
  if (!tags) return base::Fail("init loadGoods error," + tags.error().Text());
  LoadGoodsMap published;
  for (const std::string& tag : *tags) {
    auto it = goodsConfigs.find(tag);
    if (it != goodsConfigs.end()) published[tag] = PublishedEntry(it->second);
  }
  PublishedGoods& p = loadGoodsMap();
  // The list is built in full before the write lock is taken, so readers wait for a move and not
  // for the decoding.
  std::unique_lock lock(p.mu);
  p.goods = std::move(published);
  return {};
}

// The empty record returned for an absent key has VIP range 0, 0, not the -1, -1 that means no
// range.
GoodsConfig GetGoodsConfigByKey(const std::string& key) {
  auto it = goodsConfigs.find(key);
  return it == goodsConfigs.end() ? GoodsConfig{} : it->second;
}

namespace {

constexpr const char* kNoSuchGoods = "No such goods config";

}  // namespace

std::pair<GoodsConfig, base::Status> GetGoodsConfig(const std::string& goodsTag, int64_t appId,
                                                    int64_t channelId) {
  if (IsFishApp(appId)) {
    GoodsConfig g;
    g.Tag = goodsTag;
    g.VipLevel = {-1, -1};
    const FishCatalogue* fish = GetFish(appId, channelId);
    auto it = fish != nullptr ? fish->find(goodsTag) : FishCatalogue::const_iterator{};
    if (fish == nullptr || it == fish->end()) {
      return {std::move(g), base::Fail(kNoSuchGoods)};
    }
    const FishGoods& f = it->second;
    g.Name = f.Name;
    g.Price = DecimalOrZero(f.Price);
    for (const auto& [id, amount] : f.Prop) {
      g.Props.push_back({DecimalOrZero(id), DecimalOrZero(amount)});
    }
    g.FishProp = f.Prop;
    g.FishExt = f.Ext;
    g.FromType = f.FromType;
    return {std::move(g), {}};
  }
  auto it = goodsConfigs.find(goodsTag);
  if (it == goodsConfigs.end()) return {GoodsConfig{}, base::Fail(kNoSuchGoods)};
  return {it->second, {}};
}

base::Status GoodsConfigKnown(const std::string& goodsTag, int64_t appId, int64_t channelId) {
  if (IsFishApp(appId)) {
    const FishCatalogue* fish = GetFish(appId, channelId);
    if (fish == nullptr || !fish->contains(goodsTag)) return base::Fail(kNoSuchGoods);
    return {};
  }
  if (!goodsConfigs.contains(goodsTag)) return base::Fail(kNoSuchGoods);
  return {};
}

}  // namespace configs
