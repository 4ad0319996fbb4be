// The fishing game's catalogues: three goods catalogues, one per client family, and the fishing
// rules (apps, purchase limits, VIP bonus table), read once at start-up from yamls/ and only
// read afterwards, without locks.
//
//   configs::InitFishConfig();  // start-up, before the goods catalogue
//   configs::InitFishGoods();
//   if (const configs::FishCatalogue* c = configs::GetFish(264, 818)) { ... }
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace configs {

// One entry of a fishing goods catalogue. The files give price, name and fromtype as YAML text
// and prop and ext as mappings, whose keys and values are kept as their plain text.
struct FishGoods {
  std::string Price{};                        // fen, as text
  std::map<std::string, std::string> Prop{};  // item id to amount
  std::string Name{};
  std::map<std::string, std::string> Ext{};  // extension fields
  std::string FromType{};                    // source type

  bool operator==(const FishGoods&) const = default;
  static const base::FieldTable<FishGoods>& Fields();
};

// A fishing catalogue: goods tag to entry.
using FishCatalogue = std::map<std::string, FishGoods>;

// The three catalogues under "fish", "fishFaceBook" and "fishJs"; empty until InitFishGoods.
extern const std::map<std::string, FishCatalogue>& FishGoodsMap;

// The fishing rules of yamls/fishconfig.yaml.
struct FishConfig {
  // Per VIP level a map from experience threshold to bonus percentage, all as text.
  std::map<std::string, std::map<std::string, std::string>> LevelMap;
  std::map<std::string, bool> FishOne;  // goods tags without VIP giving (listed: any value)
  std::map<std::string, int64_t> FishLimit;
  std::vector<int64_t> FishApp;  // the fishing apps' ids
  std::map<std::string, int64_t> FishWeekLimit;
  std::map<std::string, int64_t> FishDayLimit;

  bool operator==(const FishConfig&) const = default;
  static const base::FieldTable<FishConfig>& Fields();
};

// The process-wide fishing rules; zero until InitFishConfig.
extern const FishConfig& FishConfigs;
// Whether an app is one of fish_app.
bool IsFishApp(int64_t appId);

// Loads fish.yaml, fishfacebook.yaml and fishjs.yaml, stopping at the first failure (written
// as an error line and returned); the three are stored only when all loaded.
base::Status InitFishGoods();
// Loads one catalogue file: a mapping from goods tag to an entry mapping whose price and name
// must be YAML text, prop a mapping, fromtype (when given) YAML text and ext (when given and
// not null) a mapping. An entry that breaks a rule fails the whole file; the error names the
// file, the tag, the key and the line. A missing file is an empty catalogue.
base::Result<FishCatalogue> InitFishGoodsByFile(const std::string& filePath);

// Decodes yamls/fishconfig.yaml into FishConfigs; on an error (written as an error line)
// FishConfigs stays as it was.
base::Status InitFishConfig();
base::Result<FishConfig> InitFishConfigByFile(const std::string& filePath);

// The catalogue for an app and channel: "fishJs" for the 15 app-channel keys of the web and
// mini-game clients, "fishFaceBook" for 264_9010, "fish" for any other channel of apps 263, 264
// and 408, otherwise none (nullptr). The catalogue is shared: callers only read it.
const FishCatalogue* GetFish(int64_t appID, int64_t channelID);
// The "fish", "fishFaceBook" and "fishJs" catalogues (empty when not loaded).
const FishCatalogue& GetFishGoods();
const FishCatalogue& GetFishFaceBook();
const FishCatalogue& GetFishJs();

}  // namespace configs
