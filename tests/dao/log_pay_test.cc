// The order table: a placed order reads back whole from the table its number names, the two
// status moves are won by exactly one of many racing callers, customer service pages through a
// month newest first, and text that names no month table never reaches the database.
#include "dao/log_pay.h"

#include <gtest/gtest.h>

#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "common/db/db.h"
#include "common/db_test_support.h"
#include "configs/conn.h"
#include "dao/recharge.h"
#include "support/mysql_db.h"
#include "support/schema.h"

namespace dao {
namespace {

using common::db::ErrNoRows;
using testsupport::SchemaDDL;
using testsupport::TestDatabase;

// An order with every field set, also those that placement does not write.
LogPayModel FullOrder(std::string no, std::string date, std::string starttime) {
  LogPayModel m;
  m.ID = 99;
  m.Status = 5;
  m.UserID = 7;
  m.Response = 6;
  m.StartTime = std::move(starttime);
  m.EndTime = "2021-01-31 11:00:00";
  m.UpdateTime = "2021-01-31 12:00:00";
  m.Date = std::move(date);
  m.Money = 600;
  m.DataID = 15;
  m.DataValue = 60000;
  m.Before = "b";
  m.After = "a";
  m.Type = "wechath5";
  m.OrderID = std::move(no);
  m.TransactionID = "tx";
  m.Platform = 1;
  m.ProductID = 2;
  m.AppID = 264;
  m.ChannelID = 818;
  m.Region = "cn";
  m.Version = "1.0.1";
  m.GameID = 3;
  m.RoomID = 4;
  m.IsDebug = 1;
  m.Attr = 65537;
  m.DeviceCode = "udid-1";
  m.GoodsTag = "goods1";
  m.GoodsName = "礼包<1>";
  m.Source = "src";
  m.Data = "a:1:{s:4:\"prop\";a:0:{}}";
  m.VipLevel = 2;
  m.VipProp = "a:0:{}";
  m.Prop = "a:1:{i:15;i:60000;}";
  m.OrderAPIersion = "2.0.0";
  m.CallbackAPIVersion = "cb";
  m.PayStage = 8;
  m.TaskHlv = 11;
  m.RoomType = 9;
  m.IP = "127.0.0.1";
  m.From = {"min", true};
  m.VersionGrade = 10;
  m.FromType = {"mall", true};
  return m;
}

class OrderTable : public ::testing::Test {
 protected:
  OrderTable() : db_(SchemaDDL(Schema::kOrder, {"2101", "2103"})) {
    configs::testing::SetMySQLLog(common::db::dbtest::OpenDatabase(db_));
  }
  std::optional<std::string> One(const std::string& sql) {
    auto rows = db_.Query(sql);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql;
      return std::nullopt;
    }
    return rows[0][0];
  }

  TestDatabase db_;
};

TEST_F(OrderTable, APlacedOrderReadsBackWholeFromItsMonthTable) {
  const LogPayModel placed = FullOrder("2101311234567001", "2021-01-31", "2021-01-31 10:00:00");
  base::Result<int64_t> id = placed.CreateLogPay();
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_GT(*id, 0);
  EXPECT_EQ(One("SELECT count(*) FROM pay_2101"), "1") << "the date chose the table";

  base::Result<LogPayModel> got = LogPayModel{}.GetOrder("2101311234567001");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Placement leaves id, status and the confirmation's columns to the table, and the read does
  // not select them: they come back zero even though the record held values.
  LogPayModel want = placed;
  want.ID = 0;
  want.Status = 0;
  want.Response = 0;
  want.EndTime = want.UpdateTime = want.Before = want.After = "";
  want.TransactionID = want.CallbackAPIVersion = "";
  want.TaskHlv = 0;
  EXPECT_EQ(base::Text(base::Value(*got), true), base::Text(base::Value(want), true));
  EXPECT_EQ(base::EncodeJson(*got).value(),
            R"({"id":0,"status":0,"userid":7,"response":0,"starttime":"2021-01-31 10:00:00",)"
            R"("endtime":"","updatetime":"","date":"2021-01-31","money":600,"dataid":15,)"
            R"("data_value":60000,"before":"","after":"","type":"wechath5",)"
            R"("order_id":"2101311234567001","transaction_id":"","platform":1,"product_id":2,)"
            R"("app_id":264,"channel_id":818,"region":"cn","version":"1.0.1","game_id":3,)"
            R"("room_id":4,"is_debug":1,"attr":65537,"devicecode":"udid-1","goodstag":"goods1",)"
            R"("goodsname":"礼包\u003c1\u003e","source":"src","data":"a:1:{s:4:\"prop\";a:0:{}}",)"
            R"("vip_level":2,"vip_prop":"a:0:{}","prop":"a:1:{i:15;i:60000;}",)"
            R"("order_api_version":"2.0.0","callback_api_version":"","pay_stage":8,)"
            R"("task_hlv":0,"roomtype":9,"ip":"127.0.0.1","from":{"String":"min","Valid":true},)"
            R"("version_grade":10,"from_type":{"String":"mall","Valid":true}})");

  // Unset nullable texts are written as empty text; NULL in an older row reads back unset.
  LogPayModel bare = FullOrder("2103051234567002", "2021-03-05", "2021-03-05 08:00:00");
  bare.From = {};
  bare.FromType = {};
  ASSERT_TRUE(bare.CreateLogPay().has_value());
  EXPECT_EQ(One("SELECT concat('[', `from`, '][', from_type, ']') FROM pay_2103"), "[][]");
  db_.Exec("UPDATE pay_2103 SET `from` = NULL, from_type = NULL");
  got = LogPayModel{}.GetOrder("2103051234567002");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->From, base::NullString{});
  EXPECT_EQ(got->FromType, base::NullString{});
  EXPECT_EQ(got->UserID, 7);
}

TEST_F(OrderTable, TheOrderNumberChoosesTheTable) {
  // A row whose number says January but that sits in March's table is not found.
  db_.Exec(
      "INSERT INTO pay_2103 (order_id, `data`, vip_prop, prop) VALUES ('2101310000000001', '', "
      "'', '')");
  base::Result<LogPayModel> got = LogPayModel{}.GetOrder("2101310000000001");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoRows())) << got.error().Text();
  EXPECT_EQ(LogPayModel{}.UpdateStatausByCallback("2101310000000001", 1, "2.0.0", "tx").value(), 0);

  db_.Exec(
      "INSERT INTO pay_2101 (order_id, `data`, vip_prop, prop, money) VALUES "
      "('2101310000000001', '', '', '', 30)");
  got = LogPayModel{}.GetOrder("2101310000000001");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Money, 30);
}

// Text that does not begin with a month names no table: the calls answer as for an absent row
// and send nothing (the pool here is not open, so any statement would fail with its own text).
TEST(OrderTableNames, OutsideTextThatNamesNoMonthSendsNothing) {
  configs::testing::SetMySQLLog(common::db::Database{});
  for (const char* id : {"pay_12ab", "12a", "210", "", "2113000000000001", "21\xd9\xa3x"}) {
    SCOPED_TRACE(id);
    auto order = LogPayModel{}.GetOrder(id);
    ASSERT_FALSE(order.has_value());
    EXPECT_TRUE(order.error().Is(ErrNoRows())) << order.error().Text();
    auto paid = LogPayModel{}.UpdateStatausByCallback(id, 1, "2.0.0", "tx");
    ASSERT_FALSE(paid.has_value());
    EXPECT_TRUE(paid.error().Is(ErrNoRows())) << paid.error().Text();
    auto delivered = LogPayModel{}.UpdateStatusBySyncProp(id, 1, 2, {});
    ASSERT_FALSE(delivered.has_value());
    EXPECT_TRUE(delivered.error().Is(ErrNoRows())) << delivered.error().Text();
    auto card = IDCardForRechargeModel{.UserID = 7, .OrderID = id}.Create();
    ASSERT_FALSE(card.has_value());
    EXPECT_TRUE(card.error().Is(ErrNoRows())) << card.error().Text();
    auto diamond = UpdatePayDiamond(0, 1, id, 0, 0);
    ASSERT_FALSE(diamond.has_value());
    EXPECT_TRUE(diamond.error().Is(ErrNoRows())) << diamond.error().Text();
    auto read = GetPayDiamond(id);
    EXPECT_TRUE(read.has_value() && !read->has_value()) << "no statement, no failure";
    EXPECT_FALSE(CreatePayDiamond(PayDiamond{.OrderId = id}).has_value());
  }
  // A good number does reach the (closed) pool: the check above is not vacuous.
  auto order = LogPayModel{}.GetOrder("2101310000000001");
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().Text(), "sql: database is not open");

  // Column names and table names from outside input are refused before any statement.
  auto bad_column =
      LogPayModel{}.UpdateStatusBySyncProp("2101310000000001", 1, 2, {{"status`=9, `money", "1"}});
  ASSERT_FALSE(bad_column.has_value());
  EXPECT_NE(bad_column.error().Text(), "sql: database is not open");
  for (const char* table : {"pay_21011", "pay_2101 x", "pay_21a1", "user", "pay_"}) {
    SCOPED_TRACE(table);
    auto page = LogPayModel{}.GetCustomerQuery({}, table, 1, 20);
    ASSERT_FALSE(page.has_value());
    EXPECT_NE(page.error().Text(), "sql: database is not open");
  }
  auto page =
      LogPayModel{}.GetCustomerQuery({{"userid = 1 OR 1", base::Value("1")}}, "pay_2101", 1, 20);
  ASSERT_FALSE(page.has_value());
  EXPECT_NE(page.error().Text(), "sql: database is not open");
  // A date that is not a date names no table either.
  auto placed = FullOrder("2101311234567001", "2021/01/31", "2021-01-31 10:00:00").CreateLogPay();
  ASSERT_FALSE(placed.has_value());
  EXPECT_TRUE(placed.error().Text().starts_with("pay insert error, ")) << placed.error().Text();
}

// The conditional updates are the only guard between confirmations of one order: of many callers
// at once exactly one moves the row, and what it stored stays.
TEST_F(OrderTable, RacingStatusMovesAreWonOnce) {
  const std::string no = "2101311234567003";
  ASSERT_TRUE(FullOrder(no, "2021-01-31", "2021-01-31 10:00:00").CreateLogPay().has_value());
  EXPECT_EQ(LogPayModel{}.UpdateStatusBySyncProp(no, 1, 2, {}).value(), 0)
      << "not paid yet, so not delivered";

  constexpr int kTasks = 32;
  auto race = [&](auto move) {
    std::vector<base::Result<int64_t>> results(kTasks, 0);
    std::latch start(kTasks);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = move(i);
      });
    }
    for (std::thread& t : tasks) t.join();
    std::vector<int> winners;
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_TRUE(results[i].has_value()) << results[i].error().Text();
      if (results[i].value_or(0) == 1) winners.push_back(i);
    }
    EXPECT_EQ(winners.size(), 1u);
    return winners.empty() ? -1 : winners[0];
  };

  const int paid_by = race([&](int i) {
    return LogPayModel{}.UpdateStatausByCallback(no, 1, "2.0.0", "tx" + std::to_string(i));
  });
  EXPECT_EQ(One("SELECT concat(`status`, ' ', transaction_id, ' ', callback_api_version) FROM "
                "pay_2101"),
            "1 tx" + std::to_string(paid_by) + " 2.0.0");

  race([&](int) {
    return LogPayModel{}.UpdateStatusBySyncProp(no, 1, 2, {{"source", "delivered"}});
  });
  EXPECT_EQ(One("SELECT concat(`status`, ' ', source, ' ', length(endtime)) FROM pay_2101"),
            "2 delivered 19");

  // The read of a delivered order still leaves out id, transaction id and end time.
  base::Result<LogPayModel> got = LogPayModel{}.GetOrder(no);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Status, 2);
  EXPECT_EQ(got->ID, 0);
  EXPECT_EQ(got->TransactionID, "");
  EXPECT_EQ(got->EndTime, "");
}

TEST_F(OrderTable, CustomerQueryPagesNewestFirst) {
  for (int i = 0; i < 45; ++i) {
    char no[17], start[20];
    std::snprintf(no, sizeof no, "21011%011d", i);
    std::snprintf(start, sizeof start, "2021-01-%02d 10:00:%02d", 1 + i / 2, i % 60);
    LogPayModel m = FullOrder(no, "2021-01-31", start);
    m.Type = i % 3 == 0 ? "alipay" : "wechath5";
    m.UserID = i % 5 == 0 ? 8 : 7;
    ASSERT_TRUE(m.CreateLogPay().has_value());
  }

  std::vector<std::string> seen;
  const size_t sizes[] = {20, 20, 5, 0};
  for (int page = 1; page <= 4; ++page) {
    SCOPED_TRACE(page);
    auto got = LogPayModel{}.GetCustomerQuery({}, "pay_2101", page, 20);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count, 45);
    ASSERT_EQ(got->list.size(), sizes[page - 1]);
    for (const LogPayModel& m : got->list) {
      if (!seen.empty()) {
        EXPECT_LT(m.StartTime, seen.back().substr(0, 19));
      }
      seen.push_back(m.StartTime + m.OrderID);
      EXPECT_GT(m.ID, 0) << "every column is read";
      EXPECT_EQ(m.From, base::NullString{}) << "the list reader leaves nullable texts unset";
    }
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 45u);

  struct Case {
    std::map<std::string, base::Value> conditions;
    int64_t count;
  };
  const Case cases[] = {
      {{{"endtime", base::Value("2021-01-03 10:00:03")}}, 4},
      {{{"starttime", base::Value("2021-01-22 00:00:00")}}, 3},
      {{{"starttime", base::Value("2021-01-02 00:00:00")},
        {"endtime", base::Value("2021-01-10 23:59:59")},
        {"type", base::Value("alipay")},
        {"userid", base::Value("7")}},
       5},
      {{{"order_id", base::Value("21011000000000044")}}, 0},
      {{{"order_id", base::Value("2101100000000044")}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Text(base::Value(c.conditions)));
    auto got = LogPayModel{}.GetCustomerQuery(c.conditions, "pay_2101", 1, 20);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(static_cast<int64_t>(got->list.size()), c.count);
  }

  // A page before the first asks for a negative offset: refused.
  auto before_first = LogPayModel{}.GetCustomerQuery({}, "pay_2101", 0, 20);
  EXPECT_FALSE(before_first.has_value());
  // A page number from a request so large that its offset overflows is simply past the end.
  auto far =
      LogPayModel{}.GetCustomerQuery({}, "pay_2101", std::numeric_limits<int64_t>::max(), 20);
  ASSERT_TRUE(far.has_value()) << far.error().Text();
  EXPECT_TRUE(far->list.empty());
}

}  // namespace
}  // namespace dao

namespace dao {
namespace {

// The sweep's read: paid rows at or before the bound by their update time (their start time
// when they have none) and without a prop_fail row; other statuses, later payments and recorded
// orders are left out, and a month whose table is missing has none.
TEST_F(OrderTable, StalePaidOrdersAreThoseLeftPaidWithoutARecord) {
  struct Row {
    const char* no;
    int status;
    const char* starttime;
    const char* updatetime;
  };
  for (const Row& r : std::vector<Row>{
           {"2101310000000001", 1, "2021-01-31 09:00:00", "2021-01-31 09:50:00"},  // stale
           {"2101310000000002", 1, "2021-01-31 09:00:00", "2021-01-31 10:00:01"},  // paid later
           {"2101310000000003", 1, "2021-01-31 09:00:00", ""},                     // by start
           {"2101310000000004", 1, "2021-01-31 10:30:00", ""},                     // too new
           {"2101310000000005", 2, "2021-01-31 09:00:00", "2021-01-31 09:00:00"},  // delivered
           {"2101310000000006", 0, "2021-01-31 09:00:00", ""},                     // unpaid
           {"2101310000000007", 1, "2021-01-31 09:00:00", "2021-01-31 10:00:00"},  // recorded
       }) {
    db_.Exec(std::string("INSERT INTO pay_2101 (order_id, `status`, userid, starttime, "
                         "updatetime, money, goodstag, `data`, vip_prop, prop) VALUES ('") +
             r.no + "', " + std::to_string(r.status) + ", 7, '" + r.starttime + "', '" +
             r.updatetime + "', 600, 'goods1', '', '', '')");
  }
  db_.Exec("INSERT INTO prop_fail (order_id, fail_msg) VALUES ('2101310000000007', 'x')");

  base::Result<std::vector<LogPayModel>> stale =
      LogPayModel{}.StalePaid("2101", "2021-01-31 10:00:00", 100);
  ASSERT_TRUE(stale.has_value()) << stale.error().Text();
  std::vector<std::string> found;
  for (const LogPayModel& m : *stale) found.push_back(m.OrderID);
  EXPECT_EQ(found, (std::vector<std::string>{"2101310000000001", "2101310000000003"}));
  ASSERT_FALSE(stale->empty());
  EXPECT_EQ((*stale)[0].Status, 1);
  EXPECT_EQ((*stale)[0].UserID, 7);
  EXPECT_EQ((*stale)[0].Money, 600);
  EXPECT_EQ((*stale)[0].GoodsTag, "goods1");

  EXPECT_EQ(LogPayModel{}.StalePaid("2101", "2021-01-31 10:00:00", 1)->size(), 1u);
  base::Result<std::vector<LogPayModel>> none = LogPayModel{}.StalePaid("2102", "2099", 100);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(LogPayModel{}.StalePaid("21'1", "2099", 100).has_value());
}

// The paid update stamps the moment of payment, which the sweep ages the row by.
TEST_F(OrderTable, ThePaidUpdateStampsTheMomentOfPayment) {
  db_.Exec(
      "INSERT INTO pay_2101 (order_id, `data`, vip_prop, prop) VALUES ('2101310000000001', '', "
      "'', '')");
  ASSERT_EQ(LogPayModel{}
                .UpdateStatausByCallback("2101310000000001", 1, "2.0.0", "tx", "tok")
                .value_or(-1),
            1);
  EXPECT_EQ(One("SELECT concat(confirm_token, ' ', length(updatetime)) FROM pay_2101"), "tok 19");
}

}  // namespace
}  // namespace dao
