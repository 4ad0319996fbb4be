// The goods-publishing routes: the published goods list answered directly (JSON or a Lua table)
// and the catalogue snapshots copied as JSON into keys of the main Redis, where the game servers
// read them. Internal callers only (AllowInternalCaller).
//
//   GET /goods/load?format=lua   "return:{status=0,msg=\"done\",data={...}}"
//   GET /goodsload/redis?set=1   new_goods_2018_0_0_0, announced on share_cache and goods_cache
//   GET /fishconfig/redis        fish_prop, fishjs_prop, fishfacebook_prop
//   GET /goods/redis             dorun_prop
#pragma once

#include <map>
#include <string>

#include "base/value.h"
#include "configs/goods.h"
#include "platform/http/server.h"

namespace handler {

// The Redis keys and channels the snapshots go to.
inline constexpr char kNewGoodsKey[] = "new_goods_2018_0_0_0";
inline constexpr char kShareCacheChannel[] = "share_cache";
inline constexpr char kGoodsCacheChannel[] = "goods_cache";
inline constexpr char kFishPropKey[] = "fish_prop";
inline constexpr char kFishJsPropKey[] = "fishjs_prop";
inline constexpr char kFishFaceBookPropKey[] = "fishfacebook_prop";
inline constexpr char kDorunPropKey[] = "dorun_prop";

// The answer of a snapshot route whose Redis write failed (the write stops there: nothing is
// announced for a key that was not written). HTTP 500.
inline constexpr char kRedisFailure[] = R"({"status":1045,"msg":"DATABASE ERROR"})";

// GET /goods/load: {"status":0,"msg":"done","data":<published list>} as JSON, or, when the query
// field format is given and is neither empty nor "json", "return:" and the Lua table of that map
// (text/html). Reads the list under its read lock.
void HandlerLoadGoods(platform::http::Context& c);

// GET /goodsload/redis: adds "type": [] to every entry of the published list (under its write
// lock; the list keeps it), encodes {"1": list, ..., "7": list}, and only with set=1 writes it
// to kNewGoodsKey, then publishes {"key":"new_goods_2018_0_0_0"} on share_cache and the key's
// name on goods_cache. No body.
void ActionLoad(platform::http::Context& c);

// GET /fishconfig/redis: the fishing catalogues "fish", "fishJs" and "fishFaceBook" as JSON into
// fish_prop, fishjs_prop and fishfacebook_prop, in that order. No body.
void FishConfigRedis(platform::http::Context& c);

// GET /goods/redis: the goods snapshot (GetGoodsRedisData) as JSON into dorun_prop. No body.
void GoodsConfigRedis(platform::http::Context& c);

// The snapshot entry of one goods: "prop" (item id text to amount), "price" and "name" always;
// "ext" unless -1, "ext_ratio" unless 0, "vip_level" [min, max] unless a bound is -1, "limit"
// unless -1.
std::map<std::string, base::Value> GetTempMap(const configs::GoodsConfig& goods);

// Whether a catalogue tag belongs in the goods snapshot: goods18 and goods19; longer than 7
// bytes beginning with goods or first; longer than 6 beginning with vip_1_ or hlv_1_; longer than
// 4 beginning with buyu; the three month-card goods.
bool InGoodsSnapshot(const std::string& tag);

// The goods snapshot: tag to GetTempMap of every catalogue goods InGoodsSnapshot takes.
std::map<std::string, std::map<std::string, base::Value>> GetGoodsRedisData();

}  // namespace handler
