// The customer-service search: one page of a player's orders of one month, newest first, with the
// number of matching orders. Internal callers only (AllowInternalCaller).
//
//   POST /customer/query {"ym":"2010","userid":"3866659","page":"20","pagecount":"1"}
//   -> {"status":0,"msg":"success","data":{"data":[...],"data_total":"45","p":"1",
//       "page_rows":"20","page_total":3}}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "dao/log_pay.h"
#include "platform/http/server.h"

namespace handler {

// The filter; every field is text and an empty one sets no condition.
struct CustomerReq {
  std::string Ym;  // the month, YYMM (required)
  std::string UserID;
  std::string Status;
  std::string PayType;  // column type
  std::string OrderID;
  std::string TransactionID;
  std::string AppID;
  std::string ChannelID;
  std::string TimeStart;  // starttime >= it
  std::string TimeEnd;    // starttime <= it
  std::string Page;       // the page size
  std::string PageCount;  // the page number, from 1

  static const base::FieldTable<CustomerReq>& Fields();
};

// One page of the answer.
struct Items {
  std::vector<dao::LogPayModel> Data;  // null when empty
  std::string DataTotal;               // the count in decimal
  std::string P;                       // the request's pagecount
  std::string PageRows;                // the request's page
  int64_t PageTotal = 0;               // the count over the page size, rounded up

  static const base::FieldTable<Items>& Fields();
};

struct CustomerRsp {
  int64_t Status = 120;
  std::string Msg = "fail";
  Items Data;

  static const base::FieldTable<CustomerRsp>& Fields();
};

// POST /customer/query: always answered JSON with HTTP 200: "ym 必传" (120) without ym, 120 "fail"
// for a ym that is not four decimal digits or a failed page read, else 0 "success" with the page.
void CustomerQuery(platform::http::Context& c);

// The answer to a filter (the handler's work, without HTTP).
CustomerRsp QueryCustomerOrders(const CustomerReq& req);

}  // namespace handler
