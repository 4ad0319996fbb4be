// The schema of every database, created in test databases by the helpers: every table is there,
// rows written the way the service writes them read back without NULLs where it cannot take
// one, and the keys the service relies on hold.
#include "dao/schema.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/mysql_db.h"
#include "support/mysql_options.h"
#include "support/schema.h"

namespace dao {
namespace {

using testsupport::SchemaDDL;
using testsupport::TestDatabase;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The names go into a set, so tests can compare them without regard to the order the server lists
// them in, and an extra table fails the comparison just as a missing one does.
std::set<std::string> Tables(TestDatabase& db) {
  std::set<std::string> names;
  for (const auto& row : db.Query("SELECT table_name FROM information_schema.tables "
                                  "WHERE table_schema = DATABASE()")) {
    names.insert(*row[0]);
  }
  return names;
}

// The single value of a one-row, one-column query.
std::optional<std::string> One(TestDatabase& db, const std::string& sql) {
  Rows rows = db.Query(sql);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value. The test goes
  // on after a failure, so the next line has to guard the indexing.
  EXPECT_EQ(rows.size(), 1u) << sql;
  // A NULL value also comes back as nullopt, but a wrong row count has already failed the test by
  // then.
  if (rows.empty() || rows[0].empty()) return std::nullopt;
  return rows[0][0];
}

// The columns of the first row that hold NULL.
std::vector<size_t> NullColumns(const Rows& rows) {
  std::vector<size_t> out;
  // Without a row, column 0 is reported, so a test that expects no NULLs fails instead of passing
  // on an empty result.
  if (rows.empty()) return {0};
  for (size_t i = 0; i < rows[0].size(); ++i) {
    if (!rows[0][i]) out.push_back(i);
  }
  return out;
}

// A pool on the test's database.
common::db::Database Pool(TestDatabase& db) {
  // CreateMonthTables and UpgradeMonthTables take a pool, not a TestDatabase; this connects the
  // two. Each call opens a new pool.
  return {.Type = "mysql", .DB = platform::mysql::Pool::Open(testsupport::PoolOptions(db))};
}

TEST(Schema, EveryTableOfEveryDatabaseIsCreated) {
  struct Case {
    Schema which;
    std::vector<std::string> months;
    std::set<std::string> tables;
  };
  // The order schema makes three tables for each month and two without a month: two months give 2
  // * 3 + 2 = 8 names. The other schemas take no months.
  const Case cases[] = {
      {Schema::kOrder,
       {"2101", "2612"},
       {"pay_2101", "pay_diamond_2101", "idcard_for_recharge_2101", "pay_2612", "pay_diamond_2612",
        "idcard_for_recharge_2612", "first_recharge_fish", "prop_fail"}},
      {Schema::kLog,
       {},
       {"active_rank", "pay_precious_log", "turnplate_check_log", "turnplate_relation_log",
        "memory_card"}},
      {Schema::kExt, {}, {"user", "user_redis", "goods_num", "active_switch"}},
      {Schema::kMain, {}, {"apps", "versions", "versions_relation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.which));
    // A new database for each case keeps the tables of one schema out of the next one's set.
    TestDatabase db(SchemaDDL(c.which, c.months));
    EXPECT_EQ(Tables(db), c.tables);
  }
}

TEST(Schema, MonthTablesComeFromTheTemplateAndMayBeMadeAgain) {
  // The database starts empty, so each table found later was made by CreateMonthTables.
  TestDatabase db;
  common::db::Database pool = Pool(db);
  ASSERT_TRUE(CreateMonthTables(pool, "2703").has_value());
  // This row is the evidence for the second call: had the table been dropped and made again, the
  // count below would be 0.
  db.Exec("INSERT INTO pay_2703 (order_id, data, vip_prop, prop) VALUES ('2703x', '', '', '')");
  ASSERT_TRUE(CreateMonthTables(pool, "2703").has_value()) << "existing tables are kept";
  EXPECT_EQ(One(db, "SELECT count(*) FROM pay_2703"), "1");
  // Only the three month tables appear; first_recharge_fish and prop_fail are not made by this
  // call.
  EXPECT_EQ(Tables(db),
            (std::set<std::string>{"pay_2703", "pay_diamond_2703", "idcard_for_recharge_2703"}));

  // The bad months are too short, too long, hold a letter, or have a month part outside 01 to 12.
  // The last is four bytes long but ends in two bytes that are not ASCII digits, so a check of the
  // length alone would let it through.
  for (const char* bad : {"273", "27031", "27a3", "2713", "2700", "27\xd9\xa3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CreateMonthTables(pool, bad).has_value());
  }
  EXPECT_EQ(Tables(db).size(), 3u) << "a bad month runs nothing";
}

// Start-up's upgrade: an order table without confirm_token gets it (rows kept, the new column
// empty); a table that has it, or a month without tables, is left as it is.
TEST(Schema, UpgradingMonthTablesAddsTheMissingConfirmToken) {
  TestDatabase db(SchemaDDL(Schema::kOrder, {"2703"}));
  common::db::Database pool = Pool(db);
  // Dropping the column turns a current table into one made before the column existed.
  db.Exec("ALTER TABLE pay_2703 DROP COLUMN confirm_token");
  // The row is inserted while the column is missing, so the upgrade has to give an existing row
  // its value.
  db.Exec("INSERT INTO pay_2703 (order_id, data, vip_prop, prop) VALUES ('2703x', '', '', '')");
  const std::string has =
      "SELECT count(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'pay_2703' AND COLUMN_NAME = 'confirm_token'";
  // Makes sure the column is really gone; otherwise the loop below would pass without the upgrade
  // doing anything.
  ASSERT_EQ(One(db, has), "0");
  // The first run adds the column and the second finds it in place. Adding it blindly would fail
  // the second time, as the server refuses a duplicate column name.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    base::Status st = UpgradeMonthTables(pool, "2703");
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_EQ(One(db, has), "1");
    // The brackets tell an empty text from NULL: concat gives "[]" for the first and NULL for the
    // second, which One returns as nullopt.
    EXPECT_EQ(One(db, "SELECT concat('[', confirm_token, ']') FROM pay_2703"), "[]");
  }
  // A valid month without tables is a success and makes none. The malformed month at the end is an
  // error, so the two cases stay distinct for the caller.
  base::Status st = UpgradeMonthTables(pool, "2704");
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_FALSE(Tables(db).contains("pay_2704"));
  EXPECT_FALSE(UpgradeMonthTables(pool, "27'4").has_value());
}

TEST(Schema, MonthRangesRunAcrossTheYear) {
  // Both ends are included, and 2612 is followed by 2701, not 2613.
  EXPECT_EQ(MonthRange("2611", "2702").value(),
            (std::vector<std::string>{"2611", "2612", "2701", "2702"}));
  EXPECT_EQ(MonthRange("2705", "2705").value(), std::vector<std::string>{"2705"});
  // The year has two digits and wraps: 9912 is followed by 0001, and PreviousMonth undoes that.
  EXPECT_EQ(NextMonth("9912"), "0001");
  EXPECT_EQ(PreviousMonth("0001"), "9912");
  EXPECT_EQ(PreviousMonth("2710"), "2709");
  // A backwards range is an error, not an empty list, and so is an end that is no month.
  EXPECT_FALSE(MonthRange("2702", "2611").has_value());
  EXPECT_FALSE(MonthRange("2613", "2702").has_value());
}

// Rows placed with only the columns the service writes: the columns it reads back hold no NULL
// but where it takes one, and defaults such as status 0 are in place.
TEST(Schema, RowsWrittenAsTheServiceWritesThemReadBack) {
  TestDatabase orders(SchemaDDL(Schema::kOrder, {"2101"}));
  orders.Exec(
      "INSERT INTO pay_2101 (userid, starttime, date, money, dataid, data_value, `type`, "
      "order_id, platform, product_id, app_id, channel_id, version, room_id, game_id, is_debug, "
      "attr, devicecode, goodstag, goodsname, source, `data`, vip_level, vip_prop, prop, "
      "order_api_version, region, pay_stage, roomtype, ip, `from`, version_grade, from_type) "
      "VALUES (7, '2021-01-31 10:00:00', '2021-01-31', 600, 15, 60000, 'wechath5', "
      "'2101311234567001', 1, 2, 264, 818, '1.0.1', 0, 0, 0, 0, 'udid', 'goods1', 'pack', '', "
      "'a:0:{}', 0, 'a:0:{}', 'a:0:{}', '2.0.0', 'cn', 0, 0, '127.0.0.1', '', 0, 'mall')");
  // The list goes beyond the columns just inserted: id, response, endtime, updatetime, before,
  // after and others get their values from the table alone, and none of them may come back NULL.
  Rows order = orders.Query(
      "SELECT order_id, `status`, userid, starttime, date, money, dataid, data_value, `type`, "
      "order_id, platform, product_id, app_id, channel_id, version, room_id, game_id, is_debug, "
      "attr, devicecode, goodstag, goodsname, source, `data`, vip_level, vip_prop, prop, "
      "order_api_version, region, pay_stage, roomtype, ip, version_grade, `from`, from_type, "
      "id, response, endtime, updatetime, `before`, `after`, transaction_id, "
      "callback_api_version, task_hlv FROM pay_2101 WHERE order_id = '2101311234567001'");
  EXPECT_EQ(NullColumns(order), std::vector<size_t>{});
  // Column 1 of the list is the status, which the insert did not give.
  EXPECT_EQ(order[0][1], "0") << "a new order is pending";
  // Exec throws when a statement fails. The order number is the only value this insert shares with
  // the stored row, so the throw comes from the key on it.
  EXPECT_THROW(orders.Exec("INSERT INTO pay_2101 (order_id, data, vip_prop, prop) VALUES "
                           "('2101311234567001', '', '', '')"),
               std::runtime_error)
      << "an order number is stored once";
  // The update asks for status 0, so it applies to a pending order once; a repeat would find the
  // order at 2 and change nothing.
  orders.Exec(
      "UPDATE pay_2101 SET `status` = 2, endtime = NOW() WHERE order_id = "
      "'2101311234567001' AND `status` = 0");
  EXPECT_EQ(One(orders,
                "SELECT count(*) AS total FROM pay_2101 WHERE userid = 7 AND "
                "date = '2021-01-31' AND `status` = 2"),
            "1");
  EXPECT_EQ(One(orders, "SELECT length(endtime) FROM pay_2101"), "19");

  // The recharge sums compare the text date with the server's current date.
  orders.Exec(
      "INSERT INTO idcard_for_recharge_2101 SET userid = 7, idcard = 'X1', "
      "date = DATE_FORMAT(NOW(), '%Y-%m-%d'), order_id = '2101311234567001', money = 600");
  // The sum over no rows is NULL, so a text date that did not match CURDATE() would come back as
  // nullopt, not as 600.
  EXPECT_EQ(One(orders,
                "SELECT sum(money) AS total_money FROM idcard_for_recharge_2101 WHERE "
                "idcard = 'X1' AND date = CURDATE()"),
            "600");
  // A failed delivery of an order read back without its end time.
  orders.Exec(
      "INSERT INTO prop_fail SET user_id = 7, order_id = '2101311234567001', "
      "fail_msg = 'prop refused', starttime = '2021-01-31 10:00:00', endtime = '', "
      "goodstag = 'goods1', goodsname = 'pack', money = 600, `status` = 1");
  orders.Exec(
      "INSERT INTO first_recharge_fish SET userid = 7, product_id = 2, channel_id = 818, "
      "data = '{}', time = '2021-01-31 10:00:00', money = 600, order_id = 'o1'");
  // The second insert repeats only the user and gives no order number, so it shows that the user
  // alone has to be unique.
  EXPECT_THROW(orders.Exec("INSERT INTO first_recharge_fish SET userid = 7, data = '{}'"),
               std::runtime_error)
      << "one first recharge per user";
  orders.Exec(
      "INSERT INTO pay_diamond_2101 (product_id, app_id, channel_id, region, order_id, "
      "date, `status`, starttime, `before`, `after`, target_goodstag, goodstag, prop, "
      "data_value, user_id) VALUES (2, 264, 818, 'cn', 'o1', '2021-01-31', 0, "
      "'2021-01-31 10:00:00', 0, 0, 'goods9', 'goods1', 'a:0:{}', 30, 7)");
  // SELECT * also covers the columns the insert left out, so a nullable column without a default
  // would show up here.
  EXPECT_EQ(NullColumns(orders.Query("SELECT * FROM pay_diamond_2101")), std::vector<size_t>{});

  TestDatabase log(SchemaDDL(Schema::kLog));
  // Only the user is given; the other columns read below have to come from the table's defaults.
  log.Exec("INSERT INTO pay_precious_log set userid = 7");
  Rows precious = log.Query(
      "SELECT goodstag,multiple,count,date,locked,locked_date,use_surprised from "
      "`pay_precious_log` where userid = 7");
  // Counting from 0 in the list above, 3 is date and 5 is locked_date. A reader of this table has
  // to accept NULL for these two.
  EXPECT_EQ(NullColumns(precious), (std::vector<size_t>{3, 5})) << "only the two nullable dates";
  log.Exec(
      "INSERT INTO turnplate_check_log SET userid = 7, order_id = 'o1', goodstag = 'g', "
      "date = '2021-01-31 10:00:00'");
  EXPECT_EQ(One(log, "SELECT status FROM turnplate_check_log"), "0");
  // The card-counter grant that repeats a user's expiry is ignored.
  const std::string grant =
      "INSERT IGNORE INTO memory_card SET userid = 7, app_id = 264, channel_id = 818, sum = 7, "
      "type = 'recharge', expiry_time = 1700000000";
  // The same statement runs twice. IGNORE turns the duplicate key into a skipped row, so neither
  // call throws and one row remains.
  log.Exec(grant);
  log.Exec(grant);
  EXPECT_EQ(One(log, "SELECT count(*) FROM memory_card"), "1");

  TestDatabase ext(SchemaDDL(Schema::kExt));
  // Writes the identifier alone, so that the list read back below consists almost entirely of
  // defaults.
  ext.Exec("INSERT INTO active_switch SET active_id = 'chdjc'");
  EXPECT_EQ(NullColumns(ext.Query(
                "SELECT id, title, `status`, active_id, open_condition, open_times, "
                "begin_show_time, end_show_time, begin_show_date, end_show_date, is_debug, sort, "
                "istimeoffon, push, rule_title, rule, grade, grade_ratio, data FROM "
                "active_switch WHERE active_id = 'chdjc'")),
            std::vector<size_t>{})
      << "a switch written with one column still reads whole";
  ext.Exec("INSERT INTO user_redis SET userid = 7, data = '{}'");
  // Without IGNORE the duplicate is an error: user_redis holds one row for each user.
  EXPECT_THROW(ext.Exec("INSERT INTO user_redis SET userid = 7, data = '{}'"), std::runtime_error);
}

// Runs a command through the shell and returns its standard output. Standard error is not
// captured, so calls that expect a complaint send it to /dev/null. The status is the raw one from
// pclose, which callers have to take apart with WEXITSTATUS, or -1 when the command could not be
// started.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // A line longer than the buffer arrives in several pieces that are appended one after another,
  // so the size does not limit the output.
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  *status = p == nullptr ? -1 : pclose(p);
  return out;
}

TEST(Schema, TheMonthTablesCommandMakesARangeOfMonths) {
  TestDatabase db;
  // The form is user:password@tcp(host:port)/name?charset=utf8mb4. The commands below put it in
  // single quotes, because the shell would otherwise act on the parentheses and the question mark.
  const std::string dsn = db.user() + ":" + db.password() + "@tcp(" + db.addr().Text() + ")/" +
                          db.name() + "?charset=utf8mb4";
  int status = 0;
  // PAY_MONTH_TABLES has to expand to a string literal, since the compiler joins it with the
  // literals on either side.
  std::string out = Shell("PAY_ORDER_DSN='" + dsn + "' " PAY_MONTH_TABLES " 2612 2701", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(out, "month 2612: tables ready\nmonth 2701: tables ready\n");
  // Two months with three tables each.
  EXPECT_EQ(Tables(db).size(), 6u);

  // A table made before confirm_token existed gets it when the command runs again over it.
  db.Exec("ALTER TABLE pay_2701 DROP COLUMN confirm_token");
  // With a single argument the command handles just that month; this time the table exists and
  // lacks only the column.
  out = Shell("PAY_ORDER_DSN='" + dsn + "' " PAY_MONTH_TABLES " 2701", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_EQ(One(db,
                "SELECT count(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                "DATABASE() AND TABLE_NAME = 'pay_2701' AND COLUMN_NAME = 'confirm_token'"),
            "1");

  Shell("PAY_ORDER_DSN='" + dsn + "' " PAY_MONTH_TABLES " 2701 2612 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << "a backwards range";
  // env -u removes a PAY_ORDER_DSN the test may have inherited, so the command really runs without
  // one.
  Shell("env -u PAY_ORDER_DSN " PAY_MONTH_TABLES " next 2>/dev/null", &status);
  EXPECT_EQ(WEXITSTATUS(status), 2) << "no data source";
}

}  // namespace
}  // namespace dao
