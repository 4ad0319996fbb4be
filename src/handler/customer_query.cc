/*
 * Turns a posted JSON filter into one page of a month's orders and wraps it in a JSON answer.
 * CustomerQuery admits the caller, decodes the body and hands the filter to QueryCustomerOrders,
 * which checks the month, builds the column conditions and runs the query. The answer starts as
 * status 120 "fail" and turns into a success only once a page has been read, so an early return
 * already carries a complete failure. The field tables give the JSON names by which the request is
 * decoded and the answer encoded.
 */
#include "handler/customer_query.h"

#include <map>
#include <utility>

#include "base/json.h"
#include "base/value.h"
#include "common/logs/logs.h"
#include "common/utils/utils.h"
#include "handler/internal_caller.h"

namespace handler {
namespace {

bool IsFourDigits(const std::string& s) {
  if (s.size() != 4) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace

const base::FieldTable<CustomerReq>& CustomerReq::Fields() {
  using R = CustomerReq;
  // Built on the first call and shared by later ones; C++ makes the initialization of a local
  // static thread-safe.
  static const base::FieldTable<R> t{
      "CustomerReq",
      {
          {&R::Ym, "Ym", {.json = "ym"}},
          {&R::UserID, "UserID", {.json = "userid"}},
          {&R::Status, "Status", {.json = "status"}},
          {&R::PayType, "PayType", {.json = "paytype"}},
          {&R::OrderID, "OrderID", {.json = "order_id"}},
          {&R::TransactionID, "TransactionID", {.json = "transaction_id"}},
          {&R::AppID, "AppID", {.json = "app_id"}},
          {&R::ChannelID, "ChannelID", {.json = "channel_id"}},
          {&R::TimeStart, "TimeStart", {.json = "timestart"}},
          {&R::TimeEnd, "TimeEnd", {.json = "timeend"}},
          {&R::Page, "Page", {.json = "page"}},
          {&R::PageCount, "PageCount", {.json = "pagecount"}},
      },
  };
  return t;
}

const base::FieldTable<Items>& Items::Fields() {
  static const base::FieldTable<Items> t{
      "Items",
      {
          {&Items::Data, "Data", {.json = "data", .null_if_empty = true}},
          {&Items::DataTotal, "DataTotal", {.json = "data_total"}},
          {&Items::P, "P", {.json = "p"}},
          {&Items::PageRows, "PageRows", {.json = "page_rows"}},
          {&Items::PageTotal, "PageTotal", {.json = "page_total"}},
      },
  };
  return t;
}

const base::FieldTable<CustomerRsp>& CustomerRsp::Fields() {
  static const base::FieldTable<CustomerRsp> t{
      "CustomerRsp",
      {
          {&CustomerRsp::Status, "Status", {.json = "status"}},
          {&CustomerRsp::Msg, "Msg", {.json = "msg"}},
          {&CustomerRsp::Data, "Data", {.json = "data"}},
      },
  };
  return t;
}

CustomerRsp QueryCustomerOrders(const CustomerReq& req) {
  CustomerRsp rsp;
  if (req.Ym.empty()) {
    rsp.Msg = "ym 必传";
    return rsp;
  }
  // The table name is made from four digits only.
  if (!IsFourDigits(req.Ym)) return rsp;

  std::map<std::string, base::Value> where;
  // The first element spells out std::pair so that the list's type can be deduced; the braces
  // after it convert to that type. Pointers avoid copying the texts.
  for (const auto& [column, value] : {std::pair{"userid", &req.UserID},
                                      {"status", &req.Status},
                                      {"type", &req.PayType},
                                      {"order_id", &req.OrderID},
                                      {"transaction_id", &req.TransactionID},
                                      {"app_id", &req.AppID},
                                      {"channel_id", &req.ChannelID},
                                      {"starttime", &req.TimeStart},
                                      {"endtime", &req.TimeEnd}}) {
    if (!value->empty()) where[column] = *value;
  }
  // The names are crossed: page "20" with pagecount "1" asks for the first twenty rows. P and
  // PageRows below echo them the same way.
  const int64_t pageSize = common::utils::Atoi(req.Page);
  const int64_t pageNumber = common::utils::Atoi(req.PageCount);
  base::Result<dao::LogPayModel::CustomerPage> found =
      dao::LogPayModel{}.GetCustomerQuery(where, "pay_" + req.Ym, pageNumber, pageSize);
  // The error text goes to the log only; the client sees the plain "fail" answer.
  if (!found) {
    common::logs::Error("customer query: ", found.error().Text());
    return rsp;
  }
  dao::LogPayModel::CustomerPage& page = *found;
  rsp.Status = 0;
  rsp.Msg = "success";
  rsp.Data.Data = std::move(page.list);
  rsp.Data.DataTotal = std::to_string(page.count);
  rsp.Data.P = req.PageCount;
  rsp.Data.PageRows = req.Page;
  // A page size of 0 (or below) has no page count.
  if (pageSize > 0) rsp.Data.PageTotal = page.count / pageSize + (page.count % pageSize != 0);
  return rsp;
}

void CustomerQuery(platform::http::Context& c) {
  if (!AllowInternalCaller(c)) return;
  CustomerRsp rsp;
  try {
    CustomerReq req;
    // A decoding error does not end the request: the filter is used as decoding left it, and one
    // with an empty ym gets the "ym 必传" answer.
    if (base::Status st = base::DecodeJson(c.Body(), req); !st) {
      common::logs::Error("customer query: ", st.error().Text());
    }
    rsp = QueryCustomerOrders(req);
  } catch (const std::exception& e) {
    // The answer reached so far still goes out.
    common::logs::Error("customer query: ", e.what());
  }
  // A page that cannot be encoded is replaced by a fixed text, so the client still receives JSON
  // with status 120.
  auto json = base::EncodeJson(rsp);
  c.JSON(200, json ? *json : R"({"status":120,"msg":"fail","data":null})");
}

}  // namespace handler
