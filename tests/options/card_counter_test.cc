// The card-counter grant: the new expiry from the stored one, where it is kept (user data,
// memory_card), the notice and the two log records, and the map handed back.
#include "options/card_counter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "options/delivery_fixture.h"
#include "platform/hprose/value.h"

namespace options {
namespace {

namespace hp = platform::hprose;

class CardCounterTest : public testing::DeliveryTest {};

TEST_F(CardCounterTest, TheExpiryGoesOnFromACardThatStillRuns) {
  const int64_t now = base::UnixSeconds(FixedNow());
  const int64_t week = 7 * 86400;
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    int64_t expiry;
  };
  const std::vector<Case> cases = {
      {"no card", std::nullopt, now + week},
      {"an empty text", "", now + week},
      {"three days left", std::to_string(now + 3 * 86400), now + 3 * 86400 + week},
      {"ended a second ago", std::to_string(now - 1), now + week},
      {"ends now", std::to_string(now), now + week},
      {"not a number", "soon", now + week},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Query("DELETE FROM memory_card");
    // The stored data as the confirmation read it ("no card" runs first, on a new document).
    dao::UserFields stored{{"other", "kept"}};
    if (c.stored) stored["memory_card"] = *c.stored;
    ASSERT_TRUE(dao::UpdateMongoUserInfo(stored, std::to_string(testing::kUser)));
    dao::UserData data = dao::testing::DataOf(testing::kUser);
    auto [rest, out] = OptJpq(Order(""), {{401, 7}, {15, 5000}}, data);
    EXPECT_EQ(rest, (PropMap{{15, 5000}}));
    data["memory_card"] = std::to_string(c.expiry);
    EXPECT_EQ(out, data);
    EXPECT_EQ(dao::testing::DataOf(testing::kUser)["memory_card"], std::to_string(c.expiry));
    EXPECT_EQ(
        db_.Query("SELECT userid, app_id, channel_id, sum, type, expiry_time FROM memory_card"),
        (std::vector<std::vector<std::optional<std::string>>>{
            {"4242", "504", "3", "7", "recharge", std::to_string(c.expiry)}}));
    auto notices = VantuRequests("CmdMsg");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(
        notices.back().args,
        (hp::List{hp::Value(testing::kUser),
                  hp::Value("time=" + std::to_string(c.expiry - now) + "&type=memory_card_time")}));
  }
}

TEST_F(CardCounterTest, TwoLogRecordsCarryTheDaysAndTheirNegation) {
  dao::LogPayModel order = Order("");
  order.DeviceCode = "dev-1";
  order.Region = "cn";
  order.RoomID = 9;
  auto [rest, out] = OptJpq(order, {{401, 7}}, {});
  EXPECT_TRUE(rest.empty());
  auto records = VantuRequests("InsertSLS");
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    hp::Map want;
    // Counts are sent as text, first "7" and then "-7", with the other fields the same in both
    // records. The std::map fills the wanted list in ascending key order.
    for (auto& [k, v] : std::map<std::string, std::string>{{"app_id", "504"},
                                                           {"channel_id", "3"},
                                                           {"count", i == 0 ? "7" : "-7"},
                                                           {"devicecode", "dev-1"},
                                                           {"gameid", "12"},
                                                           {"region", "cn"},
                                                           {"roomid", "9"},
                                                           {"time", "2026-12-26 10:20:30"},
                                                           {"type", "hall"},
                                                           {"userid", "4242"}}) {
      want.emplace_back(hp::Value(k), hp::Value(v));
    }
    EXPECT_EQ(records[i].args, (hp::List{hp::Value("memory_card"), hp::Value(want)})) << i;
  }
}

// The negation of the lowest number of days stops at the highest instead of overflowing.
TEST_F(CardCounterTest, TheNegatedDaysStopAtTheTop) {
  (void)OptJpq(Order(""), {{401, INT64_MIN}}, {});
  auto records = VantuRequests("InsertSLS");
  ASSERT_EQ(records.size(), 2u);
  const auto* fields = records[1].args.at(1).AsMap();
  ASSERT_NE(fields, nullptr);
  auto count = std::find_if(fields->begin(), fields->end(),
                            [](const auto& kv) { return kv.first == hp::Value("count"); });
  ASSERT_NE(count, fields->end());
  EXPECT_EQ(count->second, hp::Value("9223372036854775807"));
}

TEST_F(CardCounterTest, FailedNoticesDoNotStopTheGrantAndAFailedWriteIsRecorded) {
  vantu_.vantu.SetErrorReply("CmdMsg", "service down");
  vantu_.vantu.SetErrorReply("InsertSLS", "service down");
  // One day is granted with both Vantu operations failing; the expiry is still now + 86400, and
  // the failed notice leaves a log line but no prop_fail row.
  auto [rest, out] = OptJpq(Order(""), {{401, 1}}, {});
  EXPECT_EQ(out["memory_card"], std::to_string(base::UnixSeconds(FixedNow()) + 86400));
  EXPECT_TRUE(Logged("ERR", "VANTU操作失败,4242 记牌器剩余时间VANTU返回:false"));
  EXPECT_TRUE(Fails().empty());

  // The expiry is the grant itself: a write that fails is a delivery that gave nothing.
  mongo_.FailNextCommands(10);
  (void)OptJpq(Order(""), {{401, 1}}, {});
  // The Vantu errors are still set during this second call, so the single row comes from the
  // failed MongoDB write alone.
  EXPECT_EQ(FailMessages(), std::vector<std::string>{"记牌器时间写入用户数据失败"});
  EXPECT_TRUE(Logged("ERR", "JPQ操作Redis失败:,用户ID:4242,订单ID:2612261020300001"));
}

}  // namespace
}  // namespace options
