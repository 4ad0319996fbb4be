// The recharge totals of a delivered order against MariaDB (account total, prop_fail, the jackpot
// ranking), the switch hash on Redis, the user data on the MongoDB stand-in, the prop server
// stand-in (VIP experience) and the Kafka mock cluster (the "tiredness" event read back).
#include "options/recharge_total.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "configs/config.h"
#include "configs/kafka.h"
#include "dao/user.h"
#include "options/paid_rig.h"
#include "standins/kafka/kafka.h"
#include "support/kafka.h"

namespace options {
namespace {

using dao::as::ActiveSwitch;
using Rows = std::vector<std::vector<std::optional<std::string>>>;

constexpr int64_t kBuyer = 42;
constexpr char kToday[] = "2026-12-26";
// Levels of 100 and 300 yuan, and one whose value is a JSON number (never reached).
constexpr char kLevels[] =
    R"({"goodids":"goods5","grand_total":[)"
    R"({"level_value":"100","props":[{"props_id":"15","num":"1000"},{"props_id":"","num":"1"}]},)"
    R"({"level_value":"300","props":[{"props_id":"19","num":"30"}]},)"
    R"({"level_value":50,"props":[{"props_id":"15","num":"5"}]}]})";

// Builds a switch row that is open all day when its status is "1". The region "0" in its condition
// also admits the orders made by PaidOrder, whose region is "12".
ActiveSwitch Open(std::string id, std::string code, std::string data, std::string status = "1") {
  ActiveSwitch r;
  r.ID = std::move(id);
  r.Status = std::move(status);
  r.ActiveID = std::move(code);
  r.OpenCondition = R"({"region":"0"})";
  r.OpenTimes = R"({"time_start":"0:00:00","time_end":"23:59:59","type":"day"})";
  r.IsDebug = "0";
  r.Data = std::move(data);
  return r;
}

dao::LogPayModel PaidOrder(const std::string& no, int64_t money, std::string tag = "goods5") {
  dao::LogPayModel o;
  o.OrderID = no;
  o.UserID = kBuyer;
  o.Money = money;
  o.GoodsTag = std::move(tag);
  o.FromType = {.String = "hall", .Valid = true};
  // The last digit of the order number becomes the second, so 2612260000000002 starts at 10:00:02
  // and last_pay_time shows which order wrote it. An empty number would make substr throw.
  o.StartTime = "2026-12-26 10:00:0" + no.substr(no.size() - 1);
  o.AppID = 264;
  o.ChannelID = 31;
  o.Region = "12";
  o.Status = 2;
  return o;
}

class RechargeTotalTest : public testing::PaidTest {
 protected:
  void SetUp() override {
    PaidTest::SetUp();  // brand 2
    // The account starts at 100 while the buyer's user data has no pay_money yet, so the two
    // totals differ by 100 and cannot be mistaken for each other.
    ext_->Exec("INSERT INTO user (id, money) VALUES (42, 100)");
  }
  void TearDown() override {
    // The producer is held outside the fixture and talks to kafka_, a member of it, so it is let
    // go before the mock is destroyed.
    configs::SetKafkaProducer(nullptr);
    PaidTest::TearDown();
  }
  void StartKafka() {
    // One partition, so the events can be read back from offset 0 in the order they were sent.
    ASSERT_TRUE(kafka_.CreateTopic(kTirednessTopic, 1).has_value());
    ASSERT_TRUE(kafka_.Start().has_value());
    platform::kafka::ProducerOptions o;
    o.brokers = kafka_.Address();
    o.send_timeout = std::chrono::seconds(10);
    auto producer = platform::kafka::Producer::Create(o);
    ASSERT_TRUE(producer.has_value()) << producer.error().Text();
    configs::SetKafkaProducer(std::move(*producer));
  }
  std::string UserValue(const std::string& key) {
    dao::UserData d = dao::testing::DataOf(kBuyer);
    // "<absent>" tells a key that was never written from one written as empty text.
    return d.contains(key) ? d.at(key) : "<absent>";
  }

  standins::KafkaMock kafka_;
};

// The experience sent under 19 is the amount in whole yuan, rounded down but at least 1: 550 gives
// 5 and 50 gives 1. The order with isfish set sends nothing to the prop server, yet its 900 still
// counts: 550 + 50 + 900 makes 1500 in pay_money, and 1600 in the user table with the starting
// 100.
TEST_F(RechargeTotalTest, VipExperienceAndAccountTotal) {
  SeedSwitches({}, {});
  struct Case {
    int64_t money;
    bool fish;
    std::vector<std::pair<int32_t, int64_t>> sent;  // empty: no operation
  } cases[] = {{550, false, {{19, 5}}}, {50, false, {{19, 1}}}, {900, true, {}}};
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.money);
    UpdateRechargeMoney(PaidOrder("2612260000000001", c.money), std::nullopt, c.fish);
    auto requests = prop_.Requests();
    ASSERT_EQ(requests.size(), seen + (c.sent.empty() ? 0 : 1));
    if (c.sent.empty()) continue;
    const standins::PropRequest& r = requests[seen++];
    EXPECT_EQ(r.OpType, "recharge");
    EXPECT_EQ(r.UserID, 42u);
    EXPECT_EQ(r.Entries, c.sent);
    EXPECT_EQ(r.Ext, (std::vector<std::string>{"hall", "goods5", "experience"}));
    EXPECT_EQ(r.Options, 0);
  }
  EXPECT_EQ(ext_->Query("SELECT money FROM user WHERE id = 42"), (Rows{{"1600"}}));
  EXPECT_EQ(UserValue("pay_money"), "1500");
  EXPECT_EQ(UserValue("last_pay_money"), "900");
  EXPECT_EQ(UserValue("last_pay_time"), "2026-12-26 10:00:01");
  EXPECT_EQ(UserValue("lcshl_money_2026-12-26"), "<absent>") << "no activity open";
  EXPECT_EQ(PropFailsOf("2612260000000001"), Rows{});

  // From here the prop server answers with a failure code, which must show both as a prop_fail row
  // and as an error line.
  prop_.SetResultCode(1);
  UpdateRechargeMoney(PaidOrder("2612260000000002", 200), std::nullopt, false);
  EXPECT_EQ(PropFailsOf("2612260000000002"), (Rows{{"道具操作失败"}}));
  auto errors = Logged("ERR");
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "道具操作失败,用户ID42,订单ID:2612260000000002,经验值增加错误,UserID:42,"
                      "订单：2612260000000002, MSG:道具操作失败"),
            errors.end());
}

TEST_F(RechargeTotalTest, AFailedAccountTotalLeavesAPropFailRow) {
  SeedSwitches({}, {});
  ext_->Exec("DROP TABLE user");
  UpdateRechargeMoney(PaidOrder("2612260000000003", 300), std::nullopt, /*isfish=*/true);
  Rows fails = PropFailsOf("2612260000000003");
  ASSERT_EQ(fails.size(), 1u);
  ASSERT_TRUE(fails[0][0].has_value());
  EXPECT_TRUE(fails[0][0]->starts_with("UpdateRechargeMoney用户金额写入失败: ")) << *fails[0][0];
  // The other totals are written all the same.
  EXPECT_EQ(UserValue("last_pay_money"), "300");
}

// In yuan, the day's total goes from 0 to 120 to 320. At 120 the 100 level is awarded, without its
// entry whose props_id is empty; at 320 the 300 level joins it and the first award stays as it
// was. The level given as the JSON number 50 is passed over both times.
TEST_F(RechargeTotalTest, TwoOrdersCrossAccumulatedLevelsAndRankTheJackpot) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  StartKafka();
  SeedSwitches({{Open("5", "lcshl", kLevels)}, {Open("11", "chdjc", R"({"goodids":"goods5"})")}},
               {});
  // Two earlier days, so that today must be appended to the list and not replace it.
  ASSERT_TRUE(dao::UpdateMongoUserInfo({{"lcshl_date", R"(["2026-12-24","2026-12-25"])"}},
                                       std::to_string(kBuyer)));

  // Paid for goods9 but exchanged for goods5: the activities see goods5.
  dao::PayDiamond diamond;
  diamond.TargetGoodstag = "goods5";
  UpdateRechargeMoney(PaidOrder("2612260000000001", 12000, "goods9"), diamond, false);
  EXPECT_EQ(UserValue("lcshl_money_2026-12-26"), "120");
  EXPECT_EQ(UserValue("lcshl_awards_2026-12-26"), R"({"100":{"awards":{"15":"1000"},"status":2}})");
  EXPECT_EQ(prop_.Requests().at(0).Ext.at(1), "goods9") << "experience names the paid goods";

  UpdateRechargeMoney(PaidOrder("2612260000000002", 20000), std::nullopt, false);
  EXPECT_EQ(UserValue("lcshl_money_2026-12-26"), "320");
  EXPECT_EQ(
      UserValue("lcshl_awards_2026-12-26"),
      R"({"100":{"awards":{"15":"1000"},"status":2},"300":{"awards":{"19":"30"},"status":2}})");
  EXPECT_EQ(UserValue("lcshl_date"), R"(["2026-12-24","2026-12-25","2026-12-26"])");
  // pay_money stays in the order's own unit while lcshl_money counts yuan: 32000 against 320.
  EXPECT_EQ(UserValue("pay_money"), "32000");
  EXPECT_EQ(UserValue("last_pay_money"), "20000");
  EXPECT_EQ(UserValue("last_pay_time"), "2026-12-26 10:00:02");

  auto events = testsupport::ReadKafka(kafka_.Address(), kTirednessTopic, 0, 0, 2);
  ASSERT_EQ(events.size(), 2u);
  // The switch's data travels as a JSON string inside the event, so the quotes in kLevels are
  // escaped once more.
  const std::string data_json = base::EncodeJson(std::string(kLevels)).value();
  EXPECT_EQ(events[0].value, R"({"data":)" + data_json + R"(,"id":42,"money":12000})");
  EXPECT_EQ(events[1].value, R"({"data":)" + data_json + R"(,"id":42,"money":20000})");

  const int64_t now = base::UnixSeconds(FixedNow());
  // Both orders are added up in one row for the user, the day and the activity: 12000 + 20000 =
  // 32000.
  EXPECT_EQ(log_->Query("SELECT userid, money, date, activeid, time FROM active_rank"),
            (Rows{{"42", "32000", kToday, "11", std::to_string(now)}}));

  // The next day: a new ranking row, a new day's total, the date listed once more.
  clock_.Advance(std::chrono::hours(24));
  // The order's start time still says 2026-12-26, so the new day's keys and ranking row follow the
  // clock. Its 50 yuan reach no level, which leaves the day's awards as an empty object.
  UpdateRechargeMoney(PaidOrder("2612270000000003", 5000), std::nullopt, false);
  EXPECT_EQ(UserValue("lcshl_money_2026-12-27"), "50");
  EXPECT_EQ(UserValue("lcshl_awards_2026-12-27"), "{}");
  EXPECT_EQ(UserValue("lcshl_date"), R"(["2026-12-24","2026-12-25","2026-12-26","2026-12-27"])");
  EXPECT_EQ(log_->Query("SELECT money, date FROM active_rank ORDER BY id"),
            (Rows{{"32000", kToday}, {"5000", "2026-12-27"}}));
}

TEST_F(RechargeTotalTest, NoOpenActivityWritesOnlyTheTotalsAndSendsNoEvent) {
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  StartKafka();
  // This switch differs from an open one in its status alone.
  SeedSwitches({{Open("5", "lcshl", kLevels, "0")}}, {});
  UpdateRechargeMoney(PaidOrder("2612260000000001", 12000), std::nullopt, false);
  EXPECT_EQ(UserValue("lcshl_money_2026-12-26"), "<absent>");
  EXPECT_EQ(UserValue("lcshl_awards_2026-12-26"), "<absent>");
  EXPECT_EQ(UserValue("lcshl_date"), "<absent>");
  EXPECT_EQ(UserValue("pay_money"), "12000");

  // The first event on the topic is the one of the order paid while the activity is open.
  SeedSwitches({{Open("5", "lcshl", kLevels)}}, {});
  UpdateRechargeMoney(PaidOrder("2612260000000002", 100), std::nullopt, false);
  // Had the order paid while the activity was closed sent an event, that one, with 12000, would be
  // read first.
  auto events = testsupport::ReadKafka(kafka_.Address(), kTirednessTopic, 0, 0, 1);
  ASSERT_EQ(events.size(), 1u);
  // The closing brace keeps a longer amount such as 1000 from matching.
  EXPECT_NE(events[0].value.find(R"("money":100})"), std::string::npos) << events[0].value;
  EXPECT_EQ(UserValue("lcshl_money_2026-12-26"), "1");
  EXPECT_EQ(UserValue("lcshl_awards_2026-12-26"), "{}");
}

}  // namespace
}  // namespace options
