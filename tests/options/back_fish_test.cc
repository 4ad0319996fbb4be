// The recharge broadcast as a subscriber of every broadcast channel receives it, on a Redis server
// of the test's own as the `by_redis` server (a publish reaches every subscriber of a server), and
// the first-recharge rows of an order database made from schema/.
#include "options/back_fish.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "after_delivery_fixture.h"
#include "platform/redis/subscription.h"
#include "support/redis.h"

namespace options {
namespace {

// Publishes recharge events through BackFish and reads them back as a subscriber, checking the
// channel, the exact text and the log line. SetUp points by_redis at a server of the test's own
// and subscribes before any test body runs, because Redis keeps no published message for later
// subscribers. Messages queue in publish order, so each BackFish call is paired with one Next()
// call; skipping one would shift the later checks. The order database supplies the rows behind
// firstCharge.
class BackFishTest : public testing::AfterDeliveryTest {
 protected:
  // Only the order database is asked for; vantu_ stays empty, so Sent() must not be called from
  // these tests.
  BackFishTest() : AfterDeliveryTest({.orders = true}) {}
  void SetUp() override {
    AfterDeliveryTest::SetUp();
    platform::redis::Options o;
    o.addr = by_redis_.addr().Text();
    ASSERT_TRUE(configs::initbyRedis(o).has_value());
    subscriber_ = std::make_unique<platform::redis::Client>(o);
    // All the channels the routing test expects are listened to, so an event sent to the wrong one
    // shows up as a mismatch instead of a timeout.
    auto sub = subscriber_->Subscribe({"devezAruvSoltema.topic.charge", "devezAruv.topic15.charge",
                                       "devezAruv.topic.charge", "devezAruvHall.topic.charge"});
    ASSERT_TRUE(sub) << sub.error().Text();
    sub_ = *sub;
  }
  void TearDown() override {
    // TearDown also runs when an assertion ended SetUp early, and then sub_ is still null.
    if (sub_) sub_->Close();
    AfterDeliveryTest::TearDown();
  }
  // The next message published: channel and text.
  std::pair<std::string, std::string> Next() {
    // After ten seconds without a message the expectation fails and an empty pair is returned;
    // parsing its empty text as JSON then throws in the caller.
    base::Result<platform::redis::Message> m = sub_->ReceiveFor(std::chrono::seconds(10));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::pair{m->channel, m->payload} : std::pair<std::string, std::string>{};
  }

  // Declared before the client and the subscription, so it is destroyed after both.
  testsupport::RedisServer by_redis_;
  std::unique_ptr<platform::redis::Client> subscriber_;
  std::shared_ptr<platform::redis::Subscription> sub_;
};

TEST_F(BackFishTest, EventTextOfAnOrder) {
  configs::EntityDeploy deploy;
  deploy.BroadcastIPFrom = "10.0.0.1";
  deploy.BroadcastIPTo = "59.1.1.1";
  SetBrand(2, deploy);
  // The row names order 2612261020300001, so that order reports firstCharge true, while the order
  // ending in 2 reports false against the same row.
  orders_->Exec(
      "INSERT INTO first_recharge_fish (userid, product_id, channel_id, data, time, money, "
      "order_id) VALUES (7001, 263, 818, '', '2026-12-26 10:20:00', 600, '2612261020300001')");
  dao::LogPayModel o = Order("buyu_first");
  o.GoodsName = R"(六元"礼包"&<b>)";
  o.Source = R"(sh"op)";
  o.DataID = 3;
  o.DataValue = 60000;
  o.Platform = 2;
  o.ProductID = 263;
  o.IsDebug = 1;
  o.IP = "10.0.0.1";
  o.Version = "1.0.1";
  BackFish(o, true);

  auto [channel, text] = Next();
  EXPECT_EQ(channel, "devezAruv.topic.charge");
  EXPECT_EQ(text,
            R"({"appId":264,"channalId":818,"dataId":3,"dataValue":60000,"date":"2026-12-26",)"
            R"("firstCharge":true,"goodsName":"六元\"礼包\"\u0026\u003cb\u003e",)"
            R"("goodsTag":"buyu_first","id":0,"ip":"59.1.1.1","isDebug":1,"money":600,)"
            R"("orderId":"2612261020300001","platform":2,"productId":263,"source":"sh\"op",)"
            R"("transactionId":"T-1","type":"wxpub","userId":7001,"version":"1.0.1"})");
  nlohmann::json parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["goodsName"], R"(六元"礼包"&<b>)");
  EXPECT_EQ(Logged("INF"), (std::vector<std::string>{"单包推送订单ID:2612261020300001"}));

  // The user's next order is not the first recharge; other addresses pass unchanged.
  o.OrderID = "2612261020300002";
  o.IP = "10.0.0.2";
  BackFish(o, true);
  nlohmann::json next = nlohmann::json::parse(Next().second);
  EXPECT_EQ(next["firstCharge"], false);
  EXPECT_EQ(next["ip"], "10.0.0.2");
}

// Brand 1 has a single channel whatever the other inputs. For the brand 2 and 3 rows a false flag
// picks the Hall channel; with a true flag, brand 2 has a separate channel for channel id 15.
TEST_F(BackFishTest, ChannelByBrandAppAndChannel) {
  struct Case {
    int64_t brand;
    bool fish;
    int64_t channel;
    std::string want;
  } cases[] = {
      {1, true, 15, "devezAruvSoltema.topic.charge"},
      {1, false, 818, "devezAruvSoltema.topic.charge"},
      {2, true, 15, "devezAruv.topic15.charge"},
      {2, true, 818, "devezAruv.topic.charge"},
      {2, false, 15, "devezAruvHall.topic.charge"},
      {3, false, 818, "devezAruvHall.topic.charge"},
  };
  for (const Case& c : cases) {
    SetBrand(c.brand);
    dao::LogPayModel o = Order("goods18");
    o.GameID = 226;
    o.ChannelID = c.channel;
    BackFish(o, c.fish);
    auto [channel, text] = Next();
    EXPECT_EQ(channel, c.want) << c.brand << " " << c.fish << " " << c.channel;
    EXPECT_EQ(nlohmann::json::parse(text)["channalId"], c.channel);
  }
  // The last row passes false, which logs this wording; the true flag logs the other wording seen
  // in the test above.
  EXPECT_EQ(Logged("INF").back(), "大厅推送订单ID:2612261020300001");
}

}  // namespace
}  // namespace options
