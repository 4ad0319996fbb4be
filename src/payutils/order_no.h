// Order numbers of the service. Their first four characters are the year and month of the order
// (YYMM, local time), which is how the month tables find an order's table.
//
// Each maker can be given the clock reading it uses, so that the caller takes one reading for the
// number, the order's month table and the row's date:
//
//   base::SysTime now = base::Now();
//   base::Result<std::string> no = payutils::BuildOrderNo(now);
//   ... row.Date = base::DateTimeText(now);  // the table "pay_" + first four characters of *no
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "platform/redis/client.h"

namespace payutils {

// 16 decimal characters: the local date of `now` as YYMMDD, the whole seconds since that day's
// local midnight as "%05d", the tens and units digits of the millisecond of `now`, and the last
// three decimal digits of the next id of the process-wide unique-id generator
// (common::uidgen::GetId, which raises before the generator was initialised). A number this
// process already handed out in the same second draws the next id instead, so the numbers of one
// process never repeat; when all 1000 of one millisecond slot are taken the call fails. Numbers
// of different processes share no such guarantee: placement uses ReserveOrderNo.
base::Result<std::string> BuildOrderNo(base::SysTime now = base::Now());

// The main Redis keys that reserve an order number for every instance of the service, and how
// long a reservation lasts (far beyond the placement that uses it; the number's date and seconds
// never come round again).
inline constexpr char kOrderNoKeyPrefix[] = "pay:order_no:";
inline constexpr std::chrono::seconds kOrderNoReservation{120};

// BuildOrderNo whose number is also reserved on `redis` with SET pay:order_no:<number> 1 NX EX
// 120 before it is handed out, so that instances sharing the Redis never hand out one number
// twice: a number another instance reserved draws the next id, as a repeat inside the process
// does. A Redis failure is logged and is the error (no number is made).
base::Result<std::string> ReserveOrderNo(platform::redis::Client& redis,
                                         base::SysTime now = base::Now());
// The same on the main Redis (configs::GetRedis, which waits until the server answers).
base::Result<std::string> ReserveOrderNo(base::SysTime now = base::Now());

namespace testing {
// Forgets the numbers handed out so far, for tests that reuse one clock reading.
void ForgetIssuedNumbers();
}  // namespace testing

// The Redis hash and field of the Baidu order counter.
inline constexpr char kBaiduCounterKey[] = "b_order_no";
inline constexpr char kBaiduCounterField[] = "baidu";
// The counter's last value; the call that draws it removes the field so the next draws 1.
inline constexpr int64_t kBaiduCounterMax = 9999999;

// 11 characters: YYMM of `now` followed by the counter as "%07d", the counter being HINCRBY of
// field "baidu" of hash "b_order_no" on `redis`. The call that draws 9999999 removes the field
// (HDEL) and still uses its value. A Redis error (the key not being a hash included) is logged
// and returned, and no number is made; so is a value outside 1..9999999, which only a counter
// that another caller drew past its end at the same moment can give.
base::Result<std::string> BaiDuBuildOrderNo(platform::redis::Client& redis,
                                            base::SysTime now = base::Now());
// The same on the main Redis (configs::GetRedis, which waits until the server answers).
base::Result<std::string> BaiDuBuildOrderNo(base::SysTime now = base::Now());

}  // namespace payutils
