/*
 * Exercises the goods catalogue from YAML text through to lookup. The tests that load files write
 * them into a CatalogueDir, run the Init functions and only then read the loaded catalogues, which
 * are shared by the whole process. Fishing lookups also depend on the fish_app list and the fish
 * catalogues, so these are loaded too before GetGoodsConfig is asked. Failed loads are checked by
 * the start of their error text, which names the stage, the file and usually the line.
 */
#include "configs/goods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "configs/fish.h"
#include "support/catalogue_dir.h"

namespace configs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every field of the record, integer keys of vip_give, and the comment rule: a comment of
// letters, digits and blanks goes, one holding a parenthesis, an asterisk or a slash stays and
// is read by the YAML reader as part of the plain scalar it follows.
TEST(GoodsCatalogue, DecodesEveryFieldAndRemovesOnlyPlainComments) {
  // The directory must exist before Write and stay alive until the Init call has read it. Write
  // takes the bare file name, while the loader reports the same file as yamls/goods.yaml.
  testsupport::CatalogueDir dir;
  dir.Write("goods.yaml", R"(/* the mall 2024 */
- tag: goods152
  name: gift /* plain words */
  vip_level: {min: 1, max: 5}
  ext: 500
  price: 1800
  ori_price: 3000
  limit: 3
  props: [{prop_id: 15, amount: 200000}, {prop_id: 17, amount: 20}]
  give_prop: [{prop_id: 258, amount: 10}]
  ext_ratio: 1.5
  vip_give: {3: {prop_id: 15, give_percent: 15}, 5: {prop_id: 15, give_percent: 20}}
  fishext: {287: 100}
  fishprop: {15: "60000"}
  isfriend: true
  friendid: fc_1
  fromtype: mall
- tag: goods153
  name: kept /* (not removed) */
- tag: goods154
  name: kept /* a*b */
- tag: goods155
  name: kept /* a/b */
)");
  ASSERT_TRUE(InitGoodsConfig());

  // FishExt and FishProp hold text on both sides, so the unquoted 287: 100 arrives as "287" and
  // "100", just like the quoted "60000". The keys of VipGives stay integers.
  GoodsConfig want{
      .Tag = "goods152",
      .Name = "gift",
      .VipLevel = {1, 5},
      .Ext = 500,
      .Price = 1800,
      .OriPrice = 3000,
      .Limit = 3,
      .Props = {{15, 200000}, {17, 20}},
      .GiveProps = {{258, 10}},
      .ExtRatio = 1.5,
      .VipGives = {{3, {15, 15}}, {5, {15, 20}}},
      .FishExt = {{"287", "100"}},
      .FishProp = {{"15", "60000"}},
      .IsFriend = true,
      .FriendId = "fc_1",
      .FromType = "mall",
  };
  EXPECT_EQ(GetGoodsConfigByKey("goods152"), want);
  EXPECT_EQ(GetGoodsConfigByKey("goods153").Name, "kept /* (not removed) */");
  EXPECT_EQ(GetGoodsConfigByKey("goods154").Name, "kept /* a*b */");
  EXPECT_EQ(GetGoodsConfigByKey("goods155").Name, "kept /* a/b */");
  // An unknown tag gives a default record and no error here, so a caller that must tell the two
  // apart needs the status of GetGoodsConfig.
  EXPECT_EQ(GetGoodsConfigByKey("goods999"), GoodsConfig{});

  // The JSON keys of the record (the order record's log-service copy writes props this way).
  auto json = base::EncodeJson(GetGoodsConfigByKey("goods152"));
  ASSERT_TRUE(json);
  // The exact text pins names and order. vip_give is decoded but never written, and the props use
  // PropID and Amount here although the YAML spells them prop_id and amount.
  EXPECT_EQ(*json, R"({"tag":"goods152","name":"gift","vip_level":{"min":1,"max":5},"ext":500,)"
                   R"("price":1800,"ori_price":3000,"limit":3,)"
                   R"("props":[{"PropID":15,"Amount":200000},{"PropID":17,"Amount":20}],)"
                   R"("give_prop":[{"PropID":258,"Amount":10}],"ext_ratio":1.5,)"
                   R"("FishExt":{"287":"100"},"FishProp":{"15":"60000"},"IsFriend":true,)"
                   R"("FriendId":"fc_1","FromType":"mall"})");
}

// Shows which keys are left out of a published entry. An ext of -1 is dropped but 0 is kept. A
// vip_level is dropped for {-1, -1} and also for {1, -1}, while an absent one counts as 0 and is
// published as [0,0]. A limit of -1 is still published, and ext_ratio appears just for the entry
// that sets it.
TEST(GoodsCatalogue, PublishedListHasTheKeysEachGoodsSets) {
  testsupport::CatalogueDir dir;
  // Prop 15 is listed twice in plain, and the later amount wins: the published prop map holds
  // 60000, neither 1 nor the sum 60001. The repeated tag twice likewise resolves to its second
  // entry.
  dir.Write("goods.yaml", R"(
- {tag: plain, name: a, vip_level: {min: -1, max: -1}, ext: -1, price: 600, ori_price: 600,
   limit: -1, props: [{prop_id: 15, amount: 1}, {prop_id: 15, amount: 60000}]}
- {tag: norange, name: b, ext: -1, price: 100, ori_price: 200, limit: 1}
- {tag: full, name: c, vip_level: {min: 2, max: 4}, ext: 50, price: 1, ori_price: 2, limit: 3,
   ext_ratio: 0.5, props: [{prop_id: 17, amount: 5}]}
- {tag: half, name: d, vip_level: {min: 1, max: -1}, ext: 0, price: 1, ori_price: 1, limit: 0}
- {tag: twice, name: first, price: 1}
- {tag: twice, name: second, price: 2}
)");
  // The tag missing has no entry in goods.yaml. Loading still succeeds and the published map
  // simply lacks it.
  dir.Write("loadgoods.yaml", "goods: [plain, norange, missing, full, half, twice]\n");
  ASSERT_TRUE(InitGoodsConfig());

  LoadGoodsMap list = GetLoadGoodsMap();
  std::map<std::string, std::string> got;
  // Comparing encoded text makes an omitted key differ from a key holding zero, which comparing
  // field values would not show.
  for (const auto& [tag, entry] : list) got[tag] = base::EncodeJson(entry).value();
  std::map<std::string, std::string> want{
      {"plain", R"({"limit":-1,"name":"a","ori_price":600,"price":600,"prop":{"15":60000}})"},
      {"norange",
       R"({"limit":1,"name":"b","ori_price":200,"price":100,"prop":{},"vip_level":[0,0]})"},
      {"full", R"({"ext":50,"ext_ratio":0.5,"limit":3,"name":"c","ori_price":2,"price":1,)"
               R"("prop":{"17":5},"vip_level":[2,4]})"},
      {"half", R"({"ext":0,"limit":0,"name":"d","ori_price":1,"price":1,"prop":{}})"},
      {"twice",
       R"({"ext":0,"limit":0,"name":"second","ori_price":0,"price":2,"prop":{},"vip_level":[0,0]})"},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(GetGoodsConfigByKey("twice").Name, "second");
}

// Each block has its own directory, so a file written in one block is not read in the next.
TEST(GoodsCatalogue, MissingFilesGiveEmptyCataloguesAndBadOnesNameFileAndLine) {
  {
    testsupport::CatalogueDir dir;
    // Absent files count as a successful load and must leave both catalogues empty, even when an
    // earlier load in this process filled them.
    ASSERT_TRUE(InitGoodsConfig());
    EXPECT_TRUE(goodsConfigs.empty());
    EXPECT_TRUE(GetLoadGoodsMap().empty());
  }
  {
    testsupport::CatalogueDir dir;
    dir.Write("goods.yaml", "- tag: goods1\n  price: six\n");
    auto s = InitGoodsConfig();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), StartsWith("init goods error,yamls/goods.yaml: yaml: line 2:"));
  }
  {
    testsupport::CatalogueDir dir;
    // The bracket is never closed. The expected text stops before the line number, so the line at
    // which the reader notices this is not pinned.
    dir.Write("goods.yaml", "- tag: goods1\n  price: [1\n");
    auto s = InitGoodsConfig();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), StartsWith("init goods error,yamls/goods.yaml: yaml: line"));
  }
  {
    testsupport::CatalogueDir dir;
    // goods.yaml has to load here, otherwise the error would come from the goods stage and never
    // reach loadgoods.yaml.
    dir.Write("goods.yaml", "- tag: goods1\n");
    dir.Write("loadgoods.yaml", "goods: {a: 1}\n");
    auto s = InitGoodsConfig();
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(),
                StartsWith("init loadGoods error,yamls/loadgoods.yaml: yaml: line 1:"));
    // Called directly, the loader starts its error with the path. The words "init loadGoods
    // error," are put in front by InitGoodsConfig.
    auto direct = InitLoadGoods("yamls/loadgoods.yaml");
    ASSERT_FALSE(direct);
    EXPECT_THAT(direct.error().Text(), StartsWith("yamls/loadgoods.yaml: yaml: line 1:"));
  }
}

// The fishing branch is chosen by fish_app; GetFish then picks the catalogue by app and channel.
TEST(GoodsLookup, PlainFishingAndUnknownTags) {
  testsupport::CatalogueDir dir;
  dir.Write("fishconfig.yaml", "fish_app: [263, 264, 408]\n");
  dir.Write("fish.yaml", R"(
buyu_6: {price: "600", name: app coins, prop: {15: 60000, 287: 500}, ext: {287: 550},
         fromtype: fish_mall}
odd: {price: "12a", name: odd price, prop: {15: "x"}}
)");
  // buyu_6 stands in three files with different names and prices, so the record returned reveals
  // which catalogue was read.
  dir.Write("fishjs.yaml", "buyu_6: {price: \"700\", name: web coins, prop: {15: 70000}}\n");
  dir.Write("goods.yaml",
            "- {tag: buyu_6, name: mall coins, price: 900}\n- {tag: goods18, "
            "name: beans, vip_level: {min: -1, max: -1}, price: 600}\n");
  ASSERT_TRUE(InitFishConfig());
  ASSERT_TRUE(InitFishGoods());
  ASSERT_TRUE(InitGoodsConfig());

  auto [app, app_err] = GetGoodsConfig("buyu_6", 264, 1);
  ASSERT_TRUE(app_err);
  // fish.yaml gives no level range, and the fishing branch fills in {-1, -1}. The quoted price
  // "600" becomes the number 600, and prop values turn into text in FishProp and into numbers in
  // Props.
  GoodsConfig want_app{.Tag = "buyu_6",
                       .Name = "app coins",
                       .VipLevel = {-1, -1},
                       .Price = 600,
                       .FishExt = {{"287", "550"}},
                       .FishProp = {{"15", "60000"}, {"287", "500"}},
                       .FromType = "fish_mall"};
  // The order of Props is not fixed, so they are matched in any order and then cleared to let the
  // rest be compared as one record.
  EXPECT_THAT(app.Props,
              ::testing::UnorderedElementsAre(GoodsProp{15, 60000}, GoodsProp{287, 500}));
  app.Props.clear();
  EXPECT_EQ(app, want_app);

  auto [web, web_err] = GetGoodsConfig("buyu_6", 264, 818);
  ASSERT_TRUE(web_err);
  EXPECT_EQ(web.Name, "web coins");
  EXPECT_EQ(web.Price, 700);

  auto [odd, odd_err] = GetGoodsConfig("odd", 408, 9010);
  ASSERT_TRUE(odd_err) << "a price that is not a number reads 0 without an error";
  EXPECT_EQ(odd.Price, 0);
  EXPECT_EQ(odd.Props, (std::vector<GoodsProp>{{15, 0}}));

  auto [none, none_err] = GetGoodsConfig("goods18", 264, 1);
  ASSERT_FALSE(none_err) << "a fishing app never falls back to the goods catalogue";
  EXPECT_EQ(none_err.error().Text(), "No such goods config");
  // A failed fishing lookup still returns the tag and the {-1, -1} range, whereas the goods branch
  // returns a default record. Callers must go by the status, not by comparing with an empty
  // record.
  EXPECT_EQ(none, (GoodsConfig{.Tag = "goods18", .VipLevel = {-1, -1}}));

  auto [plain, plain_err] = GetGoodsConfig("buyu_6", 500, 1);
  ASSERT_TRUE(plain_err);
  EXPECT_EQ(plain.Name, "mall coins") << "other apps read the goods catalogue";
  plain.Props.push_back({15, 1});
  EXPECT_TRUE(GetGoodsConfigByKey("buyu_6").Props.empty()) << "the caller has a copy";

  for (const char* tag : {"", "goods999"}) {
    auto [g, err] = GetGoodsConfig(tag, 500, 1);
    ASSERT_FALSE(err) << tag;
    EXPECT_EQ(err.error().Text(), "No such goods config");
    EXPECT_EQ(g, GoodsConfig{});
  }

  // The existence check answers as the lookup does, by the same branch.
  struct Known {
    const char* tag;
    int64_t app, channel;
    bool known;
  } known[] = {
      {"buyu_6", 264, 1, true},    {"buyu_6", 264, 818, true}, {"odd", 408, 9010, true},
      {"goods18", 264, 1, false},  {"buyu_6", 500, 1, true},   {"goods18", 500, 1, true},
      {"goods999", 500, 1, false}, {"", 500, 1, false},        {"odd", 500, 1, false},
  };
  // Both functions are run on each row, so a change to the branch choice in just one of them fails
  // here.
  for (const Known& k : known) {
    SCOPED_TRACE(std::string(k.tag) + " " + std::to_string(k.app) + "/" + std::to_string(k.channel));
    base::Status st = GoodsConfigKnown(k.tag, k.app, k.channel);
    EXPECT_EQ(static_cast<bool>(st), k.known);
    EXPECT_EQ(static_cast<bool>(GetGoodsConfig(k.tag, k.app, k.channel).second), k.known);
    if (!st) EXPECT_EQ(st.error().Text(), "No such goods config");
  }
}

// Membership follows the list, not a range: goods170 lies between goods158 and goods171 and is
// still no gift bag.
TEST(GoodsCatalogue, GiftBagTags) {
  EXPECT_EQ(returnTag, (std::vector<std::string>{
                           "goods152", "goods153", "goods154", "goods155", "goods156", "goods157",
                           "goods158", "goods171", "goods172", "goods181", "goods182", "goods183",
                           "goods184", "goods185", "goods186", "goods190", "goods191", "goods192",
                           "goods193", "goods194", "goods195"}));
  EXPECT_TRUE(IsReturnTag("goods171"));
  EXPECT_FALSE(IsReturnTag("goods170"));
}

}  // namespace
}  // namespace configs
