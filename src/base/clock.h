// Wall-clock time, replaceable in tests, and the local-time forms the service writes and reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A source of wall-clock time. The process uses the system clock unless a test installs its own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

// The system clock.
const Clock& SystemClock();

// A clock that stands still until a test sets or advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start = SysTime{}) : now_(start) {}
  SysTime Now() const override;
  void Set(SysTime t);
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  SysTime now_;
};

// The process-wide clock; SetClock(nullptr) restores the system clock.
const Clock& GetClock();
void SetClock(const Clock* clock);

// GetClock().Now().
SysTime Now();

// Seconds since the Unix epoch.
int64_t UnixSeconds(SysTime t);
// The moment s seconds after the epoch. SysTime counts nanoseconds in 64 bits, so it holds the
// years 1678 to 2262 only: FromUnixSeconds stops at the first or last second it holds, and
// TryFromUnixSeconds gives none for a moment outside them.
SysTime FromUnixSeconds(int64_t s);
std::optional<SysTime> TryFromUnixSeconds(int64_t s);

// A moment broken down in the local time zone (TZ).
struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanos = 0;  // fraction of the second
  int weekday = 0;    // 0 = Sunday
  int yearday = 0;    // 0-365
};
LocalTime ToLocal(SysTime t);
// The moment of a local date and time; fields out of range are normalised as mktime does.
// A moment SysTime cannot hold stops at its bounds (FromLocal) or gives none (TryFromLocal).
SysTime FromLocal(const LocalTime& lt);
std::optional<SysTime> TryFromLocal(const LocalTime& lt);

// strftime of the local time.
std::string FormatLocal(SysTime t, const char* format);

// Common local forms: "YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD", "YYMM".
std::string DateTimeText(SysTime t);
std::string DateText(SysTime t);
std::string YearMonthText(SysTime t);

// Parses text in the local time zone with a strptime format; the whole text must match, and a
// date SysTime cannot hold (before 1678 or after 2262) is refused as well.
std::optional<SysTime> ParseLocal(std::string_view text, const char* format);

}  // namespace base
