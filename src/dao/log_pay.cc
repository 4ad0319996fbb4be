/*
 * Stores and queries pay orders in monthly tables of the log database, such as pay_2403.
 * CreateLogPay picks the table from the order's date, while the lookups and updates of a single
 * order take it from the first four characters of the order id. Both must name the same month, or
 * the order is not found again. Table names cannot be placeholders, so they are joined into the
 * statements as text after a month check. Status changes are conditional updates: the expected old
 * status stands in the WHERE clause, and the row count tells the caller whether the change took
 * hold.
 */
#include "dao/log_pay.h"

#include <limits>

#include "base/clock.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/db/builder.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "configs/conn.h"
#include "dao/schema.h"
#include "platform/mysql/pool.h"

namespace dao {

namespace logs = common::logs;
using common::db::Args;

// Scans pair columns with members by the sql names here, not by position: GetOrder selects in
// another order than this table. A renamed column must therefore change both here and in the
// statements that spell it out.
const base::FieldTable<LogPayModel>& LogPayModel::Fields() {
  using M = LogPayModel;
  static const base::FieldTable<M> t{
      "LogPayModel",
      {
          {&M::ID, "ID", {.json = "id", .sql = "id"}},
          {&M::Status, "Status", {.json = "status", .sql = "status"}},
          {&M::UserID, "UserID", {.json = "userid", .sql = "userid"}},
          {&M::Response, "Response", {.json = "response", .sql = "response"}},
          {&M::StartTime, "StartTime", {.json = "starttime", .sql = "starttime"}},
          {&M::EndTime, "EndTime", {.json = "endtime", .sql = "endtime"}},
          {&M::UpdateTime, "UpdateTime", {.json = "updatetime", .sql = "updatetime"}},
          {&M::Date, "Date", {.json = "date", .sql = "date"}},
          {&M::Money, "Money", {.json = "money", .sql = "money"}},
          {&M::DataID, "DataID", {.json = "dataid", .sql = "dataid"}},
          {&M::DataValue, "DataValue", {.json = "data_value", .sql = "data_value"}},
          {&M::Before, "Before", {.json = "before", .sql = "before"}},
          {&M::After, "After", {.json = "after", .sql = "after"}},
          {&M::Type, "Type", {.json = "type", .sql = "type"}},
          {&M::OrderID, "OrderID", {.json = "order_id", .sql = "order_id"}},
          {&M::TransactionID, "TransactionID", {.json = "transaction_id", .sql = "transaction_id"}},
          {&M::Platform, "Platform", {.json = "platform", .sql = "platform"}},
          {&M::ProductID, "ProductID", {.json = "product_id", .sql = "product_id"}},
          {&M::AppID, "AppID", {.json = "app_id", .sql = "app_id"}},
          {&M::ChannelID, "ChannelID", {.json = "channel_id", .sql = "channel_id"}},
          {&M::Region, "Region", {.json = "region", .sql = "region"}},
          {&M::Version, "Version", {.json = "version", .sql = "version"}},
          {&M::GameID, "GameID", {.json = "game_id", .sql = "game_id"}},
          {&M::RoomID, "RoomID", {.json = "room_id", .sql = "room_id"}},
          {&M::IsDebug, "IsDebug", {.json = "is_debug", .sql = "is_debug"}},
          {&M::Attr, "Attr", {.json = "attr", .sql = "attr"}},
          {&M::DeviceCode, "DeviceCode", {.json = "devicecode", .sql = "devicecode"}},
          {&M::GoodsTag, "GoodsTag", {.json = "goodstag", .sql = "goodstag"}},
          {&M::GoodsName, "GoodsName", {.json = "goodsname", .sql = "goodsname"}},
          {&M::Source, "Source", {.json = "source", .sql = "source"}},
          {&M::Data, "Data", {.json = "data", .sql = "data"}},
          {&M::VipLevel, "VipLevel", {.json = "vip_level", .sql = "vip_level"}},
          {&M::VipProp, "VipProp", {.json = "vip_prop", .sql = "vip_prop"}},
          {&M::Prop, "Prop", {.json = "prop", .sql = "prop"}},
          {&M::OrderAPIersion,
           "OrderAPIersion",
           {.json = "order_api_version", .sql = "order_api_version"}},
          {&M::CallbackAPIVersion,
           "CallbackAPIVersion",
           {.json = "callback_api_version", .sql = "callback_api_version"}},
          {&M::PayStage, "PayStage", {.json = "pay_stage", .sql = "pay_stage"}},
          {&M::TaskHlv, "TaskHlv", {.json = "task_hlv", .sql = "task_hlv"}},
          {&M::RoomType, "RoomType", {.json = "roomtype", .sql = "roomtype"}},
          {&M::IP, "IP", {.json = "ip", .sql = "ip"}},
          {&M::From, "From", {.json = "from", .sql = "from"}},
          {&M::VersionGrade, "VersionGrade", {.json = "version_grade", .sql = "version_grade"}},
          {&M::FromType, "FromType", {.json = "from_type", .sql = "from_type"}},
      },
  };
  return t;
}

namespace detail {

// Turns "2024-03-15" with the format "%y%m" into "2403". A source that does not parse is logged
// and comes back unchanged, so the result is not proof of a valid date and a caller must check it
// before use.
std::string formatDate(const char* format, std::string_view source) {
  std::optional<base::SysTime> t = base::ParseLocal(source, "%Y-%m-%d");
  if (!t) {
    logs::Error("date parse error:", source);
    return std::string(source);
  }
  return base::FormatLocal(*t, format);
}

// An order id starting with 2403 and the prefix "pay_" give "pay_2403". The length test comes
// first so that a short id is turned away before the month test. Characters after the fourth are
// not looked at.
std::optional<std::string> MonthTable(std::string_view prefix, std::string_view orderID) {
  if (orderID.size() < 4 || !IsMonth(orderID.substr(0, 4))) return std::nullopt;
  std::string table(prefix);
  table += orderID.substr(0, 4);
  return table;
}

// Verb, table and column names go into the text as they are, so they must be constants or already
// checked. The backquotes are needed for names such as "from", which is a reserved word in MySQL.
std::string InsertStatement(std::string_view verb, std::string_view table,
                            std::initializer_list<std::string_view> columns) {
  // "<verb> <table> (`a`,`b`) VALUES (?,?)", joined in place: it is built for every insert.
  std::string sql;
  // An estimate that saves reallocations; longer names only make the string grow again.
  sql.reserve(verb.size() + table.size() + 16 + columns.size() * 20);
  sql.append(verb).append(" ").append(table).append(" (");
  bool first = true;
  for (std::string_view c : columns) {
    if (!first) sql += ',';
    first = false;
    sql.append("`").append(c).append("`");
  }
  sql.append(") VALUES (");
  for (size_t i = 0; i < columns.size(); ++i) sql.append(i == 0 ? "?" : ",?");
  sql += ')';
  return sql;
}

// With "pay insert" the text reads "pay insert error, <cause>,<statement>". The statement holds
// question marks in place of the order's values.
base::Error StatementError(std::string_view what, const base::Error& cause, std::string_view sql) {
  return cause.WithText(base::Sprintf("%s error, %v,%v", what, cause.Text(), sql));
}

}  // namespace detail

// Files the order under the month of Date: "2024-03-15" goes to pay_2403. The order id should
// start with the same 2403, since GetOrder and the updates look nowhere else. Status is not among
// the columns, so a new row takes the table's default.
base::Result<int64_t> LogPayModel::CreateLogPay() const {
  const std::string yymm = detail::formatDate("%y%m", Date);
  const std::string table = "pay_" + yymm;
  // A date that does not parse must not put its own text into the statement.
  if (!IsMonth(yymm)) {
    return base::Fail(base::Sprintf("pay insert error, date %q names no month table", Date));
  }
  // The 33 names here and the 33 values in args pair up by position only. A column added, dropped
  // or moved in one list needs the same change in the other, or values land in the wrong columns.
  const std::string sql = detail::InsertStatement(
      "INSERT INTO", table,
      {"userid",   "starttime",         "date",     "money",      "dataid",    "data_value",
       "type",     "order_id",          "platform", "product_id", "app_id",    "channel_id",
       "version",  "room_id",           "game_id",  "is_debug",   "attr",      "devicecode",
       "goodstag", "goodsname",         "source",   "data",       "vip_level", "vip_prop",
       "prop",     "order_api_version", "region",   "pay_stage",  "roomtype",  "ip",
       "from",     "version_grade",     "from_type"});
  const Args args = {UserID,      StartTime,      Date,           Money,     DataID,   DataValue,
                     Type,        OrderID,        Platform,       ProductID, AppID,    ChannelID,
                     Version,     RoomID,         GameID,         IsDebug,   Attr,     DeviceCode,
                     GoodsTag,    GoodsName,      Source,         Data,      VipLevel, VipProp,
                     Prop,        OrderAPIersion, Region,         PayStage,  RoomType, IP,
                     From.String, VersionGrade,   FromType.String};
  logs::Debug{sql};
  base::Result<int64_t> id = configs::mySQLLog().Insert(sql, args);
  if (!id) {
    return base::Fail(detail::StatementError("pay insert", id.error(), sql));
  }
  return *id;
}

// Fills a fresh record, not a copy of the receiver. Members whose columns are not selected, such
// as ID, EndTime and TransactionID, keep their defaults.
base::Result<LogPayModel> LogPayModel::GetOrder(std::string_view orderID) const {
  std::optional<std::string> table = detail::MonthTable("pay_", orderID);
  // An id that names no month gives the same error as a missing row, so callers have one "not
  // found" case to handle.
  if (!table) return base::Fail(common::db::ErrNoRows());
  const std::string sql =
      "SELECT order_id, `status`, userid, starttime, date, money, dataid, data_value, `type`, "
      "order_id, platform, product_id, app_id, channel_id, version, room_id, game_id, is_debug, "
      "attr, devicecode, goodstag, goodsname, source, `data`, vip_level, vip_prop, prop, "
      "order_api_version, region, pay_stage, roomtype, ip, version_grade, `from`, from_type "
      "FROM " +
      *table + " WHERE order_id = ?";
  logs::Debug{sql};
  LogPayModel order;
  base::Status st = configs::mySQLLog().QueryRow(sql, {orderID}).ScanRecord(&order);
  if (!st) return base::Fail(std::move(st.error()));
  return order;
}

namespace {

// The result of a status update: the count, or the failure that the caller returns.
base::Result<int64_t> UpdateResult(base::Result<platform::mysql::ExecResult> done) {
  if (!done) {
    logs::Debug{done.error().Text()};
    return base::Fail(std::move(done.error()));
  }
  // A count of 0 is a success here: the statement ran but changed no row. Callers have to read the
  // count, not just test for an error.
  logs::Debug("订单更新信息：", done->rows_affected, base::Value());
  return done->rows_affected;
}

}  // namespace

// Moves an order out of status 0 and stores the callback's details in the same statement. With a
// nonzero new status, a repeated or concurrent callback no longer matches the WHERE clause and
// gets 0, so only one of them gets 1.
base::Result<int64_t> LogPayModel::UpdateStatausByCallback(std::string_view orderID, int64_t status,
                                                           std::string_view callbackVersion,
                                                           std::string_view transactionID,
                                                           std::string_view confirmToken) const {
  std::optional<std::string> table = detail::MonthTable("pay_", orderID);
  if (!table) return base::Fail(common::db::ErrNoRows());
  const std::string sql =
      "UPDATE " + *table +
      " SET `status` = ?, transaction_id = ?, callback_api_version = ?, confirm_token = ?, "
      "updatetime = ? WHERE order_id = ? AND `status` = 0";
  logs::Debug{sql};
  // The values follow the SET list, where the transaction id precedes the callback version, the
  // reverse of this method's parameters.
  auto done = configs::mySQLLog().Exec(sql, {status, transactionID, callbackVersion, confirmToken,
                                             base::DateTimeText(base::Now()), orderID});
  // UpdateResult logs the failure's text only at debug level, so the statement is put in the error
  // log here.
  if (!done) logs::Error{sql};
  return UpdateResult(std::move(done));
}

// Reads the status and the token in one select, so both belong to the same state of the row. A
// caller whose callback update gave 0 can compare the token with its own to see whose write is
// stored, provided the writers use different tokens.
base::Result<LogPayModel::ConfirmState> LogPayModel::ConfirmMark(std::string_view orderID) const {
  std::optional<std::string> table = detail::MonthTable("pay_", orderID);
  if (!table) return base::Fail(common::db::ErrNoRows());
  ConfirmState state;
  base::Status st =
      configs::mySQLLog()
          .QueryRow("SELECT `status`, confirm_token FROM " + *table + " WHERE order_id = ?",
                    {orderID})
          .Scan(&state.status, &state.token);
  if (!st) return base::Fail(std::move(st.error()));
  return state;
}

// Lists orders of one month that are still at status 1 and last changed at or before the given
// time, lowest row id first. Nothing marks a listed order as taken: it comes back on the next call
// until its status changes or a "prop_fail" row exists for it.
base::Result<std::vector<LogPayModel>> LogPayModel::StalePaid(std::string_view yymm,
                                                              std::string_view before,
                                                              int64_t limit) const {
  if (!IsMonth(yymm)) return base::Fail(base::Sprintf("not a month (YYMM): %q", yymm));
  const std::string table = "pay_" + std::string(yymm);
  // An order whose updatetime is empty is judged by its starttime. Orders with a "prop_fail" row
  // are left out before LIMIT applies, so they do not use up the limit.
  const std::string sql =
      "SELECT p.order_id, p.`status`, p.userid, p.starttime, p.endtime, p.goodstag, p.goodsname, "
      "p.money FROM " +
      table +
      " p WHERE p.`status` = 1 AND IF(p.updatetime = '', p.starttime, p.updatetime) <= ? AND NOT "
      "EXISTS (SELECT 1 FROM `prop_fail` f WHERE f.order_id = p.order_id) ORDER BY p.id LIMIT ?";
  std::vector<LogPayModel> rows;
  if (base::Status st = configs::mySQLLog().Query2(sql, &rows, {before, limit}); !st) {
    // A month whose table a deployment has not made yet holds no order.
    if (st.error().Is(platform::mysql::ErrNoSuchTable())) return rows;
    return base::Fail(std::move(st.error()));
  }
  return rows;
}

// Changes the status only while the row still holds beforeStataus; a result of 0 means that no row
// with this id was in that state. The extra columns are written in the same statement, so they are
// never stored without the status change.
base::Result<int64_t> LogPayModel::UpdateStatusBySyncProp(
    std::string_view orderID, int64_t beforeStataus, int64_t newStatus,
    const std::map<std::string, std::string>& moreFields) const {
  std::optional<std::string> table = detail::MonthTable("pay_", orderID);
  if (!table) return base::Fail(common::db::ErrNoRows());
  // The end time comes from the database's clock, unlike updatetime in UpdateStatausByCallback,
  // which takes the service's clock.
  std::string sql = "UPDATE " + *table + " SET `status` = ?, endtime = NOW()";
  Args args = {newStatus};
  for (const auto& [column, value] : moreFields) {
    // Column names are joined into the text, so each must pass this test. A bad one ends the call
    // before any statement has run.
    if (!common::db::IsPlainColumnName(column)) {
      return base::Fail(base::Sprintf("pay update error, column %q is not a plain name", column));
    }
    sql += ", `" + column + "` = ?";
    args.emplace_back(value);
  }
  // These two values must be appended last, after the extra fields. With "after" and "before" in
  // moreFields the arguments are newStatus, the two field values in that order, orderID and
  // beforeStataus.
  sql += " WHERE order_id = ? AND `status` = ?";
  args.emplace_back(orderID);
  args.emplace_back(beforeStataus);
  auto done = configs::mySQLLog().Exec(sql, args);
  logs::Debug{sql};
  return UpdateResult(std::move(done));
}

// Gives the offset and size for LIMIT: page 3 of size 20 starts at offset 40, and page 0 at -20.
// The size is passed on unchecked, so the caller has to refuse negative numbers.
std::pair<int64_t, int64_t> GetPage(int64_t currpage, int64_t pagesize) {
  // Page numbers come from requests: a product beyond the integers saturates instead of
  // wrapping (a page far past the end is empty; one far before the first stays negative).
  int64_t offset = 0;
  if (__builtin_sub_overflow(currpage, 1, &offset) ||
      __builtin_mul_overflow(offset, pagesize, &offset)) {
    // The sign the true product would have: currpage - 1 is negative for pages below 1, and
    // factors of unlike sign give a negative result. The largest int64_t as page with size 20
    // therefore becomes the largest offset, not a wrapped one.
    const bool negative = (currpage < 1) != (pagesize < 0);
    offset = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return {offset, pagesize};
}

// Builds one WHERE clause from the filters and uses it twice, for the count of all matches and for
// one page of rows. The two are separate statements, so orders written in between can make them
// differ slightly.
base::Result<LogPayModel::CustomerPage> LogPayModel::GetCustomerQuery(
    const std::map<std::string, base::Value>& andMap, std::string_view tableName, int64_t currpage,
    int64_t pagesize) const {
  // The exact length of 8 leaves no room for text after the month: "pay_2403" passes and "pay_2403
  // x" does not. The prefix test comes first, so substr(4) is within range.
  if (!tableName.starts_with("pay_") || tableName.size() != 8 || !IsMonth(tableName.substr(4))) {
    return base::Fail(base::Sprintf("customer query: %q is not a month order table", tableName));
  }
  std::string where;
  Args args;
  for (const auto& [key, value] : andMap) {
    std::string condition;
    if (key == "starttime") {
      condition = "`starttime` >= ?";
    } else if (key == "endtime") {
      // Both time keys filter on the start time, and both bounds are inclusive: together they
      // select orders started within the range, whatever their endtime column holds.
      condition = "`starttime` <= ?";
    } else if (key == "type") {
      condition = "`type` = ?";
    } else if (common::db::IsPlainColumnName(key)) {
      condition = "`" + key + "` = ?";
    } else {
      return base::Fail(base::Sprintf("customer query: %q is not a plain column name", key));
    }
    where += where.empty() ? " WHERE " : " AND ";
    where += condition;
    // Each condition has one placeholder, and its value is added in the same pass. The map's key
    // order thus settles both: endtime and starttime give "`starttime` <= ? AND `starttime` >= ?"
    // with the upper bound first.
    args.push_back(value);
  }
  const std::string table(tableName);
  const common::db::Database db = configs::mySQLLog();

  CustomerPage page;
  const std::string count_sql = "SELECT count(1) AS count FROM " + table + where;
  if (base::Status st = db.QueryRow(count_sql, args).Scan(&page.count); !st) {
    // A failed count does not end the query: the page is still read and may hold rows beside a
    // count of 0.
    base::StdoutLine(st.error().Text());
    page.count = 0;
  }

  // Both numbers are tested below because two negatives hide each other: page 0 of size -20 has
  // offset 20. A size of 0 passes and gives an empty list beside the count.
  const auto [offset, size] = GetPage(currpage, pagesize);
  // The server's LIMIT takes the numbers as unsigned, so a negative one would not be refused
  // there: it is refused here.
  if (offset < 0 || size < 0) {
    base::Error before_first(base::Sprintf("customer query: page %d of size %d is before the first",
                                           currpage, pagesize));
    base::StdoutLine(before_first.Text());
    return base::Fail(std::move(before_first));
  }
  // The filter values come first and the two LIMIT numbers last, as their placeholders stand in
  // the statement.
  Args page_args = args;
  page_args.emplace_back(offset);
  page_args.emplace_back(size);
  const std::string page_sql =
      "SELECT * FROM " + table + where + " ORDER BY `starttime` DESC LIMIT ?, ?";
  if (base::Status st = db.Query2(page_sql, &page.list, page_args); !st) {
    base::StdoutLine(st.error().Text());
    return base::Fail(std::move(st.error()));
  }
  return page;
}

}  // namespace dao
