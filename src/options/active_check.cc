/*
 * Decides whether a buyer may take part in an activity at this moment, and in which time window.
 * PayCheckGoodsActive picks the activity's switch record from the cached hash or, failing that,
 * from the table, and hands it with the buyer's data to CheckActiveGate. The gate tests switch
 * state, goods, conditions and opening hours in turn; the first refusal ends the check and comes
 * back as nullopt. The ActiveGate argument carries the options and log texts, so different callers
 * can share the same rules. Dates that do not parse become kZeroTimeUnix instead of an error.
 */
#include "options/active_check.h"

#include <cstdint>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "common/utils/utils.h"
#include "configs/conn.h"
#include "options/user_counters.h"

namespace options {

namespace {

using dao::as::ActiveSwitch;

// Exactly n ASCII digits at text[pos...], as a number.
std::optional<int> Digits(std::string_view text, size_t pos, size_t n) {
  // Tested before any character is read, so a position near the end of a short text gives nullopt.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// The month must be 1 to 12, since it indexes the table unchecked. Century years are leap only
// when divisible by 400: February has 29 days in 2000 and 28 in 1900.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The weekday counts from 0 for Sunday to 6 and is not checked. These spellings are what a weekly
// window's entries are compared with, so changing one closes the windows that name it.
const char* WeekdayName(int weekday) {
  static constexpr const char* kNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                           "Thursday", "Friday", "Saturday"};
  return kNames[weekday];
}

// The hours rule of a window: now from start to end, both included.
bool InsideHours(const ActiveWindow& w, int64_t now, const WindowLog& log) {
  if (now < w.start) {
    common::logs::Debug(log.prefix, "没到活动开启时间");
    return false;
  }
  if (now > w.end) {
    common::logs::Debug(log.prefix, "超过活动开启时间");
    return false;
  }
  return true;
}

// Whether one entry of a monthly window's value names today.
bool MonthEntryMatches(std::string_view entry, const base::LocalTime& today, const WindowLog& log) {
  // A leading plus is accepted, so "+5" means the fifth, just as "5" does.
  std::optional<int64_t> n = base::ParseInt64(entry, base::PlusSign::kAllowed);
  if (!n) {
    if (log.bad_month_entry_level == common::logs::kError) {
      common::logs::Error(log.prefix, log.bad_month_entry, std::string(entry));
    } else {
      common::logs::Debug(log.prefix, log.bad_month_entry, std::string(entry));
    }
    return false;
  }
  // A positive entry is a day of the month; 31 matches nothing in a month of 30 days.
  if (*n > 0) return *n == today.day;
  if (*n == 0) return false;
  // The first of the next month is worked out for the debug line alone; the match below relies on
  // the length of the current month.
  base::LocalTime next{.year = today.year, .month = today.month + 1, .day = 1};
  if (common::logs::Enabled(common::logs::kDebug)) {
    common::logs::Debug(log.prefix, "下一个月份：", base::DateText(base::FromLocal(next)));
  }
  int days = DaysInMonth(today.year, today.month);
  // Negative entries count back from the month's end. With 30 days, -1 gives 30 + 1 - 1 = 30, the
  // last day, and -30 gives the first; -31 lies outside the month and is refused.
  return *n >= -days && today.day == days + 1 + *n;
}

}  // namespace

base::Result<std::map<std::string, std::string>> JsonTextMembers(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  std::map<std::string, std::string> out;
  // A JSON null counts as an object without members, whereas an array, number or text at the top
  // is an error.
  if (doc->IsNull()) return out;
  if (doc->kind != base::Doc::Kind::kMap) return base::Fail("json: not an object");
  for (const base::Doc::Entry& e : doc->entries) {
    // A member that is not a text keeps its name but reads as empty, so {"goodids": 5} looks the
    // same to the goods check as {"goodids": ""}.
    out[e.key.text] = e.value.kind == base::Doc::Kind::kString ? e.value.text : std::string();
  }
  return out;
}

bool GoodsTagCovered(std::string_view goodids, std::string_view tag) {
  // The comma added here lets the last entry match as well, and the one after the tag stops "g1"
  // from matching "g12".
  std::string haystack = std::string(goodids) + ",";
  return haystack.find(std::string(tag) + ",") != std::string::npos;
}

// Channel 7 and app 3 give "7-3,". The comma is part of the pair: ChannelAppCovered relies on it
// to tell "7-3" from "7-30".
std::string ChannelAppPair(std::string_view channelID, std::string_view appID) {
  return std::string(channelID) + "-" + std::string(appID) + ",";
}

bool ChannelAppCovered(std::string_view channelApp, std::string_view pair) {
  return (std::string(channelApp) + ",").find(pair) != std::string::npos;
}

bool RegionAdmitted(std::string_view recordRegion, std::string_view region) {
  // These three values mean that the record is open to all regions. Any other value must equal the
  // buyer's region exactly.
  if (recordRegion.empty() || recordRegion == "0" || recordRegion == "000000") return true;
  return recordRegion == region;
}

int64_t ParseActiveTime(std::string_view text) {
  // YYYY-MM-DD, one blank, H or HH, :MM:SS.
  if (text.size() < 18 || text[4] != '-' || text[7] != '-' || text[10] != ' ') {
    return kZeroTimeUnix;
  }
  auto year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  // Length 18 means a one-digit hour; anything longer is tried as two digits, and the next test
  // then refuses every length but 19.
  size_t hour_len = text.size() == 18 ? 1 : 2;
  // The length is compared before the colons are read. With a one-digit hour they stand at 12 and
  // 15, with two digits at 13 and 16.
  if (text.size() != 17 + hour_len || text[11 + hour_len] != ':' || text[14 + hour_len] != ':') {
    return kZeroTimeUnix;
  }
  auto hour = Digits(text, 11, hour_len), minute = Digits(text, 12 + hour_len, 2),
       second = Digits(text, 15 + hour_len, 2);
  // Has to come before the range test, which dereferences all six values.
  if (!year || !month || !day || !hour || !minute || !second) return kZeroTimeUnix;
  // The month's range is tested before DaysInMonth is called, because that function indexes its
  // table with it. An hour of 24 or a second of 60 is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return kZeroTimeUnix;
  }
  std::optional<base::SysTime> t = base::TryFromLocal({.year = *year,
                                                       .month = *month,
                                                       .day = *day,
                                                       .hour = *hour,
                                                       .minute = *minute,
                                                       .second = *second});
  return t ? base::UnixSeconds(*t) : kZeroTimeUnix;
}

// The form handed to the buyer's side as "tjlb_buy_time": a start of 100 and an end of 200 give
// "100_200".
std::string ActiveWindow::Text() const { return std::to_string(start) + "_" + std::to_string(end); }

std::optional<ActiveWindow> CheckActiveWindow(std::string_view openTimes,
                                              std::string_view isTimeOffOn, base::SysTime now,
                                              const WindowLog& log) {
  auto times = JsonTextMembers(openTimes);
  // Opening times that are not a JSON object close the activity.
  if (!times) return std::nullopt;
  const std::string start_text = ValueOf(*times, "time_start");
  const std::string end_text = ValueOf(*times, "time_end");
  const int64_t now_unix = base::UnixSeconds(now);

  // In this mode time_start and time_end hold full dates with times, and the window is one
  // unbroken span. In the other mode they hold a time of day that is joined to today's date below.
  if (isTimeOffOn == "2") {
    common::logs::Debug(log.prefix, "活动开始时间(2)：", start_text, " 结束时间：", end_text);
    ActiveWindow w{ParseActiveTime(start_text), ParseActiveTime(end_text)};
    if (!InsideHours(w, now_unix, log)) return std::nullopt;
    return w;
  }

  const std::string today = base::DateText(now);
  // On 2024-05-01 a time_start of "9:00:00" becomes "2024-05-01 9:00:00", which is why
  // ParseActiveTime takes one-digit hours. Both ends fall on the same day.
  const std::string day_start = today + " " + start_text, day_end = today + " " + end_text;
  common::logs::Debug(log.prefix, "活动开始时间(1)：", day_start, " 结束时间：", day_end);
  ActiveWindow w{ParseActiveTime(day_start), ParseActiveTime(day_end)};
  const std::string type = ValueOf(*times, "type");
  const base::LocalTime local = base::ToLocal(now);
  if (type == "day") {
    if (!InsideHours(w, now_unix, log)) return std::nullopt;
  } else if (type == "week") {
    const char* name = WeekdayName(local.weekday);
    common::logs::Debug(log.prefix, "周活动，当前是周：", name);
    bool listed = false;
    for (std::string_view entry : base::Split(ValueOf(*times, "value"), ',')) {
      // The whole entry must equal the English name, capitals included; "monday" does not match.
      if (entry == name) listed = true;
    }
    if (!listed) {
      common::logs::Debug(log.prefix, "没有到活动开启的日期");
      return std::nullopt;
    }
    if (!InsideHours(w, now_unix, log)) return std::nullopt;
  } else if (type == "month") {
    bool matched = false;
    for (std::string_view entry : base::Split(ValueOf(*times, "value"), ',')) {
      if (MonthEntryMatches(entry, local, log)) {
        matched = true;
        // Later entries are not looked at once one matches, so a bad entry behind it leaves no log
        // line.
        break;
      }
    }
    if (!matched) {
      common::logs::Debug(log.prefix, "没有到活动开启的日期");
      return std::nullopt;
    }
    if (!InsideHours(w, now_unix, log)) return std::nullopt;
  }
  return w;
}

std::optional<ActiveSwitch> ScanActiveSwitches(
    const std::map<std::string, std::string>& hash, const std::string& activeID, bool openOnly,
    const std::function<void(const base::Error&)>& badValue) {
  std::optional<ActiveSwitch> taken;
  for (const auto& [field, value] : hash) {
    auto records = dao::as::ActiveSwitchesOfHashValue(value);
    if (!records) {
      badValue(records.error());
      // One unreadable field is reported and passed over; the records of the other fields still
      // count.
      continue;
    }
    for (const ActiveSwitch& r : *records) {
      if (r.ActiveID == activeID && (!openOnly || r.Status == "1")) {
        taken = r;
        // Leaves the records of this field alone; the scan goes on with the next field. The map
        // sorts by bytes, so if fields "10" and "2" both hold a match, the one from "2" is
        // returned.
        break;
      }
    }
  }
  return taken;
}

ActiveSwitch TableActiveSwitch(const std::string& activeID) {
  ActiveSwitch partial;
  base::Result<ActiveSwitch> row = ActiveSwitch{}.Get(activeID, &partial);
  // If the read fails, the caller gets whatever Get left in partial, which is a default record if
  // it wrote nothing. The failure itself is not passed on.
  return row ? *std::move(row) : partial;
}

ActiveSwitch ChooseActiveSwitch(const std::map<std::string, std::string>& hash,
                                const std::string& activeID, bool openOnly,
                                const SwitchChoiceLog& log,
                                const std::function<ActiveSwitch()>& tableRecord) {
  std::optional<ActiveSwitch> taken = ScanActiveSwitches(
      hash, activeID, openOnly,
      [&](const base::Error& e) { common::logs::Error(log.who, log.bad_value, e.Text()); });
  // A record whose ID reads as 0 counts as not found, and the table is asked instead.
  if (taken && common::utils::Atoi64(taken->ID) != 0) return *std::move(taken);
  common::logs::Debug(log.prefix, log.table_asked, activeID);
  // Called just on this path, so a usable record in the hash costs no table read.
  ActiveSwitch row = tableRecord();
  common::logs::Debug(log.prefix, log.table_read, row);
  return row;
}

bool TestUserListed(std::string_view list, int64_t userID) {
  // Refused before the list is looked at, because an entry that reads as 0 would otherwise match a
  // buyer without an id.
  if (userID == 0) return false;
  // Guards the substr below, which throws on an empty text, and the size minus 2, which would wrap
  // around below two characters.
  if (list.size() <= 1) return false;
  // Drops the enclosing characters without looking at them: "[12,34]" becomes "12,34".
  list = list.substr(1, list.size() - 2);
  for (std::string_view entry : base::Split(list, ',')) {
    if (common::utils::Atoi64(entry) == userID) return true;
  }
  return false;
}

bool GetTestUser(int64_t userID) {
  auto list = configs::GetRedis()->HGet("user_id_manage", "pay_userid");
  // A failed read counts as an empty list, so nobody is a test user then. The list is fetched anew
  // on each call.
  return TestUserListed(list ? *list : std::string(), userID);
}

std::pair<std::map<std::string, std::string>, bool> PayCheckGoodsActive(const std::string& activeID,
                                                                        const std::string& goodsTag,
                                                                        const ParmMap& parmMap) {
  const std::string uid = ValueOf(parmMap, "userid");
  const std::pair<std::map<std::string, std::string>, bool> refused{{}, false};

  // The record: the first open one of each field of the hash (a later field wins), else the
  // table's row whatever its status.
  static const std::map<std::string, std::string> kNoHash;
  const auto hash = dao::as::ReadSwitchHash();
  // A failed read is logged but does not refuse the buyer: the empty map makes ChooseActiveSwitch
  // turn to the table.
  if (!hash) common::logs::Error(uid, "获取活动redis数据错误", hash.error().Text());
  const ActiveSwitch taken =
      ChooseActiveSwitch(hash ? *hash : kNoHash, activeID, true,
                         SwitchChoiceLog{.who = uid,
                                         .bad_value = "活动数据转换失败：",
                                         .table_asked = "数据库查询的活动数据：",
                                         .table_read = "数据库查询结果："},
                         [&] { return TableActiveSwitch(activeID); });
  std::optional<ActiveWindow> window = CheckActiveGate(
      taken,
      GateBuyer{.user_id = common::utils::Atoi64(uid),
                .goods_tag = goodsTag,
                .pair = ChannelAppPair(ValueOf(parmMap, "channel_id"), ValueOf(parmMap, "app_id")),
                .region = ValueOf(parmMap, "region")},
      OrderSideGate(activeID, goodsTag, uid, uid, ""));
  if (!window) return refused;
  return {{{"id", taken.ID}, {"tjlb_buy_time", window->Text()}}, true};
}

namespace {

// A gate's line, with the gate's detail when it adds one.
template <class... D>
void Write(const GateLine& line, const D&... detail) {
  const auto& t = line.text;
  if (line.level == common::logs::kError) {
    common::logs::Error(line.prefix, t[0], t[1], t[2], t[3], detail...);
  } else {
    common::logs::Debug(line.prefix, t[0], t[1], t[2], t[3], detail...);
  }
}

// Asks and logs the answer through the gate's own line; TestUsersPassAdmits calls GetTestUser
// directly and writes no such line.
bool AskTestUser(int64_t userID, const ActiveGate& gate) {
  bool test_user = GetTestUser(userID);
  Write(gate.test_user_answer, test_user);
  return test_user;
}

// The switch rule kClosedForTestUsers.
bool ClosedForTestUsersAdmits(const ActiveSwitch& rec, int64_t userID, const ActiveGate& gate) {
  if (common::utils::Atoi64(rec.Status) == 0) {
    // With Status 0 the buyer must be a test user and IsDebug must not be "0". The user is asked
    // first, so the answer is logged even when IsDebug then refuses.
    if (!AskTestUser(userID, gate) || rec.IsDebug == "0") return false;
  }
  // IsDebug 1 demands a test user whatever the Status. With Status "0" and IsDebug "1" the list is
  // therefore read twice, while Status "1" and IsDebug "0" admit everyone without a read.
  return common::utils::Atoi64(rec.IsDebug) != 1 || AskTestUser(userID, gate);
}

// The switch rule kTestUsersPass.
bool TestUsersPassAdmits(const ActiveSwitch& rec, int64_t userID, const ActiveGate& gate) {
  // A test user passes here whatever Status and IsDebug say; other buyers need a Status other than
  // 0 and an IsDebug other than 1.
  if (GetTestUser(userID)) return true;
  if (common::utils::Atoi64(rec.Status) == 0) {
    Write(gate.closed);
    return false;
  }
  if (common::utils::Atoi64(rec.IsDebug) == 1) {
    Write(gate.debug_only);
    return false;
  }
  return true;
}

bool GoodsAdmitted(const ActiveSwitch& rec, const std::string& goodsTag, const ActiveGate& gate) {
  if (rec.Data.empty()) {
    // The gate chooses whether empty data leaves a line; the refusal is the same either way.
    if (gate.empty_data_logged) Write(gate.bad_data);
    return false;
  }
  auto data = JsonTextMembers(rec.Data);
  if (!data) {
    Write(gate.bad_data);
    return false;
  }
  const std::string goodids = ValueOf(*data, "goodids");
  // A record that lists no goods admits none, and this refusal writes no line.
  if (goodids.empty()) return false;
  if (!GoodsTagCovered(goodids, goodsTag)) {
    Write(gate.goods_missing);
    return false;
  }
  return true;
}

bool ConditionAdmits(const ActiveSwitch& rec, const GateBuyer& buyer, const ActiveGate& gate) {
  // Whether a record without conditions is open to all or closed is the gate's choice.
  if (rec.OpenCondition.empty()) return !gate.condition_required;
  auto cond = JsonTextMembers(rec.OpenCondition);
  if (!cond) {
    Write(gate.bad_condition);
    return false;
  }
  const std::string channel_app = ValueOf(*cond, "channel_app");
  // An empty first text in channel_apps switches off both trace lines; it has no effect on the
  // decision.
  const bool trace = !gate.channel_apps.text[0].empty();
  if (trace) Write(gate.channel_apps, channel_app);
  // An empty list admits any channel and app. The region test below still applies, so both
  // conditions must hold.
  if (!channel_app.empty()) {
    bool found = ChannelAppCovered(channel_app, buyer.pair);
    if (trace) common::logs::Debug{found};
    if (!found) {
      Write(gate.pair_missing, buyer.pair);
      return false;
    }
  }
  const std::string record_region = ValueOf(*cond, "region");
  if (!RegionAdmitted(record_region, buyer.region)) {
    Write(gate.region_refused, record_region);
    return false;
  }
  return true;
}

}  // namespace

std::optional<ActiveWindow> CheckActiveGate(const ActiveSwitch& rec, const GateBuyer& buyer,
                                            const ActiveGate& gate) {
  // This rule is applied ahead of the goods test and kTestUsersPass after it. Under the latter a
  // test user still needs the goods to be covered, and a goods refusal is logged before any switch
  // refusal.
  if (gate.switch_rule == SwitchRule::kClosedForTestUsers &&
      !ClosedForTestUsersAdmits(rec, buyer.user_id, gate)) {
    return std::nullopt;
  }
  if (gate.check_goods && !GoodsAdmitted(rec, buyer.goods_tag, gate)) return std::nullopt;
  if (gate.switch_rule == SwitchRule::kTestUsersPass &&
      !TestUsersPassAdmits(rec, buyer.user_id, gate)) {
    return std::nullopt;
  }
  if (!ConditionAdmits(rec, buyer, gate)) return std::nullopt;
  // A record without opening times is closed, not open without limit.
  if (rec.OpenTimes.empty()) {
    Write(gate.no_times);
    return std::nullopt;
  }
  return CheckActiveWindow(rec.OpenTimes, rec.IsTimeOffOn, base::Now(), gate.window);
}

ActiveGate OrderSideGate(std::string_view activeID, std::string_view goodsTag,
                         std::string_view dataWho, std::string_view who, std::string_view rest) {
  return ActiveGate{
      .check_goods = activeID != kActiveLimitTime,
      .bad_data = {dataWho, {"active switch data error,", activeID}, common::logs::kError},
      .goods_missing = {who, {"goods tag 不在活动里面", activeID, " - ", goodsTag}},
      .closed = {who, {"活动关闭:", activeID}},
      .debug_only = {rest, {"活动是调试的:", activeID}},
      .bad_condition = {rest, {"active switch open condition error,", activeID}},
      .pair_missing = {rest, {"活动不在本游戏地区内开通,APP，CHANNELID"}},
      .region_refused = {rest, {"活动不在地区开通,region:"}},
      .no_times = {rest, {"后台未设置活动时间,active type:", activeID}},
      .window = {.prefix = rest},
  };
}

}  // namespace options
