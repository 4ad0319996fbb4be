// The goods check over the sample catalogues: every refusal with its text, the three item
// adjustments (first-charge pack, turnplate doubling, piggy bank) and the target goods; the
// piggy-bank record's parsing and level wrap-around on the game Redis; the turnplate row states
// in the log database.
#include "options/goods_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dao/active.h"
#include "options/pig_turnplate.h"
#include "options/rules_fixture.h"

namespace options {
namespace {

using configs::GoodsProp;
using Props = std::vector<GoodsProp>;

class GoodsCheckTest : public testing::RulesTest {
 protected:
  // An unused turnplate row earned by order `ord` of the goods; used when `used`.
  void Earn(int64_t user, const std::string& ord, const std::string& tag, bool used = false) {
    // Rows are created unused, and the used state is set by a second call, keyed by the order
    // number.
    dao::TurnplateCheckLog row;
    row.UserID = user;
    row.OrderID = ord;
    row.GoodsTag = tag;
    ASSERT_TRUE(row.CreateTurnplateCheck().has_value());
    if (used) {
      ASSERT_TRUE(dao::UpdateTurnplateStatus(ord));
    }
  }
  // Writes to the hash of period p7, so the record is found only while the start key holds p7.
  void Pig(const std::string& user, const std::string& record) {
    redis_.Command({"HSET", "piggybank_p7", user, record});
  }
  static ParmMap Parm(std::initializer_list<std::pair<const std::string, std::string>> extra) {
    ParmMap m{{"app_id", "100"}, {"channel_id", "31"}, {"userid", "7001"}};
    // Assignment replaces a default, so a case can give its own userid or channel_id; insert would
    // keep the old value.
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  }
};

TEST_F(GoodsCheckTest, RefusalsAndTheirTexts) {
  redis_.Command({"SET", kPiggyBankStartKey, "p7"});
  // The three kinds of earning order the cases need: used, unused but for another goods, and, with
  // number 2612250000000009, not there at all.
  Earn(7001, "2612250000000001", "goods230", /*used=*/true);
  Earn(7001, "2612250000000002", "goods18");
  // A record is "level,beans". User 7001 stands at level 3 with 500 beans and 7004 at level 2 with
  // 1999, while 7002 and 7003 have one part and three.
  Pig("7001", "3,500");
  Pig("7002", "1");
  Pig("7003", "1,2,3");
  Pig("7004", "2,1999");

  const std::string turnplate = "goods230";
  // Most cases also fix the order of the checks. Probability 7 is refused for its value although
  // its order has no row either, and goods18 is refused as goods although its order is unused and
  // matches.
  struct Case {
    const char* name;
    ParmMap parm;
    std::string refusal;
  } cases[] = {
      {"unknown goods", Parm({{"goods", "nope"}}), "商品数据异常"},
      {"withdrawn goods", Parm({{"goods", "goods127"}}), "此商品已经下架不能购买"},
      {"withdrawn target goods", Parm({{"goods", "goods18"}, {"target_goodstag", "goods127"}}),
       "此商品已经下架不能购买"},
      {"unknown target goods", Parm({{"goods", "goods18"}, {"target_goodstag", "nope"}}),
       "商品数据异常"},
      {"probability not allowed",
       Parm({{"goods", turnplate}, {"beforeOrd", "2612250000000009"}, {"probability", "7"}}),
       "概率来源不合法"},
      {"goods not on the turnplate",
       Parm({{"goods", "goods18"}, {"beforeOrd", "2612250000000002"}, {"probability", "20"}}),
       "该计费点不参与活动"},
      {"no earning order",
       Parm({{"goods", turnplate}, {"beforeOrd", "2612250000000009"}, {"probability", "20"}}),
       "需先充值才能参与转盘活动"},
      {"earning order of another goods",
       Parm({{"goods", turnplate}, {"beforeOrd", "2612250000000002"}, {"probability", "20"}}),
       "需先充值才能参与转盘活动"},
      {"spin already used",
       Parm({{"goods", turnplate}, {"beforeOrd", "2612250000000001"}, {"probability", "20"}}),
       "该笔已参与转盘活动,需商城再购买继续参与"},
      {"no piggy-bank record", Parm({{"goods", "goods251"}, {"userid", "7009"}}), "没有存豆记录"},
      {"another piggy-bank level", Parm({{"goods", "goods251"}}), "无该等级可兑换豆豆"},
      {"one part", Parm({{"goods", "goods251"}, {"userid", "7002"}}), "pig数据格式错误"},
      {"three parts", Parm({{"goods", "goods251"}, {"userid", "7003"}}), "pig数据格式错误"},
      {"beans below the amount", Parm({{"goods", "goods252"}, {"userid", "7004"}}),
       "累积豆豆还没达到可兑换豆豆数"},
  };
  for (const Case& c : cases) {
    base::Result<CheckedGoods> got = checkGoods(c.parm);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.refusal) << c.name;
  }
  std::vector<std::string> info = Logged("INF");
  // Compared as a whole line. It belongs to the case of the used spin and names user, order, goods
  // and probability.
  EXPECT_NE(std::find(info.begin(), info.end(),
                      "转盘充值数据非法 userid:7001 ord:2612250000000001 good:goods230 "
                      "probability:20"),
            info.end());
}

TEST_F(GoodsCheckTest, ItemAdjustmentsAndTargetGoods) {
  // Two turnplate cases below use this one order, with 25 and with 15. That works because the
  // check reads the row without marking it used.
  Earn(7001, "2612250000000003", "goods230");
  Earn(7001, "2612250000000004", "diamond_100");
  // Without a period the hash name ends at the underscore.
  redis_.Command({"HSET", "piggybank_", "7001", "3,6000"});  // no period key

  // The turnplate probability is a factor in tenths: 25 turns 100000 into 250000, and 15 into
  // 150000. It applies only when item 15 stands first, so diamond_100 keeps its 100 of item 17
  // even at 50. The first-charge pack doubles 30000 to 60000 and drops item 258, but needs both
  // brand 2 and channel 841. Beans equal to the amount are enough for the piggy bank.
  struct Case {
    const char* name;
    int64_t brand;
    ParmMap parm;
    Props props;
  } cases[] = {
      {"first-charge pack",
       2,
       Parm({{"goods", "firstCharge"}, {"channel_id", "841"}}),
       {{15, 60000}}},
      {"first charge on another channel",
       2,
       Parm({{"goods", "firstCharge"}, {"channel_id", "842"}}),
       {{15, 30000}, {258, 5}}},
      {"first charge under another brand",
       1,
       Parm({{"goods", "firstCharge"}, {"channel_id", "841"}}),
       {{15, 30000}, {258, 5}}},
      {"turnplate 2.5 times",
       1,
       Parm({{"goods", "goods230"}, {"beforeOrd", "2612250000000003"}, {"probability", "25"}}),
       {{15, 250000}}},
      {"turnplate 1.5 times",
       1,
       Parm({{"goods", "goods230"}, {"beforeOrd", "2612250000000003"}, {"probability", "15"}}),
       {{15, 150000}}},
      {"turnplate goods without main currency first",
       1,
       Parm({{"goods", "diamond_100"}, {"beforeOrd", "2612250000000004"}, {"probability", "50"}}),
       {{17, 100}}},
      {"piggy bank with exactly the beans", 1, Parm({{"goods", "goods253"}}), {{15, 6000}}},
  };
  for (const Case& c : cases) {
    // Set before each check, because the same goods and channel give different items under brands
    // 1 and 2.
    SetBrand(c.brand);
    base::Result<CheckedGoods> got = checkGoods(c.parm);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->goods.Props, c.props) << c.name;
    EXPECT_FALSE(got->target.has_value()) << c.name;
  }
  EXPECT_EQ(configs::GetGoodsConfigByKey("firstCharge").Props, (Props{{15, 30000}, {258, 5}}))
      << "the catalogue is not changed";

  // With a target the result carries both goods: the paid one keeps its own tag, and the target's
  // items come unadjusted.
  base::Result<CheckedGoods> exchange =
      checkGoods(Parm({{"goods", "goods18"}, {"target_goodstag", "diamond_100"}}));
  ASSERT_TRUE(exchange.has_value());
  EXPECT_EQ(exchange->goods.Tag, "goods18");
  ASSERT_TRUE(exchange->target.has_value());
  EXPECT_EQ(exchange->target->Props, (Props{{17, 100}}));
}

TEST_F(GoodsCheckTest, PiggyBankLevelsMoveOnAndWrapAround) {
  EXPECT_EQ(NextPigLevel(1), 2);
  EXPECT_EQ(NextPigLevel(2), 3);
  EXPECT_EQ(NextPigLevel(3), 1) << "three levels in the sample catalogue";

  // Setting a level also puts the beans back to 0, and creates the record if the user had none.
  ASSERT_TRUE(SetPigLevel(2, "7001").has_value());  // no period yet
  EXPECT_EQ(redis_.Command({"HGET", "piggybank_", "7001"}), "2,0");
  // From here on the writes go to the hash of p8; the earlier record stays under the name without
  // a period.
  redis_.Command({"SET", kPiggyBankStartKey, "p8"});
  ASSERT_TRUE(SetPigLevel(3, "7001").has_value());
  EXPECT_EQ(redis_.Command({"HGET", "piggybank_p8", "7001"}), "3,0");

  // The beans must reach the amount, and equality is enough: 0 beans pass for 0 but not for 1, and
  // 500 pass for 500 but not for 501.
  EXPECT_EQ(CheckPigLevel(3, "7001", 1).error().Text(), "累积豆豆还没达到可兑换豆豆数");
  EXPECT_TRUE(CheckPigLevel(3, "7001", 0).has_value());
  redis_.Command({"HSET", "piggybank_p8", "7001", "3,500"});
  EXPECT_TRUE(CheckPigLevel(3, "7001", 500).has_value());
  EXPECT_EQ(CheckPigLevel(3, "7001", 501).error().Text(), "累积豆豆还没达到可兑换豆豆数");
  // The 500 beans would cover an amount of 1, so it is the level alone, 2 against the stored 3,
  // that refuses.
  EXPECT_EQ(CheckPigLevel(2, "7001", 1).error().Text(), "无该等级可兑换豆豆");
}

}  // namespace
}  // namespace options
