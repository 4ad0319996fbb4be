#include "dao/active.h"

#include "base/clock.h"
#include "base/sprintf.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "configs/conn.h"

namespace dao {

namespace logs = common::logs;

// The table is built once, on the first call, and the reference stays valid afterwards. A column
// added to the SELECT in Get needs its entry here too, since ScanRecord is handed nothing but the
// record.
const base::FieldTable<ActiveRankModel>& ActiveRankModel::Fields() {
  static const base::FieldTable<ActiveRankModel> t{
      "ActiveRankModel",
      {
          {&ActiveRankModel::ID, "ID", {.sql = "id"}},
          {&ActiveRankModel::UserID, "UserID", {.sql = "userid"}},
          {&ActiveRankModel::Money, "Money", {.sql = "money"}},
          {&ActiveRankModel::Date, "Date", {.sql = "date"}},
          {&ActiveRankModel::ActiveID, "ActiveID", {.sql = "activeid"}},
          {&ActiveRankModel::Time, "Time", {.sql = "time"}},
      },
  };
  return t;
}

base::Result<ActiveRankModel> ActiveRankModel::Get(int64_t userID, const std::string& date,
                                                   const std::string& activeID) const {
  ActiveRankModel out = *this;
  base::Status st = configs::mySqlLoger()
                        .QueryRow(
                            "SELECT `id`, `userid`, `money`, `date`, `activeid`, `time` "
                            "FROM `active_rank` WHERE `userid` = ? AND `date` = ? AND "
                            "`activeid` = ?",
                            {userID, date, activeID})
                        .ScanRecord(&out);
  if (st) return out;
  if (st.error().Is(common::db::ErrNoRows())) return *this;
  logs::Error("active_rank,用户：", userID, ",错误:", st.error().Text());
  return base::Fail(std::move(st.error()));
}

// The record is const and does not receive the new id; a caller that wants to Update it later must
// store the returned id in ID first.
base::Result<int64_t> ActiveRankModel::Create() const {
  static constexpr const char* kSql =
      "INSERT INTO `active_rank` SET `userid` = ?, `money` = ?, `date` = ?, `activeid` = ?, "
      "`time` = ?";
  logs::Debug{kSql};
  base::Result<int64_t> id =
      configs::mySqlLoger().Insert(kSql, {UserID, Money, Date, ActiveID, Time});
  if (!id) {
    return base::Fail(base::Sprintf("active_rank insert error, %v,%v", id.error().Text(), kSql));
  }
  return id;
}

base::Result<int64_t> ActiveRankModel::AddMoney() const {
  static constexpr const char* kSql =
      "INSERT INTO `active_rank` SET `userid` = ?, `money` = ?, `date` = ?, `activeid` = ?, "
      "`time` = ? ON DUPLICATE KEY UPDATE `money` = `money` + VALUES(`money`), "
      "`time` = VALUES(`time`)";
  logs::Debug{kSql};
  base::Result<int64_t> rows =
      configs::mySqlLoger().Update(kSql, {UserID, Money, Date, ActiveID, Time});
  if (!rows) {
    return base::Fail(base::Sprintf("active_rank insert error, %v,%v", rows.error().Text(), kSql));
  }
  return rows;
}

// Money is written as an absolute total, not added to the column. With 500 fen stored and an order
// of 300, the caller sets Money to 800 before the call; passing 300 would lose the earlier sum.
base::Result<int64_t> ActiveRankModel::Update() const {
  if (UserID == 0) {
    logs::Debug("active_rank update error, data value:", *this);
    return base::Fail(base::Sprintf("active_rank update error, data:%v", *this));
  }
  static constexpr const char* kSql =
      "UPDATE `active_rank` SET `money` = ?, `time` = ? WHERE `id` = ?";
  logs::Debug{kSql};
  // The arguments follow the placeholders: money and time are set, and ID alone selects the row.
  base::Result<int64_t> rows = configs::mySqlLoger().Update(kSql, {Money, Time, ID});
  if (!rows) {
    return base::Fail(base::Sprintf("active_rank update error, %v,%v", rows.error().Text(), kSql));
  }
  return rows;
}

const base::FieldTable<Precious>& Precious::Fields() {
  static const base::FieldTable<Precious> t{
      "Precious",
      {
          {&Precious::ID, "ID", {.json = "id", .sql = "id"}},
          {&Precious::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&Precious::Goodstag, "Goodstag", {.json = "goodstag", .sql = "goodstag"}},
          {&Precious::Multiple, "Multiple", {.json = "multiple", .sql = "multiple"}},
          {&Precious::Count, "Count", {.json = "count", .sql = "count"}},
          {&Precious::Date, "Date", {.json = "date", .sql = "date"}},
          {&Precious::Locked, "Locked", {.json = "locked", .sql = "locked"}},
          {&Precious::Lockeddate, "Lockeddate", {.json = "locked_date", .sql = "locked_date"}},
          {&Precious::Usesurprised,
           "Usesurprised",
           {.json = "use_surprised", .sql = "use_surprised"}},
          {&Precious::Updatetime, "Updatetime", {.json = "update_time", .sql = "update_time"}},
      },
  };
  return t;
}

// UserID must be set before the call, as it is the sole search key. ID and Updatetime are not
// selected and keep what they held.
base::Status Precious::GetPrecious() {
  base::Status st =
      configs::mySqlLoger()
          .QueryRow(
              "SELECT goodstag,multiple,count,date,locked,locked_date,use_surprised from "
              "`pay_precious_log` where userid = ? ",
              {UserID})
          .Scan(&Goodstag, &Multiple, &Count, &Date, &Locked, &Lockeddate, &Usesurprised);
  if (st) return st;
  // The inserted row is not read back: after a successful insert the caller sees success with the
  // record's earlier values, not the table's defaults.
  if (st.error().Is(common::db::ErrNoRows())) return InitPreciousLog(UserID);
  logs::Errorf("GetPrecious err:%v", st.error());
  return st;
}

base::Status InitPreciousLog(int64_t userID) {
  static constexpr const char* kSql = "INSERT INTO pay_precious_log set userid = ?";
  base::Result<int64_t> id = configs::mySqlLoger().Insert(kSql, {userID});
  if (!id) {
    logs::Errorf("InitPreciousLog sqlStr: %s err: %v", kSql, id.error());
    // The error is moved out here, so it has to be logged before this line.
    return base::Fail(std::move(id.error()));
  }
  return {};
}

// Count, date, locked_date and use_surprised are left as they are. A user without a row gives no
// error but 0 rows, since an UPDATE inserts nothing.
base::Result<int64_t> UpdatePreciousData(int64_t userID) {
  base::Result<int64_t> rows = configs::mySqlLoger().Update(
      "UPDATE pay_precious_log SET goodstag = ?, multiple = ?, update_time=?, locked = 0  where "
      "userid = ?",
      {"goods223", 12, base::DateTimeText(base::Now()), userID});
  if (!rows) logs::Errorf("UpdatePreciousData err:%v", rows.error());
  return rows;
}

const base::FieldTable<TurnplateCheckLog>& TurnplateCheckLog::Fields() {
  static const base::FieldTable<TurnplateCheckLog> t{
      "TurnplateCheckLog",
      {
          {&TurnplateCheckLog::ID, "ID", {.json = "id", .sql = "id"}},
          {&TurnplateCheckLog::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&TurnplateCheckLog::OrderID, "OrderID", {.json = "order_id", .sql = "order_id"}},
          {&TurnplateCheckLog::GoodsTag, "GoodsTag", {.json = "goodstag", .sql = "goodstag"}},
          {&TurnplateCheckLog::Date, "Date", {.json = "date", .sql = "date"}},
          {&TurnplateCheckLog::Status, "Status", {.json = "status", .sql = "status"}},
      },
  };
  return t;
}

// The stored date is the time of the call; the record's own Date and Status are ignored, and its
// ID is not filled in.
base::Result<int64_t> TurnplateCheckLog::CreateTurnplateCheck() const {
  return configs::mySqlLoger().Insert(
      "INSERT INTO turnplate_check_log SET userid =?,order_id=?,goodstag=?,date=?",
      {UserID, OrderID, GoodsTag, base::DateTimeText(base::Now())});
}

// UserID, OrderID and GoodsTag are the inputs. Failures are not logged here, so the caller has to
// tell a missing row from a database error by the returned status.
base::Status TurnplateCheckLog::GetByOutTradeNoStatus() {
  return configs::mySqlLoger()
      .QueryRow(
          "SELECT id, status FROM turnplate_check_log WHERE userid = ? and order_id = ? and "
          "goodstag= ? ",
          {UserID, OrderID, GoodsTag})
      .Scan(&ID, &Status);
}

base::Status UpdateTurnplateStatus(const std::string& ord) {
  base::Result<int64_t> rows = configs::mySqlLoger().Update(
      "UPDATE turnplate_check_log SET status = 1 WHERE order_id = ? and status = 0 ", {ord});
  if (!rows) return base::Fail(std::move(rows.error()));
  return {};
}

const base::FieldTable<TurnplateRelationLog>& TurnplateRelationLog::Fields() {
  static const base::FieldTable<TurnplateRelationLog> t{
      "TurnplateRelationLog",
      {
          {&TurnplateRelationLog::ID, "ID", {.sql = "id"}},
          {&TurnplateRelationLog::UserID, "UserID", {.sql = "userid"}},
          {&TurnplateRelationLog::OrderID, "OrderID", {.sql = "order_id"}},
          {&TurnplateRelationLog::BeforeOrderID, "BeforeOrderID", {.sql = "before_order_id"}},
      },
  };
  return t;
}

base::Result<int64_t> TurnplateRelationLog::CreateRelationOrder() const {
  return configs::mySqlLoger().Insert(
      "INSERT INTO turnplate_relation_log SET userid =?,order_id=?,before_order_id=?",
      {UserID, OrderID, BeforeOrderID});
}

base::Result<std::optional<std::string>> GetRelationOrder(int64_t userid,
                                                          const std::string& orderNo) {
  std::string before;
  base::Status st =
      configs::mySqlLoger()
          .QueryRow(
              "select before_order_id from turnplate_relation_log where `userid` = ? and "
              "`order_id` = ?",
              {userid, orderNo})
          .Scan(&before);
  if (st) return before;
  if (st.error().Is(common::db::ErrNoRows())) return std::nullopt;
  return base::Fail(std::move(st.error()));
}

}  // namespace dao
