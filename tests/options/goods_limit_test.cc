// The purchase limits of an order over user data seeded in the MongoDB stand-in, the sample
// parameter and fishing catalogues, the activity switches on the test Redis and the treasure
// rows of a log database made from schema/, with a fixed clock (Saturday 2026-12-26 10:20:30).
#include "options/goods_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "dao/store_fixture.h"
#include "dao/user.h"
#include "options/sample_catalogues.h"

namespace options {
namespace {

using configs::GoodsConfig;
using configs::GoodsProp;

// Fixture for the limit checks. A test builds a goods with Goods(), a user with SeedUser() and the
// order's parameters with Parm(), then reads the outcome from the returned status, the goods and
// the props map.
class GoodsLimitTest : public dao::testing::StoreTest {
 protected:
  // The catalogues are loaded once for the suite, and the tests only read them.
  static void SetUpTestSuite() { testing::LoadSampleCatalogues(); }
  // The override has to call the base SetUp itself. The log database asked for here holds the
  // pay_precious_log rows that the treasure tests read and write.
  void SetUp() override {
    UseLogDatabase();
    UseExtDatabase();
    StoreTest::SetUp();
    StartMongo();
  }

  // A goods without VIP range or returned beans, limited to one purchase.
  static GoodsConfig Goods(const std::string& tag, int64_t limit = 1) {
    GoodsConfig g;
    g.Tag = tag;
    // The pair -1, -1 switches the VIP range off, so even viplevel 0 passes.
    g.VipLevel = {-1, -1};
    g.Ext = -1;
    // The price enters the computed amounts: a lucky pack of multiple 3 gives 3 * 600 * 10 = 18000
    // of item 15.
    g.Price = 600;
    g.Limit = limit;
    // Placeholder items. The daily special, the lucky pack and the treasure replace them during
    // the check.
    g.Props = {{15, 60000}};
    return g;
  }
  // A new user whose data holds data; its id.
  std::string SeedUser(const dao::UserData& data) {
    std::string uid = std::to_string(next_user_++);
    // The extra field makes sure the update has something to write, so a case with empty data
    // still gets a user document.
    dao::UserFields fields{{"seeded", base::Value("1")}};
    for (const auto& [k, v] : data) fields[k] = base::Value(v);
    EXPECT_TRUE(dao::UpdateMongoUserInfo(fields, uid));
    return uid;
  }
  // An open activity record in the switch hash: today from 0:00:00 to 23:59:59.
  void OpenActivity(const std::string& code, const std::string& tags) {
    // These times go into the record as JSON text inside JSON, so they are encoded once here and
    // once more with the whole record.
    std::map<std::string, std::string> times{
        {"time_start", "0:00:00"}, {"time_end", "23:59:59"}, {"type", "day"}};
    // An empty goodids opens the activity for every goods, which is how the "tjlb" tests use it.
    std::map<std::string, std::string> rec{{"id", "5"},
                                           {"status", "1"},
                                           {"active_id", code},
                                           {"istimeoffon", "1"},
                                           {"open_times", base::EncodeJson(times).value()},
                                           {"data", R"({"goodids":")" + tags + R"("})"}};
    // The hash field is the activity code, and its value is a JSON array, here with a single
    // record.
    redis_.Command(
        {"HSET", dao::as::kActiveSwitchKey, code, "[" + base::EncodeJson(rec).value() + "]"});
  }
  static ParmMap Parm(std::initializer_list<std::pair<const std::string, std::string>> extra = {}) {
    ParmMap m{{"viplevel", "3"}, {"app_id", "264"}, {"channel_id", "31"}};
    // An extra entry replaces a default of the same name. The userid is not among the defaults, so
    // a caller adds it once the user is seeded.
    for (const auto& [k, v] : extra) m[k] = v;
    return m;
  }
  // gtest builds a new fixture object for each test, so the ids start at 1000 again in every test
  // and rise with each user seeded in it.
  int64_t next_user_ = 1000;

  // The window text that a check should record today: start and end in Unix seconds in the form of
  // "1_2". It must match the 0:00:00 to 23:59:59 that OpenActivity() writes.
  std::string TodayWindow() {
    base::LocalTime day = base::ToLocal(base::Now());
    base::LocalTime start{.year = day.year, .month = day.month, .day = day.day};
    base::LocalTime end = start;
    end.hour = 23, end.minute = 59, end.second = 59;
    return ActiveWindow{base::UnixSeconds(base::FromLocal(start)),
                        base::UnixSeconds(base::FromLocal(end))}
        .Text();
  }
};

TEST_F(GoodsLimitTest, RefusalsOneRuleEach) {
  // Ext 500 against 501 returned beans, and the VIP range 3 to 4 against levels 2 and 5, test one
  // step outside each bound.
  GoodsConfig beans = Goods("goods18");
  beans.Ext = 500;
  GoodsConfig ranged = Goods("goods18");
  ranged.VipLevel = {3, 4};
  const std::string today = R"({"sum":"1","time":"2026-12-26"})";
  // goods1 is a prefix of both tags, so a comparison of partial tags would open the activity for
  // goods173 and lose the expected refusal.
  OpenActivity("chdjc", "goods1");  // covers neither goods173 nor goods17

  // The clock stands on Saturday 2026-12-26, whose week starts on Monday 2026-12-21. A week
  // counter dated 2026-12-21 therefore still counts, and one dated 2026-12-14 has lapsed. A
  // counter that does not parse is taken as no purchase for the week limit, but refuses the order
  // for the treasure count. The fishing limits need isfish to be exactly "true"; "1" skips them.
  struct Case {
    const char* name;
    GoodsConfig goods;
    dao::UserData data;
    ParmMap parm;
    std::string refusal;  // empty: passes
  } cases[] = {
      {"returned beans above Ext", beans, {}, Parm({{"back_dou", "501"}}), "返还数值大于规定值"},
      {"below the VIP range", ranged, {}, Parm({{"viplevel", "2"}}), "VIP等级未到达制定购买等级"},
      {"above the VIP range", ranged, {}, Parm({{"viplevel", "5"}}), "VIP等级超过制定购买等级"},
      {"no VIP range", Goods("goods18"), {}, Parm({{"viplevel", "0"}}), ""},
      {"lifetime limit reached",
       Goods("goods165"),
       {{"goods165", "1"}},
       Parm(),
       "该商品已经达到限购次数！"},
      {"a turnplate order skips the lifetime limit",
       Goods("goods165"),
       {{"goods165", "1"}},
       Parm({{"beforeOrd", "2612260000000001"}, {"probability", "15"}}),
       ""},
      {"day limit of today",
       Goods("goods160"),
       {{"goods160", today}},
       Parm(),
       "当天已经无法购买过此商品"},
      {"day counter of yesterday",
       Goods("goods160"),
       {{"goods160", R"({"sum":"1","time":"2026-12-25"})"}},
       Parm(),
       ""},
      {"limit 0 checks no day limit", Goods("goods160", 0), {{"goods160", today}}, Parm(), ""},
      {"an object with a sum",
       Goods("goods999", 2),
       {{"goods999", R"({"sum":"2"})"}},
       Parm(),
       "您已经无法购买此商品.次数超额"},
      {"a plain count is no object", Goods("goods999", 2), {{"goods999", "5"}}, Parm(), ""},
      {"week limit of this Monday",
       Goods("goods161"),
       {{"goods161", R"({"sum":"3","time":"2026-12-21"})"}},
       Parm(),
       "本周购买次数超过限制"},
      {"week counter of last week",
       Goods("goods161"),
       {{"goods161", R"({"sum":"3","time":"2026-12-14"})"}},
       Parm(),
       ""},
      {"week counter that does not parse", Goods("goods161"), {{"goods161", "{"}}, Parm(), ""},
      {"bought this month",
       Goods("goods162"),
       {{"goods162", "2026-12"}},
       Parm(),
       "本月购买次数超过限制"},
      {"bought last month", Goods("goods162"), {{"goods162", "2026-11"}}, Parm(), ""},
      {"fishing total even on a new day",
       Goods("buyu_first", 0),
       {{"buyu_first", R"({"sum":"1","time":"2026-01-01"})"}},
       Parm({{"isfish", "true"}}),
       "超过购买限制"},
      {"fishing day limit",
       Goods("buyu_day", 0),
       {{"buyu_day", R"({"sum":"3","time":"2026-12-26"})"}},
       Parm({{"isfish", "true"}}),
       "本日购买次数超过限制"},
      {"fishing day limit of yesterday",
       Goods("buyu_day", 0),
       {{"buyu_day", R"({"sum":"3","time":"2026-12-25"})"}},
       Parm({{"isfish", "true"}}),
       ""},
      {"fishing week limit",
       Goods("buyu_week", 0),
       {{"buyu_week", R"({"2026-12-21":"2"})"}},
       Parm({{"isfish", "true"}}),
       "本周购买次数超过限制"},
      {"fishing limits only for fishing orders",
       Goods("buyu_week", 0),
       {{"buyu_week", R"({"2026-12-21":"2"})"}},
       Parm({{"isfish", "1"}}),
       ""},
      {"limited-time pack without its activity",
       Goods("goods170"),
       {},
       Parm(),
       "限时特价礼包活动未开启"},
      {"jackpot goods outside the activity", Goods("goods173"), {}, Parm(), "超豪大奖池活动未开启"},
      {"the reviewed app skips the activities",
       Goods("goods173"),
       {},
       Parm({{"app_id", "1001"}, {"channel_id", "16"}, {"isreview", "1"}}),
       ""},
      {"daily special bought today",
       Goods("goods210"),
       {{"goods210", R"({"pay_time":"2026-12-26","continuous":1})"}},
       Parm(),
       "该商品今日已达到购买次数！"},
      {"lucky multiple above the range",
       Goods("goods220"),
       {},
       Parm({{"probability", "11"}}),
       "鸿运礼包倍数不合法"},
      {"lucky multiple below the range",
       Goods("goods220"),
       {},
       Parm({{"probability", "1"}}),
       "鸿运礼包倍数不合法"},
      {"a fourth treasure today",
       Goods("goods223"),
       {{"precious", R"({"pay_time":"2026-12-26","count":3})"}},
       Parm(),
       "今日购买次数已超过,明天再来"},
      {"a treasure count that does not parse",
       Goods("goods223"),
       {{"precious", "x"}},
       Parm(),
       "数据格式异常,请联系客服"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the case is const and the id is known only after seeding.
    ParmMap parm = c.parm;
    parm["userid"] = SeedUser(c.data);
    // The check takes the goods by reference and may replace its items, so each of the two runs
    // below gets a fresh copy.
    GoodsConfig goods = c.goods;
    PropMap props;
    base::Status st = checkGoodsLimit(parm, goods, props);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.refusal);
    // The same with the user data read started ahead on a task of its own.
    GoodsConfig again = c.goods;
    PropMap moreProps;
    // The fourth argument hands over a read of the user data that is already under way. Refusal
    // and props have to be the same as when the check reads for itself.
    st = checkGoodsLimit(parm, again, moreProps, StartUserDataRead(parm));
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.refusal);
    EXPECT_EQ(moreProps, props);
  }
}

TEST_F(GoodsLimitTest, ReturnedBeansUpToExt) {
  GoodsConfig goods = Goods("goods18");
  goods.Ext = 500;
  const std::string uid = SeedUser({});
  PropMap props;
  // Exactly Ext is still allowed. The 500 returned beans come back in props as item 15.
  ASSERT_TRUE(checkGoodsLimit(Parm({{"back_dou", "500"}, {"userid", uid}}), goods, props));
  EXPECT_EQ(props, (PropMap{{15, 500}}));
  goods.Ext = -1;
  // Cleared so that the 500 from the first check cannot be mistaken for a result of the second.
  props.clear();
  ASSERT_TRUE(checkGoodsLimit(Parm({{"back_dou", "900"}, {"userid", uid}}), goods, props));
  EXPECT_TRUE(props.empty()) << "no Ext: no returned beans";
}

TEST_F(GoodsLimitTest, LimitedTimePackRecordsItsWindow) {
  // With no tags named the activity covers goods170, so from here on only the counter decides.
  OpenActivity("tjlb", "");
  const std::string window = TodayWindow();
  GoodsConfig pack = Goods("goods170");
  PropMap props;

  // The stored sum has reached the limit of 1, but it belongs to window "1_2" and not to today's,
  // so it does not count.
  std::string uid =
      SeedUser({{"tjlb_order_time", "1_2"}, {"goods170", R"({"sum":"1","tjlb_time":"1_2"})"}});
  ASSERT_TRUE(checkGoodsLimit(Parm({{"userid", uid}}), pack, props))
      << "a counter of an earlier window";
  // The check itself writes today's window into the user data, replacing "1_2". The counter moved
  // at delivery runs under this text.
  EXPECT_EQ(dao::testing::DataOf(base::Value(uid)).at("tjlb_order_time"), window);

  // The same sum of 1 under today's window has reached the limit of 1 and refuses.
  uid = SeedUser({{"goods170", R"({"sum":"1","tjlb_time":")" + window + R"("})"}});
  base::Status st = checkGoodsLimit(Parm({{"userid", uid}}), pack, props);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "您此次活动已经次数超额，不能再购买");

  // Limit 0 refuses every purchase once a counter of the window exists.
  uid = SeedUser({{"goods170", R"({"sum":"0","tjlb_time":")" + window + R"("})"}});
  // A sum equal to the limit refuses, so 0 against 0 does too. The day limit differs: there a
  // limit of 0 switches the check off.
  GoodsConfig unlimited = Goods("goods170", 0);
  EXPECT_FALSE(checkGoodsLimit(Parm({{"userid", uid}}), unlimited, props));
}

TEST_F(GoodsLimitTest, ItemsOfDailySpecialLuckyPackAndTreasure) {
  // Named by streak level and then by group, so level3_1 is what group 1 gets on level 3. The
  // values repeat the sample catalogue and have to change with it.
  const std::vector<GoodsProp> level1_0{{15, 60000}}, level1_1{{15, 50000}, {258, 2}},
      level3_0{{15, 100000}}, level3_1{{15, 90000}, {258, 5}};
  // Bought yesterday with a streak of 2 makes today the third day, so level 3 applies. The last
  // purchase on 2026-12-24 leaves a day out and starts at level 1 again. A missing propGroup, or
  // one outside the groups, gives group 0.
  struct Case {
    const char* name;
    std::string tag;
    dao::UserData data;
    ParmMap parm;
    std::vector<GoodsProp> props;
  } cases[] = {
      {"daily special never bought", "goods210", {}, Parm({{"propGroup", "1"}}), level1_1},
      {"bought yesterday on a streak of 2",
       "goods210",
       {{"goods210", R"({"pay_time":"2026-12-25","continuous":2})"}},
       Parm({{"propGroup", "1"}}),
       level3_1},
      {"a streak of 5 stays at level 3",
       "goods210",
       {{"goods210", R"({"pay_time":"2026-12-25","continuous":5})"}},
       Parm(),
       level3_0},
      {"a streak broken by a day restarts",
       "goods210",
       {{"goods210", R"({"pay_time":"2026-12-24","continuous":2})"}},
       Parm({{"propGroup", "1"}}),
       level1_1},
      {"group 7 of two gives group 0",
       "goods210",
       {{"goods210", R"({"pay_time":"2026-12-25","continuous":2})"}},
       Parm({{"propGroup", "7"}}),
       level3_0},
      {"group -1 gives group 0", "goods210", {}, Parm({{"propGroup", "-1"}}), level1_0},
      {"a streak that does not parse",
       "goods210",
       {{"goods210", "{"}},
       Parm({{"propGroup", "1"}}),
       level1_1},
      {"lucky pack", "goods220", {}, Parm({{"probability", "3"}}), {{15, 3 * 600 * 10}}},
      {"treasure without a row for today",
       "goods223",
       {{"precious", R"({"pay_time":"2026-12-26","count":2})"}},
       Parm(),
       {{15, 10 * 12 * 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParmMap parm = c.parm;
    parm["userid"] = SeedUser(c.data);
    GoodsConfig goods = Goods(c.tag);
    PropMap props;
    base::Status st = checkGoodsLimit(parm, goods, props);
    // Stops here on a refusal, since the items compared next are meaningful only after a passed
    // check.
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(goods.Props, c.props);
  }
  // The user's treasure row was created empty for the check.
  EXPECT_EQ(log_->Query("SELECT goodstag, multiple FROM pay_precious_log"),
            (std::vector<std::vector<std::optional<std::string>>>{{"", "0"}}));
}

TEST_F(GoodsLimitTest, TreasureOfTheDay) {
  const std::string uid = SeedUser({});
  // Today's row links the user to goods223 with multiple 20, so the amount is 10 * 20 * 600 =
  // 120000 instead of the 72000 of a user without a row.
  log_->Exec("INSERT INTO pay_precious_log (userid, goodstag, multiple, date) VALUES (" + uid +
             ", 'goods223', 20, '2026-12-26')");
  GoodsConfig goods = Goods("goods223");
  PropMap props;
  ASSERT_TRUE(checkGoodsLimit(Parm({{"userid", uid}}), goods, props));
  EXPECT_EQ(goods.Props, (std::vector<GoodsProp>{{15, 10 * 20 * 600}}));

  // A link of yesterday falls back to goods223 with multiple 12; a link to another goods refuses.
  log_->Exec("UPDATE pay_precious_log SET date = '2026-12-25'");
  // Built anew because the passed check has put the treasure amount into goods.Props.
  goods = Goods("goods223");
  ASSERT_TRUE(checkGoodsLimit(Parm({{"userid", uid}}), goods, props));
  EXPECT_EQ(goods.Props, (std::vector<GoodsProp>{{15, 10 * 12 * 600}}));
  // The row is dated today again but names goods224, so an order for goods223 no longer fits the
  // link. The table holds one row, so the update needs no condition.
  log_->Exec("UPDATE pay_precious_log SET goodstag = 'goods224', date = '2026-12-26'");
  goods = Goods("goods223");
  base::Status st = checkGoodsLimit(Parm({{"userid", uid}}), goods, props);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "该链接已经失效,请重新下单");
}

}  // namespace
}  // namespace options
