/*
 * Runs the fish loaders on YAML files written into a CatalogueDir and checks what they store, the
 * exact error text when they refuse a file, and which catalogue a lookup picks. A file written as
 * fish.yaml is read back as yamls/fish.yaml, so the directory object must exist before the loader
 * is called. The catalogues and the rules live in namespace-level state, so a later load in a test
 * starts from what the earlier one left, which the keep-or-store checks depend on.
 */
#include "configs/fish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/catalogue_dir.h"

namespace configs {
namespace {

using ::testing::HasSubstr;

// Shows what decoding does to each kind of scalar. Map keys are normalised to decimal text, so
// 0x10 becomes "16", while values keep their spelling: 1.50 stays "1.50" and on stays "on". The
// unquoted 12a is text by YAML rules and passes as a price, and an ext key with nothing after it
// gives an empty map.
TEST(FishCatalogue, EntriesKeepTheirTextsAndOptionalKeysDefault) {
  testsupport::CatalogueDir dir;
  dir.Write("fish.yaml", R"(
buyu_30:
  price: "3000"
  name: "30元金币" /* coins */
  prop: {15: 1000, 292: 4000, 0x10: on}
  ext: {287: 1.50, note: x}
  fromtype: fish_mall
plain_text_price: {price: 12a, name: a, prop: {}}
no_extras: {price: '1', name: b, prop: {15: 1}, ext: }
)");
  auto c = InitFishGoodsByFile("yamls/fish.yaml");
  ASSERT_TRUE(c) << c.error().Text();
  FishCatalogue want{
      {"buyu_30",
       {.Price = "3000",
        .Prop = {{"15", "1000"}, {"292", "4000"}, {"16", "on"}},
        .Name = "30元金币",
        .Ext = {{"287", "1.50"}, {"note", "x"}},
        .FromType = "fish_mall"}},
      {"plain_text_price", {.Price = "12a", .Name = "a"}},
      {"no_extras", {.Price = "1", .Prop = {{"15", "1"}}, .Name = "b"}},
  };
  EXPECT_EQ(*c, want);

  // The snapshot keys the publishing endpoint writes.
  EXPECT_EQ(base::EncodeJson(c->at("no_extras")).value(),
            R"({"price":"1","prop":{"15":"1"},"name":"b","ext":{},"from_type":""})");
}

// One entry that breaks a rule fails the whole file, even after a good one.
TEST(FishCatalogue, EntriesThatBreakTheValueRulesFailTheFile) {
  struct Case {
    const char* entry;
    const char* why;
  } cases[] = {
      {"{price: 600, name: a, prop: {15: 1}}", "price is not YAML text"},
      {"{name: a, prop: {15: 1}}", "price is missing"},
      {"{price: '600', name: 7, prop: {15: 1}}", "name is not YAML text"},
      {"{price: '600', name: true, prop: {15: 1}}", "name is not YAML text"},
      {"{price: '600', name: a}", "prop is missing"},
      {"{price: '600', name: a, prop: [15, 1]}", "prop is not a mapping"},
      {"{price: '600', name: a, prop: {15: [1]}}", "prop holds a value that is not a scalar"},
      {"{price: '600', name: a, prop: {15: 1}, fromtype: 3}", "fromtype is not YAML text"},
      {"{price: '600', name: a, prop: {15: 1}, ext: [1]}", "ext is not a mapping"},
      {"[price, name]", "the entry is not a mapping"},
  };
  for (const Case& c : cases) {
    testsupport::CatalogueDir dir;
    dir.Write("fish.yaml",
              std::string("good: {price: '1', name: g, prop: {15: 1}}\nbad: ") + c.entry + "\n");
    auto got = InitFishGoodsByFile("yamls/fish.yaml");
    ASSERT_FALSE(got) << c.entry;
    EXPECT_EQ(got.error().Text(), std::string("yamls/fish.yaml: line 2: goods \"bad\": ") + c.why)
        << c.entry;
  }
  testsupport::CatalogueDir dir;
  dir.Write("fish.yaml", "- a\n- b\n");
  auto got = InitFishGoodsByFile("yamls/fish.yaml");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("yamls/fish.yaml: yaml: line 1:"));
}

TEST(FishCatalogue, AllThreeOrNoneAreStored) {
  testsupport::CatalogueDir dir;
  // With no files written the load succeeds and leaves the catalogues empty, which is the state
  // the failed load below must preserve.
  EXPECT_TRUE(InitFishGoods()) << "missing files are empty catalogues";
  EXPECT_TRUE(GetFishGoods().empty());

  dir.Write("fish.yaml", "app: {price: '1', name: a, prop: {15: 1}}\n");
  dir.Write("fishfacebook.yaml", "fb: {price: '2', name: b, prop: {15: 2}}\n");
  // The unquoted 3 is a YAML integer, not text, so the third file fails after the first two have
  // decoded.
  dir.Write("fishjs.yaml", "web: {price: 3, name: c, prop: {15: 3}}\n");
  auto s = InitFishGoods();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "yamls/fishjs.yaml: line 1: goods \"web\": price is not YAML text");
  EXPECT_TRUE(GetFishGoods().empty()) << "the earlier files loaded, yet none is stored";
  EXPECT_TRUE(GetFishFaceBook().empty());

  dir.Write("fishjs.yaml", "web: {price: '3', name: c, prop: {15: 3}}\n");
  ASSERT_TRUE(InitFishGoods());
  EXPECT_TRUE(GetFishGoods().contains("app"));
  EXPECT_TRUE(GetFishFaceBook().contains("fb"));
  EXPECT_TRUE(GetFishJs().contains("web"));
  // The map holds one catalogue for each of the three files, not one item for each goods entry.
  EXPECT_EQ(FishGoodsMap.size(), 3u);
}

TEST(FishCatalogue, GetFishPicksTheCatalogueOfAppAndChannel) {
  testsupport::CatalogueDir dir;
  dir.Write("fish.yaml", "app: {price: '1', name: a, prop: {}}\n");
  dir.Write("fishfacebook.yaml", "fb: {price: '2', name: b, prop: {}}\n");
  dir.Write("fishjs.yaml", "web: {price: '3', name: c, prop: {}}\n");
  ASSERT_TRUE(InitFishGoods());

  // The pointers are taken after the load and compared by address, so GetFish must return the
  // stored catalogue itself, not a copy.
  const FishCatalogue* js = &GetFishJs();
  const FishCatalogue* fb = &GetFishFaceBook();
  const FishCatalogue* app = &GetFishGoods();
  // Neither number decides alone: channel 818 gives js for app 264 but app for 263, 15 gives js
  // for 263 but app for 408, and 9010 gives fb for 264 but app for 408. Apps 500 and 265 have no
  // catalogue, which is reported as nullptr.
  struct Case {
    int64_t app, channel;
    const FishCatalogue* want;
  } cases[] = {
      {264, 31, js},   {264, 818, js},    {264, 9020, js},     {264, 9021, js}, {264, 9023, js},
      {264, 9024, js}, {263, 15, js},     {264, 851, js},      {264, 9030, js}, {264, 830, js},
      {264, 9032, js}, {264, 9033, js},   {264, 9038, js},     {264, 9039, js}, {264, 9040, js},
      {264, 9010, fb}, {264, 1, app},     {408, 9010, app},    {263, 31, app},  {263, 818, app},
      {408, 15, app},  {500, 1, nullptr}, {265, 818, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFish(c.app, c.channel), c.want) << c.app << "_" << c.channel;
  }
}

TEST(FishRules, DecodeTextKeysAndKeepTheOldRulesOnError) {
  testsupport::CatalogueDir dir;
  dir.Write("fishconfig.yaml", R"(
level_map: {0: {0: 0}, 1: {100: 5}, 2: {500: 12.5}}
fish_one: {buyu_first: true, buyu_card: false}
fish_limit: {buyu_first: 1}
fish_app: [263, 264, 408]
fish_week_limit: {buyu_week: 2}
fish_day_limit: {buyu_day: 3}
)");
  ASSERT_TRUE(InitFishConfig());
  FishConfig want{
      .LevelMap = {{"0", {{"0", "0"}}}, {"1", {{"100", "5"}}}, {"2", {{"500", "12.5"}}}},
      .FishOne = {{"buyu_first", true}, {"buyu_card", false}},
      .FishLimit = {{"buyu_first", 1}},
      .FishApp = {263, 264, 408},
      .FishWeekLimit = {{"buyu_week", 2}},
      .FishDayLimit = {{"buyu_day", 3}},
  };
  EXPECT_EQ(FishConfigs, want);
  EXPECT_TRUE(IsFishApp(408));
  EXPECT_FALSE(IsFishApp(500));
  // Map keys come out sorted, so buyu_card precedes buyu_first although the file lists them the
  // other way round.
  EXPECT_EQ(base::EncodeJson(FishConfigs).value(),
            R"({"level_map":{"0":{"0":"0"},"1":{"100":"5"},"2":{"500":"12.5"}},)"
            R"("fish_one":{"buyu_card":false,"buyu_first":true},"fish_limit":{"buyu_first":1},)"
            R"("fish_app":[263,264,408],"FishWeekLimit":{"buyu_week":2},)"
            R"("FishDayLimit":{"buyu_day":3}})");

  // The list breaks at its second item, after 263 has already been read.
  dir.Write("fishconfig.yaml", "fish_app: [263, x]\n");
  auto s = InitFishConfig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "yamls/fishconfig.yaml: yaml: line 1: cannot unmarshal !!str `x` into int64");
  // The whole old record is still there, including 408 in FishApp, so a half-decoded list does not
  // reach the live rules.
  EXPECT_EQ(FishConfigs, want);
}

}  // namespace
}  // namespace configs
