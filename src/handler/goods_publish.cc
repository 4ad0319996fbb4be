/*
 * Stores JSON snapshots of the goods and fish catalogues in Redis, announces the published goods
 * on two channels, and serves those goods directly. The handlers that write encode everything
 * first, so an encoding failure leaves Redis untouched. Encode, WriteKeys and Publish send the 500
 * answer themselves, and a handler must return without answering again when one of them fails. The
 * published goods are shared and guarded by their mutex: HandlerLoadGoods reads under the shared
 * lock, ActionLoad changes them under the exclusive one.
 */
#include "handler/goods_publish.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/logs/logs.h"
#include "common/utils/lua.h"
#include "configs/conn.h"
#include "configs/fish.h"
#include "handler/internal_caller.h"

namespace handler {
namespace {

// Writes each (key, value) in order on the main Redis; on the first failure logs it, answers
// kRedisFailure and gives false.
bool WriteKeys(platform::http::Context& c,
               const std::vector<std::pair<std::string_view, std::string>>& writes) {
  auto redis = configs::GetRedis();
  // Keys are set one by one without rollback: when the second of three fails, the first keeps its
  // new value and the third its old one.
  for (const auto& [key, value] : writes) {
    if (base::Status st = redis->Set(key, value); !st) {
      common::logs::Errorf("redis set %s: %s", std::string(key), st.error().Text());
      c.JSON(500, kRedisFailure);
      return false;
    }
  }
  return true;
}

bool Publish(platform::http::Context& c, std::string_view channel, std::string_view message) {
  // Only an error counts as failure; the number of receivers is ignored, so a message nobody
  // listened for passes as sent.
  if (auto n = configs::GetRedis()->Publish(channel, message); !n) {
    common::logs::Errorf("redis publish %s: %s", std::string(channel), n.error().Text());
    c.JSON(500, kRedisFailure);
    return false;
  }
  return true;
}

// A snapshot that cannot be encoded (a float the JSON writer refuses) is logged and answered
// like a failed write.
template <class T>
std::optional<std::string> Encode(platform::http::Context& c, const T& v, std::string_view what) {
  auto json = base::EncodeJson(v);
  if (!json) {
    common::logs::Debug(std::string(what), " ", json.error().Text());
    c.JSON(500, kRedisFailure);
    return std::nullopt;
  }
  return std::move(*json);
}

}  // namespace

void HandlerLoadGoods(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  configs::PublishedGoods& published = configs::loadGoodsMap();
  // Held to the end of the function, so the goods cannot change while the reply is built.
  std::shared_lock lock(published.mu);
  std::optional<std::string> format = c.GetQuery("format");
  // A missing or empty format and "json" lead to the JSON answer; any other value gets the Lua
  // text.
  if (format && !format->empty() && *format != "json") {
    // Each goods reaches the client as the default text form of its map.
    common::utils::LuaValue::TextMap data;
    for (const auto& [tag, entry] : published.goods) data[tag] = base::Value(entry);
    common::utils::LuaValue::AnyMap m = {{"status", 0}, {"msg", "done"}, {"data", data}};
    c.SetHeader("Content-Type", "text/html");
    c.String(200, "return:" + common::utils::BuildLuaResponse(m));
    return;
  }
  std::map<std::string, base::Value> reply = {
      {"status", 0}, {"msg", "done"}, {"data", base::Value(published.goods)}};
  auto json = base::EncodeJson(reply);
  if (!json) {
    common::logs::Error("goods load: ", json.error().Text());
    c.JSON(500, kRedisFailure);
    return;
  }
  c.JSON(200, *json);
}

void ActionLoad(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  // Declared outside the block so that it outlives the lock, which is released before the Redis
  // calls: a slow Redis then does not hold up readers of the goods.
  std::optional<std::string> json;
  {
    configs::PublishedGoods& published = configs::loadGoodsMap();
    std::unique_lock lock(published.mu);
    // Changes the shared goods themselves, not a copy, so HandlerLoadGoods shows the empty "type"
    // from then on, even when set is not "1". It must precede the making of list, which is to
    // carry it.
    for (auto& [tag, entry] : published.goods) entry["type"] = base::List{};
    // The same list under each of the seven keys.
    const base::Value list(published.goods);
    std::map<std::string, base::Value> all;
    for (const char* k : {"1", "2", "3", "4", "5", "6", "7"}) all[k] = list;
    json = Encode(c, all, kNewGoodsKey);
  }
  if (!json) return;
  // Without set=1 the call stops after encoding: nothing is written or announced.
  if (c.Query("set") != "1") return c.Status(200);
  // Written before the messages, so a listener that reads the key on hearing of it finds the new
  // snapshot.
  if (!WriteKeys(c, {{kNewGoodsKey, std::move(*json)}})) return;
  // This channel gets a JSON object naming the key, the next one the bare key. A failure here
  // answers 500 although the key is already stored; another call repeats all the steps.
  if (!Publish(c, kShareCacheChannel, std::string(R"({"key":")") + kNewGoodsKey + "\"}")) return;
  if (!Publish(c, kGoodsCacheChannel, kNewGoodsKey)) return;
  c.Status(200);
}

void FishConfigRedis(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  std::vector<std::pair<std::string_view, std::string>> writes;
  // All three catalogues are encoded before the first write, so one that fails to encode keeps the
  // others from being stored.
  for (auto [key, name] : {std::pair{kFishPropKey, "fish"},
                           {kFishJsPropKey, "fishJs"},
                           {kFishFaceBookPropKey, "fishFaceBook"}}) {
    auto it = configs::FishGoodsMap.find(name);
    static const configs::FishCatalogue kEmpty;
    // A name missing from FishGoodsMap still replaces its key, with an empty catalogue.
    auto json = Encode(c, it == configs::FishGoodsMap.end() ? kEmpty : it->second, key);
    if (!json) return;
    writes.emplace_back(key, std::move(*json));
  }
  for (const auto& [key, json] : writes) common::logs::Debug{json};
  if (!WriteKeys(c, writes)) return;
  c.Status(200);
}

void GoodsConfigRedis(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  auto json = Encode(c, GetGoodsRedisData(), kDorunPropKey);
  if (!json) return;
  // Logged before the write, which moves the text away.
  common::logs::Debug{*json};
  if (!WriteKeys(c, {{kDorunPropKey, std::move(*json)}})) return;
  c.Status(200);
}

std::map<std::string, base::Value> GetTempMap(const configs::GoodsConfig& goods) {
  std::map<std::string, base::Value> m;
  // Unset values are left out: -1 marks them for Ext, Limit and the VIP bounds, 0 for ExtRatio. A
  // Limit of 0 is therefore written, and a single VIP bound of -1 drops the pair.
  if (goods.Ext != -1) m["ext"] = goods.Ext;
  if (goods.ExtRatio != 0) m["ext_ratio"] = goods.ExtRatio;
  if (goods.VipLevel.Min != -1 && goods.VipLevel.Max != -1) {
    m["vip_level"] = base::List{goods.VipLevel.Min, goods.VipLevel.Max};
  }
  if (goods.Limit != -1) m["limit"] = goods.Limit;
  std::map<std::string, int64_t> prop;
  // Keyed by the id as text. If an id is listed twice the last amount wins: 1 with 100, then 1
  // with 50, gives {"1":50}. Without props an empty map is written.
  for (const configs::GoodsProp& p : goods.Props) prop[std::to_string(p.PropID)] = p.Amount;
  m["prop"] = prop;
  m["price"] = goods.Price;
  m["name"] = goods.Name;
  return m;
}

bool InGoodsSnapshot(const std::string& tag) {
  if (tag == "goods18" || tag == "goods19") return true;
  // More than 7 bytes means at least three after the prefix: "goods127" passes, "goods20" does
  // not, which is why goods18 and goods19 are named above.
  if (tag.size() > 7 && (tag.starts_with("goods") || tag.starts_with("first"))) return true;
  // Both prefixes are 6 bytes long, so something must follow them; the "buyu" test works alike.
  if (tag.size() > 6 && (tag.starts_with("vip_1_") || tag.starts_with("hlv_1_"))) return true;
  if (tag.size() > 4 && tag.starts_with("buyu")) return true;
  return tag == "month_card_normal" || tag == "month_card_vip" || tag == "minigame_month_card_vip";
}

std::map<std::string, std::map<std::string, base::Value>> GetGoodsRedisData() {
  common::logs::Debug{base::Text(base::Value(configs::goodsConfigs))};
  std::map<std::string, std::map<std::string, base::Value>> snapshot;
  // Reads the configured goods, not the published map, so the "type" reset in ActionLoad does not
  // show here.
  for (const auto& [tag, goods] : configs::goodsConfigs) {
    if (!InGoodsSnapshot(tag)) continue;
    if (tag == "goods127") common::logs::Debug("复活卡");
    snapshot[tag] = GetTempMap(goods);
  }
  return snapshot;
}

}  // namespace handler
