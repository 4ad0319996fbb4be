// The purchase counters kept in a user's data (the per-user map of texts of dao::UserData): their
// keys, the text format of every value, and the continue-or-restart rule of each. This is the one
// codec of those values; the order-side checks read them and the delivery side advances them.
//
// Reading never fails: a missing key, an empty text or a text that does not parse reads as an
// empty object, a missing member as "", and an empty or non-numeric count as 0; so does a count
// below 0, which no rule writes. Counts stop at the top of int64_t. Writing sets only
// the keys a writer names, so a delivery step goes: read the user data once, advance from the
// stored value, write the new text under the key alone.
//
//   base::Result<dao::UserData> data = dao::ReadMongoUserInfo(uid);  // a failure stops the step
//   options::CounterDates dates = options::CounterDates::Now();  // one reading of the clock
//   options::CounterObject day = options::AdvanceDayCounter(
//       options::ReadCounterObject(*data, tag), order.Date);
//   base::Status set =
//       dao::UpdateMongoUserInfo({{tag, options::CounterText(day)}}, std::to_string(uid));
//
// Value shapes (every member a JSON string unless marked):
//   day counter        {"sum": count, "time": order date}
//   week counter       {"sum": count, "time": the week's Monday}
//   month marker       "2021-3" (plain text)
//   limited-time pack  {"sum": count, "tjlb_time": window text}
//   plain counter      "4" (plain count)
//   daily special      {"continuous": number, "pay_time": date}      (PreferentialData)
//   daily treasure     {"count": number, "pay_time": date}           (PreciousData, key "precious")
//   fishing counters   {"sum": count, "time": date, "<Monday date>": count, ...}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/record.h"
#include "configs/fish.h"
#include "dao/user.h"

namespace options {

// A structured counter value: a JSON object of text members.
using CounterObject = std::map<std::string, std::string>;

// The fixed keys of the user data besides goods tags.
inline constexpr const char* kTjlbOrderTime = "tjlb_order_time";  // window of the latest order
inline constexpr const char* kLastPayTh = "last_pay_th";          // latest paid daily special
inline constexpr const char* kPreciousKey = "precious";           // PreciousData
inline constexpr const char* kLcshlDate = "lcshl_date";           // JSON array of dates
inline constexpr const char* kPayMoney = "pay_money";             // all paid, fen
inline constexpr const char* kLastPayMoney = "last_pay_money";    // latest paid order, fen
inline constexpr const char* kLastPayTime = "last_pay_time";      // its start time text
// "lcshl_money_<today>" (yuan paid today) and "lcshl_awards_<today>".
std::string LcshlMoneyKey(const std::string& today);
std::string LcshlAwardsKey(const std::string& today);

// The local calendar dates the rules compare against, all taken from one moment.
struct CounterDates {
  std::string today;      // YYYY-MM-DD
  std::string yesterday;  // the local date 24 hours before
  std::string monday;     // the Monday of the week (a Sunday belongs to the week before)
  std::string month;      // the month marker: year, '-', month without a leading zero

  static CounterDates At(base::SysTime t);
  static CounterDates Now() { return At(base::Now()); }
};

// The month marker of a moment: "2021-3", "2021-12".
std::string MonthMarker(base::SysTime t);

// Parses a structured value. Empty text is an empty object; text that is not a JSON object of
// text members is the error (callers that log it use this; the others ReadCounterObject).
base::Result<CounterObject> ParseCounterObject(std::string_view text);
// The value under key as an object, empty when missing or unparsable.
CounterObject ReadCounterObject(const dao::UserData& data, const std::string& key);
// A member of an object ("" when missing).
std::string Member(const CounterObject& object, const std::string& name);
// A member read as a count (0 when missing, not a decimal integer, or below 0).
int64_t MemberCount(const CounterObject& object, const std::string& name);
// A plain count: the text read as a decimal integer, 0 when it is not one or is below 0.
int64_t CountOf(std::string_view text);
// The value under key ("" when missing).
std::string ValueOf(const dao::UserData& data, const std::string& key);
// The JSON text written for an object (members in ascending name order).
std::string CounterText(const CounterObject& object);

// Day counter: goes on when its time is the order date, else restarts at 1 under that date.
CounterObject AdvanceDayCounter(CounterObject counter, const std::string& orderDate);
// Week counter: goes on when its time is the week's Monday, else restarts at 1 under it.
CounterObject AdvanceWeekCounter(CounterObject counter, const std::string& monday);
// Limited-time pack counter: goes on when its tjlb_time is the user's window text, else restarts
// at 1; tjlb_time becomes the window text.
CounterObject AdvanceLimitTimeCounter(CounterObject counter, const std::string& window);
// Plain counter: the stored count plus one, in decimal.
std::string AdvancePlainCounter(std::string_view stored);

// The daily-special streak (JSON: pay_time text, continuous number).
struct PreferentialData {
  std::string PayTime;
  int64_t Continuous = 0;

  bool operator==(const PreferentialData&) const = default;
  static const base::FieldTable<PreferentialData>& Fields();
};
// The daily treasure count (JSON: pay_time text, count number).
struct PreciousData {
  std::string PayTime;
  int64_t Count = 0;

  bool operator==(const PreciousData&) const = default;
  static const base::FieldTable<PreciousData>& Fields();
};
// Parse a stored text: the members that could be read and the first error (a malformed text,
// or a member of the wrong JSON type; a count below 0 reads as 0 and is the error as well).
// Empty text gives an empty record and no error.
std::pair<PreferentialData, base::Status> ParsePreferentialData(std::string_view text);
std::pair<PreciousData, base::Status> ParsePreciousData(std::string_view text);
std::string PreferentialText(const PreferentialData& d);
std::string PreciousText(const PreciousData& d);
// The streak after a purchase today: continuous goes on when pay_time was yesterday, else
// restarts at 1; pay_time becomes today.
PreferentialData AdvancePreferential(PreferentialData d, const CounterDates& dates);
// The treasure count after a purchase today: goes on when pay_time is today, else restarts at 1.
PreciousData AdvancePrecious(PreciousData d, const CounterDates& dates);

// Fishing counters of one goods after one paid order, or none when the goods is in none of
// fish_limit, fish_day_limit and fish_week_limit. A goods of fish_limit keeps only its total
// (time today, sum + 1); any other applies the day rule (fish_day_limit) and then the week rule
// (fish_week_limit: the member named by the Monday + 1) to the one object.
std::optional<CounterObject> AdvanceFishCounters(CounterObject counters, const std::string& tag,
                                                 const configs::FishConfig& rules,
                                                 const CounterDates& dates);

// The number written from the sixth character of a goods tag on (goods150 gives 150); 0 when
// that is not a decimal number or the tag has five characters or fewer.
int64_t GoodsNumber(const std::string& tag);
// Whether a tag is a numbered goods (150 to 199), which keeps a plain counter.
bool IsNumberedGoods(const std::string& tag);

}  // namespace options
