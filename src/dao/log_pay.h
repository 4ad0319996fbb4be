// The order record and every statement on the month order tables pay_YYMM of the order
// database: placement inserts a row at status 0, confirmation reads it back and moves it 0 -> 1
// (paid) and 1 -> 2 (delivered) by conditional updates, customer service pages through a month.
//
//   dao::LogPayModel m;
//   auto order = m.GetOrder("2101311234567001");  // table pay_2101
//   auto won = m.UpdateStatausByCallback(no, 1, "2.0.0", transaction_id);  // *won == 1: ours
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/value.h"

namespace dao {

// One row of pay_YYMM. Each field's key is both its column and its JSON key; the two nullable
// texts are written to JSON as {"String":...,"Valid":...}.
struct LogPayModel {
  int64_t ID = 0;
  int64_t Status = 0;  // 0 created, 1 paid, 2 delivered
  int64_t UserID = 0;
  int64_t Response = 0;
  std::string StartTime = {};
  std::string EndTime = {};
  std::string UpdateTime = {};
  std::string Date = {};  // YYYY-MM-DD; chooses the month table on insert
  int64_t Money = 0;
  int64_t DataID = 0;
  int64_t DataValue = 0;
  std::string Before = {};
  std::string After = {};
  std::string Type = {};
  std::string OrderID = {};
  std::string TransactionID = {};
  int64_t Platform = 0;
  int64_t ProductID = 0;
  int64_t AppID = 0;
  int64_t ChannelID = 0;
  std::string Region = {};
  std::string Version = {};
  int64_t GameID = 0;
  int64_t RoomID = 0;
  int64_t IsDebug = 0;
  int64_t Attr = 0;
  std::string DeviceCode = {};
  std::string GoodsTag = {};
  std::string GoodsName = {};
  std::string Source = {};
  std::string Data = {};
  int64_t VipLevel = 0;
  std::string VipProp = {};
  std::string Prop = {};
  std::string OrderAPIersion = {};
  std::string CallbackAPIVersion = {};
  int64_t PayStage = 0;
  int64_t TaskHlv = 0;
  int64_t RoomType = 0;
  std::string IP = {};
  base::NullString From = {};
  int64_t VersionGrade = 0;
  base::NullString FromType = {};

  static const base::FieldTable<LogPayModel>& Fields();

  // Inserts the record into "pay_" + YYMM of Date and gives the id the database assigned. `from`
  // and `from_type` get the text part of the nullable fields, never NULL. Failure: "pay insert
  // error, <driver error>,<statement>".
  base::Result<int64_t> CreateLogPay() const;

  // The order of orderID from the table its first four characters name; id, end time,
  // transaction id and the other columns that are not selected stay zero. No row, and an id
  // that does not begin with a month, give common::db::ErrNoRows() (the latter without a
  // statement).
  base::Result<LogPayModel> GetOrder(std::string_view orderID) const;

  // Moves the order from status 0 to status and stores the transaction id, callback version,
  // the confirmation's own token (confirm_token) and the local time now (updatetime, the moment
  // the order was paid). The rows changed: 1 for the one caller that
  // moved it, 0 for every other (absent, or no longer at 0). An id that does not begin with a
  // month gives ErrNoRows() and sends nothing. A failure with the identity
  // platform::mysql::ErrOutcomeUnknown() may have applied: ConfirmMark tells.
  base::Result<int64_t> UpdateStatausByCallback(std::string_view orderID, int64_t status,
                                                std::string_view callbackVersion,
                                                std::string_view transactionID,
                                                std::string_view confirmToken = {}) const;

  // The stored status and confirm_token of an order, read fresh; errors as GetOrder.
  struct ConfirmState {
    int64_t status = 0;
    std::string token;
  };
  base::Result<ConfirmState> ConfirmMark(std::string_view orderID) const;

  // The orders of pay_<yymm> at status 1 that were paid (updatetime, or starttime for a row paid
  // without it) at or before `before` ("YYYY-MM-DD hh:mm:ss", local time) and have no prop_fail
  // row, oldest first, at most limit. Read: order_id, status, userid, starttime, endtime,
  // goodstag, goodsname, money. A table that does not exist has none.
  base::Result<std::vector<LogPayModel>> StalePaid(std::string_view yymm, std::string_view before,
                                                   int64_t limit) const;

  // Moves the order from beforeStataus to newStatus, sets endtime to the database's NOW() and
  // each column of moreFields to its text. Results as UpdateStatausByCallback; a key that is not
  // a plain column name fails the call before anything is sent.
  base::Result<int64_t> UpdateStatusBySyncProp(
      std::string_view orderID, int64_t beforeStataus, int64_t newStatus,
      const std::map<std::string, std::string>& moreFields) const;

  // One page of a customer-service search of one month's table (tableName "pay_YYMM"), newest
  // first, with the number of matching rows.
  struct CustomerPage {
    std::vector<LogPayModel> list;
    int64_t count = 0;  // 0 when the count failed (that failure is only printed)
  };
  // andMap: "starttime" -> starttime >= value, "endtime" -> starttime <= value, "type" -> type =
  // value, any other plain column name -> that column = value; no entry: no WHERE clause. The
  // error: the page read's failure (printed), a page before the first, or a refused table name
  // or key (nothing sent).
  base::Result<CustomerPage> GetCustomerQuery(const std::map<std::string, base::Value>& andMap,
                                              std::string_view tableName, int64_t currpage,
                                              int64_t pagesize) const;
};

// The LIMIT of a page: (offset, size) = ((currpage - 1) * pagesize, pagesize), the offset
// saturating at the integer bounds.
std::pair<int64_t, int64_t> GetPage(int64_t currpage, int64_t pagesize);

namespace detail {

// The source date (YYYY-MM-DD, local time) formatted with a strftime format; on a parse failure
// an error line "date parse error:" and the source date unchanged.
std::string formatDate(const char* format, std::string_view source);

// prefix + the first four characters of an order number when they are a month (four ASCII
// digits, month 01 to 12); none otherwise, so outside text never becomes part of a name.
std::optional<std::string> MonthTable(std::string_view prefix, std::string_view orderID);

// "INSERT INTO <table> (`c1`,`c2`,...) VALUES (?,?,...)"; verb may be "INSERT IGNORE INTO".
std::string InsertStatement(std::string_view verb, std::string_view table,
                            std::initializer_list<std::string_view> columns);

// "<what> error, <cause's text>,<statement>" with the cause's identity, so callers can still
// tell a duplicate key or a lost connection apart with Is.
base::Error StatementError(std::string_view what, const base::Error& cause, std::string_view sql);

}  // namespace detail

}  // namespace dao
