// The records a purchase leaves beside its order row: the diamond-exchange sub-order
// (pay_diamond_YYMM), the per-ID-card recharge (idcard_for_recharge_YYMM), a user's first
// fishing recharge, one row per paid goods, the card-counter grant and the failed delivery.
//
//   dao::IDCardForRechargeModel{.UserID = 7, .IDCard = card, .Date = day, .OrderID = no,
//                               .Money = 600}.Create();
//   dao::CreatePropFail(order, "prop refused");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/record.h"
#include "dao/log_pay.h"

namespace dao {

// A purchase paid with diamonds, tied to the order that carries it; one row of
// pay_diamond_YYMM, YYMM being the month its order number begins with.
struct PayDiamond {
  int64_t ID = 0;
  int64_t ProductId = 0;
  int64_t AppId = 0;
  int64_t ChannelId = 0;
  std::string Region = {};
  std::string OrderId = {};
  std::string Date = {};
  int64_t Status = 0;  // 0 created, 1 claimed, 2 diamonds taken, 3 target goods given
  std::string Starttime = {};
  std::string Endtime = {};
  int64_t Before = 0;
  int64_t After = 0;
  std::string TargetGoodstag = {};
  std::string Goodstag = {};
  std::string Prop = {};  // PHP serialize text of the prop map
  int64_t DataValue = 0;
  int64_t UserId = 0;

  static const base::FieldTable<PayDiamond>& Fields();
};

// Inserts the sub-order (every column but id and endtime); the rows inserted.
base::Result<int64_t> CreatePayDiamond(const PayDiamond& payDiamond);
// Moves the sub-order of orderid from oldstatus to newstatus (endtime = NOW()), writing before
// and after too when either is not 0; the rows moved (0: not there or not at oldstatus).
base::Result<int64_t> UpdatePayDiamond(int64_t oldstatus, int64_t newstatus,
                                       std::string_view orderid, int64_t before, int64_t after);
// The first sub-order of orderid; none when there is none (or the order number names no month);
// a failed read is logged and is the error.
base::Result<std::optional<PayDiamond>> GetPayDiamond(std::string_view orderid);

// One row of idcard_for_recharge_YYMM, YYMM being the order's month.
struct IDCardForRechargeModel {
  int64_t ID = 0;  // not written
  int64_t UserID = 0;
  std::string IDCard = {};
  std::string Date = {};
  std::string OrderID = {};
  int64_t Money = 0;

  static const base::FieldTable<IDCardForRechargeModel>& Fields();

  // The insert id. An order id that does not begin with a month gives common::db::ErrNoRows()
  // and inserts nothing; a failure "<table> insert error, <driver error>,<statement>".
  base::Result<int64_t> Create() const;
};

// A user's first fishing recharge: one row of first_recharge_fish per user.
struct FirstRechargeFish {
  int64_t Userid = 0;
  int64_t ProductId = 0;
  int64_t ChannelId = 0;
  std::string Data = {};  // JSON text kept by the fishing delivery
  std::string Time = {};
  int64_t Money = 0;
  std::string OrderId = {};

  static const base::FieldTable<FirstRechargeFish>& Fields();
};

// "fishFirst doesn't exist": the first-recharge reads found no row. Compare with Is.
const base::Error& ErrFishFirstNotExist();

// The insert id; failure "first_recharge_fish insert error, <driver error>,<statement>" (a
// second row of the user is platform::mysql::ErrDuplicateEntry by Is).
base::Result<int64_t> CreateFirstRechargeFish(const FirstRechargeFish& first);
// Sets data of the user's row; the rows changed. Failure "first_recharge_fish update error, ...".
base::Result<int64_t> UpdateFirstRechargeFish(std::string_view userid, std::string_view data);
// The same only while the row's data is exactly old: 0 rows when it changed meanwhile (or there
// is no row), for a read-modify-write that another instance may race.
base::Result<int64_t> UpdateFirstRechargeFishIf(std::string_view userid, std::string_view old,
                                                std::string_view data);
// The user's row (and of the order, for the second). No row is the error ErrFishFirstNotExist()
// (compare with Is); another failure is logged and is the error.
base::Result<FirstRechargeFish> QueryFirstRechargeFishByUserid(std::string_view userid);
base::Result<FirstRechargeFish> QueryFirstRechargeFishByUseridAndOrderid(std::string_view userid,
                                                                         std::string_view orderid);

// One row of goods_num (ext database) per paid goods.
struct GoodsNumModel {
  int64_t ID = 0;  // not written
  int64_t UserID = 0;
  std::string GoodsTag = {};
  std::string Time = {};  // moment of delivery, YYYY-MM-DD hh:mm:ss
  std::string Date = {};  // the order day

  static const base::FieldTable<GoodsNumModel>& Fields();

  // The insert id; failure "goods_num insert error, <driver error>,<statement>".
  base::Result<int64_t> Create() const;
};

// One row of memory_card (log database) per card-counter grant.
struct MemoryCardModel {
  int64_t UserID = 0;
  int64_t AppID = 0;
  int64_t ChannelID = 0;
  int64_t Sum = 0;         // days granted
  std::string Time = {};   // never written
  std::string Type = {};   // "recharge" from the confirmation
  int64_t ExpiryTime = 0;  // the new expiry, Unix seconds

  static const base::FieldTable<MemoryCardModel>& Fields();

  // INSERT IGNORE: the insert id, 0 and no error when a row with the same key exists. Failure
  // "memory_card ignore insert error, <driver error>,<statement>".
  base::Result<int64_t> IgnoreCreate() const;
};

// One row of prop_fail per failed delivery.
struct PropFail {
  int64_t ID = 0;  // not written
  int64_t UserId = 0;
  std::string OrderId = {};
  std::string FailMsg = {};
  std::string Starttime = {};
  std::string Endtime = {};
  std::string Goodstag = {};
  std::string Goodsname = {};
  int64_t Money = 0;
  int64_t Status = 0;

  static const base::FieldTable<PropFail>& Fields();
};

// The insert id; a failure writes an error line (driver error, two blanks, statement) and gives
// "PropFail insert error, <driver error>,<statement>".
base::Result<int64_t> PropFailLog(const PropFail& propFailLog);
// PropFailLog of a row filled from the order and the reason.
base::Result<int64_t> CreatePropFail(const LogPayModel& logPay, std::string_view msg);
// CreatePropFail only when prop_fail has no row of the order yet, in one statement, so that
// several instances recording the same order leave one row: the insert id, 0 when a row existed.
base::Result<int64_t> CreatePropFailOnce(const LogPayModel& logPay, std::string_view msg);

}  // namespace dao
