// The order record of a placed order: the pending row of the month's order table, built from
// the request working set, the goods, the order's item map and the buyer, and the "pay_order"
// record of the Vantu log store. The attribute bits of an order (getOrderAttr) are stored in it.
//
//   base::SysTime now = base::Now();
//   base::Result<std::string> no = payutils::BuildOrderNo(now);
//   ...
//   options::OrderRecord r = options::OrderInfo(*no, goods, parmMap, propMap, user, now);
//   if (!r.err || r.id == 0) reply(129);
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "configs/goods.h"
#include "dao/log_pay.h"
#include "options/order_maps.h"
#include "vantuclient/records.h"

namespace options {

// Attribute bits of an order.
enum OrderAttr : int64_t {
  kAttrInGame = 0x1,
  kAttrAutoBuy = 0x2,
  kAttrVirtual = 0x4,
  kAttrRegisteredToday = 0x8,
  kAttrDailyFirstRecharge = 0x10,
  kAttrLackMoney = 0x20,
  kAttrRoomLevel0 = 0x40,
  kAttrRoomLevel1 = 0x80,
  kAttrBroke = 0x100,
  kAttrRoomLevel2 = 0x200,
  kAttrRoomLevel3 = 0x400,
  kAttrRoomLevel4 = 0x800,
  kAttrRoomLevelNone = 0x1000,
  kAttrPreferential0 = 0x2000,
  kAttrPreferential1 = 0x4000,
  kAttrPreferential2 = 0x8000,
  kAttrTurnplate = 0x10000,
  kAttrPiggyBank = 0x20000,
};

// The daily-first-recharge test of the working set's "userid" and "regdate"
// (CheckIsDailyFirstRecharge), started on a task of its own: the order handler starts it before
// it waits for the pay platform, so that the read is not one more wait of the order.
std::shared_future<bool> StartDailyFirstRecharge(const ParmMap& parmMap);

// The bits of the working set's "ingame", "virtual", "autobuy", "regdate" (registered on the
// local date of `now`; with "userid" the daily-first-recharge test, run here unless started
// already), "buytag", "roomlevel", "is_broke", "preferential", "beforeOrd" and "probability".
int64_t getOrderAttr(const ParmMap& parmMap, base::SysTime now = base::Now(),
                     const std::shared_future<bool>& dailyFirstRecharge = {});

// An order record as the log store keeps it: the text of every column of the order's row under
// the column's name (the source tag "from_type" under "tag"), and the buyer's registration app
// and channel under "reg_appid" and "reg_channelid". The "pay_order" and "pay" records are this
// with their few differences.
std::map<std::string, std::string> OrderTexts(const dao::LogPayModel& m,
                                              const vantuclient::User& user);

// What OrderInfo gives: the insert id and error of the row (id 0 or an error: not stored) and
// the record, whose vip_prop and prop hold the log record's JSON texts.
struct OrderRecord {
  int64_t id = 0;
  base::Status err;
  dao::LogPayModel record;
};

// What of OrderInfo the order handler runs out of line; by default all of it runs in line.
struct OrderInfoRun {
  // Takes the sending of the "pay_order" record, to run later (the handler runs it once its
  // answer is on its way: nothing depends on the log store's reply).
  std::function<void(std::function<void()>)> later;
  // The daily-first-recharge test, started already (StartDailyFirstRecharge).
  std::shared_future<bool> dailyFirstRecharge;
};

// Builds and inserts the pending row of order OrderNo, then sends "pay_order" to the log store
// when the row was stored (a failure to send is logged). `now` must be the clock reading the
// order number was made from: the row's start time and date, and so its month table, come from
// it. propMap is changed: item 289 (fishing orders), item 287 (fishing goods that carry it) and
// the goods' items (GetGoodsPropData) are written into it.
OrderRecord OrderInfo(const std::string& OrderNo, const configs::GoodsConfig& goods,
                      const ParmMap& parmMap, PropMap& propMap, const vantuclient::User& user,
                      base::SysTime now = base::Now(), const OrderInfoRun& run = {});

}  // namespace options
