// The pay-service binary's start-up, its cross-origin answers and its graceful stop, end to end.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "base/clock.h"
#include "dao/schema.h"
#include "e2e/service_rig.h"
#include "support/env.h"
#include "support/kafka.h"

namespace e2e {
namespace {

// Compared as whole strings, so spacing counts: the allowed request headers have no space around
// AccessToken but one before Authorization. They are expected on the 204, 200 and 404 answers
// alike.
const std::vector<std::pair<std::string, std::string>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,Orderid"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, PATCH, DELETE"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

// Whether the lines holding each text appear, in this order.
void ExpectInOrder(const ServiceRig& rig, const std::vector<std::string>& texts) {
  // Starting at -1 also catches a missing text: LineIndex gives -1 for it, and -1 is not greater
  // than -1. LineIndex finds the first match, so a text that shows up too early fails even if it
  // is written again later, and two texts on one line fail too.
  int last = -1;
  for (const std::string& t : texts) {
    int at = rig.LineIndex(t);
    EXPECT_GT(at, last) << "\"" << t << "\" missing or out of order in:\n"
                        << testing::PrintToString(rig.Lines());
    // After a missing text this falls back to -1, so the next one is only checked for presence and
    // a single gap does not fail the rest of the list.
    last = at;
  }
}

TEST(ServiceStartupTest, StartsInOrderAndAnswersEveryPathWithTheCrossOriginHeaders) {
  ServiceRig rig({.test_routes = true});
  rig.Start();
  // A fatal failure inside Start only returns from Start, so the test has to stop itself here.
  // Otherwise the requests below would run against a service that is not serving.
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // enable_sync_recharge is off and kafka.brokers points at a closed port: no producer is tried.
  ExpectInOrder(
      rig, {"load new config", "--init goods config success", "--init FishGoods config success",
            "--init fishConfig config success", "[connPropSrv]连接道具服务成功!"});
  // The absence checks mean something because Start returns only after the start-up lines have
  // been read.
  EXPECT_EQ(rig.LineIndex("[kafka]"), -1);
  EXPECT_EQ(rig.LineIndex("prop InitClient"), -1);

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // Each path pairs the routing result with the body: OPTIONS gives an empty 204 whether or not
  // the path has a route, while other methods on unknown paths give 404.
  for (const Case& c : std::vector<Case>{
           {"OPTIONS", "/e2e/slow?ms=0", 204, ""},  // routed: the handler does not run
           {"OPTIONS", "/no/such/path", 204, ""},
           {"GET", "/e2e/slow?ms=0", 200, "slow"},
           {"GET", "/place/order", 404, "404 page not found"},
           {"POST", "/pay/link", 404, "404 page not found"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = rig.Request(c.method, c.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    for (const auto& [name, value] : kCorsHeaders) EXPECT_EQ(r->Header(name), value) << name;
  }
  // Only the GET reached the handler: counted once the logger line of the last request is in.
  ASSERT_TRUE(rig.WaitForLine("POST    \"/pay/link\""));
  std::vector<std::string> lines = rig.Lines();
  // std::count compares whole lines, so only an exact match counts. Two requests named /e2e/slow,
  // and a count of 2 would mean that the OPTIONS one had run the handler.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "e2e slow request started"), 1);
}

TEST(ServiceStartupTest, GoesOnWithoutAKafkaBrokerOrAPropServer) {
  // The service's producer runs librdkafka's threads.
  if (testsupport::kKafkaThreadsUntraced) GTEST_SKIP() << testsupport::kKafkaSkipReason;
  ServiceRig rig;
  rig.config()["enable_sync_recharge"] = true;
  rig.config()["kafka"]["brokers"] =
      std::vector<std::string>{"127.0.0.1:" + std::to_string(testsupport::FreePort())};
  // Start allows only Wait() (10 s by default) until the service answers, so the failing
  // connection attempt has to end well before that.
  rig.config()["kafka"]["connect_timeout_ms"] = 200;
  rig.config()["prop_server"]["port"] = testsupport::FreePort();
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The Kafka error comes before the prop server error, which shows that the first failure did not
  // keep the second peer from being tried.
  ExpectInOrder(rig,
                {"--init fishConfig config success",
                 "[kafka] load errorkafak producer create fail. err: ", "prop InitClient err:"});
  // The success line of the prop server carries this prefix, as the first test expects, so it must
  // be absent when the connection fails.
  EXPECT_EQ(rig.LineIndex("[connPropSrv]"), -1);
  auto r = rig.Request("OPTIONS", "/");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 204);
}

// This month's order table, made without confirm_token, gets it at start-up; next month's, which
// cannot be altered (here a view stands in its place), is named in an error line and start-up
// goes on.
TEST(ServiceStartupTest, OrderTablesWithoutTheConfirmTokenGetIt) {
  ServiceRig rig;
  const std::string month = dao::MonthOf(base::Now());
  // Both table changes go in before Start, because the upgrade under test runs during start-up.
  rig.orders().Exec("ALTER TABLE pay_" + month + " DROP COLUMN confirm_token");
  rig.orders().Exec("CREATE VIEW pay_" + dao::NextMonth(month) + " AS SELECT 1 AS id");
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // The count comes back as text: "1" when the column exists, "0" when it does not. TABLE_SCHEMA =
  // DATABASE() keeps out tables of the same name in other tests' databases on the shared server.
  EXPECT_EQ(rig.orders().Query("SELECT count(*) FROM information_schema.COLUMNS WHERE "
                               "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'pay_" +
                               month + "' AND COLUMN_NAME = 'confirm_token'")[0][0],
            "1");
  EXPECT_NE(rig.LineIndex("[ERR] service::upgradeMonthTables"), -1);
  EXPECT_NE(rig.LineIndex("month tables " + dao::NextMonth(month) + " not upgraded"), -1);
  // The error line must name next month only. If this month appeared in it too, the failure on the
  // view would have been mixed up with the table that could be altered.
  EXPECT_EQ(rig.LineIndex("month tables " + month + " not upgraded"), -1);
}

TEST(ServiceStartupTest, ABadParameterCatalogueEndsTheStartWithStatusOne) {
  ServiceRig rig;
  // The list is never closed, so the text does not parse as YAML.
  rig.SetCatalogue("param.yaml", "params: [1, 2\n");
  // Launch instead of Start, since Start reports a test failure when the service exits before
  // serving.
  rig.Launch();
  EXPECT_EQ(rig.WaitExit(), 1);
  ExpectInOrder(rig, {"--init goods config success", "--init FishGoods config success",
                      "--init fishConfig config success",
                      "failed to init param config  err: ", "商品配置初始化失败"});
  EXPECT_FALSE(rig.Registered());
}

TEST(ServiceStartupTest, AConfigurationServiceThatDeniesAccessEndsTheStartNamingIt) {
  ServiceRig rig;
  rig.apollo().ProtectApp("pay");
  rig.Launch();
  EXPECT_EQ(rig.WaitExit(), 1);
  const int at = rig.LineIndex("failed to init apollo: apollo: http://" + rig.apollo().Address() +
                               "/notifications/v2?appId=pay&cluster=default&notifications=");
  // Fatal, because the index is used as a subscript below and -1 would read outside the vector.
  ASSERT_NE(at, -1) << testing::PrintToString(rig.Lines());
  EXPECT_NE(rig.Lines()[at].find("pay.yaml"), std::string::npos) << rig.Lines()[at];
  EXPECT_NE(
      rig.Lines()[at].find(" answered 401: the app needs an access key this client does not send"),
      std::string::npos)
      << rig.Lines()[at];
  EXPECT_EQ(rig.LineIndex("load new config"), -1);
  EXPECT_FALSE(rig.Registered());
}

TEST(ServiceStartupTest, SigtermDeregistersAndLetsARequestInFlightFinish) {
  ServiceRig rig({.test_routes = true});
  rig.Start();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  // Without this, the final check that the service is not registered would also pass for one that
  // never was.
  ASSERT_TRUE(rig.Registered());

  // Request blocks until the answer is there, so it runs on a thread of its own while this one
  // sends the signal.
  auto slow =
      std::async(std::launch::async, [&] { return rig.Request("GET", "/e2e/slow?ms=300"); });
  // The handler writes this line before it sleeps, so the signal arrives while the request is
  // being served, not before it was accepted.
  ASSERT_TRUE(rig.WaitForLine("e2e slow request started"));
  rig.Signal(SIGTERM);

  auto answer = slow.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "slow");
  EXPECT_EQ(rig.WaitExit(), 0);
  // Also works after the exit: a line already written is found, and an ended service without it
  // gives false.
  EXPECT_TRUE(rig.WaitForLine("service stop: <nil>")) << testing::PrintToString(rig.Lines());
  EXPECT_FALSE(rig.Registered());
  EXPECT_FALSE(rig.Request("OPTIONS", "/"));  // nothing listens any more
}

}  // namespace
}  // namespace e2e
