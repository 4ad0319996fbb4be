// The recharge side tables: each record's round trip through its own database, the diamond
// sub-order's conditional status steps, the first-recharge reads' "no row" error, the ignored
// repeat of a card-counter grant, and the error texts of failed statements.
#include "dao/recharge.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/db/db.h"
#include "common/db_test_support.h"
#include "configs/conn.h"
#include "platform/mysql/pool.h"
#include "support/mysql_db.h"
#include "support/schema.h"

namespace dao {
namespace {

using common::db::dbtest::OpenDatabase;
using testsupport::SchemaDDL;
using testsupport::TestDatabase;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The order database with the month 2103 (not the current month), plus the one table of the log
// and of the ext database that these records use; the three pools share the one test database.
std::vector<std::string> SideTableDDL() {
  // SchemaDDL makes the month tables only for the months it is given, so an order number or date
  // of another month would find no table in this database.
  std::vector<std::string> ddl = SchemaDDL(Schema::kOrder, {"2103"});
  for (Schema other : {Schema::kLog, Schema::kExt}) {
    for (std::string& statement : SchemaStatements(other)) {
      // The match is on the name with its backquotes, so a statement for a longer name that merely
      // starts with memory_card or goods_num is not picked up.
      if (statement.find("`memory_card`") != std::string::npos ||
          statement.find("`goods_num`") != std::string::npos) {
        // The statement is moved out of the list being walked, so nothing after this line may read
        // it there again.
        ddl.push_back(std::move(statement));
      }
    }
  }
  return ddl;
}

// GoogleTest builds a new fixture object for each test, so each one starts with empty tables. The
// exact counts and whole-table reads below depend on that.
class SideTables : public ::testing::Test {
 protected:
  // The tables exist before the constructor body opens the pools, because db_ is initialised
  // first.
  SideTables() : db_(SideTableDDL()) {
    // All three handles lead to db_, so db_.Query sees what a record wrote whichever handle it
    // went through.
    configs::testing::SetMySQLLog(OpenDatabase(db_));
    configs::testing::SetMySqlLoger(OpenDatabase(db_));
    configs::testing::SetMySQLExt(OpenDatabase(db_));
  }

  TestDatabase db_;
};

// Walks one sub-order through 0, 1, 2 and 3. The steps share a single row and have to run in this
// order, since each one matches only the status that the step before it left.
TEST_F(SideTables, DiamondSubOrderStepsThroughItsStatuses) {
  // ID and the status are left out: the table assigns the first, and the row has to start at 0 for
  // the first step further down to match.
  const PayDiamond placed{.ProductId = 2,
                          .AppId = 264,
                          .ChannelId = 818,
                          .Region = "cn",
                          .OrderId = "2103311234567001",
                          .Date = "2021-03-31",
                          .Starttime = "2021-03-31 10:00:00",
                          .TargetGoodstag = "goods9",
                          .Goodstag = "goods1",
                          .Prop = "a:1:{i:15;i:100;}",
                          .DataValue = 30,
                          .UserId = 7};
  base::Result<int64_t> rows = CreatePayDiamond(placed);
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  EXPECT_EQ(*rows, 1);
  // The order number starts with 2103, so the row belongs in pay_diamond_2103.
  EXPECT_EQ(db_.Query("SELECT count(*) FROM pay_diamond_2103"), (Rows{{"1"}}))
      << "the month of the order number, not of the clock";

  base::Result<std::optional<PayDiamond>> read = GetPayDiamond("2103311234567001");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  std::optional<PayDiamond> got = *read;
  ASSERT_TRUE(got.has_value());
  EXPECT_GT(got->ID, 0);
  PayDiamond want = placed;
  // The database picks the ID, so it is copied into the expected record before the two are
  // compared as text.
  want.ID = got->ID;
  EXPECT_EQ(base::Text(base::Value(*got), true), base::Text(base::Value(want), true));
  // This number also starts with 2103, so the table exists and only the row is missing. That is a
  // success holding an empty optional, not an error.
  read = GetPayDiamond("2103319999999999");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_FALSE(read->has_value());

  // The first two arguments are the status the row must have and the one it gets; the result is
  // the number of rows changed. The row goes from 0 to 1 here, so the same call on the next line
  // finds no row at 0 and gives 0. A caller can take 1 as having won the order.
  EXPECT_EQ(UpdatePayDiamond(0, 1, "2103311234567001", 0, 0).value(), 1);
  EXPECT_EQ(UpdatePayDiamond(0, 1, "2103311234567001", 0, 0).value(), 0) << "claimed once";
  // The last two arguments land in the before and after columns. This step also fills endtime,
  // whose 19 characters are the length of a text such as "2021-03-31 10:00:00".
  EXPECT_EQ(UpdatePayDiamond(1, 2, "2103311234567001", 100, 40).value(), 1);
  EXPECT_EQ(db_.Query("SELECT `status`, `before`, `after`, length(endtime) FROM "
                      "pay_diamond_2103"),
            (Rows{{"2", "100", "40", "19"}}));
  // Zero stands for "not given" here: the 100 and 40 of the previous step must survive.
  EXPECT_EQ(UpdatePayDiamond(2, 3, "2103311234567001", 0, 0).value(), 1);
  EXPECT_EQ(db_.Query("SELECT `status`, `before`, `after` FROM pay_diamond_2103"),
            (Rows{{"3", "100", "40"}}))
      << "zero before and after leave the columns alone";
}

// Date and order number both name March 2021, so the row is expected in idcard_for_recharge_2103.
TEST_F(SideTables, IDCardRecordGoesToTheMonthOfItsOrder) {
  const IDCardForRechargeModel card{.UserID = 7,
                                    .IDCard = "110101199001011234",
                                    .Date = "2021-03-05",
                                    .OrderID = "2103051234567001",
                                    .Money = 600};
  base::Result<int64_t> id = card.Create();
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The result is the new row's id and is only known to be positive, unlike CreatePayDiamond,
  // whose result is a row count of exactly 1.
  EXPECT_GT(*id, 0);
  EXPECT_EQ(db_.Query("SELECT userid, idcard, date, order_id, money FROM "
                      "idcard_for_recharge_2103"),
            (Rows{{"7", "110101199001011234", "2021-03-05", "2103051234567001", "600"}}));
}

// The steps build on each other: the text each rewrite leaves behind is the one the next
// conditional rewrite has to name.
TEST_F(SideTables, FirstRechargeIsCreatedReadAndRewritten) {
  // With no row this read returns an error, where GetPayDiamond returns an empty optional. Callers
  // therefore have to compare the error with ErrFishFirstNotExist to tell a new user from a failed
  // read.
  base::Result<FirstRechargeFish> missing = QueryFirstRechargeFishByUserid("7");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrFishFirstNotExist()));
  EXPECT_EQ(missing.error().Text(), "fishFirst doesn't exist");

  const FirstRechargeFish first{.Userid = 7,
                                .ProductId = 2,
                                .ChannelId = 818,
                                .Data = R"({"n":1})",
                                .Time = "2021-03-31 10:00:00",
                                .Money = 600,
                                .OrderId = "2103311234567001"};
  base::Result<int64_t> id = CreateFirstRechargeFish(first);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_GT(*id, 0);

  base::Result<FirstRechargeFish> mine = QueryFirstRechargeFishByUserid("7");
  ASSERT_TRUE(mine.has_value()) << mine.error().Text();
  // No generated ID has to be copied over first, as it did for the diamond record: the row read
  // must equal the one written.
  EXPECT_EQ(base::Text(base::Value(*mine), true), base::Text(base::Value(first), true));

  // This rewrite looks at the user alone and replaces whatever is stored, so the text is {"n":2}
  // from here on.
  EXPECT_EQ(UpdateFirstRechargeFish("7", R"({"n":2})").value(), 1);
  // The conditional rewrite applies only over the very text read; a second row of the user is
  // the duplicate-key error.
  EXPECT_EQ(UpdateFirstRechargeFishIf("7", R"({"N":2})", R"({"n":3})").value(), 0);
  // The attempt just above differs from the stored text only in the case of the N and still
  // changes no row, so the comparison has to be exact and not case-insensitive. The two matching
  // calls then go from {"n":2} to {"n":3} and back.
  EXPECT_EQ(UpdateFirstRechargeFishIf("7", R"({"n":2})", R"({"n":3})").value(), 1);
  EXPECT_EQ(UpdateFirstRechargeFishIf("7", R"({"n":3})", R"({"n":2})").value(), 1);
  // The record is the same as before, so the insert collides on the user. The error has to be
  // recognisable as ErrDuplicateEntry, because a caller may need to treat "already there"
  // differently from a failure.
  base::Result<int64_t> twice = CreateFirstRechargeFish(first);
  ASSERT_FALSE(twice.has_value());
  EXPECT_TRUE(twice.error().Is(platform::mysql::ErrDuplicateEntry())) << twice.error().Text();
  base::Result<FirstRechargeFish> of_order =
      QueryFirstRechargeFishByUseridAndOrderid("7", "2103311234567001");
  ASSERT_TRUE(of_order.has_value()) << of_order.error().Text();
  // The text is {"n":2}, not the {"n":1} of the refused second insert, so that insert left the
  // stored row alone.
  EXPECT_EQ(of_order->Data, R"({"n":2})");
  EXPECT_EQ(of_order->OrderId, "2103311234567001");
  // User 7 does have a row, but under another order number. Both have to match, otherwise the read
  // reports a missing row.
  base::Result<FirstRechargeFish> other =
      QueryFirstRechargeFishByUseridAndOrderid("7", "2103319999999999");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(ErrFishFirstNotExist()));
}

// Covers three unrelated tables in turn; only the prop_fail steps at the end depend on one
// another.
TEST_F(SideTables, GoodsCardCounterAndFailedDeliveryRows) {
  base::Result<int64_t> goods =
      GoodsNumModel{
          .UserID = 7, .GoodsTag = "goods1", .Time = "2021-03-31 10:00:05", .Date = "2021-03-31"}
          .Create();
  ASSERT_TRUE(goods.has_value()) << goods.error().Text();
  EXPECT_GT(*goods, 0);
  EXPECT_EQ(db_.Query("SELECT userid, goodstag, time, date FROM goods_num"),
            (Rows{{"7", "goods1", "2021-03-31 10:00:05", "2021-03-31"}}));

  const MemoryCardModel grant{.UserID = 7,
                              .AppID = 264,
                              .ChannelID = 818,
                              .Sum = 30,
                              .Type = "recharge",
                              .ExpiryTime = 1700000000};
  // The first grant returns the new row's id.
  base::Result<int64_t> first = grant.IgnoreCreate();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_GT(*first, 0);
  // A repeat is a success with the value 0, so callers must look at the value, not only at
  // has_value, to know whether a grant was stored.
  base::Result<int64_t> again = grant.IgnoreCreate();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, 0) << "the repeated grant is ignored";
  EXPECT_EQ(db_.Query("SELECT userid, app_id, channel_id, sum, type, expiry_time FROM "
                      "memory_card"),
            (Rows{{"7", "264", "818", "30", "recharge", "1700000000"}}));

  // EndTime is not set, and the row read back below holds an empty text for it, not NULL.
  LogPayModel order;
  order.UserID = 7;
  order.OrderID = "2103311234567001";
  order.StartTime = "2021-03-31 10:00:00";
  order.GoodsTag = "goods1";
  // A name outside ASCII checks that the text passes through the connection and the column
  // unchanged.
  order.GoodsName = "礼包";
  order.Money = 600;
  order.Status = 1;
  base::Result<int64_t> fail = CreatePropFail(order, "prop refused");
  ASSERT_TRUE(fail.has_value()) << fail.error().Text();
  EXPECT_GT(*fail, 0);
  EXPECT_EQ(db_.Query("SELECT user_id, order_id, fail_msg, starttime, endtime, goodstag, "
                      "goodsname, money, `status` FROM prop_fail"),
            (Rows{{"7", "2103311234567001", "prop refused", "2021-03-31 10:00:00", "", "goods1",
                   "礼包", "600", "1"}}));

  // Once: only an order without a row gets one.
  EXPECT_EQ(CreatePropFailOnce(order, "stale").value_or(-1), 0);
  // Only the order number changes, so it alone decides whether CreatePropFailOnce writes a row.
  order.OrderID = "2103311234567002";
  base::Result<int64_t> once = CreatePropFailOnce(order, "stale");
  ASSERT_TRUE(once.has_value()) << once.error().Text();
  // Ids grow with each insert, so the second order's row must have the larger one.
  EXPECT_GT(*once, *fail);
  // The row that CreatePropFailOnce wrote itself also blocks a repeat. An error would show up as
  // -1 through value_or, so it cannot pass for the expected 0.
  EXPECT_EQ(CreatePropFailOnce(order, "stale").value_or(-1), 0);
  // The first order keeps "prop refused": the later call with "stale" did not overwrite its
  // message.
  EXPECT_EQ(db_.Query("SELECT order_id, fail_msg FROM prop_fail ORDER BY id"),
            (Rows{{"2103311234567001", "prop refused"}, {"2103311234567002", "stale"}}));
}

// A failed statement gives "<what> error, <driver's text>,<statement>".
TEST(SideTableErrors, FailedStatementsNameTheDriverErrorAndTheStatement) {
  TestDatabase empty;  // no tables: every statement fails with the server's text
  // The handles may still hold pools of an earlier test's database, where the tables exist, so all
  // three are pointed at the empty one.
  configs::testing::SetMySQLLog(OpenDatabase(empty));
  configs::testing::SetMySqlLoger(OpenDatabase(empty));
  configs::testing::SetMySQLExt(OpenDatabase(empty));
  LogPayModel order;
  // Order number and date agree on March 2021, which is why the expected insert below names
  // pay_2103.
  order.OrderID = "2103311234567001";
  order.Date = "2021-03-31";
  // One failing call: the text its error starts with, the exact statement it ends with, and the
  // call itself.
  struct Case {
    std::string prefix;
    std::string statement;
    std::function<base::Result<int64_t>()> run;
  };
  // The statements are expected with their ? marks, so the error text shows the SQL and not the
  // values bound to it. Two of the calls capture order by reference, which works because it
  // outlives the loop.
  const Case cases[] = {
      {"pay insert error, ",
       "INSERT INTO pay_2103 (`userid`,`starttime`,`date`,`money`,`dataid`,`data_value`,`type`,"
       "`order_id`,`platform`,`product_id`,`app_id`,`channel_id`,`version`,`room_id`,`game_id`,"
       "`is_debug`,`attr`,`devicecode`,`goodstag`,`goodsname`,`source`,`data`,`vip_level`,"
       "`vip_prop`,`prop`,`order_api_version`,`region`,`pay_stage`,`roomtype`,`ip`,`from`,"
       "`version_grade`,`from_type`) VALUES "
       "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
       [&] { return order.CreateLogPay(); }},
      {"idcard_for_recharge_2103 insert error, ",
       "INSERT INTO idcard_for_recharge_2103 (`userid`,`idcard`,`date`,`order_id`,`money`) "
       "VALUES (?,?,?,?,?)",
       [] { return IDCardForRechargeModel{.OrderID = "2103311234567001"}.Create(); }},
      {"first_recharge_fish insert error, ",
       "INSERT INTO `first_recharge_fish` (`userid`,`product_id`,`channel_id`,`data`,`time`,"
       "`money`,`order_id`) VALUES (?,?,?,?,?,?,?)",
       [] { return CreateFirstRechargeFish({.Userid = 7}); }},
      {"first_recharge_fish update error, ",
       "UPDATE `first_recharge_fish` SET `data` = ? WHERE `userid` = ?",
       [] { return UpdateFirstRechargeFish("7", "{}"); }},
      {"goods_num insert error, ",
       "INSERT INTO `goods_num` (`userid`,`goodstag`,`time`,`date`) VALUES (?,?,?,?)",
       [] { return GoodsNumModel{.UserID = 7}.Create(); }},
      {"memory_card ignore insert error, ",
       "INSERT IGNORE INTO `memory_card` (`userid`,`app_id`,`channel_id`,`sum`,`type`,"
       "`expiry_time`) VALUES (?,?,?,?,?,?)",
       [] { return MemoryCardModel{.UserID = 7}.IgnoreCreate(); }},
      {"PropFail insert error, ",
       "INSERT INTO `prop_fail` (`user_id`,`order_id`,`fail_msg`,`starttime`,`endtime`,"
       "`goodstag`,`goodsname`,`money`,`status`) VALUES (?,?,?,?,?,?,?,?,?)",
       [&] { return CreatePropFail(order, "prop refused"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    base::Result<int64_t> r = c.run();
    // This has to be an ASSERT: the lines after it read r.error(), which exists only when the call
    // failed.
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().Text();
    // The three checks pin both ends and leave the middle to the server, whose wording includes
    // the name of the test database. A goods_num error, for instance, starts with "goods_num
    // insert error, ", has "doesn't exist" somewhere inside and ends with a comma and the INSERT.
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_TRUE(text.ends_with("," + c.statement)) << text;
    EXPECT_NE(text.find("doesn't exist"), std::string::npos) << text;
  }
  base::Result<FirstRechargeFish> failed = QueryFirstRechargeFishByUserid("7");
  ASSERT_FALSE(failed.has_value());
  // The text could not tell the two apart: the server's message for a missing table and
  // ErrFishFirstNotExist both contain "doesn't exist". The check therefore compares the error
  // itself.
  EXPECT_FALSE(failed.error().Is(ErrFishFirstNotExist())) << "a failure is not a missing row";
}

}  // namespace
}  // namespace dao
