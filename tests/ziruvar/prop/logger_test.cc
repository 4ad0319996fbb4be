/*
 * Pins the exact text of one log line under a fake clock, so the time, zone offset, tabs and
 * closing newline are compared literally.
 */
#include "ziruvar/prop/logger.h"

#include <gtest/gtest.h>

#include <source_location>

#include "base/clock.h"

namespace ziruvar::prop {
namespace {

TEST(DevelopmentLoggerTest, ALineHoldsTimeLevelCallingPlaceAndMessage) {
  // dev/test runs the tests with TZ=Asia/Shanghai.
  base::FakeClock clock(base::FromUnixSeconds(1700000000) + std::chrono::milliseconds(123));
  base::SetClock(&clock);
  const std::source_location here = std::source_location::current();
  std::string line = DevelopmentLogger::Line("INFO", "reconnection...", here);
  // Cleared before the check, since the fake clock lives on this test's stack.
  base::SetClock(nullptr);
  EXPECT_EQ(line, "2023-11-15T06:13:20.123+0800\tINFO\tprop/logger_test.cc:" +
                      std::to_string(here.line()) + "\treconnection...\n");
}

}  // namespace
}  // namespace ziruvar::prop
