/*
 * Converts counter texts of the user data into objects, advances them by one purchase and turns
 * them back into text. A value is looked up with ValueOf, parsed, passed through one of the
 * Advance functions and encoded again; storing the result is left to the caller. The Advance
 * functions take their input by value and get their dates as arguments, so the outcome depends on
 * nothing but what is passed in. Day, week and limited-time counters share one rule,
 * AdvancePeriod, and differ only in the member that names the period.
 */
#include "options/user_counters.h"

#include <chrono>

#include "base/json.h"
#include "common/utils/utils.h"
#include "payutils/utils.h"

namespace options {

// With the date in the key, a new day finds no value and so starts from 0 without a reset step.
std::string LcshlMoneyKey(const std::string& today) { return "lcshl_money_" + today; }
std::string LcshlAwardsKey(const std::string& today) { return "lcshl_awards_" + today; }

CounterDates CounterDates::At(base::SysTime t) {
  return {.today = base::DateText(t),
          .yesterday = base::DateText(t - std::chrono::hours(24)),
          .monday = payutils::GetMondayDate(t),
          .month = MonthMarker(t)};
}

std::string MonthMarker(base::SysTime t) {
  // The month has no leading zero, so markers can be compared for equality but not by order:
  // "2021-10" sorts before "2021-9".
  base::LocalTime lt = base::ToLocal(t);
  return std::to_string(lt.year) + "-" + std::to_string(lt.month);
}

base::Result<CounterObject> ParseCounterObject(std::string_view text) {
  CounterObject object;
  // Checked first because empty text is not valid JSON and would otherwise come back as an error.
  if (text.empty()) return object;
  if (base::Status st = base::DecodeJson(text, object); !st) return base::Fail(st.error());
  return object;
}

CounterObject ReadCounterObject(const dao::UserData& data, const std::string& key) {
  auto parsed = ParseCounterObject(ValueOf(data, key));
  // The error is dropped here, so a damaged text behaves like a missing one and the next advance
  // restarts the count at 1.
  return parsed ? std::move(*parsed) : CounterObject{};
}

std::string Member(const CounterObject& object, const std::string& name) {
  auto it = object.find(name);
  return it == object.end() ? std::string() : it->second;
}

int64_t MemberCount(const CounterObject& object, const std::string& name) {
  return CountOf(Member(object, name));
}

int64_t CountOf(std::string_view text) { return common::utils::Atoi64(text); }

std::string ValueOf(const dao::UserData& data, const std::string& key) {
  auto it = data.find(key);
  return it == data.end() ? std::string() : it->second;
}

std::string CounterText(const CounterObject& object) { return base::EncodeJson(object).value(); }

namespace {

// The counter of a period: goes on while its member `period` holds the current period's text.
CounterObject AdvancePeriod(CounterObject counter, const char* period, const std::string& now) {
  // Compared as text, so any other period restarts the count, even an earlier one. {"sum": "2",
  // "time": "2021-03-08"} becomes sum "3" for 2021-03-08 and sum "1" for 2021-03-09. Other members
  // of the object are kept.
  if (Member(counter, period) == now) {
    counter["sum"] = std::to_string(MemberCount(counter, "sum") + 1);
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

CounterObject AdvanceWeekCounter(CounterObject counter, const std::string& monday) {
  return AdvancePeriod(std::move(counter), "time", monday);
}

CounterObject AdvanceLimitTimeCounter(CounterObject counter, const std::string& window) {
  return AdvancePeriod(std::move(counter), "tjlb_time", window);
}

std::string AdvancePlainCounter(std::string_view stored) {
  return std::to_string(CountOf(stored) + 1);
}

// The json names are the stored format; changing one would make existing user data read as if the
// member were missing.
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

template <class T>
std::pair<T, base::Status> ParseRecord(std::string_view text) {
  T record;
  if (text.empty()) return {record, {}};
  base::Status st = base::DecodeJson(text, record);
  // Returns the record even on an error, with whatever was filled in before it, where
  // ParseCounterObject gives up the whole object.
  return {record, st};
}

}  // namespace

std::pair<PreferentialData, base::Status> ParsePreferentialData(std::string_view text) {
  return ParseRecord<PreferentialData>(text);
}

std::pair<PreciousData, base::Status> ParsePreciousData(std::string_view text) {
  return ParseRecord<PreciousData>(text);
}

std::string PreferentialText(const PreferentialData& d) { return base::EncodeJson(d).value(); }
std::string PreciousText(const PreciousData& d) { return base::EncodeJson(d).value(); }

PreferentialData AdvancePreferential(PreferentialData d, const CounterDates& dates) {
  // Must be compared before PayTime is overwritten. A streak of 3 last paid yesterday becomes 4;
  // one last paid two days ago becomes 1. A date of today also differs from yesterday, so a second
  // call on the same day gives 1 as well.
  if (d.PayTime != dates.yesterday) d.Continuous = 0;
  d.PayTime = dates.today;
  ++d.Continuous;
  return d;
}

PreciousData AdvancePrecious(PreciousData d, const CounterDates& dates) {
  // Counts within one day only: 2 becomes 3 when the last purchase was today, and 1 when it was on
  // any other date.
  if (d.PayTime != dates.today) d.Count = 0;
  d.PayTime = dates.today;
  ++d.Count;
  return d;
}

std::optional<CounterObject> AdvanceFishCounters(CounterObject counters, const std::string& tag,
                                                 const configs::FishConfig& rules,
                                                 const CounterDates& dates) {
  // This limit wins over the other two. Its sum runs on across days, and time is only recorded,
  // not compared.
  if (rules.FishLimit.contains(tag)) {
    counters["time"] = dates.today;
    counters["sum"] = std::to_string(MemberCount(counters, "sum") + 1);
    return counters;
  }
  bool day = rules.FishDayLimit.contains(tag), week = rules.FishWeekLimit.contains(tag);
  // No value tells the caller that there is nothing to store for this goods.
  if (!day && !week) return std::nullopt;
  if (day) counters = AdvanceDayCounter(std::move(counters), dates.today);
  // The week count lives under the Monday's date, apart from the day rule's sum and time, so both
  // fit in one object. A first order on Wednesday 2021-03-10 under both rules gives "2021-03-08":
  // "1", "sum": "1" and "time": "2021-03-10". A new week starts a new member, and older ones stay.
  if (week) counters[dates.monday] = std::to_string(MemberCount(counters, dates.monday) + 1);
  return counters;
}

int64_t GoodsNumber(const std::string& tag) {
  // Guards substr, which throws when the tag is shorter than five characters. The five skipped
  // characters themselves are not checked.
  if (tag.size() <= 5) return 0;
  return common::utils::Atoi64(std::string_view(tag).substr(5));
}

bool IsNumberedGoods(const std::string& tag) {
  int64_t k = GoodsNumber(tag);
  // Both ends belong to the range: goods150 and goods199 qualify, goods149 and goods200 do not.
  return k >= 150 && k <= 199;
}

}  // namespace options
