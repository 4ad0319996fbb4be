#include "payutils/utils.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "common/utils/utils.h"

namespace payutils {

std::string Uniqid(std::string_view prefix) {
  base::SysTime now = base::Now();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return base::Sprintf("%08x%05x", base::UnixSeconds(now), nanos % 1048576) + std::string(prefix);
}

std::string Md5(std::string_view s) { return common::utils::Md5Sum(s); }

int64_t GenerateRangeNum(int64_t min, int64_t max) {
  if (min == max) return min;
  struct Generator {
    std::mutex mu;
    std::mt19937_64 engine;
  };
  static base::NoDestructor<Generator> gen;
  // The span as unsigned, so the full range of int64_t does not overflow.
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  std::lock_guard lock(gen->mu);
  gen->engine.seed(static_cast<uint64_t>(base::UnixSeconds(base::Now())));
  uint64_t draw = std::uniform_int_distribution<uint64_t>(0, span - 1)(gen->engine);
  return static_cast<int64_t>(static_cast<uint64_t>(min) + draw);
}

bool StringInArr(std::string_view str, const std::vector<std::string>& arr) {
  return std::ranges::find(arr, str) != arr.end();
}

bool InIntArray(int64_t need, const std::vector<int64_t>& needArr) {
  return std::ranges::find(needArr, need) != needArr.end();
}

std::string GetMondayDate(base::SysTime now) {
  base::LocalTime day = base::ToLocal(now);
  int back = day.weekday == 0 ? 6 : day.weekday - 1;
  // Calendar days from local midnight, normalised by FromLocal, so a daylight-saving change
  // within the week does not shift the date.
  base::LocalTime monday{.year = day.year, .month = day.month, .day = day.day - back};
  return base::DateText(base::FromLocal(monday));
}

}  // namespace payutils
