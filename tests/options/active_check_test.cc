// The order-side activity check against the test Redis (the "ActiveSwitch" hash, the test-user
// list) and the switch table of a database made from schema/, with a fixed clock: where the
// record comes from, every rule in its order, every window kind, and the window text returned.
#include "options/active_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/json.h"
#include "dao/store_fixture.h"

namespace options {
namespace {

// The columns a case sets; the others stay empty.
struct Rec {
  // The defaults make a record that is open for chdjc and goods5 at the cases' usual time of
  // 11:00, so a case names only the columns it is about.
  std::string id = "7";
  // A 0 is closed and a 1 is open; one case shows that a table record with 2 is open as well.
  std::string status = "1";
  std::string active_id = "chdjc";
  // Empty sets no condition, so every channel, app and region passes.
  std::string open_condition = "";
  std::string open_times = R"({"time_start":"10:00:00","time_end":"12:00:00","type":"day"})";
  std::string is_debug = "0";
  // With 1 the open times are hours of the day, narrowed by their type. The cases with 2 give a
  // full date and time for both ends.
  std::string istimeoffon = "1";
  // The list is matched by whole names: a record for goods55 does not cover goods5.
  std::string data = R"({"goodids":"goods4,goods5"})";
};

base::SysTime Local(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return base::FromLocal({.year = y, .month = mo, .day = d, .hour = h, .minute = mi, .second = s});
}
// Gives the decimal seconds as text, the form in which each end of a returned window is written.
std::string Unix(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return std::to_string(base::UnixSeconds(Local(y, mo, d, h, mi, s)));
}

class ActiveCheckTest : public dao::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    // Local depends on the process time zone, so it is fixed before the first test. Otherwise the
    // expected seconds would change with the machine; tzset makes the C library take up the new
    // value.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void SetUp() override {
    // The choice of database comes before the base set-up, and Seed later writes to it through
    // ext_.
    UseExtDatabase();
    StoreTest::SetUp();
  }

  // One hash field per record, each an array of that record.
  void Seed(const std::vector<Rec>& hash, const std::vector<Rec>& table, const std::string& users) {
    // Clears both sources and the user list first. A record left by the previous case could
    // otherwise open an activity that this case expects to be refused.
    redis_.Command({"DEL", dao::as::kActiveSwitchKey, "user_id_manage"});
    ext_->Exec("DELETE FROM active_switch");
    for (size_t i = 0; i < hash.size(); ++i) {
      const Rec& r = hash[i];
      std::map<std::string, std::string> j{{"id", r.id},
                                           {"status", r.status},
                                           {"active_id", r.active_id},
                                           {"open_condition", r.open_condition},
                                           {"open_times", r.open_times},
                                           {"is_debug", r.is_debug},
                                           {"istimeoffon", r.istimeoffon},
                                           {"data", r.data}};
      // The field names f0, f1 and so on only keep the records apart. Each value is a JSON array
      // with one object, which is the shape the check decodes.
      redis_.Command({"HSET", dao::as::kActiveSwitchKey, "f" + std::to_string(i),
                      "[" + base::EncodeJson(j).value() + "]"});
    }
    for (const Rec& r : table) {
      // The values are pasted into the statement as they stand: id must be a number, and no other
      // column may hold a single quote. The double quotes of the JSON texts do no harm inside SQL
      // quotes.
      ext_->Exec(
          "INSERT INTO active_switch (id, status, active_id, open_condition, open_times, "
          "is_debug, istimeoffon, data) VALUES (" +
          r.id + ", '" + r.status + "', '" + r.active_id + "', '" + r.open_condition + "', '" +
          r.open_times + "', '" + r.is_debug + "', '" + r.istimeoffon + "', '" + r.data + "')");
    }
    // With an empty users text the field stays absent, so nobody is a test user.
    if (!users.empty()) redis_.Command({"HSET", "user_id_manage", "pay_userid", users});
  }
};

// The buyers of the cases: 12 is an ordinary user, 34 is on the test-user list.
ParmMap Buyer(const std::string& user = "12", const std::string& channel = "31",
              const std::string& app = "264", const std::string& region = "12") {
  // The defaults satisfy the conditions used below: channel 31 with app 264 is a listed pair, and
  // 12 is the region that the region cases ask for.
  return {{"userid", user}, {"channel_id", channel}, {"app_id", app}, {"region", region}};
}

// A daily window from 10:00:00 to 12:00:00 of a type and value.
std::string Hours(const std::string& type, const std::string& value = "") {
  // Hours("month", "-1") gives the 10:00 to 12:00 window with type month and value -1. The
  // arguments are not escaped, so they must not contain quotes.
  return R"({"time_start":"10:00:00","time_end":"12:00:00","type":")" + type + R"(","value":")" +
         value + R"("})";
}

TEST_F(ActiveCheckTest, RecordsRulesAndWindows) {
  const std::string window_11 = Unix(2026, 12, 26, 10) + "_" + Unix(2026, 12, 26, 12);
  const std::string pairs = R"({"channel_app":"818-263,31-264"})";
  const base::SysTime sun_11 = Local(2026, 12, 27, 11);
  const base::SysTime nov30_11 = Local(2026, 11, 30, 11);  // last day of a 30-day month

  struct Case {
    const char* name;
    std::vector<Rec> hash = {};
    std::vector<Rec> table = {};
    std::string code = "chdjc";
    std::string tag = "goods5";
    ParmMap parm = Buyer();
    std::optional<base::SysTime> now = {};  // none: Saturday 2026-12-26 11:00:00
    std::string id = {};                    // expected "id"; empty: refused
    std::string window = {};                // expected window text when open (empty: not checked)
    std::string logged = {};                // a debug line of the check (empty: not checked)
  } cases[] = {
      {.name = "open in the hash", .hash = {Rec{}}, .id = "7", .window = window_11},
      {.name = "closed in the hash, open in the table",
       .hash = {Rec{.status = "0"}},
       .table = {Rec{.id = "9"}},
       .id = "9",
       .window = window_11,
       .logged = "数据库查询的活动数据：chdjc"},
      {.name = "id 0 in the hash reads the table",
       .hash = {Rec{.id = "0"}},
       .table = {Rec{.id = "9"}},
       .id = "9"},
      {.name = "hash missing: table status 2 is open", .table = {Rec{.status = "2"}}, .id = "7"},
      {.name = "no record: an ordinary buyer is refused as closed",
       .code = "tjlb",
       .tag = "",
       .logged = "12活动关闭:tjlb"},
      {.name = "no record: a test user lacks a time",
       .code = "tjlb",
       .tag = "",
       .parm = Buyer("34"),
       .logged = "后台未设置活动时间,active type:tjlb"},
      {.name = "a test user passes a closed debug-only activity",
       .table = {Rec{.status = "0", .is_debug = "1"}},
       .parm = Buyer("34"),
       .id = "7"},
      {.name = "debug-only refuses an ordinary buyer",
       .hash = {Rec{.is_debug = "1"}},
       .logged = "活动是调试的:chdjc"},
      {.name = "debug-only admits a test user",
       .hash = {Rec{.is_debug = "1"}},
       .parm = Buyer("34"),
       .id = "7"},
      // Goods rule.
      {.name = "goods55 does not cover goods5",
       .hash = {Rec{.data = R"({"goodids":"goods55"})"}},
       .logged = "12goods tag 不在活动里面chdjc - goods5"},
      {.name = "empty data refuses", .hash = {Rec{.data = ""}}},
      {.name = "data that is not JSON refuses", .hash = {Rec{.data = "{goodids"}}},
      {.name = "tjlb needs no data",
       .hash = {Rec{.active_id = "tjlb", .data = ""}},
       .code = "tjlb",
       .tag = "",
       .id = "7"},
      // Open condition.
      {.name = "channel 31 of app 264 is listed",
       .hash = {Rec{.open_condition = pairs}},
       .id = "7"},
      {.name = "channel 31 of app 263 is not",
       .hash = {Rec{.open_condition = pairs}},
       .parm = Buyer("12", "31", "263"),
       .logged = "活动不在本游戏地区内开通,APP，CHANNELID31-263,"},
      {.name = "channel 18 of app 263 is found in 818-263",
       .hash = {Rec{.open_condition = pairs}},
       .parm = Buyer("12", "18", "263"),
       .id = "7"},
      {.name = "region 0 admits every region",
       .hash = {Rec{.open_condition = R"({"region":"0"})"}},
       .parm = Buyer("12", "31", "264", "99"),
       .id = "7"},
      {.name = "region 12 refuses 13",
       .hash = {Rec{.open_condition = R"({"region":"12"})"}},
       .parm = Buyer("12", "31", "264", "13"),
       .logged = "活动不在地区开通,region:12"},
      {.name = "region 12 admits 12",
       .hash = {Rec{.open_condition = R"({"region":"12"})"}},
       .id = "7"},
      {.name = "open condition that is not JSON", .hash = {Rec{.open_condition = "x"}}},
      // Windows.
      {.name = "no open times",
       .hash = {Rec{.open_times = ""}},
       .logged = "后台未设置活动时间,active type:chdjc"},
      {.name = "day window before its start",
       .hash = {Rec{}},
       .now = Local(2026, 12, 26, 9, 59, 59),
       .logged = "没到活动开启时间"},
      {.name = "day window at its end",
       .hash = {Rec{}},
       .now = Local(2026, 12, 26, 12),
       .id = "7",
       .window = window_11},
      {.name = "day window past its end",
       .hash = {Rec{}},
       .now = Local(2026, 12, 26, 12, 0, 1),
       .logged = "超过活动开启时间"},
      {.name = "daily 22:00 to 02:00 is never open",
       .hash = {Rec{.open_times =
                        R"({"time_start":"22:00:00","time_end":"02:00:00","type":"day"})"}},
       .now = Local(2026, 12, 26, 23)},
      {.name = "absolute window ending now",
       .hash = {Rec{
           .open_times = R"({"time_start":"2026-12-01 9:00:00","time_end":"2026-12-26 11:00:00"})",
           .istimeoffon = "2"}},
       .id = "7",
       .window = Unix(2026, 12, 1, 9) + "_" + Unix(2026, 12, 26, 11),
       .logged = "活动开始时间(2)：2026-12-01 9:00:00 结束时间：2026-12-26 11:00:00"},
      {.name = "absolute window with an end that does not exist",
       .hash = {Rec{
           .open_times = R"({"time_start":"2026-12-01 09:00:00","time_end":"2026-02-30 11:00:00"})",
           .istimeoffon = "2"}}},
      {.name = "week window on a listed Sunday",
       .hash = {Rec{.open_times = Hours("week", "Monday,Sunday")}},
       .now = sun_11,
       .id = "7",
       .logged = "周活动，当前是周：Sunday"},
      {.name = "week names are case-sensitive",
       .hash = {Rec{.open_times = Hours("week", "monday,sunday")}},
       .now = sun_11,
       .logged = "没有到活动开启的日期"},
      {.name = "a blank after the comma hides Sunday",
       .hash = {Rec{.open_times = Hours("week", "Monday, Sunday")}},
       .now = sun_11},
      {.name = "week day listed, outside the hours",
       .hash = {Rec{.open_times = Hours("week", "Sunday")}},
       .now = Local(2026, 12, 27, 13)},
      {.name = "month -1 on the 30th of a 30-day month",
       .hash = {Rec{.open_times = Hours("month", "-1")}},
       .now = nov30_11,
       .id = "7",
       .logged = "下一个月份：2026-12-01"},
      {.name = "month -1 on the 31st of a 31-day month",
       .hash = {Rec{.open_times = Hours("month", "-1")}},
       .now = Local(2026, 12, 31, 11),
       .id = "7"},
      {.name = "month of the lowest number",
       .hash = {Rec{.open_times = Hours("month", "-9223372036854775808")}},
       .now = nov30_11},
      {.name = "month 31 in a 30-day month",
       .hash = {Rec{.open_times = Hours("month", "31")}},
       .now = nov30_11},
      {.name = "month 15 on the 14th",
       .hash = {Rec{.open_times = Hours("month", "15")}},
       .now = Local(2026, 12, 14, 11),
       .logged = "没有到活动开启的日期"},
      {.name = "month x,15 on the 15th",
       .hash = {Rec{.open_times = Hours("month", "x,15")}},
       .now = Local(2026, 12, 15, 11),
       .id = "7",
       .logged = "活动月份日期转换失败x"},
      {.name = "type hour adds no rule",
       .hash = {Rec{.open_times = Hours("hour")}},
       .now = Local(2026, 12, 26, 23),
       .id = "7",
       .window = window_11},
      {.name = "a start without seconds is the zero time",
       .hash = {Rec{.open_times = R"({"time_start":"10:00","time_end":"12:00:00"})"}},
       .now = Local(2026, 12, 26, 8),
       .id = "7",
       .window = "-62135596800_" + Unix(2026, 12, 26, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seed(c.hash, c.table, "[12345,34]");
    clock_.Set(c.now.value_or(Local(2026, 12, 26, 11)));
    size_t before = Logged("DBG").size();
    auto [result, open] = PayCheckGoodsActive(c.code, c.tag, c.parm);
    EXPECT_EQ(open, !c.id.empty());
    if (open) {
      EXPECT_EQ(result.at("id"), c.id);
      if (!c.window.empty()) {
        EXPECT_EQ(result.at("tjlb_buy_time"), c.window);
      }
    } else {
      EXPECT_TRUE(result.empty());
    }
    if (!c.logged.empty()) {
      std::vector<std::string> lines = Logged("DBG");
      lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before));
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end())
          << ::testing::PrintToString(lines);
    }
  }
}

TEST_F(ActiveCheckTest, ValueThatDoesNotDecodeIsLoggedAndPassedBy) {
  Seed({Rec{}}, {}, "");
  // The valid record stays in field f0 beside this one. The check must log the bad value, pass
  // over it and still find the activity.
  redis_.Command({"HSET", dao::as::kActiveSwitchKey, "broken", "{not an array"});
  clock_.Set(Local(2026, 12, 26, 11));
  EXPECT_TRUE(PayCheckGoodsActive("chdjc", "goods5", Buyer()).second);
  std::vector<std::string> errors = Logged("ERR");
  // Exactly one error is expected, for the broken field alone. ASSERT ends the test on an empty
  // list before errors[0] is read.
  ASSERT_EQ(errors.size(), 1u);
  // The leading 12 is the buyer's userid. Only the start is compared, which leaves the detail
  // after the colon free.
  EXPECT_TRUE(errors[0].starts_with("12活动数据转换失败：")) << errors[0];
}

// A table row whose read stops at a NULL column (the operators' copy of the table allows them) is
// used as far as it was read, as a found row: the limited-time pack does not read its data.
TEST_F(ActiveCheckTest, ATableRowCutShortByANullIsUsedAsRead) {
  ext_->Exec("ALTER TABLE active_switch MODIFY `data` TEXT NULL");
  Seed({}, {Rec{.id = "9", .active_id = "tjlb"}}, "");
  ext_->Exec("UPDATE active_switch SET `data` = NULL");
  clock_.Set(Local(2026, 12, 26, 11));
  auto [result, open] = PayCheckGoodsActive("tjlb", "", Buyer());
  EXPECT_TRUE(open);
  EXPECT_EQ(result["id"], "9");
  std::vector<std::string> errors = Logged("ERR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("活动数据获取失败,活动ID：tjlb,错误:")) << errors[0];
}

// Entries are compared whole, so 3 is not found in [12,34], and the blank in "[12, 34]" keeps 34
// from matching. User 0 is tried against malformed and empty lists because a piece that is not a
// number must not pass as 0.
TEST_F(ActiveCheckTest, TestUserList) {
  struct Case {
    const char* stored;  // nullptr: no field
    int64_t user;
    bool listed;
  } cases[] = {
      {"[12,34]", 34, true},   {"[12,34]", 12, true},  {"[12,34]", 3, false},
      {"[12, 34]", 34, false}, {nullptr, 12, false},   {"[7]", 7, true},
      {"[", 0, false},         {"[12, 34]", 0, false}, {"[]", 0, false},
  };
  for (const Case& c : cases) {
    // Without the delete, the case with no stored text would still see the list of the case before
    // it.
    redis_.Command({"DEL", "user_id_manage"});
    if (c.stored) redis_.Command({"HSET", "user_id_manage", "pay_userid", c.stored});
    EXPECT_EQ(GetTestUser(c.user), c.listed) << (c.stored ? c.stored : "(none)") << " " << c.user;
  }
}

TEST_F(ActiveCheckTest, ActiveTimeTexts) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"2026-12-26 9:05:07", Unix(2026, 12, 26, 9, 5, 7)},
      {"2026-12-26 23:59:59", Unix(2026, 12, 26, 23, 59, 59)},
      {"2028-02-29 10:00:00", Unix(2028, 2, 29, 10)},
      {"2026-02-29 10:00:00", "-62135596800"},
      {"2026-12-26 24:00:00", "-62135596800"},
      {"2026-12-26 10:00", "-62135596800"},
      {"2026-12-26 10:00:00.5", "-62135596800"},
      {"2026-1-26 10:00:00", "-62135596800"},
      {"", "-62135596800"},
      // Dates outside the years a moment can hold are unreadable, not wrapped into others.
      {"0026-01-31 10:00:00", "-62135596800"},
      {"4048-01-01 10:00:00", "-62135596800"},
  };
  for (const Case& c : cases) EXPECT_EQ(std::to_string(ParseActiveTime(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace options
