#include "payutils/order_no.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/sprintf.h"
#include "base/strings.h"
#include "common/logs/logs.h"
#include "common/uidgen/uidgen.h"
#include "configs/conn.h"

namespace payutils {
namespace {

// The numbers this process handed out in the last few seconds of the local day. Past 1000 orders
// in one second the generator's last three digits come round again, and with the same
// millisecond digits the number would repeat; a repeat draws the next id instead.
class IssuedNumbers {
 public:
  // True when `no` was not handed out before; `second` is the number's date and seconds part.
  bool Claim(const std::string& second, const std::string& no) {
    std::lock_guard lock(mu_);
    // Keep the current second and the two before it: readings of concurrent callers can arrive
    // slightly out of order.
    while (by_second_.size() > 3) by_second_.erase(by_second_.begin());
    return by_second_[second].insert(no).second;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    by_second_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::string>> by_second_;
};

IssuedNumbers& Issued() {
  static IssuedNumbers* issued = new IssuedNumbers;
  return *issued;
}

// Enough draws for the generator's last three digits to take every value once.
constexpr int kDrawsPerNumber = 1000;

}  // namespace

namespace testing {
void ForgetIssuedNumbers() { Issued().Forget(); }
}  // namespace testing

namespace {

// A number is handed out when claim(second, number) gives true; false draws the next id.
using Claim = std::function<base::Result<bool>(const std::string& second, const std::string& no)>;

base::Result<std::string> DrawOrderNo(base::SysTime now, const Claim& claim) {
  // The start of the local day, made from the local date's fields, as the seconds part counts
  // from it (a day with a daylight-saving change is longer or shorter than 86400 seconds).
  const base::LocalTime local = base::ToLocal(now);
  std::optional<base::SysTime> midnight =
      base::TryFromLocal({.year = local.year, .month = local.month, .day = local.day});
  if (!midnight) return base::Fail("cannot read back the local date " + base::DateText(now));
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *midnight).count();

  // The 12th and 13th decimal digits of the Unix time in nanoseconds: the tens and units of the
  // millisecond.
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t millis = (nanos / 1000000) % 100;

  // "YYMMDD" and the seconds of the day in five digits, then the millisecond's two digits.
  std::string second;
  base::AppendZeroPadded(second, local.year % 100, 2);
  base::AppendZeroPadded(second, local.month, 2);
  base::AppendZeroPadded(second, local.day, 2);
  base::AppendZeroPadded(second, seconds, 5);
  std::string prefix = second;
  base::AppendZeroPadded(prefix, millis, 2);
  for (int draw = 0; draw < kDrawsPerNumber; ++draw) {
    std::string uid = std::to_string(common::uidgen::GetId());
    std::string no = prefix + uid.substr(uid.size() - 3);
    base::Result<bool> claimed = claim(second, no);
    if (!claimed) return base::Fail(std::move(claimed.error()));
    if (*claimed) return no;
  }
  return base::Fail("every order number of " + prefix + " is taken");
}

}  // namespace

base::Result<std::string> BuildOrderNo(base::SysTime now) {
  return DrawOrderNo(now, [](const std::string& second, const std::string& no) {
    return base::Result<bool>(Issued().Claim(second, no));
  });
}

base::Result<std::string> ReserveOrderNo(platform::redis::Client& redis, base::SysTime now) {
  return DrawOrderNo(
      now, [&](const std::string& second, const std::string& no) -> base::Result<bool> {
        if (!Issued().Claim(second, no)) return false;
        base::Result<platform::redis::Reply> set =
            redis.Do({"SET", kOrderNoKeyPrefix + no, "1", "NX", "EX",
                      std::to_string(kOrderNoReservation.count())});
        if (!set) {
          common::logs::Error("order number reservation failed:", set.error().Text());
          return base::Fail(std::move(set.error()));
        }
        // OK when this call made the key; nil when another instance holds the number.
        return set->type == platform::redis::Reply::Type::kStatus;
      });
}

base::Result<std::string> ReserveOrderNo(base::SysTime now) {
  return ReserveOrderNo(*configs::GetRedis(), now);
}

base::Result<std::string> BaiDuBuildOrderNo(platform::redis::Client& redis, base::SysTime now) {
  base::Result<int64_t> n = redis.HIncrBy(kBaiduCounterKey, kBaiduCounterField, 1);
  if (!n) {
    common::logs::Error(n.error().Text());
    return base::Fail(std::move(n.error()));
  }
  if (*n >= kBaiduCounterMax) {
    // Back to 1 for the next call; this call keeps the value it drew.
    if (auto del = redis.HDel(kBaiduCounterKey, {kBaiduCounterField}); !del) {
      common::logs::Error(del.error().Text());
    }
  }
  if (*n < 1 || *n > kBaiduCounterMax) {
    base::Error err(base::Sprintf("baidu order counter out of range: %d", *n));
    common::logs::Error(err.Text());
    return base::Fail(std::move(err));
  }
  return base::YearMonthText(now) + base::Sprintf("%07d", *n);
}

base::Result<std::string> BaiDuBuildOrderNo(base::SysTime now) {
  return BaiDuBuildOrderNo(*configs::GetRedis(), now);
}

}  // namespace payutils
