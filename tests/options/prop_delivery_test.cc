// The item operation against the prop-server stand-in: which results count as accepted, what
// travels of the ext list and the item ids, the failure line, and the prop_fail record.
#include "options/prop_delivery.h"

#include <gtest/gtest.h>

#include "options/delivery_fixture.h"

namespace options {
namespace {

using testing::PropOp;

class PropDeliveryTest : public testing::DeliveryTest {};

TEST_F(PropDeliveryTest, CodesZeroAndSevenAreAcceptedOthersRefusedWithTheFailureLine) {
  const std::vector<std::string> ext = {"a", "b", "c", "d"};
  prop_.SetResultCode(7);
  EXPECT_TRUE(OpDataXX(testing::kUser, "recharge", {{15, 100}}, ext, 0));
  prop_.SetResultCode(1);
  // Options 2 is binary 10, so its lowest bit is 0 and the request carries 0.
  EXPECT_FALSE(OpDataXX(testing::kUser, "recharge", {{15, 100}}, ext, 2));
  // The failure line prints all four ext entries although only three are sent. Comparing the whole
  // list also proves that code 7 logged no error.
  EXPECT_EQ(Logged("ERR"),
            std::vector<std::string>{"propClient OpDataXX fali: optype:recharge userid:4242 "
                                     "awards:map[15:100] ext:[a b c d] err:need try again"});
  std::vector<standins::PropRequest> sent = prop_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Ext, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(sent[1].Options, 0) << "only the lowest bit of the options travels";
}

TEST_F(PropDeliveryTest, ItemIdsTravelAsTheirLow32Bits) {
  EXPECT_TRUE(OpDataXX(testing::kUser, "recharge",
                       {{int64_t{1} << 31, 5}, {(int64_t{1} << 32) + 15, 6}}, {}, 0));
  // 2^31 wraps to INT32_MIN, and 2^32 + 15 keeps just 15. An empty ext list is padded to three
  // empty strings.
  EXPECT_EQ(Ops(), (std::vector<PropOp>{{{{INT32_MIN, 5}, {15, 6}}, {"", "", ""}}}));
}

TEST_F(PropDeliveryTest, AClosedClientRefusesAtOnce) {
  ziruvar::prop::ResetDefaultClient();
  EXPECT_FALSE(OpDataXX(testing::kUser, "recharge", {{15, 1}}, {"x"}, 0));
  EXPECT_EQ(Logged("ERR"),
            std::vector<std::string>{"propClient OpDataXX fali: optype:recharge userid:4242 "
                                     "awards:map[15:1] ext:[x] err:client has closed"});
  EXPECT_TRUE(prop_.Requests().empty());
}

TEST_F(PropDeliveryTest, AFailureRecordCopiesTheOrder) {
  RecordPropFail(Order("a:0:{}"), "操作道具失败");
  EXPECT_EQ(db_.Query("SELECT user_id, order_id, fail_msg, starttime, endtime, goodstag, "
                      "goodsname, money, status FROM prop_fail"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"4242", "2612261020300001", "操作道具失败", "2026-12-26 10:20:00", "", "goods12",
                 "6 yuan", "600", "1"}}));
  // With the table gone the insert fails, and the test sees that failure through the ERR line
  // alone.
  db_.Query("DROP TABLE prop_fail");
  RecordPropFail(Order("a:0:{}"), "操作道具失败");
  EXPECT_TRUE(Logged("ERR", "插入失败PropFail表失败，订单ID:2612261020300001"));
}

}  // namespace
}  // namespace options
