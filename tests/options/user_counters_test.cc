// The codec of the purchase counters in the user data: the dates the rules compare, the exact
// texts written, the continue-or-restart rules, and values that do not parse reading as empty.
#include "options/user_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace options {
namespace {

base::SysTime At(int year, int month, int day, int hour = 12) {
  return base::FromLocal({.year = year, .month = month, .day = day, .hour = hour});
}

class UserCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(UserCountersTest, DatesOfOneMoment) {
  struct Case {
    base::SysTime now;
    CounterDates want;
  } cases[] = {
      // A Sunday belongs to the week that began six days earlier.
      {At(2021, 3, 7), {"2021-03-07", "2021-03-06", "2021-03-01", "2021-3"}},
      // A Monday is its own week's Monday; yesterday crosses the month.
      {At(2021, 3, 1), {"2021-03-01", "2021-02-28", "2021-03-01", "2021-3"}},
      // Months from October on give seven-character markers; a year boundary.
      {At(2021, 10, 1, 0), {"2021-10-01", "2021-09-30", "2021-09-27", "2021-10"}},
      {At(2022, 1, 1), {"2022-01-01", "2021-12-31", "2021-12-27", "2022-1"}},
  };
  for (const Case& c : cases) {
    CounterDates got = CounterDates::At(c.now);
    EXPECT_EQ(got.today, c.want.today);
    EXPECT_EQ(got.yesterday, c.want.yesterday) << c.want.today;
    EXPECT_EQ(got.monday, c.want.monday) << c.want.today;
    EXPECT_EQ(got.month, c.want.month) << c.want.today;
  }
  EXPECT_EQ(MonthMarker(At(2021, 12, 31)), "2021-12");
}

TEST_F(UserCountersTest, PeriodCountersContinueOrRestart) {
  struct Case {
    const char* stored;
    const char* day_now;  // the order date, or the week's Monday
    const char* want;
  } cases[] = {
      {"", "2021-03-07", R"({"sum":"1","time":"2021-03-07"})"},
      {R"({"sum":"3","time":"2021-03-07"})", "2021-03-07", R"({"sum":"4","time":"2021-03-07"})"},
      // Written under the order date of yesterday: today's order restarts it.
      {R"({"sum":"3","time":"2021-03-06"})", "2021-03-07", R"({"sum":"1","time":"2021-03-07"})"},
      // A plain count or broken JSON where an object is expected restarts at 1.
      {"4", "2021-03-07", R"({"sum":"1","time":"2021-03-07"})"},
      {"{not json", "2021-03-07", R"({"sum":"1","time":"2021-03-07"})"},
      // A non-numeric sum reads as 0; other members are kept.
      {R"({"sum":"x","time":"2021-03-07","k":"v"})", "2021-03-07",
       R"({"k":"v","sum":"1","time":"2021-03-07"})"},
  };
  for (const Case& c : cases) {
    dao::UserData data{{"goods160", c.stored}};
    EXPECT_EQ(CounterText(AdvanceDayCounter(ReadCounterObject(data, "goods160"), c.day_now)),
              c.want)
        << c.stored;
    EXPECT_EQ(CounterText(AdvanceWeekCounter(ReadCounterObject(data, "goods160"), c.day_now)),
              c.want)
        << c.stored;
  }
  EXPECT_EQ(CounterText(AdvanceDayCounter(ReadCounterObject({}, "goods160"), "2021-03-07")),
            R"({"sum":"1","time":"2021-03-07"})")
      << "missing key";

  // Limited-time packs: twice in one window, then once in the next.
  CounterObject pack;
  pack = AdvanceLimitTimeCounter(pack, "100_200");
  pack = AdvanceLimitTimeCounter(pack, "100_200");
  EXPECT_EQ(CounterText(pack), R"({"sum":"2","tjlb_time":"100_200"})");
  EXPECT_EQ(CounterText(AdvanceLimitTimeCounter(pack, "300_400")),
            R"({"sum":"1","tjlb_time":"300_400"})");

  EXPECT_EQ(AdvancePlainCounter(""), "1");
  EXPECT_EQ(AdvancePlainCounter("4"), "5");
  EXPECT_EQ(AdvancePlainCounter(R"({"sum":"4"})"), "1");
}

TEST_F(UserCountersTest, DailySpecialStreakAndTreasureCount) {
  // Bought on D, D+1, D+3, then again on D+3.
  struct Step {
    base::SysTime day;
    int64_t continuous;
  } steps[] = {
      {At(2021, 3, 7), 1}, {At(2021, 3, 8), 2}, {At(2021, 3, 10), 1}, {At(2021, 3, 10, 20), 1}};
  std::string stored;  // the value under the goods tag
  for (const Step& s : steps) {
    auto [streak, st] = ParsePreferentialData(stored);
    ASSERT_TRUE(st.has_value()) << stored;
    PreferentialData next = AdvancePreferential(streak, CounterDates::At(s.day));
    EXPECT_EQ(next.Continuous, s.continuous) << base::DateText(s.day);
    stored = PreferentialText(next);
  }
  // continuous is a JSON number, pay_time a text.
  EXPECT_EQ(stored, R"({"pay_time":"2021-03-10","continuous":1})");
  EXPECT_FALSE(ParsePreferentialData(R"({"pay_time":"2021-03-10","continuous":"1"})").second)
      << "a count written as text is a format fault";

  PreciousData count;
  for (int64_t want : {1, 2, 3}) {
    count = AdvancePrecious(count, CounterDates::At(At(2021, 3, 7)));
    EXPECT_EQ(count.Count, want);
  }
  count = AdvancePrecious(count, CounterDates::At(At(2021, 3, 8)));
  EXPECT_EQ(PreciousText(count), R"({"pay_time":"2021-03-08","count":1})");
  EXPECT_EQ(ParsePreciousData("").first, PreciousData{});
  EXPECT_FALSE(ParsePreciousData("[1]").second);
}

// A count at the top of the integers stays there rather than wrapping round to a negative one
// that would pass every limit; a stored count below 0, which no rule writes, is not a number.
TEST_F(UserCountersTest, CountsStopAtTheTopAndNegativeOnesAreNotNumbers) {
  const std::string top = "9223372036854775807";
  const struct {
    std::string stored_sum;
    std::string want_sum;
  } sums[] = {{top, top}, {"-3", "1"}, {"-9223372036854775808", "1"}};
  for (const auto& c : sums) {
    SCOPED_TRACE(c.stored_sum);
    CounterObject day{{"sum", c.stored_sum}, {"time", "2021-03-07"}};
    EXPECT_EQ(AdvanceDayCounter(day, "2021-03-07").at("sum"), c.want_sum);
    CounterObject pack{{"sum", c.stored_sum}, {"tjlb_time", "100_200"}};
    EXPECT_EQ(AdvanceLimitTimeCounter(pack, "100_200").at("sum"), c.want_sum);
    EXPECT_EQ(AdvancePlainCounter(c.stored_sum), c.want_sum);
    EXPECT_EQ(CountOf(c.stored_sum), c.want_sum == "1" ? 0 : INT64_MAX);
  }

  const CounterDates dates = CounterDates::At(At(2021, 3, 8));
  auto [streak, streak_st] =
      ParsePreferentialData(R"({"pay_time":"2021-03-07","continuous":9223372036854775807})");
  ASSERT_TRUE(streak_st.has_value());
  EXPECT_EQ(AdvancePreferential(streak, dates).Continuous, INT64_MAX);
  auto [count, count_st] =
      ParsePreciousData(R"({"pay_time":"2021-03-08","count":9223372036854775807})");
  ASSERT_TRUE(count_st.has_value());
  EXPECT_EQ(AdvancePrecious(count, dates).Count, INT64_MAX);

  auto [negative_streak, negative_streak_st] =
      ParsePreferentialData(R"({"pay_time":"2021-03-07","continuous":-4})");
  EXPECT_FALSE(negative_streak_st.has_value());
  EXPECT_EQ(negative_streak.Continuous, 0);
  auto [negative_count, negative_count_st] =
      ParsePreciousData(R"({"pay_time":"2021-03-08","count":-9223372036854775808})");
  EXPECT_FALSE(negative_count_st.has_value());
  EXPECT_EQ(negative_count.Count, 0);
  EXPECT_EQ(AdvancePrecious({.PayTime = "2021-03-08", .Count = -5}, dates).Count, 1);
}

TEST_F(UserCountersTest, FishingCountersShareOneObject) {
  configs::FishConfig rules;
  rules.FishLimit = {{"total", 1}, {"all", 1}};
  rules.FishDayLimit = {{"day", 3}, {"both", 3}, {"all", 3}};
  rules.FishWeekLimit = {{"week", 2}, {"both", 2}, {"all", 2}};

  // Three weeks: one member per Monday, earlier weeks kept.
  CounterObject week;
  for (base::SysTime t : {At(2021, 3, 7), At(2021, 3, 8), At(2021, 3, 9), At(2021, 3, 15)}) {
    week = AdvanceFishCounters(week, "week", rules, CounterDates::At(t)).value();
  }
  EXPECT_EQ(CounterText(week), R"({"2021-03-01":"1","2021-03-08":"2","2021-03-15":"1"})");

  // Day and week in the one object.
  CounterDates sunday = CounterDates::At(At(2021, 3, 7));
  CounterObject both = AdvanceFishCounters({}, "both", rules, sunday).value();
  both = AdvanceFishCounters(both, "both", rules, sunday).value();
  EXPECT_EQ(CounterText(both), R"({"2021-03-01":"2","sum":"2","time":"2021-03-07"})");

  // A total-limited goods keeps only its total, whatever the other tables say.
  CounterObject all =
      AdvanceFishCounters({{"sum", "9"}, {"time", "2020-01-01"}}, "all", rules, sunday).value();
  EXPECT_EQ(CounterText(all), R"({"sum":"10","time":"2021-03-07"})");
  EXPECT_FALSE(AdvanceFishCounters({}, "other", rules, sunday).has_value());
}

TEST_F(UserCountersTest, NumberedGoods) {
  struct Case {
    const char* tag;
    int64_t number;
    bool numbered;
  } cases[] = {{"goods150", 150, true},  {"goods199", 199, true}, {"goods149", 149, false},
               {"goods200", 200, false}, {"goods", 0, false},     {"goods1x0", 0, false},
               {"xxxxx170", 170, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(GoodsNumber(c.tag), c.number) << c.tag;
    EXPECT_EQ(IsNumberedGoods(c.tag), c.numbered) << c.tag;
  }
}

}  // namespace
}  // namespace options
