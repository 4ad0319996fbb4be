// The diamond exchange against the sub-order table of MariaDB, the prop server stand-in and the
// Vantu stand-in (the "pop_pay" notice, the "pay_diamond" record): the whole exchange, and every
// way it stops with the status the row keeps and the prop_fail row it leaves.
#include "options/diamond.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "options/paid_rig.h"
#include "vantuclient/vantu_rig.h"

namespace options {
namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;
namespace hp = platform::hprose;

// Builds an exchange row with the status left at its default. Prop is PHP-serialized, one pair of
// item id and amount, so it gives 50000 of item 15; DataValue is the number of diamonds to take.
// Each test passes its own order number, so rows do not collide.
dao::PayDiamond Row(const std::string& no) {
  dao::PayDiamond d;
  d.ProductId = 1;
  d.AppId = 264;
  d.ChannelId = 31;
  d.Region = "12";
  d.OrderId = no;
  d.Date = "2026-12-26";
  d.Starttime = "2026-12-26 10:00:00";
  d.TargetGoodstag = "goods7";
  d.Goodstag = "goods5";
  d.Prop = "a:1:{i:15;i:50000;}";
  d.DataValue = 600;
  d.UserId = 42;
  return d;
}

// User, goods and amount agree with Row. The item map is empty on purpose: the 50000 of item 15
// that the exchange test expects can then come from the row alone, not from the order.
dao::LogPayModel PaidOrder(const std::string& no) {
  dao::LogPayModel o;
  o.OrderID = no;
  o.UserID = 42;
  o.GoodsTag = "goods5";
  o.Money = 600;
  o.Status = 2;
  o.Prop = "a:0:{}";
  return o;
}

class DiamondTest : public testing::PaidTest {
 protected:
  std::string Status(const std::string& no) {
    Rows r = orders_->Query("SELECT status FROM pay_diamond_2612 WHERE order_id = '" + no + "'");
    return r.empty() || !r[0][0] ? "<none>" : *r[0][0];
  }
};

TEST_F(DiamondTest, ExchangeTakesTheDiamondsGivesTheTargetGoodsAndRecordsIt) {
  const std::string no = "2612260000000001";
  ASSERT_TRUE(dao::CreatePayDiamond(Row(no)).has_value());

  // The stored row and the row passed in are equal but separate objects, so the move to status 3
  // is visible only through the query in Status.
  base::Status st = DiamondProp(Row(no), PaidOrder(no));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Status(no), "3");

  auto requests = prop_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The target goods come before the goods that were paid for, and both operations carry the same
  // three texts.
  const std::vector<std::string> ext{"exchange", "goods7", "goods5"};
  // The take goes out first, as a negative amount of item 17: DataValue 600 becomes -600. The give
  // follows, so a refused take can stop the exchange before the player gains anything.
  EXPECT_EQ(requests[0].Entries, (std::vector<std::pair<int32_t, int64_t>>{{17, -600}}));
  EXPECT_EQ(requests[1].Entries, (std::vector<std::pair<int32_t, int64_t>>{{15, 50000}}));
  for (const auto& r : requests) {
    EXPECT_EQ(r.OpType, "recharge");
    EXPECT_EQ(r.UserID, 42u);
    EXPECT_EQ(r.Ext, ext);
    EXPECT_EQ(r.Options, 0) << "options 2 travel as their lowest bit";
  }
  EXPECT_EQ(PropFailsOf(no), Rows{});

  // The purchase is recorded for the target goods.
  EXPECT_EQ(ext_->Query("SELECT userid, goodstag FROM goods_num"), (Rows{{"42", "goods7"}}));
  auto notices = Sent("CmdMsg");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].args.at(1), hp::Value("msg=goods7&type=pop_pay"));

  // Every value travels as text, numbers included, and the PHP item map a:1:{i:15;i:50000;} is
  // turned into JSON. The record shows status 0 and an empty endtime although the table row ends
  // at 3.
  const std::map<std::string, std::string> want{{"app_id", "264"},
                                                {"channel_id", "31"},
                                                {"region", "12"},
                                                {"order_id", no},
                                                {"date", "2026-12-26"},
                                                {"status", "0"},
                                                {"starttime", "2026-12-26 10:00:00"},
                                                {"endtime", ""},
                                                {"before", "0"},
                                                {"after", "0"},
                                                {"target_goodstag", "goods7"},
                                                {"goodstag", "goods5"},
                                                {"prop", R"({"15":50000})"},
                                                {"data_value", "600"},
                                                {"user_id", "42"}};
  hp::Map record;
  // A std::map iterates in key order, so the pairs are built from "after" through "user_id",
  // whatever the order of the initializer above.
  for (const auto& [k, v] : want) record.emplace_back(hp::Value(k), hp::Value(v));
  auto sent = Sent("InsertSLS");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].args, (hp::List{hp::Value("pay_diamond"), hp::Value(record)}));
}

// Target goods whose items are the empty map give nothing by design: only the diamonds move, the
// exchange finishes and nothing is recorded as lost.
TEST_F(DiamondTest, TargetGoodsOfNoItemsFinishWithoutALoss) {
  const std::string no = "2612260000000002";
  dao::PayDiamond row = Row(no);
  row.Prop = "a:0:{}";
  ASSERT_TRUE(dao::CreatePayDiamond(row).has_value());
  base::Status st = DiamondProp(row, PaidOrder(no));
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  EXPECT_EQ(Status(no), "3");
  auto requests = prop_.Requests();
  // With no items to give, no second operation is sent at all, not even one with an empty entry
  // list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Entries, (std::vector<std::pair<int32_t, int64_t>>{{17, -600}}));
  EXPECT_EQ(PropFailsOf(no), Rows{});
  EXPECT_EQ(ext_->Query("SELECT userid, goodstag FROM goods_num"), (Rows{{"42", "goods7"}}));
}

// The row's status tells how far the exchange came: 1 once claimed, 2 once the diamonds are taken,
// 3 once the target items are given. A stop leaves the last status reached, so a refused take
// stays at 1 and a refused give stays at 2. A row that starts at 1 cannot be claimed again, which
// stops the exchange before any operation and leaves no prop_fail row.
TEST_F(DiamondTest, EveryStopKeepsTheRowWhereItStoppedAndRecordsTheLoss) {
  struct Case {
    const char* name;
    // Applied before the row is stored, and the same changed row is then handed to DiamondProp.
    std::function<void(dao::PayDiamond&)> row = {};  // changes to the stored row
    // One code for each operation in turn: {1} refuses the take, while {0, 1} lets the take pass
    // and refuses the give.
    std::vector<int8_t> codes = {};                  // results of the item operations
    const char* refuse_move_to = nullptr;            // a trigger refuses this move
    std::string error;                               // after the order number when it ends in ':'
    std::string status;
    // Operations this case sends, refused ones included. Unreadable target items count 1, since
    // the diamonds are taken before the item text is parsed.
    size_t operations;
    std::string prop_fail;  // empty: none
  } cases[] = {
      {.name = "already claimed",
       .row = [](dao::PayDiamond& d) { d.Status = 1; },
       .error = "order update err",
       .status = "1",
       .operations = 0,
       .prop_fail = ""},
      {.name = "diamonds refused",
       .codes = {1},
       .error = "opdata err:",
       .status = "1",
       .operations = 1,
       .prop_fail = kDiamondTakeFailMsg},
      {.name = "move to 2 refused",
       .refuse_move_to = "2",
       .error = "order update err2",
       .status = "1",
       .operations = 1,
       .prop_fail = kDiamondStatus2FailMsg},
      {.name = "target items refused",
       .codes = {0, 1},
       .error = "Vantu opdata2 err:",
       .status = "2",
       .operations = 2,
       .prop_fail = kDiamondGiveFailMsg},
      {.name = "move to 3 refused",
       .refuse_move_to = "3",
       .error = "order update err3",
       .status = "2",
       .operations = 2,
       .prop_fail = kDiamondStatus3FailMsg},
      {.name = "target items unreadable",
       .row = [](dao::PayDiamond& d) { d.Prop = "a:1:{i:15;"; },
       .error = "diamond props err:",
       .status = "2",
       .operations = 1,
       .prop_fail = kDiamondPropsUnreadableMsg},
  };
  // Numbers the orders by position, from 2612260000000110 for the first case to 2612260000000115
  // for the sixth. The log checks at the end name these numbers, so a case inserted in the middle
  // shifts them.
  int i = 0;
  size_t operations = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string no = "26122600000001" + std::to_string(10 + i++);
    dao::PayDiamond row = Row(no);
    if (c.row) c.row(row);
    ASSERT_TRUE(dao::CreatePayDiamond(row).has_value());
    // A trigger outlives the case that made it and would refuse moves in the later ones.
    orders_->Exec("DROP TRIGGER IF EXISTS refuse_move");
    if (c.refuse_move_to) {
      // SIGNAL makes the UPDATE itself fail, and only for the chosen new status. With "2" the
      // claim to 1 still passes, the diamonds are taken, and the row stays at 1.
      orders_->Exec(std::string("CREATE TRIGGER refuse_move BEFORE UPDATE ON pay_diamond_2612 "
                                "FOR EACH ROW IF NEW.status = ") +
                    c.refuse_move_to +
                    " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF");
    }

    prop_.SetNextResultCodes(c.codes);
    base::Status st = DiamondProp(row, PaidOrder(no));
    ASSERT_FALSE(st.has_value());
    // "opdata err:" in the second case is thus compared as "opdata err:2612260000000111", while a
    // text without the final colon is compared as it is.
    EXPECT_EQ(st.error().Text(), c.error.ends_with(":") ? c.error + no : c.error);
    EXPECT_EQ(Status(no), c.status);
    operations += c.operations;
    EXPECT_EQ(prop_.Requests().size(), operations);
    EXPECT_EQ(PropFailsOf(no), c.prop_fail.empty() ? Rows{} : Rows{{c.prop_fail}});
  }
  // Checked once for all six cases: no stopped exchange counts a purchase or sends the record, not
  // even the one whose items were both taken and given before the move to 3 failed.
  EXPECT_EQ(ext_->Query("SELECT COUNT(*) FROM goods_num"), (Rows{{"0"}}));
  EXPECT_TRUE(Sent("InsertSLS").empty());

  auto errors = Logged("ERR");
  // Compares the beginning only, so what follows the checked part of a log line is left open.
  auto logged = [&](const std::string& prefix) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(logged("2612260000000110,订单状态更新失败,结果为 0,"));
  EXPECT_TRUE(logged("2612260000000112,订单状态更新失败2,结果为 0,"));
  EXPECT_TRUE(logged("2612260000000114,订单状态更新失败3,结果为 0,"));
  EXPECT_TRUE(logged("2612260000000115,道具反序列化失败：【2612260000000115】"));
}

}  // namespace
}  // namespace options
