#include "base/clock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "base/signals.h"
#include "base/sprintf.h"
#include "base/stdlog.h"

namespace base {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_F(ClockTest, LocalFormsInPinnedZone) {
  // 2024-05-06 10:20:30.456 in UTC+8.
  SysTime t = FromUnixSeconds(1714962030) + std::chrono::milliseconds(456);
  EXPECT_EQ(DateTimeText(t), "2024-05-06 10:20:30");
  EXPECT_EQ(DateText(t), "2024-05-06");
  EXPECT_EQ(YearMonthText(t), "2405");
  LocalTime lt = ToLocal(t);
  EXPECT_EQ(lt.year, 2024);
  EXPECT_EQ(lt.month, 5);
  EXPECT_EQ(lt.hour, 10);
  EXPECT_EQ(lt.nanos, 456000000);
  EXPECT_EQ(lt.weekday, 1);
  EXPECT_EQ(FromLocal(lt), t);
  // Local midnight lies 10 h 20 min 30 s, or 37230 seconds, before the instant above: 1714962030 -
  // 37230 = 1714924800.
  EXPECT_EQ(ParseLocal("2024-05-06", "%Y-%m-%d"), FromUnixSeconds(1714924800));
  EXPECT_FALSE(ParseLocal("2024-05-06x", "%Y-%m-%d"));
  EXPECT_FALSE(ParseLocal("garbage", "%Y-%m-%d"));
}

// Local forms are those of the zone in force at each call: the same second formatted again after
// the zone changed, and the seconds on either side of a daylight-saving change.
TEST_F(ClockTest, LocalFormsFollowTheZoneAndItsChanges) {
  const SysTime t = FromUnixSeconds(1714962030);
  EXPECT_EQ(DateTimeText(t), "2024-05-06 10:20:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateTimeText(t), "2024-05-06 02:20:30");
  EXPECT_EQ(ToLocal(t).hour, 2);
  setenv("TZ", "America/New_York", 1);
  tzset();
  // Clocks went forward from 02:00 EST to 03:00 EDT at 07:00 UTC on 2024-03-10.
  EXPECT_EQ(FormatLocal(FromUnixSeconds(1710053999), "%H:%M:%S %Z"), "01:59:59 EST");
  EXPECT_EQ(FormatLocal(FromUnixSeconds(1710054000), "%H:%M:%S %Z"), "03:00:00 EDT");
  EXPECT_EQ(FormatLocal(FromUnixSeconds(1710053999), "%H:%M:%S %z"), "01:59:59 -0500");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(DateTimeText(t), "2024-05-06 10:20:30");
  // More seconds asked for in turn than a thread keeps, twice over: each is its own.
  for (int round = 0; round < 2; ++round) {
    for (int day = 0; day < 6; ++day) {
      EXPECT_EQ(DateTimeText(t + std::chrono::hours(24 * day) + std::chrono::seconds(day)),
                base::Sprintf("2024-05-%02d 10:20:3%d", 6 + day, day));
    }
  }
}

// A moment holds the years 1678 to 2262: dates beyond are refused or stop at the bounds instead
// of wrapping round into other years.
TEST_F(ClockTest, DatesBeyondWhatAMomentHolds) {
  const struct {
    const char* text;
    LocalTime local;
  } beyond[] = {
      {"0026-01-31", {.year = 26, .month = 1, .day = 31}},
      {"4048-01-01", {.year = 4048, .month = 1, .day = 1}},
      {"1677-01-01", {.year = 1677, .month = 1, .day = 1}},
      {"2263-01-01", {.year = 2263, .month = 1, .day = 1}},
  };
  for (const auto& c : beyond) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(ParseLocal(c.text, "%Y-%m-%d"));
    EXPECT_FALSE(TryFromLocal(c.local));
  }
  EXPECT_EQ(DateText(*ParseLocal("2262-01-01", "%Y-%m-%d")), "2262-01-01");
  EXPECT_EQ(DateText(*ParseLocal("1678-01-01", "%Y-%m-%d")), "1678-01-01");
  EXPECT_FALSE(TryFromUnixSeconds(INT64_MAX / 1000000000));
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(INT64_MAX)), INT64_MAX / 1000000000 - 1);
  EXPECT_EQ(UnixSeconds(FromUnixSeconds(INT64_MIN)), INT64_MIN / 1000000000 + 1);
  EXPECT_EQ(DateText(FromLocal({.year = 4048, .month = 1, .day = 1})).substr(0, 4), "2262");
}

TEST_F(ClockTest, FakeClockDrivesNowAndPlainLogger) {
  FakeClock fake(FromUnixSeconds(1714962030));
  SetClock(&fake);
  EXPECT_EQ(StdLogLine("hello"), "2024/05/06 10:20:30 hello\n");
  fake.Advance(std::chrono::hours(24));
  EXPECT_EQ(DateText(Now()), "2024-05-07");
  // The fake lives on this stack frame, so the real clock must be back before the test returns.
  SetClock(nullptr);
  EXPECT_GT(UnixSeconds(Now()), 1714962030);
}

TEST(Signals, BlockedSignalReachesItsQueue) {
  // In a child process, so the signal mask and the signal task do not touch the test runner.
  pid_t pid = fork();
  if (pid == 0) {
    // Blocking comes first: an unblocked SIGTERM would by default end the child.
    BlockServiceSignals();
    auto ch = std::make_shared<Chan<int>>(1);
    NotifySignals(ch, {SIGTERM});
    kill(getpid(), SIGTERM);
    int got = 0;
    _exit(ch->RecvFor(got, std::chrono::seconds(5)) == ChanOp::kOk && got == SIGTERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base
