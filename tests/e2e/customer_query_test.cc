// The customer-service search end to end: one month's orders paged newest first with their
// count, the conditions as bound values, and the refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sprintf.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"

namespace e2e {
namespace {

using nlohmann::json;

// 45 orders of user 100 (wechat, one a minute from 2020-10-01 10:00:00) and 3 of user 200
// (alipay, on 2020-10-02); the newest of user 100 came from "shop", the others from NULL.
void FillOctober2020(ServiceRig& rig) {
  auto ddl = dao::MonthTableStatements("2010");
  ASSERT_TRUE(ddl) << ddl.error().Text();
  for (const std::string& s : *ddl) rig.orders().Exec(s);
  std::string insert =
      "INSERT INTO pay_2010 (status,userid,starttime,type,order_id,app_id,channel_id,data,"
      "vip_prop,prop,`from`) VALUES ";
  for (int i = 0; i < 45; ++i) {
    insert += base::Sprintf(
        "(1,100,'2020-10-01 10:%02d:00','wechat','20101000%08d',264,818,'','','a:0:{}',%s),", i, i,
        i == 44 ? "'shop'" : "NULL");
  }
  for (int i = 0; i < 3; ++i) {
    insert += base::Sprintf(
        "(2,200,'2020-10-02 09:00:0%d','alipay','20102000%08d',263,1,'','','a:0:{}',NULL)%s", i, i,
        i == 2 ? "" : ",");
  }
  rig.orders().Exec(insert);
}

json Query(ServiceRig& rig, const std::string& body) {
  auto r = rig.Request("POST", "/customer/query", body);
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return json();
  }
  EXPECT_EQ(r->status, 200);
  return json::parse(r->body);
}

TEST(CustomerQueryTest, PagesAMonthNewestFirstUnderTheConditions) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  FillOctober2020(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());

  struct Case {
    std::string body;
    size_t rows;
    std::string total;
    int64_t page_total;
    std::string first_order;  // of the page
  };
  for (const Case& c : std::vector<Case>{
           // No condition: the whole month.
           {R"({"ym":"2010","page":"20","pagecount":"1"})", 20, "48", 3, "2010200000000002"},
           {R"({"ym":"2010","userid":"100","page":"20","pagecount":"3"})", 5, "45", 3,
            "2010100000000004"},
           {R"({"ym":"2010","paytype":"alipay","status":"2","app_id":"263","channel_id":"1",)"
            R"("page":"10","pagecount":"1"})",
            3, "3", 1, "2010200000000002"},
           // Both ends of the window are included.
           {R"({"ym":"2010","timestart":"2020-10-01 10:10:00","timeend":"2020-10-01 10:19:00",)"
            R"("page":"4","pagecount":"1"})",
            4, "10", 3, "2010100000000019"},
           {R"({"ym":"2010","order_id":"2010100000000007","page":"5","pagecount":"1"})", 1, "1", 1,
            "2010100000000007"},
           // Values are bound, never part of the statement.
           {R"({"ym":"2010","order_id":"x' OR '1'='1","page":"5","pagecount":"1"})", 0, "0", 0, ""},
           {R"({"ym":"2010","transaction_id":"none","page":"5","pagecount":"1"})", 0, "0", 0, ""},
           // A field that is not text sets no condition; the others still count.
           {R"({"ym":"2010","userid":100,"page":"50","pagecount":"1"})", 48, "48", 1,
            "2010200000000002"},
       }) {
    SCOPED_TRACE(c.body);
    json r = Query(rig, c.body);
    EXPECT_EQ(r["status"], 0);
    EXPECT_EQ(r["msg"], "success");
    json req = json::parse(c.body);
    EXPECT_EQ(r["data"]["p"], req["pagecount"]);
    EXPECT_EQ(r["data"]["page_rows"], req["page"]);
    EXPECT_EQ(r["data"]["data_total"], c.total);
    EXPECT_EQ(r["data"]["page_total"], c.page_total);
    if (c.rows == 0) {
      EXPECT_TRUE(r["data"]["data"].is_null()) << r.dump();
      continue;
    }
    ASSERT_EQ(r["data"]["data"].size(), c.rows);
    EXPECT_EQ(r["data"]["data"][0]["order_id"], c.first_order);
    for (size_t i = 1; i < c.rows; ++i) {
      EXPECT_GE(r["data"]["data"][i - 1]["starttime"], r["data"]["data"][i]["starttime"]);
    }
  }

  // The nullable texts keep their {"String","Valid"} form; the page read leaves them unset, so
  // the newest order's "shop" does not show.
  json newest = Query(rig, R"({"ym":"2010","userid":"100","page":"1","pagecount":"1"})");
  ASSERT_EQ(newest["data"]["data"].size(), 1u);
  for (const char* field : {"from", "from_type"}) {
    EXPECT_EQ(newest["data"]["data"][0][field].dump(), R"({"String":"","Valid":false})");
  }
}

TEST(CustomerQueryTest, RefusesWithoutAMonthOfFourDigitsOrAPage) {
  ServiceRig rig;
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  FillOctober2020(rig);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const std::string empty =
      R"("data":{"data":null,"data_total":"","p":"","page_rows":"","page_total":0}})";
  const std::string no_month = R"({"status":120,"msg":"ym 必传",)" + empty;
  const std::string fail = R"({"status":120,"msg":"fail",)" + empty;
  struct Case {
    std::string body, answer;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"userid":"100","page":"20","pagecount":"1"})", no_month},
           {"not json", no_month},
           {R"({"ym":2010,"page":"20","pagecount":"1"})", no_month},
           {R"({"ym":"201","page":"20","pagecount":"1"})", fail},
           {R"({"ym":"20100","page":"20","pagecount":"1"})", fail},
           {R"({"ym":"2010 ","page":"20","pagecount":"1"})", fail},
           {R"({"ym":"10`x","page":"20","pagecount":"1"})", fail},
           {R"({"ym":"2011","page":"20","pagecount":"1"})", fail},  // no such table
           {R"({"ym":"2010","page":"20","pagecount":"0"})", fail},  // the skip would be negative
           {R"({"ym":"2010","page":"20"})", fail},
       }) {
    SCOPED_TRACE(c.body);
    auto r = rig.Request("POST", "/customer/query", c.body);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.answer);
  }
}

}  // namespace
}  // namespace e2e
