/*
 * Loads goods catalogues and one rule record from YAML files and answers lookups from them.
 * InitFishGoods reads three files and replaces the shared map only when all of them have loaded;
 * InitFishConfig does the same for the single rule record. GetFish chooses a catalogue by app and
 * channel, while the named getters go straight to one. The shared state has no lock, so loading
 * has to finish before other threads read it.
 */
#include "configs/fish.h"

#include <algorithm>
#include <set>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/yaml.h"
#include "common/logs/logs.h"
#include "configs/catalogue.h"

namespace configs {

// Entry reads the YAML keys by hand and does not consult this table, so a renamed key has to be
// changed in both places. The two formats differ for FromType: fromtype in YAML, from_type in
// JSON.
const base::FieldTable<FishGoods>& FishGoods::Fields() {
  static const base::FieldTable<FishGoods> t{
      "FishGoods",
      {
          {&FishGoods::Price, "Price", {.yaml = "price", .json = "price"}},
          {&FishGoods::Prop, "Prop", {.yaml = "prop", .json = "prop"}},
          {&FishGoods::Name, "Name", {.yaml = "name", .json = "name"}},
          {&FishGoods::Ext, "Ext", {.yaml = "ext", .json = "ext"}},
          {&FishGoods::FromType, "FromType", {.yaml = "fromtype", .json = "from_type"}},
      },
  };
  return t;
}

// The week and day limits are snake_case in YAML but keep the member's spelling in JSON, such as
// fish_week_limit against FishWeekLimit.
const base::FieldTable<FishConfig>& FishConfig::Fields() {
  static const base::FieldTable<FishConfig> t{
      "FishConfig",
      {
          {&FishConfig::LevelMap, "LevelMap", {.yaml = "level_map", .json = "level_map"}},
          {&FishConfig::FishOne, "FishOne", {.yaml = "fish_one", .json = "fish_one"}},
          {&FishConfig::FishLimit, "FishLimit", {.yaml = "fish_limit", .json = "fish_limit"}},
          {&FishConfig::FishApp, "FishApp", {.yaml = "fish_app", .json = "fish_app"}},
          {&FishConfig::FishWeekLimit,
           "FishWeekLimit",
           {.yaml = "fish_week_limit", .json = "FishWeekLimit"}},
          {&FishConfig::FishDayLimit,
           "FishDayLimit",
           {.yaml = "fish_day_limit", .json = "FishDayLimit"}},
      },
  };
  return t;
}

namespace {

constexpr const char* kFish = "fish";
constexpr const char* kFishFaceBook = "fishFaceBook";
constexpr const char* kFishJs = "fishJs";

// Process-wide state, never destroyed: request tasks may still read it while the process ends.
std::map<std::string, FishCatalogue>& Catalogues() {
  static base::NoDestructor<std::map<std::string, FishCatalogue>> m;
  return *m;
}
FishConfig& Rules() {
  static base::NoDestructor<FishConfig> c;
  return *c;
}

// The value of an entry's key, matched exactly (the last one when the key repeats).
const base::Doc* Member(const base::Doc& entry, std::string_view key) {
  const base::Doc* found = nullptr;
  for (const base::Doc::Entry& e : entry.entries) {
    if (e.key.IsScalar() && e.key.ScalarText() == key) found = &e.value;
  }
  return found;
}

base::Error EntryError(const std::string& file, int line, const std::string& tag,
                       std::string_view what) {
  return base::Error(base::Sprintf("%s: line %d: goods %q: %s", file, line, tag, what));
}

// Only the string kind passes, so a price that was parsed as a number is refused rather than
// converted.
bool IsText(const base::Doc* d) { return d != nullptr && d->kind == base::Doc::Kind::kString; }

// A mapping of scalars as a map of their plain texts.
base::Status TextMap(const std::string& file, const std::string& tag, std::string_view key,
                     const base::Doc& d, std::map<std::string, std::string>& out) {
  for (const base::Doc::Entry& e : d.entries) {
    if (!e.key.IsScalar() || !e.value.IsScalar()) {
      return base::Fail(EntryError(file, e.value.line, tag,
                                   base::Sprintf("%s holds a value that is not a scalar", key)));
    }
    // Values of any scalar kind are accepted and kept as text. Keys with equal texts end up as one
    // entry, the last one winning, as in Member.
    out.insert_or_assign(e.key.ScalarText(), e.value.ScalarText());
  }
  return {};
}

// Checks one goods entry field by field and stops at the first fault. price, name and prop are
// required, fromtype and ext optional. When a key is absent there is no value to take a line from,
// so the error names the line of the entry itself.
base::Result<FishGoods> Entry(const std::string& file, const std::string& tag,
                              const base::Doc& entry) {
  if (entry.kind != base::Doc::Kind::kMap) {
    return base::Fail(EntryError(file, entry.line, tag, "the entry is not a mapping"));
  }
  FishGoods g;
  const base::Doc* price = Member(entry, "price");
  if (!IsText(price)) {
    return base::Fail(EntryError(file, price ? price->line : entry.line, tag,
                                 price ? "price is not YAML text" : "price is missing"));
  }
  g.Price = price->text;
  const base::Doc* name = Member(entry, "name");
  if (!IsText(name)) {
    return base::Fail(EntryError(file, name ? name->line : entry.line, tag,
                                 name ? "name is not YAML text" : "name is missing"));
  }
  g.Name = name->text;
  const base::Doc* prop = Member(entry, "prop");
  if (prop == nullptr || prop->kind != base::Doc::Kind::kMap) {
    return base::Fail(EntryError(file, prop ? prop->line : entry.line, tag,
                                 prop ? "prop is not a mapping" : "prop is missing"));
  }
  if (auto s = TextMap(file, tag, "prop", *prop, g.Prop); !s) return base::Fail(s.error());
  // An absent fromtype is fine, but one present with a null value is refused because it is not
  // text; ext below treats null like absence.
  if (const base::Doc* from = Member(entry, "fromtype")) {
    if (!IsText(from)) {
      return base::Fail(EntryError(file, from->line, tag, "fromtype is not YAML text"));
    }
    g.FromType = from->text;
  }
  if (const base::Doc* ext = Member(entry, "ext"); ext != nullptr && !ext->IsNull()) {
    if (ext->kind != base::Doc::Kind::kMap) {
      return base::Fail(EntryError(file, ext->line, tag, "ext is not a mapping"));
    }
    if (auto s = TextMap(file, tag, "ext", *ext, g.Ext); !s) return base::Fail(s.error());
  }
  return g;
}

// Falls back to a shared empty catalogue, so the reference is valid even before anything is
// loaded; GetFish gives a null pointer in that case.
const FishCatalogue& Named(const char* name) {
  static base::NoDestructor<const FishCatalogue> empty;
  const auto& m = Catalogues();
  auto it = m.find(name);
  return it == m.end() ? *empty : it->second;
}

}  // namespace

// Read-only views of the objects that the Init functions assign into, so they show new contents
// after a load without being bound again.
const std::map<std::string, FishCatalogue>& FishGoodsMap = Catalogues();
const FishConfig& FishConfigs = Rules();

bool IsFishApp(int64_t appId) {
  const auto& apps = FishConfigs.FishApp;
  return std::find(apps.begin(), apps.end(), appId) != apps.end();
}

base::Result<FishCatalogue> InitFishGoodsByFile(const std::string& filePath) {
  // Only the outer mapping is decoded; the entries stay documents so that Entry can still report
  // their line numbers.
  std::map<std::string, base::Doc> raw;
  base::Status s;
  if (auto doc = ParseCatalogue(filePath); !doc) {
    s = base::Fail(doc.error());
  } else if (s = base::DecodeDoc(*doc, raw, base::KeyTag::kYaml); !s) {
    s = base::Fail(base::Error::Wrap(filePath, s.error()));
  }
  if (!s) {
    common::logs::Error(s.error().Text());
    return base::Fail(s.error());
  }
  FishCatalogue out;
  for (const auto& [tag, entry] : raw) {
    auto g = Entry(filePath, tag, entry);
    // One bad entry rejects the whole file. It is not logged here; InitFishGoods writes the line.
    if (!g) return base::Fail(g.error());
    out.emplace(tag, std::move(*g));
  }
  return out;
}

base::Status InitFishGoods() {
  std::map<std::string, FishCatalogue> loaded;
  const std::pair<const char*, const char*> files[] = {
      {kFish, "yamls/fish.yaml"},
      {kFishFaceBook, "yamls/fishfacebook.yaml"},
      {kFishJs, "yamls/fishjs.yaml"},
  };
  for (const auto& [name, file] : files) {
    auto c = InitFishGoodsByFile(file);
    if (!c) {
      common::logs::Error(c.error().Text());
      return base::Fail(c.error());
    }
    loaded[name] = std::move(*c);
  }
  // Reached only when all three files are good, so a fault in the last one leaves the earlier map
  // whole. The assignment discards the old catalogues, and pointers that GetFish gave out before
  // it must not be used afterwards.
  Catalogues() = std::move(loaded);
  return {};
}

base::Result<FishConfig> InitFishConfigByFile(const std::string& filePath) {
  FishConfig c;
  base::Status s = DecodeCatalogue(filePath, c);
  if (!s) {
    common::logs::Error(s.error().Text());
    return base::Fail(s.error());
  }
  return c;
}

base::Status InitFishConfig() {
  auto c = InitFishConfigByFile("yamls/fishconfig.yaml");
  if (!c) {
    common::logs::Error(c.error().Text());
    return base::Fail(c.error());
  }
  Rules() = std::move(*c);
  return {};
}

// Exact app and channel pairs are tested before the app alone, since 264 would otherwise catch
// them all: 264_31 gives fishJs, 264_9010 fishFaceBook and 264_5 fish. 408_31 also gives fish, as
// the set has no pair for 408, and app 500 gives null. Null is also the answer while the chosen
// catalogue is not loaded.
const FishCatalogue* GetFish(int64_t appID, int64_t channelID) {
  static base::NoDestructor<const std::set<std::string>> js(std::set<std::string>{
      "264_31", "264_818", "264_9020", "264_9021", "264_9023", "264_9024", "263_15", "264_851",
      "264_9030", "264_830", "264_9032", "264_9033", "264_9038", "264_9039", "264_9040"});
  const char* name = nullptr;
  // The underscore keeps pairs apart: 264 with 31 and 26 with 431 would both read 26431 without
  // it.
  std::string key = std::to_string(appID) + "_" + std::to_string(channelID);
  if (js->contains(key)) {
    name = kFishJs;
  } else if (key == "264_9010") {
    name = kFishFaceBook;
  } else if (appID == 263 || appID == 264 || appID == 408) {
    name = kFish;
  } else {
    return nullptr;
  }
  auto it = FishGoodsMap.find(name);
  return it == FishGoodsMap.end() ? nullptr : &it->second;
}

const FishCatalogue& GetFishGoods() { return Named(kFish); }
const FishCatalogue& GetFishFaceBook() { return Named(kFishFaceBook); }
const FishCatalogue& GetFishJs() { return Named(kFishJs); }

}  // namespace configs
