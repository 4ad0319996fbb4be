// The confirmation-side activity lookups against the test Redis (switch hash, test users) and the
// switch table, at the fixed clock (Saturday 2026-12-26 10:20:30): which record is taken, the
// gate, goods, open-condition and window rules, and where they differ from the order side.
#include "options/active_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "options/paid_rig.h"

namespace options {
namespace {

using dao::as::ActiveSwitch;

// Seeds switch records into the Redis hash and the ext database table, calls CheckAmount or
// CheckGoodsActive, and compares the record chosen and the lines logged. Rows start from Amount(),
// a record that passes the rules for the default buyer, and With() breaks or loosens one part of
// it, so a refusal points at that part. Seeding replaces what the previous row left, while the log
// keeps growing, which is why log lines are checked after the loop. The hours here hold the fixed
// clock time, 10:20:30.
constexpr char kDayHours[] = R"({"time_start":"10:00:00","time_end":"12:00:00","type":"day"})";

// An open accumulated-recharge activity for goods5 on channel 31 of app 264, every region.
ActiveSwitch Amount(std::string id = "5", std::string code = "lcshl") {
  // The defaults fit Case's default buyer: "31-264" is channel 31 then app 264, and region "0"
  // lets region "12" through. Changing a default here changes what nearly every row below proves.
  ActiveSwitch r;
  r.ID = std::move(id);
  r.Status = "1";
  r.ActiveID = std::move(code);
  r.OpenCondition = R"({"channel_app":"818-263,31-264","region":"0"})";
  r.OpenTimes = kDayHours;
  r.IsDebug = "0";
  r.IsTimeOffOn = "1";
  // The tag has to match a listed entry: goods5 is covered, while goods55 is refused although
  // goods5 is its beginning.
  r.Data = R"({"goodids":"goods4,goods5"})";
  return r;
}
template <class F>
ActiveSwitch With(ActiveSwitch r, F change) {
  // The record came in by value, so the change touches this copy alone.
  change(r);
  return r;
}
std::string Hours(const std::string& type, const std::string& value, const char* from = "10:00:00",
                  const char* to = "12:00:00") {
  // The parts are joined without escaping, so arguments must not hold quotes or backslashes. With
  // the default hours the clock time is inside; a start of 11:00:00 puts 10:20:30 outside.
  return std::string(R"({"time_start":")") + from + R"(","time_end":")" + to + R"(","type":")" +
         type + R"(","value":")" + value + R"("})";
}

// User 12's order of goods5 on channel 31 of app 264, region 12.
dao::LogPayModel Goods5Order(const std::string& no) {
  dao::LogPayModel order;
  order.OrderID = no;
  order.UserID = 12;
  order.GoodsTag = "goods5";
  order.AppID = 264;
  order.ChannelID = 31;
  order.Region = "12";
  return order;
}

class ActiveLookupTest : public dao::testing::StoreTest {
 protected:
  void SetUp() override {
    // Asked for before the base SetUp, in the same order as the other rigs; SeedSwitches
    // dereferences ext_, so the database must exist by the time a test body runs.
    UseExtDatabase();
    StoreTest::SetUp();
  }
  void SeedSwitches(const std::vector<std::vector<ActiveSwitch>>& hash,
                    const std::vector<ActiveSwitch>& table, const std::string& testUsers = "") {
    // Clears the hash, the table and the test-user list before filling them, so calling it without
    // testUsers leaves no test users at all.
    testing::SeedSwitches(redis_, *ext_, hash, table, testUsers);
  }
  bool LoggedLine(const std::string& level, const std::string& line) {
    auto lines = Logged(level);
    // Compares whole lines, so a missing trailing comma or a different user prefix counts as not
    // logged.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

// Buyer 12 is an ordinary user, 34 a test user.
TEST_F(ActiveLookupTest, CheckAmountRules) {
  struct Case {
    const char* name;
    std::vector<std::vector<ActiveSwitch>> hash;
    std::vector<ActiveSwitch> table = {};
    int64_t user = 12;
    std::string tag = "goods5";
    int64_t app = 264, channel = 31;
    std::string region = "12";
    std::string want = {};  // the id returned; empty: "active switch not exist"
  } cases[] = {
      {.name = "open", .hash = {{Amount()}}, .want = "5"},
      {.name = "closed in the hash keeps the table unread",
       .hash = {{With(Amount(), [](auto& r) { r.Status = "0"; })}},
       .table = {Amount("8", "lcsfl")}},
      {.name = "closed, test user, is_debug 0",
       .hash = {{With(Amount(), [](auto& r) { r.Status = "0"; })}},
       .user = 34},
      {.name = "closed, test user, is_debug 1",
       .hash = {{With(Amount(),
                      [](auto& r) {
                        // Status "0" alone refuses even test user 34 when is_debug is "0";
                        // is_debug "1" is what lets that user through.
                        r.Status = "0";
                        r.IsDebug = "1";
                      })}},
       .user = 34,
       .want = "5"},
      {.name = "closed, test user, is_debug empty",
       .hash = {{With(Amount(),
                      [](auto& r) {
                        r.Status = "0";
                        // On a closed record an empty is_debug acts like "1" for a test user, not
                        // like "0".
                        r.IsDebug = "";
                      })}},
       .user = 34,
       .want = "5"},
      {.name = "debug-only, ordinary buyer",
       .hash = {{With(Amount(), [](auto& r) { r.IsDebug = "1"; })}}},
      {.name = "debug-only, test user",
       .hash = {{With(Amount(), [](auto& r) { r.IsDebug = "1"; })}},
       .user = 34,
       .want = "5"},
      {.name = "empty open_condition never applies",
       .hash = {{With(Amount(), [](auto& r) { r.OpenCondition = ""; })}}},
      {.name = "empty data", .hash = {{With(Amount(), [](auto& r) { r.Data = ""; })}}},
      {.name = "goods not covered", .hash = {{Amount()}}, .tag = "goods55"},
      {.name = "pair not listed", .hash = {{Amount()}}, .app = 263},
      {.name = "pair found as text", .hash = {{Amount()}}, .app = 263, .channel = 18, .want = "5"},
      {.name = "region of another",
       .hash = {{With(Amount(), [](auto& r) { r.OpenCondition = R"({"region":"13"})"; })}}},
      {.name = "region matches",
       .hash = {{With(Amount(), [](auto& r) { r.OpenCondition = R"({"region":"12"})"; })}},
       .want = "5"},
      {.name = "empty open_times", .hash = {{With(Amount(), [](auto& r) { r.OpenTimes = ""; })}}},
      {.name = "open_times not JSON",
       .hash = {{With(Amount(), [](auto& r) { r.OpenTimes = "{"; })}}},
      {.name = "weekly, listed day, inside the hours",
       .hash = {{With(Amount(), [](auto& r) { r.OpenTimes = Hours("week", "Monday,Saturday"); })}},
       .want = "5"},
      {.name = "weekly, listed day, outside the hours",
       .hash = {{With(Amount(),
                      [](auto& r) { r.OpenTimes = Hours("week", "Saturday", "11:00:00"); })}}},
      {.name = "weekly, day not listed",
       .hash = {{With(Amount(), [](auto& r) { r.OpenTimes = Hours("week", "Sunday"); })}}},
      {.name = "monthly, day not listed",
       .hash = {{With(Amount("5", "lcshf"), [](auto& r) { r.OpenTimes = Hours("month", "-1"); })}}},
      {.name = "monthly, day listed after a bad entry",
       .hash = {{With(Amount("5", "lcshf"),
                      [](auto& r) { r.OpenTimes = Hours("month", "x,26"); })}},
       .want = "5"},
      {.name = "absolute window",
       .hash = {{With(
           Amount(),
           [](auto& r) {
             // "2" selects absolute dates instead of daily hours. The window ends at 10:20:30,
             // exactly the clock's second, so this row also pins that the end is inclusive.
             r.IsTimeOffOn = "2";
             r.OpenTimes =
                 R"({"time_start":"2026-12-01 0:00:00","time_end":"2026-12-26 10:20:30"})";
           })}},
       .want = "5"},
      {.name = "a refused candidate passes on to the next field",
       .hash = {{With(Amount("6", "lcsfl"), [](auto& r) { r.Status = "0"; })}, {Amount()}},
       .want = "5"},
      {.name = "of two that apply the first field wins",
       .hash = {{Amount("6", "lcsfl")}, {Amount("5")}},
       .want = "6"},
      {.name = "other codes are no candidates, the table is read",
       .hash = {{Amount("9", "chdjc")}},
       .table = {Amount("8", "lcshf")},
       .want = "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 12000 begins with the digits of buyer 12, so a text search of the list would wrongly make
    // that buyer a test user; only 34 may count.
    SeedSwitches(c.hash, c.table, "[12000,34]");
    // err holds a value on success and an error on refusal, so has_value() being false is the
    // refused case.
    auto [rec, err] = CheckAmount(c.user, c.tag, c.app, c.channel, c.region);
    if (c.want.empty()) {
      ASSERT_FALSE(err.has_value());
      EXPECT_EQ(err.error().Text(), "active switch not exist");
      EXPECT_TRUE(err.error().Is(ErrActiveSwitchNotExist()));
      // A refusal hands back an empty record, not the candidate that failed.
      EXPECT_EQ(rec.ID, "");
    } else {
      // The streamed err.error() is evaluated only when the expectation fails, so it is not read
      // on success.
      EXPECT_TRUE(err.has_value()) << err.error().Text();
      EXPECT_EQ(rec.ID, c.want);
    }
  }
  EXPECT_TRUE(LoggedLine("ERR", "12,active switch data error,")) << "the empty data";
  // From the row with "x,26": the bad entry x is logged and skipped, then 26 matches the clock's
  // day and the activity still applies.
  EXPECT_TRUE(LoggedLine("ERR", "12,活动月份日期转换失败x"));
  // From the row with app 263: the pair is built channel first as 31-263, which is not in the
  // condition. Channel 18 gives 18-263, which is found inside "818-263", so that row applies.
  EXPECT_TRUE(LoggedLine("DBG", "12活动不在本游戏地区内开通,CHANNELID，APP31-263,"));
}

TEST_F(ActiveLookupTest, CheckGoodsActiveTakesTheHashRecordWhateverItsStatus) {
  const ActiveSwitch closed = With(Amount("3", "chdjc"), [](auto& r) { r.Status = "0"; });
  SeedSwitches({{closed}}, {Amount("4", "chdjc")}, "[34]");
  dao::LogPayModel order = Goods5Order("2612260123401001");

  auto [refused, open] = CheckGoodsActive("chdjc", order);
  EXPECT_FALSE(open) << "the order side would have taken the open table row";
  EXPECT_TRUE(refused.empty());
  EXPECT_TRUE(LoggedLine("DBG", "2612260123401001活动关闭:chdjc"));

  order.UserID = 34;
  auto [result, test_open] = CheckGoodsActive("chdjc", order);
  ASSERT_TRUE(test_open);
  EXPECT_EQ(result.at("id"), "3");
  EXPECT_EQ(result.at("tjlb_buy_time"), std::to_string(base::UnixSeconds(FixedNow()) - 1230) + "_" +
                                            std::to_string(base::UnixSeconds(FixedNow()) + 5970));

  // A missing hash record reads the table; the pair is built channel first from the order.
  SeedSwitches({}, {With(Amount("4", "chdjc"),
                         [](auto& r) { r.OpenCondition = R"({"channel_app":"818-263"})"; })});
  order.UserID = 12;
  order.ChannelID = 818;
  order.AppID = 263;
  EXPECT_TRUE(CheckGoodsActive("chdjc", order).second);
  order.ChannelID = 31;
  EXPECT_FALSE(CheckGoodsActive("chdjc", order).second);
  EXPECT_TRUE(LoggedLine("DBG", "2612260123401001,数据库查询的活动数据：chdjc"));
  EXPECT_TRUE(LoggedLine("DBG", "2612260123401001活动不在本游戏地区内开通,APP，CHANNELID31-263,"));
}

// Lookups that share their reads see the hash and the table as the first of them read them (the
// table's codes compared as the table compares them); without, each reads the stores anew.
TEST_F(ActiveLookupTest, LookupsSharingTheirReadsReadTheHashAndTheTableOnce) {
  SeedSwitches({}, {Amount("5", "LCSHL"), Amount("7", "chdjc")});
  dao::LogPayModel order = Goods5Order("2612260123401002");

  ActiveSwitchReads reads;
  auto [rec, err] = CheckAmount(12, "goods5", 264, 31, "12", &reads);
  ASSERT_TRUE(err.has_value()) << err.error().Text();
  EXPECT_EQ(rec.ID, "5");
  SeedSwitches({{Amount("9", "chdjc")}}, {});
  auto [result, open] = CheckGoodsActive("chdjc", order, &reads);
  ASSERT_TRUE(open);
  EXPECT_EQ(result.at("id"), "7") << "the table row read by the first lookup";
  auto [now, open_now] = CheckGoodsActive("chdjc", order);
  ASSERT_TRUE(open_now);
  EXPECT_EQ(now.at("id"), "9");

  // With the hash's read started ahead, the lookups see the hash as that read found it.
  auto hash = StartSwitchHashRead();
  hash.wait();
  SeedSwitches({}, {Amount("5", "LCSHL"), Amount("7", "chdjc")});
  ActiveSwitchReads ahead(hash);
  auto [started, open_started] = CheckGoodsActive("chdjc", order, &ahead);
  ASSERT_TRUE(open_started);
  EXPECT_EQ(started.at("id"), "9") << "the hash as the started read found it";
}

}  // namespace
}  // namespace options
