// The fishing delivery against the prop-server stand-in and MariaDB: the month-card rule on item
// 290, the credit of item 292, the ext texts, the first-recharge record and the prop_fail row of
// every delivery that gives nothing.
#include "options/fish_delivery.h"

#include <gtest/gtest.h>

#include "options/delivery_fixture.h"

namespace options {
namespace {

using testing::PropOp;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The moment at which the fixture's clock stands when a test begins; the expected record times and
// the month-card dates are counted from it.
constexpr char kNow[] = "2026-12-26 10:20:30";

class FishDeliveryTest : public testing::DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    // A fatal failure inside the base SetUp returns from that function only, so it has to be asked
    // for here before the fixture's members are used.
    if (HasFatalFailure()) return;
    // Both catalogues must be written before the two Init calls load them. Application 264 is the
    // one FishOrder uses.
    catalogues_->Write("fishconfig.yaml", "fish_app: [264]\n");
    catalogues_->Write("fishjs.yaml",
                       "buyu_first:\n  price: \"600\"\n  name: \"first\"\n"
                       "  prop: {287: 1, 288: 1, 15: 5000}\n"
                       "buyu_card:\n  price: \"3000\"\n  name: \"card\"\n  prop: {290: 30}\n");
    ASSERT_TRUE(configs::InitFishConfig().has_value());
    ASSERT_TRUE(configs::InitFishGoods().has_value());
    // The lambda holds this fixture's address, which is why TearDown takes the counter out again
    // before the fixture goes away.
    SetFishGoodsCounter(
        [this](const dao::LogPayModel& o, SharedUserData*) { counted_.push_back(o.OrderID); });
  }
  void TearDown() override {
    SetFishGoodsCounter(nullptr);
    DeliveryTest::TearDown();
  }

  // The second text holds the VIP items, which go out as an operation of their own. Product 2 and
  // channel 818 come back in the first-recharge record.
  static dao::LogPayModel FishOrder(std::string prop, std::string vip = "") {
    dao::LogPayModel o = Order(std::move(prop), std::move(vip));
    o.AppID = 264;
    o.ChannelID = 818;
    o.ProductID = 2;
    o.GoodsTag = "buyu_first";
    return o;
  }
  // The operations that arrived since `from` operations had come.
  std::vector<PropOp> OpsSince(size_t from) {
    std::vector<PropOp> ops = Ops();
    // The cap keeps the start of the range inside the vector when fewer than `from` operations
    // exist.
    return {ops.begin() + std::min(from, ops.size()), ops.end()};
  }
  // Operations already received by the prop server are not cleared, so tests that loop take their
  // count first and compare with OpsSince.
  void ClearRows() {
    db_.Query("DELETE FROM prop_fail");
    db_.Query("DELETE FROM first_recharge_fish");
    counted_.clear();
  }

  // One order number for each call of the counter, so its size tells whether and how often an
  // order was counted.
  std::vector<std::string> counted_;
};

// Item 290 stores a date as a number such as 20261226, and an operation adds to what the user
// holds. The delivery therefore sends today minus the stored number: for 20261126 it sends 100,
// and 20261126 + 100 gives 20261226. The amount 30 in the order is not what is sent.
TEST_F(FishDeliveryTest, TheMonthCardIsRefusedWithinThirtyDaysAndElseBroughtToToday) {
  const int64_t today = 20261226;
  struct Case {
    std::string name;
    std::optional<int64_t> stored;  // the user's item 290; none: the user holds no items
    bool refuse_read;               // the prop server refuses the read
    std::optional<int64_t> sent;    // item 290 of the goods operation; none: refused
    std::string fail;
  };
  // The limit lies between 20261127, 29 days back and refused, and 20261126, 30 days back and
  // accepted. A future date is refused too. A number that is no date does not block the purchase:
  // 20261399 gets -173, which still brings the item to today.
  const std::vector<Case> cases = {
      {"never bought", std::nullopt, false, today, ""},
      {"29 days back", 20261127, false, std::nullopt, "此次月卡充值在有效期内充值无效！"},
      {"30 days back", 20261126, false, today - 20261126, ""},
      {"today", today, false, std::nullopt, "此次月卡充值在有效期内充值无效！"},
      {"a future date", 20270101, false, std::nullopt, "此次月卡充值在有效期内充值无效！"},
      {"no such date", 20261399, false, today - 20261399, ""},
      {"fewer than eight digits", 2026122, false, today - 2026122, ""},
      {"the read fails", 20261126, true, std::nullopt, "月卡日期读取失败,月卡未发放！"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRows();
    prop_.SetItems(testing::kUser, c.stored ? std::map<int32_t, int64_t>{{290, *c.stored}}
                                            : std::map<int32_t, int64_t>{});
    // Set in each round, so a refusal cannot carry over into another case.
    prop_.SetResultCode(c.refuse_read ? 1 : 0);
    const size_t before = Ops().size();
    dao::LogPayModel order = FishOrder("a:2:{i:15;i:100;i:290;i:30;}");
    order.GoodsTag = "buyu_card";
    EXPECT_EQ(PayUser(order), c.sent.has_value());
    if (c.sent) {
      // The credit follows the order's money of 600, not the card's catalogue price of 3000: 600 /
      // 100 * 4000 = 24000.
      EXPECT_EQ(OpsSince(before),
                (std::vector<PropOp>{{{{15, 100}, {290, *c.sent}}, {"hall", "buyu_card", ""}},
                                     {{{292, 24000}}, {"hall", "buyu_card", "recharge"}}}));
      EXPECT_EQ(prop_.Items(testing::kUser)[290], today) << "the add brings the date to today";
      EXPECT_TRUE(FailMessages().empty());
      EXPECT_EQ(counted_.size(), 1u);
    } else {
      // The refusal covers the whole order: the 100 of item 15 beside the card is held back as
      // well.
      EXPECT_TRUE(OpsSince(before).empty()) << "nothing of the order is delivered";
      EXPECT_EQ(FailMessages(), std::vector<std::string>{c.fail});
      EXPECT_TRUE(counted_.empty());
      EXPECT_TRUE(db_.Query("SELECT * FROM first_recharge_fish").empty());
    }
  }
}

// Money is in hundredths of a yuan and the division drops the rest: 1999 gives 19 whole yuan, and
// 19 * 4000 = 76000. Below 100 the credit would be zero, and no operation is sent for it.
TEST_F(FishDeliveryTest, ItemTwoNineTwoIsCreditedPerWholeYuan) {
  struct Case {
    int64_t money;
    std::optional<int64_t> credit;
  };
  for (const Case& c :
       std::vector<Case>{{0, std::nullopt}, {99, std::nullopt}, {100, 4000}, {1999, 76000}}) {
    SCOPED_TRACE(c.money);
    ClearRows();
    const size_t before = Ops().size();
    dao::LogPayModel order = FishOrder("a:1:{i:15;i:100;}");
    order.Money = c.money;
    EXPECT_TRUE(PayUser(order));
    std::vector<PropOp> want = {{{{15, 100}}, {"hall", "buyu_first", ""}}};
    if (c.credit) want.push_back({{{292, *c.credit}}, {"hall", "buyu_first", "recharge"}});
    EXPECT_EQ(OpsSince(before), want);
    // The record is written even when there is no credit, and keeps the unrounded money, 1999 and
    // not 1900.
    EXPECT_EQ(db_.Query("SELECT money FROM first_recharge_fish"),
              (Rows{{std::to_string(c.money)}}));
  }
}

// The third ext text tells the operations apart: the game id for the goods items, "vip" for the
// VIP items, "recharge" for the credit. They go out in that order.
TEST_F(FishDeliveryTest, TheGameIDTravelsOnlyWithTheGoodsItems) {
  dao::LogPayModel order = FishOrder("a:1:{i:15;i:100;}", "a:1:{i:15;s:2:\"10\";}");
  order.Attr = 0x1;
  order.GameID = 226;
  EXPECT_TRUE(PayUser(order));
  EXPECT_EQ(Ops(), (std::vector<PropOp>{{{{15, 100}}, {"hall", "buyu_first", "226"}},
                                        {{{15, 10}}, {"hall", "buyu_first", "vip"}},
                                        {{{292, 24000}}, {"hall", "buyu_first", "recharge"}}}));
}

TEST_F(FishDeliveryTest, TheFirstRechargeRecordKeepsItsFirstOrderAndRenewsItsItems) {
  EXPECT_TRUE(PayUser(FishOrder("a:1:{i:15;i:5000;}")));
  // The data column maps each item to its amount and the time of the recharge. Item 287 is not in
  // the order's own items, so it comes from the catalogue entry of buyu_first.
  EXPECT_EQ(
      db_.Query("SELECT userid, product_id, channel_id, data, time, money, order_id FROM "
                "first_recharge_fish"),
      (Rows{{"4242", "2", "818",
             std::string(R"({"15":{"5000":")") + kNow + R"("},"287":{"1":")" + kNow + R"("}})",
             kNow, "600", "2612261020300001"}}))
      << "287 and 288 both listed: 287 alone is recorded";

  // Without a later clock the renewed item times would equal the old ones and prove nothing.
  clock_.Advance(std::chrono::hours(1));
  dao::LogPayModel second = FishOrder("a:1:{i:15;i:5000;}");
  second.OrderID = "2612261120300002";
  second.Money = 1000;
  EXPECT_TRUE(PayUser(second));
  // Only the times inside data move to 11:20:30. The time, money and order number stay those of
  // the first order, although the second paid 1000.
  EXPECT_EQ(db_.Query("SELECT data, time, money, order_id FROM first_recharge_fish"),
            (Rows{{R"({"15":{"5000":"2026-12-26 11:20:30"},"287":{"1":"2026-12-26 11:20:30"}})",
                   kNow, "600", "2612261020300001"}}));
}

TEST_F(FishDeliveryTest, AStageThatCannotReadItsItemsStopsAndIsRecorded) {
  EXPECT_FALSE(PayUser(FishOrder("a:1:{i:15;")));
  // Well-formed text, but its keys 0 and 1 make it a plain list, not a map from item id to amount,
  // so it is refused like the truncated text before it.
  EXPECT_FALSE(PayUser(FishOrder("a:2:{i:0;i:5;i:1;i:6;}")));
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(FailMessages(),
            (std::vector<std::string>{"捕鱼道具反序列化出错！", "捕鱼道具反序列化出错！"}));
  EXPECT_TRUE(counted_.empty());

  ClearRows();
  // Calls the stage directly to see its fail text, which PayUser reduces to a bool. The goods
  // items are readable and go out; the VIP text then stops the stage before the order is counted
  // or recorded.
  auto [stage, ok] = NormalGift(FishOrder("a:1:{i:15;i:100;}", "a:1:{i:15;"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(base::Text(stage["fail"]), "VIP反序列化出错！");
  EXPECT_EQ(Ops().size(), 1u) << "the goods items went out before";
  EXPECT_EQ(FailMessages(), std::vector<std::string>{"捕鱼VIP赠送反序列化出错！"});
  EXPECT_TRUE(counted_.empty());
  EXPECT_TRUE(db_.Query("SELECT * FROM first_recharge_fish").empty());
}

// The bad amount costs only its own item: 16 stays in the operation with 0, item 15 keeps its 100,
// and the delivery still succeeds with one prop_fail row.
TEST_F(FishDeliveryTest, AnAmountThatIsNoNumberGoesAsZeroAndIsRecorded) {
  EXPECT_TRUE(PayUser(FishOrder("a:2:{i:15;i:100;i:16;d:1.5;}")));
  EXPECT_EQ(Ops().front(), (PropOp{{{15, 100}, {16, 0}}, {"hall", "buyu_first", ""}}));
  EXPECT_EQ(FailMessages(), std::vector<std::string>{"捕鱼道具数量不是整数"});
}

TEST_F(FishDeliveryTest, AnAmountTextWithAPlusSignIsItsNumber) {
  EXPECT_TRUE(PayUser(FishOrder(R"(a:1:{i:15;s:2:"+5";})")));
  EXPECT_EQ(Ops().front(), (PropOp{{{15, 5}}, {"hall", "buyu_first", ""}}));
  EXPECT_TRUE(FailMessages().empty());
}

TEST_F(FishDeliveryTest, WithoutGoodsItemsTheRestStillFollows) {
  // An empty text and an empty serialized map both mean no goods items. Neither is a parse error,
  // and no empty goods operation is sent.
  for (std::string none : {"", "a:0:{}"}) {
    SCOPED_TRACE(none);
    ClearRows();
    const size_t before = Ops().size();
    EXPECT_TRUE(PayUser(FishOrder(none, "a:1:{i:15;i:10;}")));
    EXPECT_EQ(OpsSince(before),
              (std::vector<PropOp>{{{{15, 10}}, {"hall", "buyu_first", "vip"}},
                                   {{{292, 24000}}, {"hall", "buyu_first", "recharge"}}}));
    EXPECT_EQ(counted_.size(), 1u);
    EXPECT_EQ(db_.Query("SELECT count(*) FROM first_recharge_fish"), (Rows{{"1"}}));
  }
  EXPECT_EQ(Reads(), 0) << "no read of the user's items";
}

// A refused operation does not stop the ones after it: goods, VIP items and credit are each tried
// and each leaves its own row. Success here means the stage ran to its end, so the order is still
// counted.
TEST_F(FishDeliveryTest, RefusedOperationsAreRecordedAndTheStageStillSucceeds) {
  prop_.SetResultCode(1);
  EXPECT_TRUE(PayUser(FishOrder("a:1:{i:15;i:100;}", "a:1:{i:15;i:10;}")));
  const std::string no = "2612261020300001";
  EXPECT_EQ(FailMessages(),
            (std::vector<std::string>{"捕鱼道具操作失败", "捕鱼VIP赠送发货失败: VIP赠送道具失败",
                                      "捕鱼记录步骤失败:道具操作失败"}));
  EXPECT_TRUE(Logged("ERR", "道具操作失败,用户ID:4242,订单ID:" + no +
                                ",捕鱼-道具操作结果:false, MSG：道具操作失败"));
  EXPECT_TRUE(
      Logged("ERR", "道具操作失败,订单ID:" + no + ",捕鱼VIP-道具操作结果:false, MSG:道具操作失败"));
  EXPECT_TRUE(Logged("ERR", "VANTU操作失败,用户ID:4242,订单ID:" + no +
                                ",捕鱼-道具操作结果:false ,MSG:道具操作失败"));
  EXPECT_EQ(counted_.size(), 1u);
}

// The difference is taken between dates, not hours: from 23:00 on the 25th to 00:00 on the 26th is
// one day, while 23 hours within the 26th are none. An earlier first argument gives a negative
// count.
TEST(TimeSub, CountsLocalCalendarDays) {
  auto at = [](int day, int hour) {
    return base::FromLocal({.year = 2026, .month = 12, .day = day, .hour = hour});
  };
  EXPECT_EQ(TimeSub(at(26, 0), at(25, 23)), 1);
  EXPECT_EQ(TimeSub(at(26, 23), at(26, 0)), 0);
  EXPECT_EQ(TimeSub(at(1, 0), at(26, 12)), -25);
}

}  // namespace
}  // namespace options
