#include "base/clock.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace base {
namespace {

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

// Not owned: an installed clock must outlive its use. Null selects the system clock.
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(SysTime t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<SysTime::duration>(d);
}

const Clock& GetClock() {
  // Loaded once, so a concurrent SetClock cannot swap the pointer between the test and the use.
  const Clock* c = g_clock.load();
  return c ? *c : SystemClock();
}

void SetClock(const Clock* clock) { g_clock.store(clock); }

SysTime Now() { return GetClock().Now(); }

int64_t UnixSeconds(SysTime t) {
  // Rounds down, where the cast alone rounds toward zero: -1.5 s casts to -1, the remainder is not
  // zero, so the result is -2. Exactly -2 s stays -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < SysTime::duration::zero() &&
                  t.time_since_epoch() % std::chrono::seconds(1) != SysTime::duration::zero()
              ? 1
              : 0);
}

namespace {

// The whole seconds SysTime holds, with room for a fraction of a second on either side.
constexpr int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;
constexpr int64_t kMinSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::min()).count() + 1;

// localtime_r of tt. localtime_r takes the C library's time-zone lock at every call, which the
// request threads then wait for one another on; a thread mostly asks again for a second it asked
// for a moment ago (the lines it logs and the order numbers it makes ask for now; a confirmation's
// counters for today, yesterday, the week's Monday and the month), so each thread keeps the
// broken-down times of the last few seconds it asked for, with the TZ setting they were made
// under, and takes the lock only for another second or another TZ.
struct tm LocalTm(time_t tt) {
  static constexpr int kKept = 4;
  struct Kept {
    time_t second[kKept];
    struct tm tm[kKept];
    int used = 0;  // entries filled
    int next = 0;  // the entry replaced next
    std::optional<std::string> zone;
  };
  thread_local Kept kept;
  const char* zone = std::getenv("TZ");
  const bool same_zone = zone ? kept.zone && *kept.zone == zone : !kept.zone;
  if (!same_zone) {
    kept.used = 0;
    kept.next = 0;
    if (zone) {
      kept.zone = zone;
    } else {
      kept.zone.reset();
    }
  }
  for (int i = 0; i < kept.used; ++i) {
    if (kept.second[i] == tt) return kept.tm[i];
  }
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return tm;
  kept.second[kept.next] = tt;
  kept.tm[kept.next] = tm;
  kept.next = (kept.next + 1) % kKept;
  if (kept.used < kKept) ++kept.used;
  return tm;
}

}  // namespace

SysTime FromUnixSeconds(int64_t s) {
  return SysTime(std::chrono::seconds(std::clamp(s, kMinSeconds, kMaxSeconds)));
}

std::optional<SysTime> TryFromUnixSeconds(int64_t s) {
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return SysTime(std::chrono::seconds(s));
}

LocalTime ToLocal(SysTime t) {
  int64_t secs = UnixSeconds(t);
  auto frac = t.time_since_epoch() - std::chrono::seconds(secs);
  const struct tm tm = LocalTm(static_cast<time_t>(secs));
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(frac).count();
  lt.weekday = tm.tm_wday;
  lt.yearday = tm.tm_yday;
  return lt;
}

namespace {

// mktime of the local date and time, in seconds since the epoch.
int64_t LocalSeconds(const LocalTime& lt) {
  struct tm tm {};
  tm.tm_year = lt.year - 1900;
  tm.tm_mon = lt.month - 1;
  tm.tm_mday = lt.day;
  tm.tm_hour = lt.hour;
  tm.tm_min = lt.minute;
  tm.tm_sec = lt.second;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

SysTime WithNanos(SysTime t, int64_t nanos) {
  return t + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace

SysTime FromLocal(const LocalTime& lt) {
  return WithNanos(FromUnixSeconds(LocalSeconds(lt)), lt.nanos);
}

std::optional<SysTime> TryFromLocal(const LocalTime& lt) {
  std::optional<SysTime> t = TryFromUnixSeconds(LocalSeconds(lt));
  if (!t) return std::nullopt;
  return WithNanos(*t, lt.nanos);
}

std::string FormatLocal(SysTime t, const char* format) {
  const struct tm tm = LocalTm(static_cast<time_t>(UnixSeconds(t)));
  char buf[256];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string DateTimeText(SysTime t) { return FormatLocal(t, "%Y-%m-%d %H:%M:%S"); }
std::string DateText(SysTime t) { return FormatLocal(t, "%Y-%m-%d"); }
std::string YearMonthText(SysTime t) { return FormatLocal(t, "%y%m"); }

std::optional<SysTime> ParseLocal(std::string_view text, const char* format) {
  std::string s(text);
  struct tm tm {};
  const char* end = strptime(s.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  tm.tm_isdst = -1;
  return TryFromUnixSeconds(mktime(&tm));
}

}  // namespace base
