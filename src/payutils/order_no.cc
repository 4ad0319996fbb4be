#include "payutils/order_no.h"

#include <chrono>

#include "base/sprintf.h"
#include "common/logs/logs.h"
#include "common/uidgen/uidgen.h"
#include "configs/conn.h"

namespace payutils {

base::Result<std::string> BuildOrderNo(base::SysTime now) {
  // The start of the local day, read back from the day's date, as the seconds part counts from
  // it (a day with a daylight-saving change is longer or shorter than 86400 seconds).
  std::optional<base::SysTime> midnight = base::ParseLocal(base::DateText(now), "%Y-%m-%d");
  if (!midnight) return base::Fail("cannot read back the local date " + base::DateText(now));
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *midnight).count();

  // The 12th and 13th decimal digits of the Unix time in nanoseconds: the tens and units of the
  // millisecond.
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t millis = (nanos / 1000000) % 100;

  std::string uid = std::to_string(common::uidgen::GetId());
  return base::FormatLocal(now, "%y%m%d") + base::Sprintf("%05d%02d", seconds, millis) +
         uid.substr(uid.size() - 3);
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
