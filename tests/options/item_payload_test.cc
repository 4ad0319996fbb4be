// The item texts of an order row: the first-wins merge of the goods' items, the card-counter
// days of goods122, the VIP bonus, the give props, and the fishing VIP giving with the sample
// fishing rules' factors in double precision.
#include "options/item_payload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "options/rules_fixture.h"

namespace options {
namespace {

using configs::GoodsConfig;

class ItemPayloadTest : public testing::RulesTest {
 protected:
  // Sets just the tag and the props and leaves the other fields at their defaults; a test that
  // needs VIP gifts or give props adds them to the returned object.
  static GoodsConfig Goods(std::string tag, std::vector<configs::GoodsProp> props) {
    GoodsConfig g;
    g.Tag = std::move(tag);
    g.Props = std::move(props);
    return g;
  }
};

TEST_F(ItemPayloadTest, GoodsItemsMergeIntoTheItemMapFirstWins) {
  // The before map doubles as the working map that the call merges into. Item 410 arrives with 2
  // and then 9, and 2 stays; the text lists the keys in ascending order, so 15 comes ahead of 410.
  struct Case {
    const char* name;
    GoodsConfig goods;
    PropMap before, after;
    std::string text;
  } cases[] = {
      {"map amounts kept",
       Goods("goods18", {{15, 100}}),
       {{15, 300}, {17, 5}},
       {{15, 300}, {17, 5}},
       "a:2:{i:15;i:300;i:17;i:5;}"},
      {"first of repeated items",
       Goods("goods18", {{410, 2}, {15, 1}, {410, 9}}),
       {},
       {{15, 1}, {410, 2}},
       "a:2:{i:15;i:1;i:410;i:2;}"},
      {"card-counter days",
       Goods("goods122", {{15, 100}}),
       {},
       {{15, 100}, {401, 7}},
       "a:2:{i:15;i:100;i:401;i:7;}"},
      {"nothing at all", Goods("goods18", {}), {}, {}, "a:0:{}"},
      {"negative and extreme numbers",
       Goods("goods18", {{9, INT64_MAX}, {-3, -5}}),
       {{1, INT64_MIN}},
       {{-3, -5}, {1, INT64_MIN}, {9, INT64_MAX}},
       "a:3:{i:-3;i:-5;i:1;i:-9223372036854775808;i:9;i:9223372036854775807;}"},
  };
  // The reference is not const because the call changes c.before. The text check has to run first,
  // or the second check would compare a map that nothing has been merged into yet.
  for (Case& c : cases) {
    EXPECT_EQ(GetGoodsPropData(c.goods, c.before), c.text) << c.name;
    EXPECT_EQ(c.before, c.after) << c.name;
  }
}

TEST_F(ItemPayloadTest, VipBonusAndGiveProps) {
  // Item 15 is listed twice to pin the base of the bonus: 333 * 15 = 4995, which divided by 100
  // drops to 49. Using the second entry would give 150.
  GoodsConfig g = Goods("goods18", {{17, 50}, {15, 333}, {15, 1000}});
  g.VipGives = {{3, {15, 15}}, {4, {258, 10}}, {5, {0, 50}}};
  using Bonus = std::pair<std::string, int64_t>;
  EXPECT_EQ(GetVipGiveData(g, 3), (Bonus{"a:1:{i:15;i:49;}", 49})) << "4995 / 100, first item";
  EXPECT_EQ(GetVipGiveData(g, 4), (Bonus{"a:0:{}", 0})) << "the goods lack item 258";
  EXPECT_EQ(GetVipGiveData(g, 5), (Bonus{"a:0:{}", 0})) << "prop id 0";
  EXPECT_EQ(GetVipGiveData(g, 6), (Bonus{"a:0:{}", 0})) << "no gift for the level";

  // Item 15 repeats here too, but the text keeps its last amount, 20, while the total counts every
  // entry: 10 + 4 + 20 = 34.
  g.GiveProps = {{15, 10}, {258, 4}, {15, 20}};
  EXPECT_EQ(GetGiveProp(g), (Bonus{"a:2:{i:15;i:20;i:258;i:4;}", 34}));
  EXPECT_EQ(GetGiveProp(Goods("goods18", {})), (Bonus{"a:0:{}", 0}));
}

TEST_F(ItemPayloadTest, FishingVipGiving) {
  // Sample level_map: level 3 gives 15 %, level 4 gives 20 %; level 9 has no entry.
  auto entry = [](std::map<std::string, std::string> prop, std::map<std::string, std::string> ext) {
    configs::FishGoods g;
    g.Prop = std::move(prop);
    g.Ext = std::move(ext);
    return g;
  };
  // Amounts are strings, as the catalogue holds them. In "both", item 288 has 2 in Prop and 30 in
  // Ext, so the expected 30 shows which of the two is read.
  configs::FishCatalogue fish = {
      {"small", entry({{"287", "100"}}, {{"287", "1000"}})},
      {"both", entry({{"287", "1000"}, {"288", "2"}}, {{"287", "1100"}, {"288", "30"}})},
      {"no_ext_288", entry({{"288", "2"}}, {})},
      {"buyu_first", entry({{"287", "1000"}}, {})},
  };
  using Giving = std::map<std::string, int64_t>;
  struct Case {
    int64_t level;
    std::string tag;
    // The "prop" key is the scaled Prop amount of 287, and "287" the scaled Ext amount: at level
    // 4, 1000 * 1.2 = 1200 and 1100 * 1.2 = 1320. Item 288 is not scaled, so it keeps 30 even at
    // level 9, where the missing factor turns the others into 0.
    Giving want;
  } cases[] = {
      {3, "small", {{"prop", 114}, {"287", 1150}}},  // 100 * 1.15 falls just below 115
      {4, "both", {{"prop", 1200}, {"287", 1320}, {"288", 30}}},
      {9, "both", {{"prop", 0}, {"287", 0}, {"288", 30}}},
      {4, "no_ext_288", {}},
      {4, "buyu_first", {}},  // fish_one
      {4, "unknown", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetGiving(c.level, c.tag, &fish), c.want) << c.level << " " << c.tag;
  }
  EXPECT_EQ(GetGiving(4, "both", nullptr), Giving{}) << "no catalogue for the app";
}

}  // namespace
}  // namespace options
