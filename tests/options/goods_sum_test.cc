// The purchase counters a delivered order moves, over user data in the MongoDB stand-in at fixed
// clocks, each followed by the order-side limit check reading what was written, so that delivery
// and placement agree on the format. The parameter catalogue is the sample one plus a month-limited
// goods without a number ("goodsmonth").
#include "options/goods_sum.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "after_delivery_fixture.h"
#include "base/json.h"
#include "configs/catalogue.h"
#include "dao/as/active_switch.h"
#include "options/active_check.h"
#include "options/goods_limit.h"
#include "options/pig_turnplate.h"
#include "options/sample_catalogues.h"
#include "support/catalogue_dir.h"

namespace options {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Noon of the given day in local time, the zone in which the counters form their day, Monday and
// month.
base::SysTime Day(int year, int month, int day) {
  return base::FromLocal({.year = year, .month = month, .day = day, .hour = 12});
}

// Fixture for the counters over the real stores. A step sets the clock, delivers an order from
// Paid(), compares the text from Stored() and then asks the order-side check about the same user.
class GoodsSumTest : public testing::AfterDeliveryTest {
 protected:
  GoodsSumTest() : AfterDeliveryTest({.user_data = true}) {}
  // Loads the sample parameters with one goods added to the month-limited list. The catalogues are
  // global to the process, which is why the suite has to put the samples back when it ends.
  static void SetUpTestSuite() {
    AfterDeliveryTest::SetUpTestSuite();
    std::string params = configs::ReadCatalogue("yamls/param.yaml");
    std::string fish = configs::ReadCatalogue("yamls/fishconfig.yaml");
    const std::string month = "goods_limit_month:\n";
    size_t at = params.find(month);
    // If the heading were missing, npos + 19 would wrap round to 18 and the insert below would
    // silently land in the middle of other text.
    ASSERT_NE(at, std::string::npos);
    // The two leading spaces place the line under the heading as a child of the YAML key.
    params.insert(at + month.size(), "  goodsmonth: true\n");
    testsupport::CatalogueDir dir;
    dir.Write("param.yaml", params);
    dir.Write("fishconfig.yaml", fish);
    ASSERT_TRUE(configs::InitParams());
    ASSERT_TRUE(configs::InitFishConfig());
  }
  // The samples again for the suites after this one.
  static void TearDownTestSuite() { testing::LoadSampleCatalogues(); }
  void SetUp() override {
    AfterDeliveryTest::SetUp();
    // Points the game Redis at the same test server and database as redis_, so the piggy bank
    // values set by a test are the ones the code reads.
    platform::redis::Options o;
    o.addr = redis_.addr().Text();
    o.db = redis_.db();
    ASSERT_TRUE(configs::initgameRedis(o).has_value());
    // Every test starts with a document for the user that has no counters in it.
    Seed(kUser, {});
  }

  // Gives the user a document holding data.
  static void Seed(int64_t user, const dao::UserData& data) {
    // Keeps the update from being empty when data is. Seed() only sets the fields it is given, so
    // a second call in a test leaves earlier counters standing.
    dao::UserFields fields{{"seeded", base::Value("1")}};
    for (const auto& [k, v] : data) fields[k] = base::Value(v);
    ASSERT_TRUE(dao::UpdateMongoUserInfo(fields, std::to_string(user)));
  }
  // A key the document does not have comes back as empty text, which the tests use to show that
  // nothing was written.
  static std::string Stored(const std::string& key, int64_t user = kUser) {
    return ValueOf(dao::testing::DataOf(user), key);
  }
  // A paid order of tag, placed on date (the clock's day when empty).
  dao::LogPayModel Paid(const std::string& tag, const std::string& date = "") {
    dao::LogPayModel o = Order(tag);
    // With no date given the order is placed on the clock's day, so a test has to set the clock
    // before it calls this.
    o.Date = date.empty() ? base::DateText(base::Now()) : date;
    return o;
  }
  static configs::GoodsConfig Goods(const std::string& tag, int64_t limit) {
    configs::GoodsConfig g;
    g.Tag = tag;
    g.VipLevel = {-1, -1};
    g.Ext = -1;
    g.Price = 600;
    g.Limit = limit;
    return g;
  }
  // Turns a check's result into text, empty for a pass, so that a table can hold both outcomes in
  // one field.
  static std::string Refusal(const base::Status& st) { return st ? "" : st.error().Text(); }
};

// The counter follows the date the order was placed, not the day it is delivered. Two orders of
// 2026-12-25 bring the sum to 2, the limit, but today's check ignores them because of their date.
// The first order of 2026-12-26 starts again at 1, and the second reaches 2 and refuses.
TEST_F(GoodsSumTest, DayCounterRunsUnderTheOrderDate) {
  const configs::GoodsConfig goods = Goods("goods160", 2);
  struct Step {
    std::string orderDate;
    std::string want;
    std::string refusal;  // of the day check today afterwards
  } steps[] = {
      {"2026-12-25", R"({"sum":"1","time":"2026-12-25"})", ""},  // placed yesterday
      {"2026-12-25", R"({"sum":"2","time":"2026-12-25"})", ""},
      {"2026-12-26", R"({"sum":"1","time":"2026-12-26"})", ""},
      {"2026-12-26", R"({"sum":"2","time":"2026-12-26"})", "当天已经无法购买过此商品"},
  };
  for (const Step& s : steps) {
    GoodsSum(Paid("goods160", s.orderDate));
    EXPECT_EQ(Stored("goods160"), s.want);
    EXPECT_EQ(Refusal(DayGoodsCheck(goods, dao::testing::DataOf(kUser))), s.refusal) << s.want;
  }
}

TEST_F(GoodsSumTest, WeekCounterRunsUnderTheMonday) {
  // The goods limit of 1 plays no part here: the second purchase of the week still leaves the
  // check passing, and the refusal comes with the third.
  const configs::GoodsConfig goods = Goods("goods161", 1);  // week_limit 3
  // Sunday 2027-01-03 still belongs to the week of Monday 2026-12-28, although the year has
  // changed. The next day opens a new week with a sum of 1.
  struct Step {
    base::SysTime paid;
    std::string want;
    std::string refusal;
  } steps[] = {
      {Day(2026, 12, 28), R"({"sum":"1","time":"2026-12-28"})", ""},                    // Monday
      {Day(2026, 12, 30), R"({"sum":"2","time":"2026-12-28"})", ""},                    // Wednesday
      {Day(2027, 1, 3), R"({"sum":"3","time":"2026-12-28"})", "本周购买次数超过限制"},  // Sunday
      {Day(2027, 1, 4), R"({"sum":"1","time":"2027-01-04"})", ""},  // the next Monday
  };
  for (const Step& s : steps) {
    clock_.Set(s.paid);
    GoodsSum(Paid("goods161"));
    EXPECT_EQ(Stored("goods161"), s.want);
    EXPECT_EQ(Refusal(WeekGoodsCheck(goods, dao::testing::DataOf(kUser))), s.refusal) << s.want;
  }
}

TEST_F(GoodsSumTest, MonthMarkerOfThePaidMonth) {
  const configs::GoodsConfig goods = Goods("goodsmonth", 1);
  // An object left under the key is not a month marker, so the first check passes and the delivery
  // overwrites it.
  Seed(kUser, {{"goodsmonth", R"({"sum":"4"})"}});  // whatever it held
  // The month is written without a leading zero, "2027-3" and not "2027-03". Delivery and check
  // have to build the same text, or the limit would never take hold from January to September.
  struct Step {
    base::SysTime paid;
    std::string want;
  } steps[] = {
      {Day(2027, 3, 31), "2027-3"},
      {Day(2027, 10, 1), "2027-10"},
  };
  for (const Step& s : steps) {
    clock_.Set(s.paid);
    // Before the October purchase the key still holds "2027-3", which shows that the marker of a
    // past month does not refuse.
    EXPECT_EQ(Refusal(MonthGoodsCheck(goods, dao::testing::DataOf(kUser))), "");
    GoodsSum(Paid("goodsmonth"));
    EXPECT_EQ(Stored("goodsmonth"), s.want);
    EXPECT_EQ(Refusal(MonthGoodsCheck(goods, dao::testing::DataOf(kUser))),
              "本月购买次数超过限制");
  }
}

TEST_F(GoodsSumTest, DailySpecialStreak) {
  const auto [levels, listed] = configs::InGoodsLimitPreferential("goods210");
  // Without the sample entry for goods210 the level map would be of no use to the checks below.
  ASSERT_TRUE(listed);
  // The streak grows only when the last purchase was yesterday. A second purchase on 2026-12-27
  // sets it back from 2 to 1, so 2026-12-28 gives 2 and not 3, and leaving out 2026-12-29 gives 1
  // again.
  struct Step {
    base::SysTime paid;
    std::string want;
  } steps[] = {
      {Day(2026, 12, 26), R"({"pay_time":"2026-12-26","continuous":1})"},  // D
      {Day(2026, 12, 27), R"({"pay_time":"2026-12-27","continuous":2})"},  // D+1
      {Day(2026, 12, 27), R"({"pay_time":"2026-12-27","continuous":1})"},  // again that day
      {Day(2026, 12, 28), R"({"pay_time":"2026-12-28","continuous":2})"},
      {Day(2026, 12, 30), R"({"pay_time":"2026-12-30","continuous":1})"},  // a day skipped
  };
  for (const Step& s : steps) {
    clock_.Set(s.paid);
    GoodsSum(Paid("goods210"));
    EXPECT_EQ(Stored("goods210"), s.want);
    // The daily special also leaves its own tag under kLastPayTh.
    EXPECT_EQ(Stored(kLastPayTh), "goods210");
    // The requested group "0" matters only for the offer; here the second value is of interest,
    // which says that today's purchase has been made.
    auto [group, boughtToday] =
        PreferentialGoodsCheck("goods210", "0", levels, dao::testing::DataOf(kUser));
    EXPECT_TRUE(boughtToday) << s.want;
  }
  // The next day offers level 2 of the streak.
  clock_.Set(Day(2026, 12, 31));
  auto [group, boughtToday] =
      PreferentialGoodsCheck("goods210", "0", levels, dao::testing::DataOf(kUser));
  EXPECT_FALSE(boughtToday);
  // The last step left a streak of 1 dated 2026-12-30, so 2026-12-31 is its second day: level 2,
  // group 0.
  EXPECT_EQ(group, levels.at(2)[0]);
}

TEST_F(GoodsSumTest, DailyTreasureCountAndRowReset) {
  // The row starts out linked to another goods, with a different multiple and locked, so that a
  // reset shows in every column read at the end.
  log_->Exec(
      "INSERT INTO pay_precious_log (userid, goodstag, multiple, date, locked) VALUES "
      "(7001, 'goods224', 20, '2026-12-26', 1)");
  struct Step {
    base::SysTime paid;
    std::string want;
    std::string refusal;  // of the treasure check afterwards
  } steps[] = {
      {Day(2026, 12, 26), R"({"pay_time":"2026-12-26","count":1})", ""},
      {Day(2026, 12, 26), R"({"pay_time":"2026-12-26","count":2})", ""},
      {Day(2026, 12, 26), R"({"pay_time":"2026-12-26","count":3})", "今日购买次数已超过,明天再来"},
      {Day(2026, 12, 27), R"({"pay_time":"2026-12-27","count":1})", ""},
  };
  for (const Step& s : steps) {
    clock_.Set(s.paid);
    GoodsSum(Paid("goods223"));
    EXPECT_EQ(Stored(kPreciousKey), s.want);
    // The check would refuse goods223 while today's row still names goods224, so its pass after
    // the first delivery also shows that the row was reset by then. The third purchase of a day
    // reaches the limit, and the count starts at 1 on the next day.
    base::Result<int64_t> multiple = CheckPrecious("goods223", Stored(kPreciousKey), kUser);
    EXPECT_EQ(multiple ? "" : multiple.error().Text(), s.refusal) << s.want;
  }
  // Reset to goods223 with multiple 12 and unlocked, in the existing row and not in a second one.
  EXPECT_EQ(log_->Query("SELECT goodstag, multiple, locked FROM pay_precious_log"),
            (std::vector<Row>{{"goods223", "12", "0"}}));
}

TEST_F(GoodsSumTest, PiggyBankMovesToTheNextLevel) {
  // The value p9 becomes part of the hash name below, piggybank_p9, in which the user id is the
  // field.
  redis_.Command({"SET", "piggybank_start", "p9"});
  struct Case {
    std::string tag;
    std::string want;
  } cases[] = {
      {"goods251", "2,0"}, {"goods252", "3,0"}, {"goods253", "1,0"},  // the last level starts over
  };
  // The cases build on each other: the same user goes through levels 1, 2 and 3 and ends at level
  // 1 again.
  for (const Case& c : cases) {
    GoodsSum(Paid(c.tag));
    // The text is the new level, a comma and a number that starts again at 0.
    EXPECT_EQ(redis_.Command({"HGET", "piggybank_p9", "7001"}), c.want) << c.tag;
    // The goods of the new level may be bought once beans come in; no other level.
    const int64_t level = c.want[0] - '0';
    EXPECT_TRUE(CheckPigLevel(level, "7001", 0)) << c.tag;
    // level % 3 + 1 is the following level with 3 wrapping to 1, so the argument is a valid level
    // that is not the user's own.
    EXPECT_FALSE(CheckPigLevel(level % 3 + 1, "7001", 0)) << c.tag;
  }
}

// Tags with the numbers 150 to 199 are counted, and 149, 200 and a tag without a number mark the
// edges. goods100 lies outside but is counted because of its forever_limit, while goods160 lies
// inside and gets just its day counter.
TEST_F(GoodsSumTest, LifetimeCounters) {
  struct Case {
    std::string tag;
    int64_t attr;
    std::optional<std::string> stored;
    std::optional<std::string> want;  // none: the key stays as it was
  } cases[] = {
      {"goods150", 0, std::nullopt, "1"},
      {"goods150", 0, "4", "5"},
      {"goods199", 0, std::nullopt, "1"},
      {"goods149", 0, std::nullopt, std::nullopt},
      {"goods200", 0, std::nullopt, std::nullopt},
      {"goods", 0, std::nullopt, std::nullopt},
      {"goods150", 0x10000, "4", std::nullopt},  // a wheel-doubled order
      {"goods100", 0, std::nullopt, "1"},        // forever_limit, not marked day-limited
      {"goods160", 0, std::nullopt, R"({"sum":"1","time":"2026-12-26"})"},  // day counter only
  };
  // Each case gets its own user, because several cases use goods150 and would otherwise find the
  // previous count.
  int64_t user = 8000;
  for (const Case& c : cases) {
    ++user;
    Seed(user, c.stored ? dao::UserData{{c.tag, *c.stored}} : dao::UserData{});
    dao::LogPayModel o = Paid(c.tag);
    o.UserID = user;
    o.Attr = c.attr;
    GoodsSum(o);
    // Where no change is expected, the wanted text is the seeded one, or empty if nothing was
    // seeded: the order with attr 0x10000 has to leave "4" in place.
    EXPECT_EQ(Stored(c.tag, user), c.want.value_or(c.stored.value_or(""))) << c.tag;
  }
}

TEST_F(GoodsSumTest, LifetimeLimitSeesTheCounter) {
  // Limit 0 keeps the goods' own limit out of the test, so the refusal after one purchase can come
  // only from the catalogue's lifetime limit.
  configs::GoodsConfig goods = Goods("goods165", 0);  // forever_limit 1
  ParmMap parm{{"userid", "7001"}, {"viplevel", "3"}, {"app_id", "264"}, {"channel_id", "31"}};
  PropMap props;
  // The same check is run before and after the delivery, so the counter written in between is the
  // sole cause of the refusal.
  EXPECT_EQ(Refusal(checkGoodsLimit(parm, goods, props)), "");
  GoodsSum(Paid("goods165"));
  EXPECT_EQ(Stored("goods165"), "1");
  EXPECT_EQ(Refusal(checkGoodsLimit(parm, goods, props)), "该商品已经达到限购次数！");
}

TEST_F(GoodsSumTest, LimitTimePackCountsPerWindow) {
  // The "tjlb" activity open today for every goods: placement records today's window.
  std::map<std::string, std::string> times{
      {"time_start", "0:00:00"}, {"time_end", "23:59:59"}, {"type", "day"}};
  // The open_times value is JSON text within the record, and the record itself is stored below
  // inside a JSON array.
  std::map<std::string, std::string> activity{{"id", "5"},
                                              {"status", "1"},
                                              {"active_id", "tjlb"},
                                              {"istimeoffon", "1"},
                                              {"open_times", base::EncodeJson(times).value()},
                                              {"data", R"({"goodids":""})"}};
  redis_.Command(
      {"HSET", dao::as::kActiveSwitchKey, "tjlb", "[" + base::EncodeJson(activity).value() + "]"});
  base::LocalTime day = base::ToLocal(base::Now());
  base::LocalTime start{.year = day.year, .month = day.month, .day = day.day};
  base::LocalTime end = start;
  end.hour = 23, end.minute = 59, end.second = 59;
  // Has to equal the text the placement check derives from the activity's times, since the counter
  // carries it literally.
  const std::string window = ActiveWindow{base::UnixSeconds(base::FromLocal(start)),
                                          base::UnixSeconds(base::FromLocal(end))}
                                 .Text();
  const configs::GoodsConfig pack = Goods("goods170", 2);
  const ParmMap parm{{"userid", "7001"}, {"viplevel", "3"}, {"app_id", "264"}};
  // A sum of 5 is above the limit of 2, but it was counted in window "1_2" and must neither refuse
  // nor be added to.
  Seed(kUser, {{"goods170", R"({"sum":"5","tjlb_time":"1_2"})"}});  // an earlier window

  struct Step {
    std::string want;
    std::string refusal;  // of the next order
  } steps[] = {
      {R"({"sum":"1","tjlb_time":")" + window + R"("})", ""},
      {R"({"sum":"2","tjlb_time":")" + window + R"("})", "您此次活动已经次数超额，不能再购买"},
  };
  for (const Step& s : steps) {
    // This check stands for placing the order and must come before GoodsSum(): it records today's
    // window in the user data, and the delivery counts under the recorded window.
    ASSERT_EQ(Refusal(LimitTimeGoods(dao::testing::DataOf(kUser), pack, parm)), "");
    GoodsSum(Paid("goods170"));
    // The first delivery drops the 5 of the old window and stores 1. The second stores 2, which
    // equals the limit, so the next order is refused.
    EXPECT_EQ(Stored("goods170"), s.want);
    EXPECT_EQ(Refusal(LimitTimeGoods(dao::testing::DataOf(kUser), pack, parm)), s.refusal);
  }
  // An order of the next window starts over.
  Seed(kUser, {{kTjlbOrderTime, "9_10"}});
  GoodsSum(Paid("goods170"));
  EXPECT_EQ(Stored("goods170"), R"({"sum":"1","tjlb_time":"9_10"})");
}

TEST_F(GoodsSumTest, FishingTotalInUserDataAndMirror) {
  // The stored date is weeks old, yet 9 becomes 10: a total goes on across days and only its date
  // is renewed. The "x" would be overwritten if the goods without a total limit were counted here.
  Seed(kUser, {{"buyu_first", R"({"sum":"9","time":"2026-12-01"})"}, {"buyu_day", "x"}});
  const std::string want = R"({"sum":"10","time":"2026-12-26"})";
  GoodSum(Paid("buyu_first"));
  GoodSum(Paid("buyu_day"));  // not total-limited: left alone
  EXPECT_EQ(Stored("buyu_first"), want);
  EXPECT_EQ(Stored("buyu_day"), "x");
  // The same counter has to be in the Redis row too, whose Data is the user data as JSON text.
  base::Result<dao::UserRedisModel> row = dao::UserRedisModel{}.Get(kUser);
  ASSERT_TRUE(row);
  dao::UserData mirror;
  ASSERT_TRUE(base::DecodeJson(row->Data, mirror));
  EXPECT_EQ(mirror["buyu_first"], want);
  EXPECT_EQ(
      Refusal(CheckFishLimt("buyu_first", dao::testing::DataOf(kUser), configs::FishConfigs)),
      "超过购买限制");
}

// Total and day counters keep one sum and one date, so a new day replaces the old count. The week
// counter is an object keyed by Monday: 2026-12-28 adds an entry and leaves the 2 purchases of
// 2026-12-21 in place.
TEST_F(GoodsSumTest, FishingDayAndWeekCountersAtConfirmation) {
  // buyu_day: fish_day_limit 3; buyu_week: fish_week_limit 2; buyu_first: fish_limit 1.
  struct Step {
    base::SysTime paid;
    std::string tag;
    std::string want;
    std::string refusal;  // of the fishing check afterwards
  } steps[] = {
      {Day(2026, 12, 26), "buyu_day", R"({"sum":"1","time":"2026-12-26"})", ""},
      {Day(2026, 12, 26), "buyu_day", R"({"sum":"2","time":"2026-12-26"})", ""},
      {Day(2026, 12, 26), "buyu_day", R"({"sum":"3","time":"2026-12-26"})", "本日购买次数超过限制"},
      {Day(2026, 12, 27), "buyu_day", R"({"sum":"1","time":"2026-12-27"})", ""},
      {Day(2026, 12, 26), "buyu_week", R"({"2026-12-21":"1"})", ""},
      {Day(2026, 12, 27), "buyu_week", R"({"2026-12-21":"2"})", "本周购买次数超过限制"},
      {Day(2026, 12, 28), "buyu_week", R"({"2026-12-21":"2","2026-12-28":"1"})", ""},
      {Day(2026, 12, 28), "buyu_first", R"({"sum":"1","time":"2026-12-28"})", "超过购买限制"},
      {Day(2026, 12, 28), "goods18", "", ""},  // no fishing limit: nothing written
  };
  for (const Step& s : steps) {
    // The clock goes back a day when the table moves from buyu_day to buyu_week. This does no
    // harm, as the tags have separate counters.
    clock_.Set(s.paid);
    // FishSum() counts on from the document passed in, so it is read again for every step. An old
    // copy would repeat the same sum.
    FishSum(Paid(s.tag), dao::testing::DataOf(kUser));
    EXPECT_EQ(Stored(s.tag), s.want) << s.tag;
    EXPECT_EQ(Refusal(CheckFishLimt(s.tag, dao::testing::DataOf(kUser), configs::FishConfigs)),
              s.refusal)
        << s.want;
  }
}

// An in-memory user store: documents by user id, and the write of the compare-and-set applied
// only while every held key still holds its text, as the MongoDB filter does.
struct FakeUserStore {
  std::map<int64_t, dao::UserData> docs;
  std::vector<dao::UserHeld> held;  // what each write held, in order
  // Counts the reads so that a test can tell a counter written from the first read from one that
  // needed a reread.
  int reads = 0;
  // Plays another instance that changes the document between this one's read and its write.
  std::function<void(dao::UserData&)> other_writer;  // runs once, just before the next write

  // The functions keep a pointer to this object, so it has to outlive the store made from it and
  // must not be moved meanwhile.
  UserStore Store() {
    return {
        .read = [this](int64_t user) -> base::Result<dao::UserData> {
          ++reads;
          // An unknown user gets an empty document instead of an error.
          return docs[user];
        },
        .set_where = [this](const std::string& user, const dao::UserHeld& keys,
                            const dao::UserData& set) -> base::Result<bool> {
          dao::UserData& doc = docs[std::stoll(user)];
          // The exchange empties the member before the call, so only one write meets a conflict
          // and the retry goes through.
          if (auto other = std::exchange(other_writer, nullptr)) other(doc);
          // Noted before the comparison, so a refused write appears in the list as well.
          held.push_back(keys);
          for (const auto& [key, text] : keys) {
            auto it = doc.find(key);
            // A held key without text means the key must be absent. The write is refused if the
            // key is there but was held as absent, or is gone but was held with a text.
            if ((it == doc.end()) != !text.has_value()) return false;
            if (text && it->second != *text) return false;
          }
          // Reached only when all held keys matched, so a refused write changes nothing. Keys
          // outside set keep their values.
          for (const auto& [key, text] : set) doc[key] = text;
          return true;
        },
        .inc = [](int64_t, const std::string&) -> base::Status { return {}; },
        .mirror = [](const dao::LogPayModel&) { return dao::UserData{}; },
    };
  }
};

// The counters through a fake user store, at 2026-12-26 10:20:30 (a Saturday).
class GoodsSumStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::LoadSampleCatalogues(); }
  void SetUp() override { base::SetClock(&clock_); }
  // The global clock must let go of clock_ here, because the member is destroyed with the fixture
  // right after the test.
  void TearDown() override { base::SetClock(nullptr); }

  // Fills in just the user, order number, goods tag and date, since these tests run without the
  // database fixture.
  static dao::LogPayModel Paid(const std::string& tag, const std::string& date) {
    dao::LogPayModel o;
    o.UserID = kUser;
    o.OrderID = "2612261020300001";
    o.GoodsTag = tag;
    o.Date = date;
    return o;
  }

  static constexpr int64_t kUser = 7001;
  // Fixed on a Saturday, so the week counters below run under Monday 2026-12-21.
  base::FakeClock clock_{base::FromLocal(
      {.year = 2026, .month = 12, .day = 26, .hour = 10, .minute = 20, .second = 30})};
};

TEST_F(GoodsSumStoreTest, CountersWrittenWhileTheReadTextsHold) {
  struct Case {
    std::string name;
    std::string tag;
    std::string orderDate;
    std::optional<std::string> stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"day counter, placed yesterday", "goods160", "2026-12-25", std::nullopt,
       R"({"sum":"1","time":"2026-12-25"})"},
      {"day counter of that date", "goods160", "2026-12-25", R"({"sum":"1","time":"2026-12-25"})",
       R"({"sum":"2","time":"2026-12-25"})"},
      {"day counter of an older date", "goods160", "2026-12-26",
       R"({"sum":"3","time":"2026-12-25"})", R"({"sum":"1","time":"2026-12-26"})"},
      {"week counter under the Monday", "goods161", "2026-12-26", std::nullopt,
       R"({"sum":"1","time":"2026-12-21"})"},
      {"week counter of this week", "goods161", "2026-12-26", R"({"sum":"2","time":"2026-12-21"})",
       R"({"sum":"3","time":"2026-12-21"})"},
      {"numbered goods, new", "goods150", "2026-12-26", std::nullopt, "1"},
      {"numbered goods, counted", "goods150", "2026-12-26", "4", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUserStore fake;
    // A field that no counter uses, there to show that the write leaves the rest of the document
    // alone.
    fake.docs[kUser] = {{"pay_money", "600"}};
    if (c.stored) fake.docs[kUser][c.tag] = *c.stored;
    const dao::UserData before = fake.docs[kUser];
    UserStore store = fake.Store();
    // Holds the user's document between the steps of a confirmation, so that they need not read it
    // again one by one.
    SharedUserData known(kUser, store);

    GoodsSum(Paid(c.tag, c.orderDate), &known);

    dao::UserData want = before;
    want[c.tag] = c.want;
    EXPECT_EQ(fake.docs[kUser], want);
    // One write, held on the counter's key alone: with the text that was read, or as absent if
    // there was none. Holding more keys would cause conflicts with unrelated changes.
    EXPECT_EQ(fake.held, (std::vector<dao::UserHeld>{{{c.tag, c.stored}}}));
    EXPECT_EQ(fake.reads, 1);
    ASSERT_TRUE(known.Document().has_value());
    // The written counter has to be in the shared copy too, or a later step would work from the
    // state before the purchase.
    EXPECT_EQ(*known.Document(), want);  // the next step starts from what was written
  }
}

// For goods150 the confirmation reads 4 and tries to store 5 while the other writer has stored 6.
// The write held on 4 is refused, the document is read again, and the second write, held on 6,
// stores 7. Neither purchase is lost.
TEST_F(GoodsSumStoreTest, AConflictCountsAgainFromTheOtherWritersValue) {
  struct Case {
    std::string tag;
    std::string read;   // what the confirmation read
    std::string other;  // what another instance wrote before this write
    std::string want;
  };
  const std::vector<Case> cases = {
      {"goods160", R"({"sum":"1","time":"2026-12-26"})", R"({"sum":"2","time":"2026-12-26"})",
       R"({"sum":"3","time":"2026-12-26"})"},
      {"goods150", "4", "6", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    FakeUserStore fake;
    fake.docs[kUser] = {{c.tag, c.read}};
    // The other writer also changes a field the counter does not hold, which shows later whether
    // the reread document is really the one being used.
    fake.other_writer = [&](dao::UserData& doc) {
      doc[c.tag] = c.other;
      doc["pay_money"] = "900";
    };
    UserStore store = fake.Store();
    SharedUserData known(kUser, store);

    GoodsSum(Paid(c.tag, "2026-12-26"), &known);

    // The pay_money of the other writer survives, because just the counter's key is written.
    EXPECT_EQ(fake.docs[kUser], (dao::UserData{{c.tag, c.want}, {"pay_money", "900"}}));
    // The second write is held on the newly read text. Held on the first text again, it would be
    // refused for good.
    EXPECT_EQ(fake.held, (std::vector<dao::UserHeld>{{{c.tag, c.read}}, {{c.tag, c.other}}}));
    EXPECT_EQ(fake.reads, 2);  // the confirmation's read and the one after the conflict
    ASSERT_TRUE(known.Document().has_value());
    EXPECT_EQ(*known.Document(), fake.docs[kUser]);  // the reread, with what this one wrote
  }
}

}  // namespace
}  // namespace options
