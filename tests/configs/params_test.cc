/*
 * Loads hand-written YAML through InitParams and InitPmPayment and checks what the lookup
 * functions answer. A CatalogueDir gives each test its own place for the files, and the loaders
 * take no path, so the file has to be written before the load. The loaded values live in shared
 * state such as paramConfig, which the lookups read without being handed a catalogue; a test
 * therefore loads before it asks. The tests also pin down missing files, partly decodable files
 * and the debug lines a load writes.
 */
#include "configs/params.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/logs/logs.h"
#include "support/catalogue_dir.h"
#include "support/temp_dir.h"

namespace configs {
namespace {

using ::testing::StartsWith;

// Six flag maps pair a true entry with a false one, and both limit maps hold a zero, so a lookup
// that confuses a key's presence with its value fails.
constexpr const char* kParams = R"(
goods_limit_day: {day_on: true, day_off: false}
goods_limit_time: {time_on: true, time_off: false}
goods_limit_month: {month_on: true, month_off: false}
goods_limit_prize: {prize_on: true, prize_off: false}
goods_recharge_return: {return_on: true, return_off: false}
week_limit: {week_3: 3, week_0: 0}
forever_limit: {forever_1: 1, forever_0: 0}
goodLuckAward: {lucky: {min: 2, max: 10}}
goods_pigpybank: {pig_1: 1, pig_2: 2}
precious_goods: {treasure: true, not_treasure: false}
recharge_limit: {day_max: 200000, month_max: 2000000}
turnplate_probability: [15, 20]
turnplate_goods: {wheel: false}
goods_overdue: [old_1, old_2]
goods_limit_preferential:
  special:
    1: [[{prop_id: 15, amount: 100}], [{prop_id: 15, amount: 90}, {prop_id: 258, amount: 2}]]
    3: [[{prop_id: 15, amount: 300}]]
goods_limit_preferential_super: {super: {1: [[{prop_id: 17, amount: 1}]]}}
level_map: {0: 0, 100: 1, 1000: 2}
currency_verify_user: true
spbill_create_ip: 127.0.0.1
)";

// Flag maps test the value, count maps the presence.
TEST(ParamCatalogue, LookupsTestValuesOfFlagsAndPresenceOfCounts) {
  testsupport::CatalogueDir dir;
  dir.Write("param.yaml", kParams);
  ASSERT_TRUE(InitParams());

  // In the last two rows the accepted name has the count 0 and the refused name is missing: a
  // limit of zero still marks the goods as limited.
  struct FlagCase {
    bool (*in)(const std::string&);
    const char* on;
    const char* off;
  } flags[] = {
      {InGoodsLimitDay, "day_on", "day_off"},
      {InGoodsLimitTime, "time_on", "time_off"},
      {InGoodsLimitMonth, "month_on", "month_off"},
      {InGoodsLimitPrize, "prize_on", "prize_off"},
      {InGoodsRechargeReturn, "return_on", "return_off"},
      {GetPreciousGoods, "treasure", "not_treasure"},
      {InGoodsLimitWeek, "week_0", "absent"},
      {InGoodsForeverLimit, "forever_0", "absent"},
  };
  for (const FlagCase& c : flags) {
    EXPECT_TRUE(c.in(c.on)) << c.on;
    EXPECT_FALSE(c.in(c.off)) << c.off;
    // For a flag map this is a second way to be false: the off name is present with the value
    // false, this one has no entry.
    EXPECT_FALSE(c.in("absent"));
  }
  EXPECT_EQ(GetGoodsLimitWeek("week_3"), 3);
  // Zero is also what a missing name gives, so the number alone cannot tell a limit of 0 from no
  // limit; InGoodsLimitWeek can.
  EXPECT_EQ(GetGoodsLimitWeek("absent"), 0);
  EXPECT_EQ(GetGoodsForeverLimit("forever_1"), 1);
  EXPECT_EQ(GetGoodsForeverLimit("forever_0"), 0);

  // The second half of the pair reports whether the name was found; on a miss the first half is a
  // default value.
  EXPECT_EQ(InGoodsGoodLuck("lucky"), std::make_pair(VipLevel{2, 10}, true));
  EXPECT_EQ(InGoodsGoodLuck("absent"), std::make_pair(VipLevel{}, false));
  EXPECT_EQ(GetGoodsPigpyBank("pig_2"), std::make_pair(int64_t{2}, true));
  EXPECT_EQ(GetGoodsPigpyBank("absent"), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(GetGoodsPigpyBankData().size(), 2u);

  // Levels map to lists of groups, and a group lists prop id and amount. Level 1 has two groups,
  // {15, 100} alone and {15, 90} with {258, 2}; level 2 is left out, so levels need not be
  // consecutive.
  PreferentialLevels special{
      {1, {{{15, 100}}, {{15, 90}, {258, 2}}}},
      {3, {{{15, 300}}}},
  };
  EXPECT_EQ(InGoodsLimitPreferential("special"), std::make_pair(special, true));
  EXPECT_FALSE(InGoodsLimitPreferential("absent").second);
  EXPECT_EQ(paramConfig.GoodsLimitPreferentialSuper.at("super").at(1)[0][0], (GoodsProp{17, 1}));

  EXPECT_EQ(GetRechargeLimit("day_max"), 200000);
  EXPECT_EQ(GetRechargeLimit("month_max"), 2000000);
  EXPECT_EQ(GetRechargeLimit("week_max"), 0);
  EXPECT_EQ(GetTurnplateProbability(), (std::vector<int64_t>{15, 20}));
  // The map comes back whole, entries that are false included, so a caller must look at the value
  // itself.
  EXPECT_EQ(GetTurnplateGoods(), (std::map<std::string, bool>{{"wheel", false}}));
  EXPECT_EQ(GoodsOverDue(), (std::vector<std::string>{"old_1", "old_2"}));
  EXPECT_TRUE(paramConfig.CurrencyVerifyUser);
  EXPECT_EQ(paramConfig.SpbillCreateIP, "127.0.0.1");
}

TEST(ParamCatalogue, VipLevelOfTheLargestThresholdNotAboveTheValue) {
  testsupport::CatalogueDir dir;
  dir.Write("param.yaml", kParams);
  ASSERT_TRUE(InitParams());
  // With thresholds 0, 100 and 1000, the value 99 still falls under 0 and gives level 0, while 100
  // meets its threshold exactly and gives 1. Past the last threshold the level stays 2, and -1
  // lies below them all and gives 0.
  struct Case {
    int64_t value, level;
  } cases[] = {{-1, 0}, {0, 0}, {99, 0}, {100, 1}, {999, 1}, {1000, 2}, {5000, 2}};
  for (const Case& c : cases) EXPECT_EQ(GetVipLevelByValue(c.value), c.level) << c.value;

  dir.Write("param.yaml", "level_map: {50: 3}\n");
  ASSERT_TRUE(InitParams());
  EXPECT_EQ(GetVipLevelByValue(49), 0) << "every threshold above the value";
  EXPECT_EQ(GetVipLevelByValue(50), 3);
}

TEST(ParamCatalogue, MissingFileIsEmptyAndBadFileNamesThePlace) {
  testsupport::CatalogueDir dir;
  // No param.yaml has been written yet: a missing file counts as a successful load of an empty
  // configuration.
  ASSERT_TRUE(InitParams());
  EXPECT_EQ(paramConfig, ParamConfig{});
  EXPECT_EQ(GetVipLevelByValue(100), 0);

  dir.Write("param.yaml", "goods_overdue: [a]\nweek_limit: {goods1: three}\n");
  auto s = InitParams();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("yamls/param.yaml: yaml: line 2:"));
  EXPECT_EQ(GoodsOverDue(), (std::vector<std::string>{"a"})) << "what fits is decoded";
}

// Loading writes the withdrawn goods and the week limits as two debug lines.
TEST(ParamCatalogue, LoadingWritesTheTwoDebugLines) {
  testsupport::TempDir out;
  int fd = open(out.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the logger before its descriptor is closed.
    common::logs::Logger logger({.stdout_fd = fd});
    logger.Init("", "pay", 3, false);
    common::logs::SetDefault(&logger);
    testsupport::CatalogueDir dir;
    dir.Write("param.yaml", "goods_overdue: [old_1, old_2]\nweek_limit: {goods1: 3, goods2: 0}\n");
    EXPECT_TRUE(InitParams());
    logger.Flush();
    // The default is a plain pointer to a local logger, so it is cleared before the block destroys
    // that logger.
    common::logs::SetDefault(nullptr);
  }
  close(fd);
  std::string lines = testsupport::ReadFile(out.File("stdout"));
  EXPECT_NE(lines.find("): GoodsOverdue:[old_1 old_2]\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("): WeekLimit:map[goods1:3 goods2:0]\n"), std::string::npos) << lines;
}

TEST(PaymentCatalogue, FirstEntryOfThePlatformByAppAndChannelThenApp) {
  testsupport::CatalogueDir dir;
  dir.Write("pmpayment.yaml", R"(
- platform: qp
  mchid: "m1"
  payments: {"264_818": pay_264_818, "264": pay_264, "263_1": pay_263_1}
- platform: by
  mchid: "m2"
  payments: {"264": by_264}
- platform: qp
  mchid: "m3"
  payments: {"500": never}
)");
  ASSERT_TRUE(InitPmPayment());
  // For qp, 264 with channel 1 has no key 264_1 and falls back to 264, while 263 with channel 2
  // finds neither 263_2 nor 263. App 500 appears only in the second qp entry, which is not
  // consulted.
  struct Case {
    const char *platform, *app, *channel;
    std::optional<Payconfig> want;
  } cases[] = {
      {"qp", "264", "818", Payconfig{"m1", "pay_264_818"}},
      {"qp", "264", "1", Payconfig{"m1", "pay_264"}},
      {"qp", "263", "1", Payconfig{"m1", "pay_263_1"}},
      {"qp", "263", "2", std::nullopt},
      {"qp", "500", "1", std::nullopt},
      {"by", "264", "818", Payconfig{"m2", "by_264"}},
      {"yx", "264", "818", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetPayment(c.platform, c.app, c.channel), c.want)
        << c.platform << " " << c.app << "_" << c.channel;
  }
}

TEST(PaymentCatalogue, ABadFileKeepsWhatWasDecoded) {
  testsupport::CatalogueDir dir;
  dir.Write("pmpayment.yaml", R"(
- {platform: qp, mchid: m1, payments: {"264": pay_264}}
- {platform: by, mchid: m2, payments: [1, 2]}
)");
  auto s = InitPmPayment();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), StartsWith("yamls/pmpayment.yaml: yaml: line 3:"));
  EXPECT_EQ(GetPayment("qp", "264", "1"), (Payconfig{"m1", "pay_264"}));
  EXPECT_EQ(GetPayment("by", "264", "1"), std::nullopt);
}

}  // namespace
}  // namespace configs
