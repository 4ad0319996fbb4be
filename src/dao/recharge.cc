#include "dao/recharge.h"

#include <vector>

#include "base/sprintf.h"
#include "base/stdout.h"
#include "base/value.h"
#include "common/db/builder.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "configs/conn.h"

namespace dao {

namespace logs = common::logs;
using common::db::Args;
using common::db::Database;

// Pairs members with column and JSON names. ID and Endtime have entries although CreatePayDiamond
// does not write them: UpdatePayDiamond sets endtime, and GetPayDiamond selects all columns into
// this record.
const base::FieldTable<PayDiamond>& PayDiamond::Fields() {
  using M = PayDiamond;
  static const base::FieldTable<M> t{
      "PayDiamond",
      {
          {&M::ID, "ID", {.json = "id", .sql = "id"}},
          {&M::ProductId, "ProductId", {.json = "product_id", .sql = "product_id"}},
          {&M::AppId, "AppId", {.json = "app_id", .sql = "app_id"}},
          {&M::ChannelId, "ChannelId", {.json = "channel_id", .sql = "channel_id"}},
          {&M::Region, "Region", {.json = "region", .sql = "region"}},
          {&M::OrderId, "OrderId", {.json = "order_id", .sql = "order_id"}},
          {&M::Date, "Date", {.json = "date", .sql = "date"}},
          {&M::Status, "Status", {.json = "status", .sql = "status"}},
          {&M::Starttime, "Starttime", {.json = "starttime", .sql = "starttime"}},
          {&M::Endtime, "Endtime", {.json = "endtime", .sql = "endtime"}},
          {&M::Before, "Before", {.json = "before", .sql = "before"}},
          {&M::After, "After", {.json = "after", .sql = "after"}},
          {&M::TargetGoodstag,
           "TargetGoodstag",
           {.json = "target_goodstag", .sql = "target_goodstag"}},
          {&M::Goodstag, "Goodstag", {.json = "goodstag", .sql = "goodstag"}},
          {&M::Prop, "Prop", {.json = "prop", .sql = "prop"}},
          {&M::DataValue, "DataValue", {.json = "data_value", .sql = "data_value"}},
          {&M::UserId, "UserId", {.json = "user_id", .sql = "user_id"}},
      },
  };
  return t;
}

// The id entry is for reading; Create leaves that column to the database.
const base::FieldTable<IDCardForRechargeModel>& IDCardForRechargeModel::Fields() {
  using M = IDCardForRechargeModel;
  static const base::FieldTable<M> t{
      "IDCardForRechargeModel",
      {
          {&M::ID, "ID", {.json = "id", .sql = "id"}},
          {&M::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&M::IDCard, "IDCard", {.json = "idcard", .sql = "idcard"}},
          {&M::Date, "Date", {.json = "date", .sql = "date"}},
          {&M::OrderID, "OrderID", {.json = "order_id", .sql = "order_id"}},
          {&M::Money, "Money", {.json = "money", .sql = "money"}},
      },
  };
  return t;
}

// QueryFirstRecharge does not go through this table: it scans by position into the members, so a
// new column has to be added there and in CreateFirstRechargeFish as well as here.
const base::FieldTable<FirstRechargeFish>& FirstRechargeFish::Fields() {
  using M = FirstRechargeFish;
  static const base::FieldTable<M> t{
      "FirstRechargeFish",
      {
          {&M::Userid, "Userid", {.json = "userid", .sql = "userid"}},
          {&M::ProductId, "ProductId", {.json = "product_id", .sql = "product_id"}},
          {&M::ChannelId, "ChannelId", {.json = "channel_id", .sql = "channel_id"}},
          {&M::Data, "Data", {.json = "data", .sql = "data"}},
          {&M::Time, "Time", {.json = "time", .sql = "time"}},
          {&M::Money, "Money", {.json = "money", .sql = "money"}},
          {&M::OrderId, "OrderId", {.json = "order_id", .sql = "order_id"}},
      },
  };
  return t;
}

// As with the ID card record, Create does not write id.
const base::FieldTable<GoodsNumModel>& GoodsNumModel::Fields() {
  using M = GoodsNumModel;
  static const base::FieldTable<M> t{
      "GoodsNumModel",
      {
          {&M::ID, "ID", {.json = "id", .sql = "id"}},
          {&M::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&M::GoodsTag, "GoodsTag", {.json = "goodstag", .sql = "goodstag"}},
          {&M::Time, "Time", {.json = "time", .sql = "time"}},
          {&M::Date, "Date", {.json = "date", .sql = "date"}},
      },
  };
  return t;
}

// IgnoreCreate writes every column listed here except time, so a Time set on the record does not
// reach the database through it.
const base::FieldTable<MemoryCardModel>& MemoryCardModel::Fields() {
  using M = MemoryCardModel;
  static const base::FieldTable<M> t{
      "MemoryCardModel",
      {
          {&M::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&M::AppID, "AppID", {.json = "app_id", .sql = "app_id"}},
          {&M::ChannelID, "ChannelID", {.json = "channel_id", .sql = "channel_id"}},
          {&M::Sum, "Sum", {.json = "sum", .sql = "sum"}},
          {&M::Time, "Time", {.json = "time", .sql = "time"}},
          {&M::Type, "Type", {.json = "type", .sql = "type"}},
          {&M::ExpiryTime, "ExpiryTime", {.json = "expiry_time", .sql = "expiry_time"}},
      },
  };
  return t;
}

// PropFailLog writes every column listed here except id.
const base::FieldTable<PropFail>& PropFail::Fields() {
  using M = PropFail;
  static const base::FieldTable<M> t{
      "PropFail",
      {
          {&M::ID, "ID", {.json = "id", .sql = "id"}},
          {&M::UserId, "UserId", {.json = "user_id", .sql = "user_id"}},
          {&M::OrderId, "OrderId", {.json = "order_id", .sql = "order_id"}},
          {&M::FailMsg, "FailMsg", {.json = "fail_msg", .sql = "fail_msg"}},
          {&M::Starttime, "Starttime", {.json = "starttime", .sql = "starttime"}},
          {&M::Endtime, "Endtime", {.json = "endtime", .sql = "endtime"}},
          {&M::Goodstag, "Goodstag", {.json = "goodstag", .sql = "goodstag"}},
          {&M::Goodsname, "Goodsname", {.json = "goodsname", .sql = "goodsname"}},
          {&M::Money, "Money", {.json = "money", .sql = "money"}},
          {&M::Status, "Status", {.json = "status", .sql = "status"}},
      },
  };
  return t;
}

namespace {

// An insert whose failure reads "<what> error, <driver error>,<statement>"; the driver error's
// identity stays reachable through Is.
base::Result<int64_t> InsertRow(const Database& db, const std::string& sql, const Args& args,
                                std::string_view what) {
  // Insert gives the new row's id, which is passed on unchanged. Nothing is logged here, so
  // reporting a failure is left to the caller.
  base::Result<int64_t> id = db.Insert(sql, args);
  if (!id) {
    return base::Fail(detail::StatementError(what, id.error(), sql));
  }
  return *id;
}

// The diamond sub-order table of an order number; see the header for the month it names.
std::optional<std::string> DiamondTable(std::string_view orderid) {
  // "2101311234567001" gives "pay_diamond_2101", and a number that does not begin with a month
  // gives none.
  return detail::MonthTable("pay_diamond_", orderid);
}

}  // namespace

// The month comes from the order number, not from the clock of each call: placement draws the
// number and the row's month from one clock reading, and a confirmation after the month turned
// still finds the sub-order of its order.
base::Result<int64_t> CreatePayDiamond(const PayDiamond& d) {
  std::optional<std::string> table = DiamondTable(d.OrderId);
  // No statement is sent for such a number. The error is the one LogPayModel's calls give for it,
  // so callers can treat both alike.
  if (!table) return base::Fail(common::db::ErrNoRows());
  const Database db = configs::mySQLLog();
  // The builder is a named object because two things are taken from it: the text from ToSql and,
  // further down, the matching values from GetArgs. Both must come from the same builder, or marks
  // and values would not correspond.
  common::db::SB sb = common::db::Insert();
  base::Result<std::string> sql = sb.DB(db)
                                      .Table(*table)
                                      .Value({{"product_id", d.ProductId},
                                              {"app_id", d.AppId},
                                              {"channel_id", d.ChannelId},
                                              {"region", d.Region},
                                              {"order_id", d.OrderId},
                                              {"date", d.Date},
                                              {"status", d.Status},
                                              {"starttime", d.Starttime},
                                              {"before", d.Before},
                                              {"after", d.After},
                                              {"target_goodstag", d.TargetGoodstag},
                                              {"goodstag", d.Goodstag},
                                              {"prop", d.Prop},
                                              {"data_value", d.DataValue},
                                              {"user_id", d.UserId}})
                                      .ToSql();
  if (!sql) {
    logs::Errorf("fail to build saveorder sqlStr,err:%s", sql.error().Text());
    return base::Fail(std::move(sql.error()));
  }
  auto done = db.Exec(*sql, sb.GetArgs());
  // Printed before the result is examined, so the values appear on standard output for failed
  // inserts too.
  base::StdoutLine(base::Text(base::Value(base::List(sb.GetArgs()))));
  if (!done) {
    logs::Errorf("fail to exec saveOrder, sqlStr : %v,err :%s", *sql, done.error().Text());
    return base::Fail(std::move(done.error()));
  }
  // This is the number of rows written, not the new row's id that the other create functions here
  // return.
  return done->rows_affected;
}

// Moves a sub-order only if it is still at oldstatus, so of several callers attempting the same
// move one gets 1 and the others get 0. A count of 0 also stands for an absent order; it is not an
// error, and the caller must check it.
base::Result<int64_t> UpdatePayDiamond(int64_t oldstatus, int64_t newstatus,
                                       std::string_view orderid, int64_t before, int64_t after) {
  std::optional<std::string> table = DiamondTable(orderid);
  if (!table) return base::Fail(common::db::ErrNoRows());
  std::string sql;
  Args args;
  // Both amounts at zero mean that the stored ones are left alone. One nonzero amount is enough to
  // write both: before 0 and after 60 stores 0 and 60. So this function cannot reset both columns
  // to zero.
  if (before != 0 || after != 0) {
    sql = "update " + *table +
          " set `status` = ?,`before`=?,`after` = ?, endtime=now() where  order_id=? and "
          "`status`=? ";
    // The values follow the marks: the SET values first, then the order number and the old status
    // for the WHERE clause. The shorter statement below drops only the two amounts.
    args = {newstatus, before, after, orderid, oldstatus};
  } else {
    sql = "update " + *table + " set `status` = ?, endtime=now() where  order_id=? and `status`=? ";
    args = {newstatus, orderid, oldstatus};
  }
  auto done = configs::mySQLLog().Exec(sql, args);
  if (!done) {
    logs::Errorf("fail to exec update, sqlStr : %v,err :%s", sql, done.error().Text());
    return base::Fail(std::move(done.error()));
  }
  return done->rows_affected;
}

base::Result<std::optional<PayDiamond>> GetPayDiamond(std::string_view orderid) {
  std::optional<std::string> table = DiamondTable(orderid);
  if (!table) return std::optional<PayDiamond>();
  const std::string sql = "select * from " + *table + " where order_id = ? ";
  logs::Info{sql};
  std::vector<PayDiamond> rows;
  if (base::Status st = configs::mySQLLog().Query2(sql, &rows, {orderid}); !st) {
    logs::Error(st.error().Text());
    return base::Fail(std::move(st.error()));
  }
  if (rows.empty()) return std::optional<PayDiamond>();
  return std::optional<PayDiamond>(std::move(rows.front()));
}

// The month comes from OrderID and not from the record's Date, so an entry lies in the same month
// as its order even if Date falls in the next one.
base::Result<int64_t> IDCardForRechargeModel::Create() const {
  std::optional<std::string> table = detail::MonthTable("idcard_for_recharge_", OrderID);
  if (!table) return base::Fail(common::db::ErrNoRows());
  const std::string sql = detail::InsertStatement(
      "INSERT INTO", *table, {"userid", "idcard", "date", "order_id", "money"});
  // The table name becomes part of the error text, as in "idcard_for_recharge_2101 insert error,
  // ...", which shows the month that failed.
  return InsertRow(configs::mySQLLog(), sql, {UserID, IDCard, Date, OrderID, Money},
                   *table + " insert");
}

// One shared object serves all callers, who recognize it with Is and not by its text. A
// function-local static also makes it usable from other static initializers, whatever their order.
const base::Error& ErrFishFirstNotExist() {
  static const base::Error e = base::Error::Sentinel("fishFirst doesn't exist");
  return e;
}

// The table name brings its own backticks, since InsertStatement quotes the columns but copies the
// table as it stands. The values below must keep the order of the column list.
base::Result<int64_t> CreateFirstRechargeFish(const FirstRechargeFish& first) {
  const std::string sql = detail::InsertStatement(
      "INSERT INTO", "`first_recharge_fish`",
      {"userid", "product_id", "channel_id", "data", "time", "money", "order_id"});
  logs::Debug{sql};
  return InsertRow(configs::mySQLLog(), sql,
                   {first.Userid, first.ProductId, first.ChannelId, first.Data, first.Time,
                    first.Money, first.OrderId},
                   "first_recharge_fish insert");
}

// Replaces data for the user whatever order the row belongs to. The count is passed on as it came:
// a missing row is not turned into ErrFishFirstNotExist, which only the queries below return.
base::Result<int64_t> UpdateFirstRechargeFish(std::string_view userid, std::string_view data) {
  const std::string sql = "UPDATE `first_recharge_fish` SET `data` = ? WHERE `userid` = ?";
  logs::Debug{sql};
  base::Result<int64_t> rows = configs::mySQLLog().Update(sql, {data, userid});
  if (!rows) {
    return base::Fail(detail::StatementError("first_recharge_fish update", rows.error(), sql));
  }
  return *rows;
}

base::Result<int64_t> UpdateFirstRechargeFishIf(std::string_view userid, std::string_view old,
                                                std::string_view data) {
  // BINARY: the text must be the very one read, not one the column's collation finds equal.
  const std::string sql =
      "UPDATE `first_recharge_fish` SET `data` = ? WHERE `userid` = ? AND BINARY `data` = ?";
  logs::Debug{sql};
  base::Result<int64_t> rows = configs::mySQLLog().Update(sql, {data, userid, old});
  if (!rows) {
    return base::Fail(detail::StatementError("first_recharge_fish update", rows.error(), sql));
  }
  return *rows;
}

namespace {

base::Result<FirstRechargeFish> QueryFirstRecharge(const std::string& where, const Args& args) {
  const std::string sql =
      "SELECT `userid`, `product_id`, `channel_id`, `data`, `time`, `money`, `order_id` FROM "
      "`first_recharge_fish` WHERE " +
      where;
  logs::Debug{sql};
  FirstRechargeFish f;
  base::Status st = configs::mySQLLog().QueryRow(sql, args).Scan(
      &f.Userid, &f.ProductId, &f.ChannelId, &f.Data, &f.Time, &f.Money, &f.OrderId);
  if (st) return f;
  if (st.error().Is(common::db::ErrNoRows())) return base::Fail(ErrFishFirstNotExist());
  logs::Error(st.error().Text());
  return base::Fail(std::move(st.error()));
}

}  // namespace

base::Result<FirstRechargeFish> QueryFirstRechargeFishByUserid(std::string_view userid) {
  return QueryFirstRecharge("`userid` = ?", {userid});
}

base::Result<FirstRechargeFish> QueryFirstRechargeFishByUseridAndOrderid(std::string_view userid,
                                                                         std::string_view orderid) {
  return QueryFirstRecharge("`userid` = ? AND `order_id` = ?", {userid, orderid});
}

// Goes to the ext pool, unlike the order tables, so it cannot share a database transaction with
// them.
base::Result<int64_t> GoodsNumModel::Create() const {
  const std::string sql =
      detail::InsertStatement("INSERT INTO", "`goods_num`", {"userid", "goodstag", "time", "date"});
  return InsertRow(configs::mySQLExt(), sql, {UserID, GoodsTag, Time, Date}, "goods_num insert");
}

// INSERT IGNORE makes the server skip a row that would repeat a unique key instead of failing. A
// result without an error therefore does not prove that a new card was written.
base::Result<int64_t> MemoryCardModel::IgnoreCreate() const {
  const std::string sql =
      detail::InsertStatement("INSERT IGNORE INTO", "`memory_card`",
                              {"userid", "app_id", "channel_id", "sum", "type", "expiry_time"});
  return InsertRow(configs::mySqlLoger(), sql, {UserID, AppID, ChannelID, Sum, Type, ExpiryTime},
                   "memory_card ignore insert");
}

base::Result<int64_t> PropFailLog(const PropFail& p) {
  const std::string sql =
      detail::InsertStatement("INSERT INTO", "`prop_fail`",
                              {"user_id", "order_id", "fail_msg", "starttime", "endtime",
                               "goodstag", "goodsname", "money", "status"});
  base::Result<int64_t> id =
      configs::mySQLLog().Insert(sql, {p.UserId, p.OrderId, p.FailMsg, p.Starttime, p.Endtime,
                                       p.Goodstag, p.Goodsname, p.Money, p.Status});
  if (!id) {
    // Logged here with the whole statement as well as returned, so the failure stays on record
    // even if the caller drops the result.
    logs::Error(id.error().Text(), "  ", sql);
    return base::Fail(detail::StatementError("PropFail insert", id.error(), sql));
  }
  return *id;
}

base::Result<int64_t> CreatePropFailOnce(const LogPayModel& logPay, std::string_view msg) {
  const std::string sql =
      "INSERT INTO `prop_fail` (`user_id`,`order_id`,`fail_msg`,`starttime`,`endtime`,"
      "`goodstag`,`goodsname`,`money`,`status`) SELECT ?,?,?,?,?,?,?,?,? FROM DUAL WHERE NOT "
      "EXISTS (SELECT 1 FROM `prop_fail` WHERE `order_id` = ?)";
  base::Result<platform::mysql::ExecResult> done = configs::mySQLLog().Exec(
      sql, {logPay.UserID, logPay.OrderID, std::string(msg), logPay.StartTime, logPay.EndTime,
            logPay.GoodsTag, logPay.GoodsName, logPay.Money, logPay.Status, logPay.OrderID});
  if (!done) {
    logs::Error(done.error().Text(), "  ", sql);
    return base::Fail(detail::StatementError("PropFail insert", done.error(), sql));
  }
  return done->rows_affected > 0 ? done->last_insert_id : 0;
}

// Copies the order as the caller holds it: the times and status are the order's own, not those of
// the failure. GetOrder does not select the end time, so an order read that way gives an empty
// Endtime.
base::Result<int64_t> CreatePropFail(const LogPayModel& logPay, std::string_view msg) {
  // Designated initializers must follow the order in which PropFail declares its members. ID is
  // left out because the insert does not use it.
  return PropFailLog(PropFail{.UserId = logPay.UserID,
                              .OrderId = logPay.OrderID,
                              .FailMsg = std::string(msg),
                              .Starttime = logPay.StartTime,
                              .Endtime = logPay.EndTime,
                              .Goodstag = logPay.GoodsTag,
                              .Goodsname = logPay.GoodsName,
                              .Money = logPay.Money,
                              .Status = logPay.Status});
}

}  // namespace dao
