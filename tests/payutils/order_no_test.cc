#include "payutils/order_no.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/scope_guard.h"
#include "common/uidgen/uidgen.h"
#include "configs/config.h"
#include "configs/conn.h"
#include "support/redis.h"

namespace payutils {
namespace {

using std::chrono::milliseconds;
using testsupport::TestRedis;

base::SysTime At(int64_t unix_seconds, int64_t ms = 0) {
  return base::FromUnixSeconds(unix_seconds) + milliseconds(ms);
}

class OrderNoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    // The generator's ids are then (42 << 40) + 1, + 2, ...
    redis_.Command({"SET", "uidgen", "41"});
    ASSERT_TRUE(common::uidgen::Init(redis_.addr().Text(), "", "uidgen", redis_.db()));
    testing::ForgetIssuedNumbers();
  }

  platform::redis::Client Client() {
    platform::redis::Options o;
    o.addr = redis_.addr().Text();
    o.db = redis_.db();
    return platform::redis::Client(o);
  }

  TestRedis redis_;
};

TEST_F(OrderNoTest, LayoutAtFixedClocks) {
  // Draw ids until the next one ends in 789.
  while (common::uidgen::GetId() % 1000 != 788) {
  }
  struct Case {
    base::SysTime now;
    std::string want;  // uid digits are 789, 790, ... in the order of the cases
  } cases[] = {
      // 2024-05-06 10:20:30.456 local: 37230 seconds since midnight, milliseconds ...56.
      {At(1714962030, 456), "2405063723056789"},
      // Just after midnight, and the last second of the day.
      {At(1714924800, 7), "2405060000007790"},
      {At(1714924800 + 86399, 999), "2405068639999791"},
      // The last second of May: still the table month 2405.
      {At(1717171199, 120), "2405318639920792"},
      // One second later the number names June.
      {At(1717171200, 0), "2406010000000793"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> no = BuildOrderNo(c.now);
    ASSERT_TRUE(no) << no.error().Text();
    EXPECT_EQ(*no, c.want);
    EXPECT_EQ(no->substr(0, 4), base::YearMonthText(c.now)) << "month table of the same reading";
  }
}

// On a day with a daylight-saving change the seconds part counts the real seconds since the
// local midnight: 23 or 25 hours make the day.
TEST_F(OrderNoTest, SecondsOfADaylightSavingDayCountFromItsMidnight) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  base::ScopeGuard restore([] {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  });
  struct Case {
    base::SysTime now;
    std::string want;  // without the three digits of the id
  } cases[] = {
      // 2024-03-10 12:00:00.034 EDT: 11 hours after midnight EST.
      {At(1710086400, 34), "2403103960034"},
      // 2024-11-03 12:00:00.999 EST: 13 hours after midnight EDT.
      {At(1730653200, 999), "2411034680099"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> no = BuildOrderNo(c.now);
    ASSERT_TRUE(no) << no.error().Text();
    EXPECT_EQ(no->substr(0, 13), c.want);
    EXPECT_EQ(no->size(), 16u);
  }
}

TEST_F(OrderNoTest, ThousandNumbersOfSixteenThreadsInOneMillisecondAreDistinct) {
  // The same reading for all: only the generator's digits tell them apart, the tightest case.
  const base::SysTime now = At(1714962030, 456);
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 1000; i += 16) {
        base::Result<std::string> no = BuildOrderNo(now);
        std::lock_guard lock(mu);
        ASSERT_TRUE(no);
        EXPECT_EQ(no->size(), 16u);
        seen.insert(*no);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(OrderNoTest, PastAThousandInOneMillisecondSlotNumbersNeverRepeat) {
  // 1200 orders in one second, all in the same millisecond slot: the last three digits come round
  // after 1000 ids. The first 1000 numbers are distinct and every later one is refused, never a
  // repeat; one second later numbers are handed out again.
  const base::SysTime now = At(1714962030, 456);
  std::set<std::string> seen;
  int refused = 0;
  for (int i = 0; i < 1200; ++i) {
    base::Result<std::string> no = BuildOrderNo(now);
    if (!no) {
      EXPECT_EQ(no.error().Text(), "every order number of 2405063723056 is taken");
      ++refused;
      continue;
    }
    EXPECT_TRUE(seen.insert(*no).second) << *no << " handed out twice";
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(refused, 200);
  EXPECT_TRUE(BuildOrderNo(now + std::chrono::seconds(1)));
}

TEST_F(OrderNoTest, NumbersReservedByAnotherInstanceDrawTheNextId) {
  platform::redis::Client redis = Client();
  while (common::uidgen::GetId() % 1000 != 788) {
  }
  const base::SysTime now = At(1714962030, 456);
  // Another instance holds the number this draw would make.
  redis_.Command({"SET", "pay:order_no:2405063723056789", "1"});
  base::Result<std::string> no = ReserveOrderNo(redis, now);
  ASSERT_TRUE(no) << no.error().Text();
  EXPECT_EQ(*no, "2405063723056790");
  EXPECT_EQ(redis_.Command({"GET", "pay:order_no:2405063723056790"}), "1");
  const int64_t ttl = std::stoll(redis_.Command({"TTL", "pay:order_no:2405063723056790"}));
  EXPECT_GT(ttl, 100);
  EXPECT_LE(ttl, 120);

  // A Redis that does not answer: no number.
  platform::redis::Options o;
  o.addr = "127.0.0.1:1";
  platform::redis::Client away(o);
  EXPECT_FALSE(ReserveOrderNo(away, now));
}

TEST_F(OrderNoTest, BaiduCounterCountsAndRollsOver) {
  platform::redis::Client redis = Client();
  const base::SysTime june = At(1750000000);  // 2025-06-15
  struct Case {
    std::string stored;  // the field before the call; "" for none
    std::string want;
    std::string after;  // the field after the call
  } cases[] = {
      {"", "25060000001", "1"},
      {"41", "25060000042", "42"},
      // The call that draws the last value keeps it and removes the field.
      {"9999998", "25069999999", "<nil>"},
  };
  for (const Case& c : cases) {
    redis_.Command({"DEL", "b_order_no"});
    if (!c.stored.empty()) redis_.Command({"HSET", "b_order_no", "baidu", c.stored});
    base::Result<std::string> no = BaiDuBuildOrderNo(redis, june);
    ASSERT_TRUE(no) << c.stored << ": " << no.error().Text();
    EXPECT_EQ(*no, c.want);
    EXPECT_EQ(redis_.Command({"HGET", "b_order_no", "baidu"}), c.after) << c.stored;
  }
  // The next call, on the service's main Redis pointed at the same database, draws 1 again.
  configs::ConfAPI conf;
  conf.ListenPort = 8080;
  conf.Redis.Addr = redis_.addr().Text();
  conf.Redis.DB = redis_.db();
  ASSERT_TRUE(configs::reload(conf));
  ASSERT_TRUE(configs::initRedis(configs::GetRedisOptions()));
  base::Result<std::string> next = BaiDuBuildOrderNo(june);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(*next, "25060000001");
}

TEST_F(OrderNoTest, BaiduCounterErrorsGiveNoNumber) {
  platform::redis::Client redis = Client();
  // A key that is not a hash: the server's error comes back.
  redis_.Command({"SET", "b_order_no", "x"});
  base::Result<std::string> no = BaiDuBuildOrderNo(redis);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "WRONGTYPE Operation against a key holding the wrong kind of value");

  // A counter drawn past its end (two callers at the roll-over) gives an error, never an eight-
  // digit counter, and starts the counter again.
  redis_.Command({"DEL", "b_order_no"});
  redis_.Command({"HSET", "b_order_no", "baidu", "9999999"});
  no = BaiDuBuildOrderNo(redis);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().Text(), "baidu order counter out of range: 10000000");
  no = BaiDuBuildOrderNo(redis, At(1750000000));
  ASSERT_TRUE(no);
  EXPECT_EQ(*no, "25060000001");
}

}  // namespace
}  // namespace payutils
