// The buyer's VIP level with the prop-server stand-in holding the players' experience items:
// the fishing thresholds of the sample fishing rules, a fishing table without a level for low
// experience or with a level that is not a number, and the VIP value against item 19.
#include "options/vip_level.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options/rules_fixture.h"
#include "support/catalogue_dir.h"

namespace options {
namespace {

class VipLevelTest : public testing::RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    StartProp();
  }
  static vantuclient::User Player(uint64_t id, int64_t vipValue, bool loggedIn) {
    vantuclient::User u;
    u.ID = id;
    u.VipValue = vipValue;
    if (loggedIn) u.LoginData = vantuclient::UserLoginData{};
    return u;
  }
};

TEST_F(VipLevelTest, FishingLevelFromExperienceThresholds) {
  // Sample thresholds: 0, 100, 500, 2000, 10000 and 50000 for levels 0 to 5.
  struct Case {
    std::optional<int64_t> experience;  // none: the player holds no item 289
    int64_t level;
  } cases[] = {{std::nullopt, 0}, {0, 0},     {99, 0},    {100, 1},    {499, 1},
               {500, 2},          {10000, 4}, {49999, 4}, {1000000, 5}};
  uint32_t user = 8000;
  for (const Case& c : cases) {
    ++user;
    if (c.experience) prop_.SetItems(user, {{289, *c.experience}});
    EXPECT_EQ(getVipLevel(Player(user, 999999, true), true), c.level) << c.experience.value_or(-1);
  }
  EXPECT_TRUE(Logged("ERR").empty());
}

TEST_F(VipLevelTest, FishingTableWithoutTheLevelGivesZeroAndLogs) {
  {
    testsupport::CatalogueDir dir;
    dir.Write("fishconfig.yaml", "level_map:\n  1: {50: 5}\n  x: {500: 10}\nfish_app: [264]\n");
    ASSERT_TRUE(configs::InitFishConfig());
    prop_.SetItems(9001, {{289, 10}});
    prop_.SetItems(9002, {{289, 600}});
    EXPECT_EQ(GetFishVipLevel(Player(9001, 0, false)).error().Text(), "找不到经验对应等级配置！");
    EXPECT_EQ(getVipLevel(Player(9001, 0, false), true), 0);
    EXPECT_EQ(getVipLevel(Player(9002, 0, false), true), 0);
  }
  ASSERT_TRUE(configs::InitFishConfig());  // the samples again
  EXPECT_EQ(Logged("ERR"), (std::vector<std::string>{
                               "用户ID:9001 error:找不到经验对应等级配置！",
                               "用户ID:9002,错误信息:strconv.Atoi: parsing \"x\": invalid syntax",
                               "用户ID:9002 error:strconv.Atoi: parsing \"x\": invalid syntax",
                           }));
}

TEST_F(VipLevelTest, OtherAppsUseVipValueOrOnlineExperience) {
  // Sample level_map: 1000 -> 2, 5000 -> 3.
  prop_.SetItems(8101, {{19, 0}});
  prop_.SetItems(8102, {{19, 5000}});
  prop_.SetItems(8103, {{19, 5000}});
  EXPECT_EQ(getVipLevel(Player(8100, 1000, true), false), 2) << "no item 19";
  EXPECT_EQ(getVipLevel(Player(8101, 1000, true), false), 2) << "item 19 at 0";
  EXPECT_EQ(getVipLevel(Player(8102, 1000, true), false), 3);
  EXPECT_EQ(getVipLevel(Player(8103, 1000, false), false), 2) << "not logged in: not asked";
  EXPECT_EQ(getVipLevel(Player(8104, 99, false), false), 0);
}

}  // namespace
}  // namespace options
