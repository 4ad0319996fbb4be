/*
 * Computes the next value of the counters that the user data keeps as texts. A stored text is
 * parsed, passed through one of the Advance functions and turned back into text by CounterText,
 * PreferentialText or PreciousText. These functions work on copies and write to no store, so a
 * caller can run them again on newer data. Dates are passed in, and CounterDates::At takes them
 * all from one time, so midnight cannot fall between them.
 */
#include "options/user_counters.h"

#include <chrono>

#include "base/json.h"
#include "base/saturating.h"
#include "base/sprintf.h"
#include "common/utils/utils.h"
#include "payutils/utils.h"

namespace options {

// The date is part of the key, so a new day finds no stored value and needs no reset.
std::string LcshlMoneyKey(const std::string& today) { return "lcshl_money_" + today; }
std::string LcshlAwardsKey(const std::string& today) { return "lcshl_awards_" + today; }

CounterDates CounterDates::At(base::SysTime t) {
  return {.today = base::DateText(t),
          .yesterday = base::DateText(t - std::chrono::hours(24)),
          .monday = payutils::GetMondayDate(t),
          .month = MonthMarker(t)};
}

// The month is not padded: month 3 of 2025 gives "2025-3", which as text differs from "2025-03".
std::string MonthMarker(base::SysTime t) {
  base::LocalTime lt = base::ToLocal(t);
  return std::to_string(lt.year) + "-" + std::to_string(lt.month);
}

base::Result<CounterObject> ParseCounterObject(std::string_view text) {
  CounterObject object;
  // An empty text is a counter not yet started; decoding it would be an error, since it is not
  // JSON.
  if (text.empty()) return object;
  if (base::Status st = base::DecodeJson(text, object); !st) return base::Fail(st.error());
  return object;
}

// An unreadable text gives an empty object here, so the next advance starts again at 1. Use
// ParseCounterObject where the error matters.
CounterObject ReadCounterObject(const dao::UserData& data, const std::string& key) {
  auto parsed = ParseCounterObject(ValueOf(data, key));
  return parsed ? std::move(*parsed) : CounterObject{};
}

std::string Member(const CounterObject& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? std::string() : it->second;
}

int64_t MemberCount(const CounterObject& object, const std::string& name) {
  return CountOf(Member(object, name));
}

int64_t CountOf(std::string_view text) {
  // No rule writes a negative count: one read back is taken for text that is not a number.
  const int64_t n = common::utils::Atoi64(text);
  return n < 0 ? 0 : n;
}

std::string ValueOf(const dao::UserData& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : it->second;
}

std::string CounterText(const CounterObject& object) { return base::EncodeJson(object).value(); }

namespace {

// The counter of a period: goes on while its member `period` holds the current period's text.
CounterObject AdvancePeriod(CounterObject counter, const char* period, const std::string& now) {
  // With sum "2", an order in the same period gives "3" and one in another period gives "1".
  // Members other than the period and the sum are kept either way.
  if (Member(counter, period) == now) {
    counter["sum"] = std::to_string(base::SaturatingAdd(MemberCount(counter, "sum"), 1));
  } else {
    counter[period] = now;
    counter["sum"] = "1";
  }
  return counter;
}

}  // namespace

CounterObject AdvanceDayCounter(CounterObject counter, const std::string& orderDate) {
  return AdvancePeriod(std::move(counter), "time", orderDate);
}

// Shares the members "time" and "sum" with the day counter, so the two cannot live in one object:
// each would restart the other.
CounterObject AdvanceWeekCounter(CounterObject counter, const std::string& monday) {
  return AdvancePeriod(std::move(counter), "time", monday);
}

CounterObject AdvanceLimitTimeCounter(CounterObject counter, const std::string& window) {
  return AdvancePeriod(std::move(counter), "tjlb_time", window);
}

// No period is stored with this count, so it never restarts.
std::string AdvancePlainCounter(std::string_view stored) {
  return std::to_string(base::SaturatingAdd(CountOf(stored), 1));
}

const base::FieldTable<PreferentialData>& PreferentialData::Fields() {
  static const base::FieldTable<PreferentialData> t{
      "PreferentialData",
      {
          {&PreferentialData::PayTime, "PayTime", {.json = "pay_time"}},
          {&PreferentialData::Continuous, "Continuous", {.json = "continuous"}},
      },
  };
  return t;
}

const base::FieldTable<PreciousData>& PreciousData::Fields() {
  static const base::FieldTable<PreciousData> t{
      "PreciousData",
      {
          {&PreciousData::PayTime, "PayTime", {.json = "pay_time"}},
          {&PreciousData::Count, "Count", {.json = "count"}},
      },
  };
  return t;
}

namespace {

// A stored text of a record with one count; a count below 0, which no rule writes, is taken
// for a member that is not a number: it reads as 0 and is the error.
template <class T>
std::pair<T, base::Status> ParseRecord(std::string_view text, int64_t T::*count,
                                       const char* name) {
  // The record is returned beside the error, so a caller can report the error and still go on with
  // a count that is not negative.
  T record;
  if (text.empty()) return {record, {}};
  base::Status st = base::DecodeJson(text, record);
  if (record.*count < 0) {
    // An error from decoding is kept rather than replaced by this one.
    if (st) st = base::Fail(base::Sprintf("json: %s %d is not a count", name, record.*count));
    record.*count = 0;
  }
  return {record, st};
}

}  // namespace

std::pair<PreferentialData, base::Status> ParsePreferentialData(std::string_view text) {
  return ParseRecord(text, &PreferentialData::Continuous, "continuous");
}

std::pair<PreciousData, base::Status> ParsePreciousData(std::string_view text) {
  return ParseRecord(text, &PreciousData::Count, "count");
}

std::string PreferentialText(const PreferentialData& d) { return base::EncodeJson(d).value(); }
std::string PreciousText(const PreciousData& d) { return base::EncodeJson(d).value(); }

PreferentialData AdvancePreferential(PreferentialData d, const CounterDates& dates) {
  // Must compare before PayTime is overwritten below. A run continues only from yesterday:
  // Continuous 4 becomes 5, while after a missed day it becomes 1.
  if (d.PayTime != dates.yesterday || d.Continuous < 0) d.Continuous = 0;
  d.PayTime = dates.today;
  d.Continuous = base::SaturatingAdd(d.Continuous, 1);
  return d;
}

PreciousData AdvancePrecious(PreciousData d, const CounterDates& dates) {
  // Counts within one day: a Count of 2 stored today becomes 3, and one stored on another day
  // becomes 1.
  if (d.PayTime != dates.today || d.Count < 0) d.Count = 0;
  d.PayTime = dates.today;
  d.Count = base::SaturatingAdd(d.Count, 1);
  return d;
}

std::optional<CounterObject> AdvanceFishCounters(CounterObject counters, const std::string& tag,
                                                 const configs::FishConfig& rules,
                                                 const CounterDates& dates) {
  // FishLimit comes first: a tag listed there skips the day and week rules. Its sum runs on across
  // days, and "time" only records the last order's date.
  if (rules.FishLimit.contains(tag)) {
    counters["time"] = dates.today;
    counters["sum"] = std::to_string(base::SaturatingAdd(MemberCount(counters, "sum"), 1));
    return counters;
  }
  bool day = rules.FishDayLimit.contains(tag), week = rules.FishWeekLimit.contains(tag);
  // Tells the caller that no rule counts this tag, as opposed to an object to store.
  if (!day && !week) return std::nullopt;
  if (day) counters = AdvanceDayCounter(std::move(counters), dates.today);
  if (week) {
    // The week's count sits under the Monday's own date because "time" and "sum" belong to the day
    // counter in this object. For a tag in both lists, a day sum of 2 and a week count of 4 become
    // 3 and 5. A new week starts a new member, and earlier ones stay.
    counters[dates.monday] =
        std::to_string(base::SaturatingAdd(MemberCount(counters, dates.monday), 1));
  }
  return counters;
}

// Drops the first five characters without checking them, so "goods160" gives 160. The length test
// also keeps substr from throwing on a shorter tag.
int64_t GoodsNumber(const std::string& tag) {
  if (tag.size() <= 5) return 0;
  return common::utils::Atoi64(std::string_view(tag).substr(5));
}

bool IsNumberedGoods(const std::string& tag) {
  int64_t k = GoodsNumber(tag);
  // Both ends belong to the range; a tag too short for a number gives 0 and falls outside.
  return k >= 150 && k <= 199;
}

}  // namespace options
