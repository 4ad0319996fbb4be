// The activity tables and switches against the test MariaDB: jackpot totals, the treasure link,
// the lucky-wheel entitlements and the switch records, with rows that hold NULL and names that
// hold quotes.
#include "dao/active.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/db/db.h"
#include "dao/as/active_switch.h"
#include "dao/store_fixture.h"

namespace dao {
namespace {

using testing::StoreTest;

// The database is chosen before the base SetUp runs, and the tests then reach it directly through
// log_ to prepare and inspect rows.
class ActiveTest : public StoreTest {
 protected:
  void SetUp() override {
    UseLogDatabase();
    StoreTest::SetUp();
  }
};

// Takes one total through its life: Get with no row, Create, Get by user, date and activity, then
// Update. A missing row hands back the receiver, so a caller can fill in the amount and go on to
// Create.
TEST_F(ActiveTest, JackpotTotalIsReadCreatedAndRaised) {
  ActiveRankModel key{.UserID = 7, .Date = "2026-12-26", .ActiveID = "9"};
  base::Result<ActiveRankModel> missing = key.Get(7, "2026-12-26", "9");
  ASSERT_TRUE(missing.has_value()) << "no row is no error";
  EXPECT_EQ(base::Sprintf("%+v", *missing), base::Sprintf("%+v", key)) << "no row: the receiver";

  key.Money = 600;
  key.Time = 100;
  base::Result<int64_t> id = key.Create();
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // A row of the same user and activity but another date, which Get must pass over: the read below
  // expects 600, not 1.
  log_->Exec(
      "INSERT INTO active_rank SET userid = 7, money = 1, date = '2026-12-25', activeid = '9'");

  base::Result<ActiveRankModel> read = ActiveRankModel{}.Get(7, "2026-12-26", "9");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  ActiveRankModel row = *read;
  // The text lists id, user, money, date, activity and time in that order, so every field of the
  // row is checked at once.
  EXPECT_EQ(base::Sprintf("%v", row), base::Sprintf("{%d 7 600 2026-12-26 9 100}", *id));

  row.Money += 300;
  row.Time = 200;
  // Update returns the number of changed rows. The fallback of -1 can never equal 1, so a failed
  // statement fails the check too.
  EXPECT_EQ(row.Update().value_or(-1), 1);
  EXPECT_EQ(log_->Query("SELECT money, time FROM active_rank WHERE id = " + std::to_string(*id)),
            (std::vector<std::vector<std::optional<std::string>>>{{"900", "200"}}));
}

// Eight threads add 100 five times each, 8 x 5 x 100 = 4000. A lost addition would lower the sum,
// and a second row for the same key would add a line to the query result.
TEST_F(ActiveTest, ConcurrentJackpotAdditionsMakeOneRowWithEverySum) {
  std::vector<std::thread> adders;
  for (int t = 0; t < 8; ++t) {
    adders.emplace_back([t] {
      ActiveRankModel add{
          .UserID = 7, .Money = 100, .Date = "2026-12-26", .ActiveID = "9", .Time = 10 + t};
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(add.AddMoney().has_value());
    });
  }
  for (std::thread& a : adders) a.join();
  EXPECT_EQ(log_->Query("SELECT money FROM active_rank WHERE userid = 7 AND date = '2026-12-26' "
                        "AND activeid = '9'"),
            (std::vector<std::vector<std::optional<std::string>>>{{"4000"}}));
  ActiveRankModel nextDay{.UserID = 7, .Money = 50, .Date = "2026-12-27", .ActiveID = "9"};
  // These are the counts MariaDB gives for INSERT ... ON DUPLICATE KEY UPDATE: 1 for a new row and
  // 2 for an existing one that changed. A 2 therefore does not mean that two rows were touched.
  EXPECT_EQ(nextDay.AddMoney().value_or(-1), 1) << "a new row";
  EXPECT_EQ(nextDay.AddMoney().value_or(-1), 2) << "added to it";
}

TEST_F(ActiveTest, JackpotUpdateWithoutUserAndFailedInsertGiveTheirTexts) {
  log_->Exec("INSERT INTO active_rank SET userid = 7, money = 5, date = '2026-12-26'");
  ActiveRankModel nobody{.ID = 1, .Money = 99};
  base::Result<int64_t> refused = nobody.Update();
  ASSERT_FALSE(refused.has_value());
  // The date and activity are empty, which leaves three blanks between 99 and the final 0. The
  // returned error says "data:" and the log line below says "data value:".
  EXPECT_EQ(refused.error().Text(), "active_rank update error, data:{1 0 99   0}");
  EXPECT_EQ(*log_->Query("SELECT money FROM active_rank")[0][0], "5") << "no statement ran";
  EXPECT_EQ(Logged("DBG"),
            (std::vector<std::string>{"active_rank update error, data value:{1 0 99   0}"}));

  // Without the table the server itself refuses the statement. The error then carries the server's
  // text between the prefix and the SQL, which shows placeholders and not the values.
  log_->Exec("DROP TABLE active_rank");
  base::Result<int64_t> failed = ActiveRankModel{.UserID = 7}.Create();
  ASSERT_FALSE(failed.has_value());
  const std::string& text = failed.error().Text();
  EXPECT_TRUE(text.starts_with("active_rank insert error, ")) << text;
  EXPECT_TRUE(
      text.ends_with("doesn't exist,INSERT INTO `active_rank` SET `userid` = ?, "
                     "`money` = ?, `date` = ?, `activeid` = ?, `time` = ?"))
      << text;
}

// GetPrecious makes the user's row when there is none, and then leaves the receiver's own goods
// tag and multiple as they were, although the new row holds an empty tag.
TEST_F(ActiveTest, TreasureRowIsMadeOnFirstReadAndReset) {
  Precious p{.UserID = 5, .Goodstag = "kept", .Multiple = 3};
  ASSERT_TRUE(p.GetPrecious().has_value());
  EXPECT_EQ(p.Goodstag, "kept");
  EXPECT_EQ(p.Multiple, 3);
  EXPECT_EQ(log_->Query("SELECT goodstag, date, locked FROM pay_precious_log WHERE userid = 5"),
            (std::vector<std::vector<std::optional<std::string>>>{{"", std::nullopt, "0"}}));

  // Every column is given a value the reset does not write, so the checks below can tell reset
  // columns from untouched ones.
  log_->Exec(
      "UPDATE pay_precious_log SET goodstag = 'goods9', multiple = 2, locked = 1, "
      "date = '2026-12-25', count = 4 WHERE userid = 5");
  EXPECT_EQ(UpdatePreciousData(5).value_or(-1), 1);
  // Zero changed rows is a normal result, not an error, and no row is made for user 6: the count
  // at the end is still 1.
  EXPECT_EQ(UpdatePreciousData(6).value_or(-1), 0) << "no row of that user";

  Precious read{.UserID = 5};
  ASSERT_TRUE(read.GetPrecious().has_value());
  // The reset writes the goods tag, the multiple and the lock, and leaves count and date as they
  // were.
  EXPECT_EQ(read.Goodstag, "goods223");
  EXPECT_EQ(read.Multiple, 12);
  EXPECT_EQ(read.Locked, 0);
  EXPECT_EQ(read.Count, 4);
  EXPECT_EQ(read.Date, (base::NullString{"2026-12-25", true}));
  EXPECT_FALSE(read.Lockeddate.Valid);
  // The wheel test expects the same stamp for its date, so both rely on a test time that does not
  // move.
  EXPECT_EQ(*log_->Query("SELECT update_time FROM pay_precious_log")[0][0], "2026-12-26 10:20:30");
  EXPECT_EQ(log_->Query("SELECT COUNT(*) FROM pay_precious_log"),
            (std::vector<std::vector<std::optional<std::string>>>{{"1"}}));
}

// Three failing calls give exactly three lines in call order. GetPrecious therefore stops at its
// failed read: had it gone on to make the row, InitPreciousLog would have logged a line of its
// own.
TEST_F(ActiveTest, TreasureFailuresAreLoggedAndReturned) {
  log_->Exec("DROP TABLE pay_precious_log");
  Precious p{.UserID = 5};
  EXPECT_FALSE(p.GetPrecious().has_value());
  EXPECT_FALSE(InitPreciousLog(5).has_value());
  EXPECT_FALSE(UpdatePreciousData(5).has_value());
  std::vector<std::string> lines = Logged("ERR");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("GetPrecious err:")) << lines[0];
  EXPECT_TRUE(
      lines[1].starts_with("InitPreciousLog sqlStr: INSERT INTO pay_precious_log set "
                           "userid = ? err: "))
      << lines[1];
  EXPECT_TRUE(lines[2].starts_with("UpdatePreciousData err:")) << lines[2];
}

// Follows an entitlement from the order that earned it to the wheel order that spends it. The
// relation row maps the wheel order back to the earning order, whose status then goes from 0 to 1.
TEST_F(ActiveTest, WheelEntitlementIsUsedOnceThroughItsRelation) {
  TurnplateCheckLog entitled{.UserID = 3, .OrderID = "2612260000100001", .GoodsTag = "goods50"};
  ASSERT_TRUE(entitled.CreateTurnplateCheck().has_value());
  EXPECT_EQ(log_->Query("SELECT date, status FROM turnplate_check_log"),
            (std::vector<std::vector<std::optional<std::string>>>{{"2026-12-26 10:20:30", "0"}}));

  TurnplateRelationLog wheel{
      .UserID = 3, .OrderID = "2612260000200002", .BeforeOrderID = entitled.OrderID};
  ASSERT_TRUE(wheel.CreateRelationOrder().has_value());
  using Relation = std::optional<std::string>;
  // The outer result reports a database failure, and the inner optional tells whether there is a
  // relation. An order that is not a wheel order is thus an empty optional and no error.
  EXPECT_EQ(GetRelationOrder(3, "2612260000200002").value(), Relation(entitled.OrderID));
  EXPECT_EQ(GetRelationOrder(3, entitled.OrderID).value(), std::nullopt) << "not a wheel order";
  EXPECT_EQ(GetRelationOrder(4, "2612260000200002").value(), std::nullopt) << "another user's";

  TurnplateCheckLog found{.UserID = 3, .OrderID = entitled.OrderID, .GoodsTag = "goods50"};
  ASSERT_TRUE(found.GetByOutTradeNoStatus().has_value());
  EXPECT_NE(found.ID, 0);
  EXPECT_EQ(found.Status, 0);

  // The status is kept under the earning order, so the wheel order's number must first be turned
  // into that one.
  ASSERT_TRUE(UpdateTurnplateStatus(GetRelationOrder(3, "2612260000200002").value().value()));
  ASSERT_TRUE(UpdateTurnplateStatus(entitled.OrderID)) << "already used: nothing changes";
  ASSERT_TRUE(found.GetByOutTradeNoStatus().has_value());
  EXPECT_EQ(found.Status, 1);

  // The goods tag is part of the search, so goods51 does not match the goods50 row. Unlike the
  // jackpot Get, a missing row is an error here, and callers recognise it by ErrNoRows.
  TurnplateCheckLog other{.UserID = 3, .OrderID = entitled.OrderID, .GoodsTag = "goods51"};
  base::Status none = other.GetByOutTradeNoStatus();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(common::db::ErrNoRows()));
}

// The ext database's switch table with NULL allowed in two columns, as the operators' copy may.
class ActiveSwitchTest : public StoreTest {
 protected:
  // The table is altered after the base SetUp, since ext_ is used from then on. Allowing NULL in
  // open_times and data lets the tests store rows that cannot be read into plain text fields.
  void SetUp() override {
    UseExtDatabase();
    StoreTest::SetUp();
    ext_->Exec("ALTER TABLE active_switch MODIFY open_times TEXT NULL, MODIFY `data` TEXT NULL");
  }
  // A row of the activity; set holds columns and their SQL values that replace the defaults.
  void Add(const std::string& active_id, std::map<std::string, std::string> set = {}) {
    std::map<std::string, std::string> cols = {{"title", Quote("t-" + active_id)},
                                               {"status", "'1'"},
                                               {"active_id", Quote(active_id)},
                                               {"open_condition", "'{}'"},
                                               {"open_times", Quote("{\"type\":\"day\"}")},
                                               {"data", "'d'"}};
    // Replacement values are raw SQL: NULL is written bare, and a text must bring its own quotes,
    // as in 'second'.
    for (auto& [k, v] : set) cols[k] = v;
    std::string sql = "INSERT INTO active_switch SET ";
    // The statement ends with "SET " just before the first column, so that one gets no comma and
    // the later ones do.
    for (const auto& [k, v] : cols) sql += (sql.ends_with("SET ") ? "`" : ", `") + k + "` = " + v;
    ext_->Exec(sql);
  }
  // Doubles each single quote, so it's becomes 'it''s'. Backslashes are passed on unchanged, so
  // the text should not hold one.
  static std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
};

TEST_F(ActiveSwitchTest, GetReadsTheFirstRowAndStopsAtANullColumn) {
  Add("tjlb");
  // A second row with the same active_id. Get must return the first, with id 1 and title t-tjlb.
  Add("tjlb", {{"title", "'second'"}});
  as::ActiveSwitch seen{.Rule = "kept"};
  base::Result<as::ActiveSwitch> found = seen.Get("tjlb");
  ASSERT_TRUE(found.has_value()) << found.error().Text();
  const as::ActiveSwitch& row = *found;
  EXPECT_EQ(row.ID, "1");
  EXPECT_EQ(row.Title, "t-tjlb");
  EXPECT_EQ(row.OpenTimes, "{\"type\":\"day\"}");
  // The row's empty rule replaces the receiver's "kept". The receiver's values show up only where
  // no column was read.
  EXPECT_EQ(row.Rule, "");
  EXPECT_EQ(row.Data, "d");

  base::Result<as::ActiveSwitch> missing = seen.Get("chdjc");
  ASSERT_TRUE(missing.has_value()) << "no row is no error";
  EXPECT_EQ(base::Sprintf("%v", *missing), base::Sprintf("%v", seen)) << "no row: the receiver";

  // The third row added, hence the id 3 below. Its open_times is NULL.
  Add("chdjc", {{"open_times", "NULL"}, {"status", "'0'"}});
  as::ActiveSwitch before{.Sort = "before", .Data = "before"};
  as::ActiveSwitch partial;
  // The second argument receives whatever was read before the failure. Columns are read in order,
  // so id, status, active_id and open_condition are filled, and sort and data still hold "before".
  base::Result<as::ActiveSwitch> failed = before.Get("chdjc", &partial);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(partial.ID, "3");
  EXPECT_EQ(partial.Status, "0");
  EXPECT_EQ(partial.ActiveID, "chdjc");
  EXPECT_EQ(partial.OpenCondition, "{}") << "the columns before the NULL are filled";
  EXPECT_EQ(partial.OpenTimes, "");
  EXPECT_EQ(partial.Sort, "before") << "the columns after it keep the receiver's values";
  EXPECT_EQ(partial.Data, "before");
  std::vector<std::string> lines = Logged("ERR");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "活动数据获取失败,活动ID：chdjc,错误:" + failed.error().Text());
}

TEST_F(ActiveSwitchTest, GetActivesTakesQuotedNamesAsPlaceholders) {
  for (const char* id : {"lcshf", "tjlb", "lcshl", "lcsfl", "it's", "x"}) Add(id);
  // A multiset ignores the order of the rows but keeps repeats, so a row returned twice would be
  // noticed.
  auto ids = [](const std::vector<as::ActiveSwitch>& list) {
    std::multiset<std::string> out;
    for (const auto& s : list) out.insert(s.ActiveID);
    return out;
  };
  struct Case {
    std::string names;
    std::multiset<std::string> want;
  };
  // Names are split at commas, with or without quotes and blanks, and each is bound as a value.
  // The texts holding OR are therefore looked up as odd names and match nothing, where pasting
  // them into the statement would select every row. An empty list gives no rows and no error.
  const Case cases[] = {
      {"'lcshf','lcshl','lcsfl'", {"lcshf", "lcshl", "lcsfl"}},
      {"'it's'", {"it's"}},
      {"'x') OR ('1'='1", {}},
      {"'x' OR active_id <> ''", {}},
      {"tjlb, 'x'", {"tjlb", "x"}},
      {"", {}},
      {"'nothing'", {}},
  };
  for (const Case& c : cases) {
    base::Result<std::vector<as::ActiveSwitch>> list = as::ActiveSwitch{}.GetActives(c.names);
    ASSERT_TRUE(list.has_value()) << c.names << ": " << list.error().Text();
    EXPECT_EQ(ids(*list), c.want) << c.names;
  }

  // A second lcshl row, this time with NULL in data. The same names returned three rows above, and
  // now the call returns an error and none of the readable rows.
  Add("lcshl", {{"data", "NULL"}});
  base::Result<std::vector<as::ActiveSwitch>> failed =
      as::ActiveSwitch{}.GetActives("'lcshf','lcshl','lcsfl'");
  EXPECT_FALSE(failed.has_value()) << "a NULL in any row fails the whole list";
}

TEST(ActiveSwitchHash, ValuesReadAsListsOfTextRecords) {
  // The bare 7 is not a record and is skipped, so three elements give a list of two. A null, like
  // a number, leaves its text field empty.
  base::Result<std::vector<as::ActiveSwitch>> list = as::ActiveSwitchesOfHashValue(
      R"([{"id":"4","status":"1","active_id":"tjlb","sort":3,"data":null},7,)"
      R"({"id":"5","active_id":"chdjc","open_times":"{\"type\":\"week\"}"}])");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "4");
  EXPECT_EQ((*list)[0].Status, "1");
  EXPECT_EQ((*list)[0].ActiveID, "tjlb");
  EXPECT_EQ((*list)[0].Sort, "") << "a number leaves the field empty";
  EXPECT_EQ((*list)[0].Data, "");
  EXPECT_EQ((*list)[1].OpenTimes, "{\"type\":\"week\"}");

  // An empty text, a single record outside a list and JSON that breaks off are errors, not empty
  // lists.
  for (const char* bad : {"", "{\"id\":\"4\"}", "[{"}) {
    EXPECT_FALSE(as::ActiveSwitchesOfHashValue(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace dao
