// Activity switches on the order side: whether one promotional activity is open for one purchase
// now (PayCheckGoodsActive), the test-user list (GetTestUser), and the rules both sides share:
// the activity gate (CheckActiveGate: switch, goods, channel and app, region, time window),
// which the confirmation-side lookups apply with their own rules and log lines.
//
//   auto [result, open] = options::PayCheckGoodsActive("tjlb", tag, parmMap);
//   if (open) window = result.at("tjlb_buy_time");  // "<start unix>_<end unix>"
//
// Nothing is cached: every check reads the "ActiveSwitch" hash, maybe the `active_switch` table,
// and the test-user list afresh, and writes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "common/logs/logs.h"
#include "dao/as/active_switch.h"
#include "options/order_maps.h"

namespace options {

// The activity codes of the order side.
inline constexpr const char* kActiveJackpot = "chdjc";
inline constexpr const char* kActiveLimitTime = "tjlb";

// Whether an activity is open for this purchase: the result {"id": record id, "tjlb_buy_time":
// window text} and true, or an empty map and false. Reads `userid`, `channel_id`, `app_id` and
// `region` of the working set; the goods tag is not examined for "tjlb".
std::pair<std::map<std::string, std::string>, bool> PayCheckGoodsActive(const std::string& activeID,
                                                                        const std::string& goodsTag,
                                                                        const ParmMap& parmMap);

// Whether a user is on the test-user list (main Redis hash "user_id_manage", field "pay_userid":
// a JSON array of numbers without blanks). Read afresh on every call; a failed read is an empty
// list. User id 0 (no user) is never a test user.
bool GetTestUser(int64_t userID);
// The same over the stored text of the list.
bool TestUserListed(std::string_view list, int64_t userID);

// ---- Rules shared with the confirmation-side lookups ----

// The record of an activity code among the values of the "ActiveSwitch" hash: from each value the
// first record with the code (and, when openOnly, a status of exactly "1"), a later value's
// replacing an earlier one's; none when no value holds one. badValue is called with the decoding
// error of every value that is not a JSON array of records.
std::optional<dao::as::ActiveSwitch> ScanActiveSwitches(
    const std::map<std::string, std::string>& hash, const std::string& activeID, bool openOnly,
    const std::function<void(const base::Error&)>& badValue);

// The lines an activity check writes while it chooses its record: a hash value that does not
// decode (led by who, with the error), and the table read (led by prefix: before it with the
// code, after it with the record read).
struct SwitchChoiceLog {
  std::string_view who{};
  std::string_view bad_value{};
  std::string_view prefix{};
  std::string_view table_asked{};
  std::string_view table_read{};
};

// The table's record of an activity code as an activity check uses it: the first row, the empty
// record when there is none, and after a failed read (logged by the read) the record as far as it
// was read, since the check does not tell a failed read from a found row.
dao::as::ActiveSwitch TableActiveSwitch(const std::string& activeID);

// The record an activity check judges: the hash's (ScanActiveSwitches), or, when the hash holds
// none or its id does not read as a decimal number other than 0, tableRecord's, whatever its
// status (an empty record when the table has none).
dao::as::ActiveSwitch ChooseActiveSwitch(const std::map<std::string, std::string>& hash,
                                         const std::string& activeID, bool openOnly,
                                         const SwitchChoiceLog& log,
                                         const std::function<dao::as::ActiveSwitch()>& tableRecord);

// The text members of a JSON object: members of another JSON type read as "". A null is an empty
// object; malformed text or another JSON type is the error.
base::Result<std::map<std::string, std::string>> JsonTextMembers(std::string_view text);

// Whether the tag followed by a comma occurs in goodids followed by a comma (a text test: goods5
// is in "goods4,goods5", not in "goods55").
bool GoodsTagCovered(std::string_view goodids, std::string_view tag);
// The pair text of a channel and an app: "<channel>-<app>,".
std::string ChannelAppPair(std::string_view channelID, std::string_view appID);
// Whether the pair text occurs in channelApp followed by a comma.
bool ChannelAppCovered(std::string_view channelApp, std::string_view pair);
// Whether a record's region code admits the buyer's region ("", "0" and "000000" admit all).
bool RegionAdmitted(std::string_view recordRegion, std::string_view region);

// Unix seconds of the zero time (1 January of year 1), which stands for a time that does not
// parse.
inline constexpr int64_t kZeroTimeUnix = -62135596800;
// "YYYY-MM-DD H:MM:SS" (hours one or two digits) in the local time zone as Unix seconds; the
// zero time when the text is not in that form, names a date that does not exist, or one before
// 1678 or after 2262.
int64_t ParseActiveTime(std::string_view text);

// An activity's open window in Unix seconds.
struct ActiveWindow {
  int64_t start = 0;
  int64_t end = 0;
  // "<start>_<end>".
  std::string Text() const;
};

// How the window rules write their lines: each line at debug level, led by prefix (empty on the
// order side); a month entry that is not a number with its own text and level. The texts are
// views: what they name outlives the check.
struct WindowLog {
  std::string_view prefix;
  std::string_view bad_month_entry = "活动月份日期转换失败";
  int bad_month_entry_level = common::logs::kDebug;
};

// ---- The activity gate ----

// One line a gate writes: prefix, text and, for some lines, a detail the gate adds (named where
// the line is declared), at debug or error level. The text is given in fragments joined without
// blanks, and all are views of what outlives the check, so a line costs nothing to describe and
// its text is made only when the line is written.
struct GateLine {
  std::string_view prefix;
  std::array<std::string_view, 4> text{};
  int level = common::logs::kDebug;
};

// The purchase a gate judges: the buyer, the goods tag, the channel and app pair text
// (ChannelAppPair) and the buyer's region.
struct GateBuyer {
  int64_t user_id = 0;
  std::string goods_tag;
  std::string pair;
  std::string region;
};

// How a record's status and is_debug meet the buyer.
enum class SwitchRule {
  // After the goods: a test user passes; any other buyer is refused by a status that reads as 0
  // (line closed) or else an is_debug that reads as 1 (line debug_only).
  kTestUsersPass,
  // Before the goods, refusing without a line of its own: a status that reads as 0 admits test
  // users only, and nobody when is_debug is exactly "0"; an is_debug that reads as 1 admits test
  // users only. Every question to the test-user list writes its answer (line test_user_answer).
  kClosedForTestUsers,
};

// The rules and the lines of one activity gate, which every activity check applies to the
// record it chose. The order side and the confirmation's jackpot lookup keep the default rules
// (OrderSideGate) with their own prefixes; the accumulated-recharge lookup sets its own rules.
struct ActiveGate {
  bool check_goods = true;  // false: the goods are not examined
  SwitchRule switch_rule = SwitchRule::kTestUsersPass;
  bool empty_data_logged = false;   // an empty data writes bad_data (it refuses either way)
  bool condition_required = false;  // an empty open_condition refuses (else it admits all)

  GateLine bad_data{};       // data empty or not a JSON object
  GateLine goods_missing{};  // the goods tag is not among goodids
  GateLine closed{};
  GateLine debug_only{};
  GateLine test_user_answer{};  // detail: the answer
  GateLine bad_condition{};     // open_condition is not a JSON object
  // When its text is not empty: written with channel_app (detail) before the pair test, and the
  // test's answer is written alone after it.
  GateLine channel_apps{};
  GateLine pair_missing{};    // detail: the pair text
  GateLine region_refused{};  // detail: the record's region
  GateLine no_times{};        // open_times is empty
  WindowLog window{};
};

// The gate's rules applied to a record in this order, the first that fails refusing: the switch
// rule when it comes first, the goods, the switch rule when it comes after them, the open
// condition, then an empty open_times refuses and the time-window rules give the answer.
std::optional<ActiveWindow> CheckActiveGate(const dao::as::ActiveSwitch& rec,
                                            const GateBuyer& buyer, const ActiveGate& gate);

// The order side's gate for an activity code and a goods tag, the goods not examined for
// "tjlb": the data line led by dataWho, the goods and closed lines by who, the others (the
// window's included) by rest.
// The gate views the five texts, which must outlive it.
ActiveGate OrderSideGate(std::string_view activeID, std::string_view goodsTag,
                         std::string_view dataWho, std::string_view who, std::string_view rest);

// The time-window rules of a record whose open_times is not empty: the window when now lies
// inside it (bounds included), none when a rule refuses. openTimes is the record's open_times
// JSON (the caller has refused malformed text already, an error here refuses too).
std::optional<ActiveWindow> CheckActiveWindow(std::string_view openTimes,
                                              std::string_view isTimeOffOn, base::SysTime now,
                                              const WindowLog& log = {});

}  // namespace options
