// The recharge caps against the order database: the daily cap's boundary with rows of the
// database's current date (by ID card, else by user), a database that does not answer refusing
// the order, the recharge-limit flag's day and month limits of the sample parameter catalogue,
// and the daily-first-recharge count over delivered orders.
#include "options/recharge_cap.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/db_test_support.h"
#include "options/rules_fixture.h"
#include "support/catalogue_dir.h"
#include "support/env.h"

namespace options {
namespace {

class RechargeCapTest : public testing::RulesTest {
 protected:
  // A paid order's ID-card row of the fixed clock's month; `daysAgo` before the database's date.
  void Recharge(int64_t user, const std::string& card, int64_t money, int daysAgo = 0) {
    OrderDB().Exec(
        "INSERT INTO idcard_for_recharge_2612 (userid, idcard, `date`, order_id, money) "
        "VALUES (" +
        std::to_string(user) + ", '" + card + "', DATE_FORMAT(CURDATE() - INTERVAL " +
        std::to_string(daysAgo) + " DAY, '%Y-%m-%d'), 'o', " + std::to_string(money) + ")");
  }
  // Points the order pool at a port where no database listens.
  void StopDatabase() {
    platform::mysql::Options o;
    o.host = "127.0.0.1";
    o.port = testsupport::FreePort();
    o.user = "root";
    o.database = "gone";
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.acquire_timeout = std::chrono::milliseconds(2000);
    configs::testing::SetMySQLLog(common::db::Database{.DB = platform::mysql::Pool::Open(o)});
  }
};

TEST_F(RechargeCapTest, DailyCapRefusesATotalOfTwoMillion) {
  Recharge(1, "card-a", 1500000);
  Recharge(1, "card-a", 499000);
  Recharge(2, "card-a", 0);          // another user, same card
  Recharge(1, "card-a", 900000, 1);  // yesterday
  Recharge(3, "", 1999999);
  struct Case {
    const char* name;
    int64_t price;
    uint64_t user;
    std::string card;
    bool ok;
    int64_t sum;
  } cases[] = {
      {"no row today", 5000000, 9, "card-z", true, 0},
      {"card total exactly the cap", 1000, 2, "card-a", false, 1999000},
      {"card total one below", 999, 2, "card-a", true, 1999000},
      {"without card by user", 1, 3, "", false, 1999999},
      {"without card by user, below", 0, 3, "", true, 1999999},
  };
  for (const Case& c : cases) {
    base::Result<DailyRecharge> got = CheckDailyRechargeAmount(c.price, c.user, c.card);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->ok, c.ok) << c.name;
    EXPECT_EQ(got->sum, c.sum) << c.name;
  }
}

TEST_F(RechargeCapTest, DatabaseFailuresRefuseTheCapButNotTheFlags) {
  OrderDB().Exec("DROP TABLE idcard_for_recharge_2612");
  EXPECT_FALSE(CheckDailyRechargeAmount(100, 1, "card-a").has_value()) << "no month table";
  StopDatabase();
  base::Result<DailyRecharge> got = CheckDailyRechargeAmount(100, 1, "card-a");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Text().empty());
  EXPECT_FALSE(PayLimit(100, 0, 1, "card-a"));
  EXPECT_TRUE(PayLimit(100, 200000, 1, "card-a")) << "the day limit needs no query";
  EXPECT_FALSE(CheckIsDailyFirstRecharge(1, "2026-12-26"));
}

TEST_F(RechargeCapTest, RechargeLimitFlagOfDayAndMonth) {
  // Sample limits: day_max 200000, month_max 2000000.
  Recharge(1, "card-a", 1900000, 3);
  Recharge(2, "card-b", 1899999, 3);
  Recharge(0, "card-c", 1900000, 3);
  struct Case {
    const char* name;
    int64_t price, day;
    uint64_t user;
    std::string card;
    bool flagged;
  } cases[] = {
      {"day total equal to day_max", 100000, 100000, 9, "", false},
      {"day total above day_max", 100000, 100001, 9, "", true},
      {"month above month_max", 100001, 0, 1, "card-x", true},
      {"month equal to month_max", 100000, 0, 1, "card-x", false},
      {"month of another user", 100001, 0, 2, "card-a", false},
      {"user 0 by ID card", 100001, 0, 0, "card-c", true},
      {"no month row", 100000, 0, 5, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PayLimit(c.price, c.day, c.user, c.card), c.flagged) << c.name;
  }

  {
    testsupport::CatalogueDir dir;
    dir.Write("param.yaml", "recharge_limit: {day_max: 0, month_max: 0}\n");
    ASSERT_TRUE(configs::InitParams());
    EXPECT_FALSE(PayLimit(100000000, 100000000, 1, "card-a"));
  }
  ASSERT_TRUE(configs::InitParams());  // the samples again, once the test's directory is gone
}

// With month_max set the day's check reads the month's sum in the same query, each over its own
// rows (day: the card's, else the user's; month: the user's, else the card's for user 0), and
// the flag computed from it is the one of a query of its own.
TEST_F(RechargeCapTest, TheDaysCheckReadsTheMonthInTheSameQuery) {
  Recharge(1, "card-a", 1000);
  Recharge(2, "card-a", 200);  // another user, same card
  Recharge(1, "card-b", 30, 1);
  Recharge(0, "card-b", 5, 1);
  struct Case {
    const char* name;
    uint64_t user;
    std::string card;
    int64_t day;
    std::optional<int64_t> month;
  } cases[] = {
      {"day by card, month by user", 1, "card-a", 1200, 1030},
      {"both by user without a card", 2, "", 200, 200},
      {"user 0: both by card", 0, "card-b", 0, 35},
      {"no rows", 9, "card-z", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DailyRecharge> got = CheckDailyRechargeAmount(100, c.user, c.card);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(got->month_read);
    EXPECT_EQ(got->sum, c.day);
    EXPECT_EQ(got->month, c.month);
    for (int64_t price : {int64_t{100}, int64_t{1999000}}) {
      EXPECT_EQ(PayLimit(price, *got, c.user, c.card), PayLimit(price, got->sum, c.user, c.card))
          << price;
    }
  }
  EXPECT_TRUE(PayLimit(1999000, *CheckDailyRechargeAmount(100, 1, "card-a"), 1, "card-a"));
}

TEST_F(RechargeCapTest, DailyFirstRechargeCountsDeliveredOrdersOfTheDate) {
  auto order = [this](const char* no, int user, const char* date, int status) {
    OrderDB().Exec(std::string("INSERT INTO pay_2612 (order_id, userid, `date`, `status`, data, "
                               "vip_prop, prop) VALUES ('") +
                   no + "', " + std::to_string(user) + ", '" + date + "', " +
                   std::to_string(status) + ", '', '', '')");
  };
  order("2612260000000001", 1, "2026-12-26", 2);
  order("2612240000000001", 1, "2026-12-24", 1);
  EXPECT_FALSE(CheckIsDailyFirstRecharge(1, "2026-12-26"));
  EXPECT_TRUE(CheckIsDailyFirstRecharge(1, "2026-12-24")) << "paid, not delivered";
  EXPECT_TRUE(CheckIsDailyFirstRecharge(1, "2026-12-25"));
  EXPECT_TRUE(CheckIsDailyFirstRecharge(2, "2026-12-26"));
  EXPECT_TRUE(CheckIsDailyFirstRecharge(1, "2026-12-26 08:00:00")) << "a whole date and time";
}

}  // namespace
}  // namespace options
