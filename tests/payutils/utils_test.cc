/*
 * Checks the date, id, random number, digest and list helpers against fixed values. The fixture
 * sets the local time zone before each test, and tests that depend on the current time install a
 * fake clock, which the fixture removes afterwards.
 */
#include "payutils/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace payutils {
namespace {

class PayUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  // The fake clocks are locals of the test bodies, so the pointer must be dropped before later
  // code reads the time.
  void TearDown() override { base::SetClock(nullptr); }
};

TEST_F(PayUtilsTest, MondayOfTheWeek) {
  struct Case {
    std::string day;
    std::string monday;
  } cases[] = {
      {"2024-05-06 00:00:00", "2024-05-06"},  // a Monday is its own
      {"2024-05-12 23:59:59", "2024-05-06"},  // a Sunday goes back six days
      {"2024-05-01 12:00:00", "2024-04-29"},  // across a month
      {"2025-01-05 08:00:00", "2024-12-30"},  // a Sunday across a year
  };
  for (const Case& c : cases) {
    auto t = base::ParseLocal(c.day, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(t) << c.day;
    EXPECT_EQ(GetMondayDate(*t), c.monday) << c.day;
  }
}

TEST_F(PayUtilsTest, UniqidOfTheClock) {
  base::FakeClock clock(base::FromUnixSeconds(1714962030) + std::chrono::nanoseconds(456789123));
  base::SetClock(&clock);
  // After the prefix, 66383e6e is the second 1714962030 in hex. The tail 8d883 is 579715, the
  // nanoseconds since the epoch modulo 2^20, not the microseconds.
  EXPECT_EQ(Uniqid("ab"), "66383e6e8d883ab");
  EXPECT_EQ(Uniqid(""), "66383e6e8d883");
}

TEST_F(PayUtilsTest, RangeNumberIsSeededWithTheSecond) {
  // The upper bound is exclusive: 7 to 8 leaves only 7, and the empty range 5 to 5 gives the lower
  // bound.
  EXPECT_EQ(GenerateRangeNum(5, 5), 5);
  EXPECT_EQ(GenerateRangeNum(7, 8), 7);
  base::FakeClock clock(base::FromUnixSeconds(1714962030));
  base::SetClock(&clock);
  int64_t first = GenerateRangeNum(1000, 9999);
  EXPECT_GE(first, 1000);
  EXPECT_LT(first, 9999);
  EXPECT_EQ(GenerateRangeNum(1000, 9999), first) << "same second, same seed";
  // The whole range of int64_t does not overflow.
  int64_t wide = GenerateRangeNum(INT64_MIN, INT64_MAX);
  // The width of this range is 2^64 - 1, which does not fit in int64_t.
  EXPECT_LT(wide, INT64_MAX);
}

TEST_F(PayUtilsTest, DigestAndMembership) {
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(StringInArr("b", {"a", "b"}));
  EXPECT_FALSE(StringInArr("c", {"a", "b"}));
  EXPECT_FALSE(StringInArr("", {}));
  EXPECT_TRUE(InIntArray(264, {263, 264}));
  EXPECT_FALSE(InIntArray(408, {263, 264}));
}

}  // namespace
}  // namespace payutils
