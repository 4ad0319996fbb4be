/*
 * Picks the row of the request's pay type from a fixed table and copies the fields it names out of
 * the working set into a new map.
 */
#include "handler/ext_map.h"

#include <string_view>
#include <vector>

namespace handler {
namespace {

// Holds views, not copies, which works because the rows are made of string literals that live as
// long as the program.
struct ExtRow {
  std::string_view type;
  std::vector<std::string_view> keys;
};

const std::vector<ExtRow>& ExtRows() {
  static const std::vector<ExtRow> rows = {
      {"jd", {"userPin", "currency"}},
      {"mih5", {"appAccountId", "session", "userid"}},
      {"miweb", {"mi_token"}},
      {"dorun", {"openid", "feeType", "payChannel"}},
      {"wxpub", {"openid"}},
      {"pandrel", {"pd_uid", "pd_game_id"}},
      {"corsiva", {"userid"}},
      {"haixin", {"action", "appName"}},
      {"samsung", {"waresid", "userid"}},
      {"newvivo2", {"body", "subject"}},
      {"wechath5", {"new_h5", "apilevel", "is_wechatpub"}},
      {"dingding", {"fee_type"}},
      {"minigame", {"env", "openid", "ts", "zone_id", "appid", "offer_id", "userid"}},
      {"liantongh5", {"uid"}},
      {"qqminigame", {"appid", "openid", "ts", "zone_id", "goodsid", "userid"}},
      {"oppominigame", {"openId", "count", "appVersion", "engineVersion"}},
      {"minigame_friend", {"env", "openid", "ts", "zone_id", "appid", "offer_id", "userid"}},
  };
  return rows;
}

}  // namespace

std::map<std::string, std::string> GetExtMap(const ParmMap& parmMap) {
  std::map<std::string, std::string> ext;
  auto type = parmMap.find("type");
  if (type == parmMap.end()) return ext;
  for (const ExtRow& row : ExtRows()) {
    if (row.type != type->second) continue;
    for (std::string_view key : row.keys) {
      auto it = parmMap.find(std::string(key));
      // A missing field is still entered, so the key set depends on the type alone: "samsung"
      // without a userid gives waresid and an empty userid.
      ext[std::string(key)] = it == parmMap.end() ? std::string() : it->second;
    }
    // The first matching row ends the search, so a second row of the same type would have no
    // effect.
    break;
  }
  return ext;
}

}  // namespace handler
