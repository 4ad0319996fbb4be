// The ordinary goods delivery against the prop-server and Vantu stand-ins, MariaDB and the
// MongoDB stand-in: which item operations an item text gives, the prop_fail row of every
// delivery that gives nothing, the VIP gift, the card counter and the whack-a-mole time.
#include "options/goods_delivery.h"

#include <gtest/gtest.h>

#include "options/delivery_fixture.h"

namespace options {
namespace {

using testing::FailRow;
using testing::PropOp;

class GoodsDeliveryTest : public testing::DeliveryTest {};

TEST_F(GoodsDeliveryTest, ItemTextsGiveTheirOperationsAndEveryDeliveryOfNothingIsRecorded) {
  struct Case {
    std::string name;
    // PHP-serialized item map: "a:1:{i:15;i:100;}" is one entry, item 15 with the integer amount
    // 100, while s:2:"10" would be a two-character text.
    std::string prop;
    // An operation pairs its items and amounts with three ext texts: "hall", the goods tag and the
    // kind, which is empty for a plain delivery.
    std::vector<PropOp> ops;
    std::vector<std::string> fails;  // the beginnings of the prop_fail messages
    std::string error_line;          // one of the error lines written, "" for none
    int64_t card_days = 0;           // days granted to the card counter
  };
  // Item 401 never reaches the prop server. Its amount is counted as card days, so {15:100, 401:7}
  // gives one operation for item 15 and 7 days. Keys 0 and 1 in a row make a list, which is
  // refused as an item map, and one bad amount costs the good entries beside it.
  const std::vector<Case> cases = {
      {"one integer item", "a:1:{i:15;i:100;}", {{{{15, 100}}, {"hall", "goods12", ""}}}, {}, ""},
      {"a text amount drops the whole map",
       "a:2:{i:15;i:100;i:16;s:2:\"10\";}",
       {},
       {"道具数量类型转换错误"},
       "2612261020300001,道具数量类型转换错误"},
      {"a float amount", "a:1:{i:15;d:1.5;}", {}, {"道具数量类型转换错误"}, ""},
      {"the empty map gives nothing by design and is no loss", "a:0:{}", {}, {}, ""},
      {"an empty text", "", {}, {"道具反序列化失败："}, ""},
      {"a list-shaped text", "a:2:{i:0;i:5;i:1;i:6;}", {}, {"道具类型转换失败"}, ""},
      {"card days beside items",
       "a:2:{i:15;i:100;i:401;i:7;}",
       {{{{15, 100}}, {"hall", "goods12", ""}}},
       {},
       "",
       7},
      {"card days alone", "a:1:{i:401;i:7;}", {}, {}, "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows left by an earlier case would be counted as this
    // one's.
    db_.Query("DELETE FROM prop_fail");
    db_.Query("DELETE FROM memory_card");
    // Operations pile up over the whole loop. The count taken here marks where this case's own
    // begin.
    const size_t before = Ops().size();
    // Without this reset a card granted by an earlier case would still be running, and the 7 days
    // would be added to its end instead of to the clock's time.
    ASSERT_TRUE(dao::UpdateMongoUserInfo({{"memory_card", ""}}, std::to_string(testing::kUser)));
    dao::UserData data = dao::testing::DataOf(testing::kUser);  // no card running
    DeliverGoodsProps(Order(c.prop), data);
    std::vector<PropOp> ops = Ops();
    EXPECT_EQ(std::vector<PropOp>(ops.begin() + before, ops.end()), c.ops);
    std::vector<std::string> fails = FailMessages();
    // Stops the test on a different count, because the loop below indexes both vectors with the
    // same i.
    ASSERT_EQ(fails.size(), c.fails.size());
    for (size_t i = 0; i < fails.size(); ++i)
      EXPECT_TRUE(fails[i].starts_with(c.fails[i])) << fails[i];
    if (!c.error_line.empty()) {
      EXPECT_TRUE(Logged("ERR", c.error_line)) << c.error_line;
    }
    auto sums = db_.Query("SELECT sum FROM memory_card");
    if (c.card_days) {
      ASSERT_EQ(sums.size(), 1u);
      EXPECT_EQ(sums[0][0].value_or(""), std::to_string(c.card_days));
      // The delivery also puts the new expiry into the caller's data. The fixed 7 fits because
      // both card cases grant 7 days.
      EXPECT_EQ(data["memory_card"], std::to_string(base::UnixSeconds(FixedNow()) + 7 * 86400));
    } else {
      EXPECT_TRUE(sums.empty());
    }
  }
}

TEST_F(GoodsDeliveryTest, AnUnreadableTextWritesBothLinesAndOneRow) {
  dao::UserData data;
  // The text announces one entry but ends after its key, with neither a value nor a closing brace.
  DeliverGoodsProps(Order("a:1:{i:15;"), data);
  EXPECT_TRUE(Ops().empty());
  ASSERT_EQ(Fails().size(), 1u);
  EXPECT_TRUE(Fails()[0].msg.starts_with("道具反序列化失败："));
  std::vector<std::string> errors = Logged("ERR");
  // Reading and then converting the text fail one after the other and write a line each, yet the
  // delivery leaves a single prop_fail row.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("2612261020300001,道具反序列化失败：【2612261020300001】"));
  EXPECT_EQ(errors[1], "2612261020300001,道具类型转换失败：【2612261020300001】");
}

// The amounts 1, 2 and 3 tell the three orders apart in the list of operations.
TEST_F(GoodsDeliveryTest, TheKindAndTheGameIDFollowTheGoodsAndTheOrder) {
  dao::UserData data;
  dao::LogPayModel returned = Order("a:1:{i:15;i:1;}");
  // This tag alone turns the kind into "recharge_return"; goods19 and the default goods12 leave it
  // empty.
  returned.GoodsTag = "goods240";
  DeliverGoodsProps(returned, data);
  dao::LogPayModel unmarked = Order("a:1:{i:15;i:2;}");
  unmarked.GoodsTag = "goods19";
  DeliverGoodsProps(unmarked, data);
  // With bit 0x1 the game id is the fourth ext text, which the prop server does not receive.
  dao::LogPayModel with_game = Order("a:1:{i:15;i:3;}");
  with_game.Attr = 0x1;
  DeliverGoodsProps(with_game, data);
  EXPECT_EQ(Ops(), (std::vector<PropOp>{{{{15, 1}}, {"hall", "goods240", "recharge_return"}},
                                        {{{15, 2}}, {"hall", "goods19", ""}},
                                        {{{15, 3}}, {"hall", "goods12", ""}}}));
}

TEST_F(GoodsDeliveryTest, TheVipGiftGoesOnlyWhenThereIsOne) {
  dao::UserData data;
  // Unlike the ordinary items, where an empty text is recorded as a failure, an empty VIP text
  // means there is no gift and leaves no trace.
  for (std::string none : {"", "a:0:{}"}) DeliverVipProps(Order("", none), data);
  EXPECT_TRUE(prop_.Requests().empty());
  EXPECT_TRUE(Fails().empty());
  EXPECT_TRUE(Logged("ERR").empty());

  DeliverVipProps(Order("", "a:1:{i:19;i:50;}"), data);
  EXPECT_EQ(Ops(), (std::vector<PropOp>{{{{19, 50}}, {"hall", "goods12", "recharge_vip"}}}));

  // Key 0 on its own already makes a list, so this fails on the type of the map, while the next
  // order has a proper map and fails on its text amount.
  DeliverVipProps(Order("", "a:1:{i:0;i:5;}"), data);
  DeliverVipProps(Order("", "a:1:{i:19;s:1:\"5\";}"), data);
  EXPECT_EQ(FailMessages(),
            (std::vector<std::string>{"VIP赠送道具类型转换失败", "VIP道具数量类型转换错误"}));
  EXPECT_TRUE(Logged("ERR", "2612261020300001,VIP赠送道具类型转换失败：【2612261020300001】"));
  EXPECT_TRUE(Logged("ERR", "2612261020300001,VIP道具数量类型转换错误"));
}

TEST_F(GoodsDeliveryTest, RefusalsAreRecordedAndTheWhackAMoleTimeStillGoes) {
  prop_.SetResultCode(1);
  dao::UserData data;
  dao::LogPayModel order = Order("a:1:{i:15;i:100;}", "a:1:{i:19;i:50;}");
  order.GameID = 504;
  DeliverGoodsProps(order, data);
  DeliverVipProps(order, data);
  // Runs after two refused deliveries: an earlier failure does not hold back the auto-hit item,
  // which goes out as its own operation of kind "recharge".
  DeliverAutoHitTime(order);
  EXPECT_EQ(Ops(), (std::vector<PropOp>{{{{15, 100}}, {"hall", "goods12", ""}},
                                        {{{19, 50}}, {"hall", "goods12", "recharge_vip"}},
                                        {{{332, 1800}}, {"hall", "goods12", "recharge"}}}));
  const std::string no = "2612261020300001";
  EXPECT_EQ(Fails(), (std::vector<FailRow>{{"操作道具失败", no, "1"},
                                           {"棋牌VIP赠送发货失败: 道具操作失败", no, "1"},
                                           {"打地鼠充值自动打击道具时间:操作失败", no, "1"}}));
  EXPECT_TRUE(Logged("ERR", "道具操作失败,用户ID:4242,订单ID:" + no + ",道具操作结果:false"));
  EXPECT_TRUE(Logged(
      "ERR", "VANTU操作失败,用户ID:4242,订单ID:" + no + ",VIP赠送道具操作失败:【" + no + "】"));
  EXPECT_TRUE(Logged("ERR", "道具操作失败,用户ID:4242,订单ID:" + no +
                                ",打地鼠充值自动打击道具时间:【" + no + "】,操作失败"));

  order.GameID = 505;
  DeliverAutoHitTime(order);
  EXPECT_EQ(Ops().size(), 3u) << "only game 504 gets the auto-hit time";
}

TEST_F(GoodsDeliveryTest, CardDaysOfItemsAndVipGiftAddUp) {
  dao::UserData data;
  dao::LogPayModel order = Order("a:1:{i:401;i:7;}", "a:1:{i:401;i:7;}");
  // Both calls get the same data. The first leaves the new expiry in it, and the second gift
  // extends the card from there, to now + 14 days instead of now + 7.
  DeliverGoodsProps(order, data);
  DeliverVipProps(order, data);
  const int64_t now = base::UnixSeconds(FixedNow());
  EXPECT_EQ(db_.Query("SELECT sum, expiry_time FROM memory_card ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"7", std::to_string(now + 7 * 86400)}, {"7", std::to_string(now + 14 * 86400)}}));
  EXPECT_EQ(dao::testing::DataOf(testing::kUser)["memory_card"], std::to_string(now + 14 * 86400));
  // Both texts hold nothing but item 401, so the prop server is never asked.
  EXPECT_TRUE(Ops().empty());
}

}  // namespace
}  // namespace options
