// The sample catalogues under yamls/, as the build copies them beside this executable: every file
// loads, and holds the entries the purchase and delivery rules rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/yaml.h"
#include "common/utils/utils.h"
#include "configs/catalogue.h"
#include "configs/fish.h"
#include "configs/goods.h"
#include "configs/params.h"

namespace configs {
namespace {

TEST(SampleCatalogues, EveryFileLoadsWithTheEntriesTheRulesRead) {
  // Every file of the directory is a catalogue that some loader reads.
  const std::set<std::string> known{
      "appstore.yaml", "dbapps.yaml", "fish.yaml",      "fishconfig.yaml", "fishfacebook.yaml",
      "fishjs.yaml",   "goods.yaml",  "loadgoods.yaml", "param.yaml",      "pmpayment.yaml"};
  std::set<std::string> present;
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(common::utils::GetConfPath("yamls/goods.yaml")).parent_path())) {
    present.insert(e.path().filename().string());
  }
  EXPECT_EQ(present, known);

  ASSERT_TRUE(InitPmPayment());
  ASSERT_TRUE(InitFishConfig());
  ASSERT_TRUE(InitGoodsConfig());
  ASSERT_TRUE(InitFishGoods());
  ASSERT_TRUE(InitParams());

  // Fishing: the three apps, a catalogue for each client family, limits on catalogue goods.
  for (int64_t app : {263, 264, 408}) EXPECT_TRUE(IsFishApp(app)) << app;
  for (const FishCatalogue* c : {&GetFishGoods(), &GetFishFaceBook(), &GetFishJs()}) {
    ASSERT_FALSE(c->empty());
    for (const auto& [tag, g] : *c) {
      EXPECT_NE(common::utils::Atoi64(g.Price, {-1}), -1) << tag << " price is a number";
      EXPECT_FALSE(g.Prop.empty()) << tag;
    }
  }
  for (const auto* limits :
       {&FishConfigs.FishLimit, &FishConfigs.FishDayLimit, &FishConfigs.FishWeekLimit}) {
    ASSERT_FALSE(limits->empty());
    for (const auto& [tag, n] : *limits) EXPECT_TRUE(GetFishGoods().contains(tag)) << tag;
  }
  auto [fish, fish_err] = GetGoodsConfig("buyu_30", 264, 818);
  ASSERT_TRUE(fish_err);
  EXPECT_EQ(fish.Price, 3000);
  EXPECT_EQ(fish.FishExt.at("288"), "5") << "the VIP giving reads 287 and 288 of ext";
  EXPECT_FALSE(FishConfigs.LevelMap.empty());

  // Goods: every published tag is in the catalogue; gift bags and the families of the rules.
  auto [beans, beans_err] = GetGoodsConfig("goods18", 500, 1);
  ASSERT_TRUE(beans_err);
  EXPECT_EQ(beans.Price, 600);
  EXPECT_EQ(beans.Props, (std::vector<GoodsProp>{{15, 60000}}));
  EXPECT_EQ(beans.VipGives.at(3), (VipGive{15, 15}));
  EXPECT_EQ(GetLoadGoodsMap().size(), InitLoadGoods("yamls/loadgoods.yaml").value().size());
  EXPECT_TRUE(IsReturnTag("goods152"));
  EXPECT_TRUE(goodsConfigs.contains("goods152"));
  for (const char* tag : {"goods122", "goods223", "firstCharge", "friend_group_1", "friend_group_2",
                          "month_card_normal", "month_card_vip"}) {
    EXPECT_TRUE(goodsConfigs.contains(tag)) << tag;
  }

  // Parameters: every marked goods exists; piggy-bank goods and daily specials have items.
  std::vector<std::string> marked;
  for (const auto* m :
       {&paramConfig.GoodsLimitDay, &paramConfig.GoodsLimitMonth, &paramConfig.GoodsLimitTime,
        &paramConfig.GoodsLimitPrize, &paramConfig.GoodsRechargeReturn, &paramConfig.TurnplateGoods,
        &paramConfig.PreciousGoods}) {
    ASSERT_FALSE(m->empty());
    for (const auto& [tag, on] : *m) marked.push_back(tag);
  }
  for (const auto* m :
       {&paramConfig.WeekLimit, &paramConfig.ForeverLimit, &paramConfig.GoodsPigpyBank}) {
    ASSERT_FALSE(m->empty());
    for (const auto& [tag, n] : *m) marked.push_back(tag);
  }
  for (const auto& [tag, range] : paramConfig.GoodsGoodLuck) marked.push_back(tag);
  for (const auto& [tag, levels] : paramConfig.GoodsLimitPreferential) {
    marked.push_back(tag);
    ASSERT_TRUE(levels.contains(1)) << tag;
    for (const auto& [level, groups] : levels) EXPECT_FALSE(groups.empty()) << tag << level;
  }
  for (const std::string& tag : marked) EXPECT_TRUE(goodsConfigs.contains(tag)) << tag;
  for (const auto& [tag, level] : GetGoodsPigpyBankData()) {
    EXPECT_FALSE(GetGoodsConfigByKey(tag).Props.empty()) << tag;
    EXPECT_GE(level, 1);
    EXPECT_LE(level, static_cast<int64_t>(GetGoodsPigpyBankData().size()));
  }
  EXPECT_GT(GetRechargeLimit("day_max"), 0);
  EXPECT_GT(GetRechargeLimit("month_max"), GetRechargeLimit("day_max"));
  EXPECT_FALSE(GetTurnplateProbability().empty());
  EXPECT_FALSE(GoodsOverDue().empty());
  EXPECT_EQ(GetVipLevelByValue(0), 0);
  EXPECT_EQ(GetVipLevelByValue(100), 1);

  // Merchants: both platforms, by app and channel and by app.
  EXPECT_EQ(GetPayment("qp", "264", "818"), (Payconfig{"1500000001", "wx_mini_264"}));
  EXPECT_EQ(GetPayment("qp", "263", "31"), (Payconfig{"1500000001", "qp_263"}));
  EXPECT_EQ(GetPayment("by", "264", "9010"), (Payconfig{"1500000002", "by_facebook_264"}));
  EXPECT_EQ(GetPayment("by", "408", "1"), (Payconfig{"1500000002", "by_408"}));

  // The files read by other modules decode into their shapes.
  EXPECT_FALSE(AppStoreMap().empty());
  auto apps = base::YamlValue(ReadCatalogue("yamls/dbapps.yaml"));
  ASSERT_TRUE(apps);
  const base::Map* by_key = apps->AsMap();
  ASSERT_NE(by_key, nullptr);
  const base::Value* app = &by_key->at(base::Value("263_31"));
  for (const char* key : {"productid", "appid", "channelid", "platformid", "appkey"}) {
    EXPECT_TRUE(app->AsMap()->contains(base::Value(key))) << key;
  }
}

}  // namespace
}  // namespace configs
