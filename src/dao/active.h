// The activity tables of the log database (pool configs::mySqlLoger()): jackpot totals per user,
// day and activity (`active_rank`), the daily treasure link (`pay_precious_log`), lucky-wheel
// entitlements (`turnplate_check_log`) and the link of a wheel order to the order that earned it
// (`turnplate_relation_log`). Every value travels as a placeholder.
//
//   dao::ActiveRankModel add{.UserID = user_id, .Money = price, .Date = today,
//                            .ActiveID = switch_id, .Time = now_unix};
//   base::Result<int64_t> done = add.AddMoney();           // row made or money added
//   base::Result<dao::ActiveRankModel> row = add.Get(user_id, today, switch_id);  // no row: ID 0
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/record.h"

namespace dao {

// One row of `active_rank`: the sum of a user's paid orders on one day for one activity.
struct ActiveRankModel {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t Money = 0;       // fen
  std::string Date{};      // YYYY-MM-DD
  std::string ActiveID{};  // the `id` of the activity's switch record
  int64_t Time = 0;        // Unix seconds of the last change

  // The row of the user, day and activity, read over a copy of this record. No row is not an
  // error: the copy unchanged (ID 0 on a zero receiver). Another failure is logged
  // ("active_rank,用户：...") and is the error.
  base::Result<ActiveRankModel> Get(int64_t userID, const std::string& date,
                                    const std::string& activeID) const;
  // Inserts userid, money, date, activeid and time; the new row's id, or the error
  // "active_rank insert error, <driver error>,<statement>".
  base::Result<int64_t> Create() const;
  // Adds Money to the row of UserID, Date and ActiveID and sets its time to Time, in one statement
  // that makes the row when there is none (the table's unique key on the three): exact when
  // several instances add to one row at once. Gives 1 when the row was made, 2 when it grew.
  base::Result<int64_t> AddMoney() const;
  // Sets money and time of the row with this ID; the rows affected. A record with user id 0 is
  // refused ("active_rank update error, data:%v") and runs no statement.
  base::Result<int64_t> Update() const;

  static const base::FieldTable<ActiveRankModel>& Fields();
};

// The user's row of `pay_precious_log`: the treasure link of the day.
struct Precious {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Goodstag{};
  int64_t Multiple = 0;
  int64_t Count = 0;
  base::NullString Date{};  // YYYY-MM-DD, written outside the service
  int64_t Locked = 0;
  base::NullString Lockeddate{};
  int64_t Usesurprised = 0;
  std::string Updatetime{};  // YYYY-MM-DD hh:mm:ss of the last reset

  // Loads the row of UserID into goodstag, multiple, count, date, locked, locked_date and
  // use_surprised. No row: InitPreciousLog(UserID)'s result, the record keeping its values.
  // Another failure is logged ("GetPrecious err:%v") and returned.
  base::Status GetPrecious();

  static const base::FieldTable<Precious>& Fields();
};

// Inserts the row of a user with the table's defaults; a failure is logged
// ("InitPreciousLog sqlStr: %s err: %v") and returned.
base::Status InitPreciousLog(int64_t userID);
// Resets the user's row to goods "goods223", multiple 12, update_time now and locked 0; the rows
// affected. A failure is logged ("UpdatePreciousData err:%v") and returned.
base::Result<int64_t> UpdatePreciousData(int64_t userID);

// One lucky-wheel entitlement: the order that earned it; Status 0 unused, 1 used.
struct TurnplateCheckLog {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string OrderID{};
  std::string GoodsTag{};
  std::string Date{};  // creation time, YYYY-MM-DD hh:mm:ss
  int64_t Status = 0;

  // Inserts user, order, goods tag and the current time (status keeps its default 0); the
  // insert's id or error.
  base::Result<int64_t> CreateTurnplateCheck() const;
  // Fills ID and Status from the first row of this user, order and goods tag; the read's error,
  // common::db::ErrNoRows() when there is none.
  base::Status GetByOutTradeNoStatus();

  static const base::FieldTable<TurnplateCheckLog>& Fields();
};

// Marks the entitlement of an order used when it is still unused (an entitlement already used,
// or none, changes nothing and is no error); the update's error.
base::Status UpdateTurnplateStatus(const std::string& ord);

// A wheel order and the order that entitled it.
struct TurnplateRelationLog {
  int64_t ID = 0;
  uint64_t UserID = 0;
  std::string OrderID;        // the wheel order
  std::string BeforeOrderID;  // the entitling order

  // Inserts user, order and entitling order; the insert's id or error.
  base::Result<int64_t> CreateRelationOrder() const;

  static const base::FieldTable<TurnplateRelationLog>& Fields();
};

// The entitling order of a user's wheel order. No row (not a wheel order, or another user's) is
// an empty optional; a failed read is the error.
base::Result<std::optional<std::string>> GetRelationOrder(int64_t userid,
                                                          const std::string& orderNo);

}  // namespace dao
