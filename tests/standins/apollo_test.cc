#include "standins/apollo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/url.h"

namespace standins {
namespace {

using platform::http::QueryEscape;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ApolloTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(apollo_.Start().has_value()); }

  platform::http::ClientResponse Get(const std::string& target) {
    // A failed request is recorded as a test failure and an empty response is returned, so the
    // caller's own checks still run and there is no missing value to read.
    auto r = client_.Get("http://" + apollo_.Address() + target);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r.value_or(platform::http::ClientResponse{});
  }
  platform::http::ClientResponse Poll(const std::string& notifications) {
    // The list is JSON, whose quotes and braces have to be escaped inside a query.
    return Get("/notifications/v2?appId=pay&cluster=default&notifications=" +
               QueryEscape(notifications));
  }
  // Waits until n long polls are held; a poll is held as soon as its request is in.
  bool WaitHeld(int n) {
    // The steady clock is used because changes to the system time do not move it.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (apollo_.HeldPolls() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

  // Far longer than the tests need while a poll is held, so a poll does not run out by itself
  // where a publish or Stop is meant to end it. The test of the hold time sets a short one.
  Apollo apollo_{ApolloOptions{.hold_time = seconds(30)}};
  platform::http::Client client_{seconds(20)};
};

TEST_F(ApolloTest, FetchGivesTheReleaseOr304OrAFaultOnDemand) {
  // Given as b, a, while the body below lists a, b: configurations are written in key order.
  std::string key = apollo_.Publish("pay", "default", "application", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(apollo_.ReleaseKey("pay", "default", "application"), key);

  auto r = Get("/configs/pay/default/application?releaseKey=&ip=10.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"appId\":\"pay\",\"cluster\":\"default\",\"namespaceName\":\"application\","
            "\"configurations\":{\"a\":\"1\",\"b\":\"2\"},\"releaseKey\":\"" +
                key + "\"}");

  // Naming the current release key means that the caller is up to date: 304 and no body.
  auto current = Get("/configs/pay/default/application?releaseKey=" + key + "&ip=");
  EXPECT_EQ(current.status, 304);
  EXPECT_EQ(current.body, "");
  EXPECT_EQ(Get("/configs/pay/default/other?releaseKey=&ip=").status, 404);

  struct Fault {
    int status;
    const char* body;
  } faults[] = {{200, "this is not json"},
                {500, "server failed on purpose (500)"},
                {502, "server failed on purpose (502)"}};
  // The first fault has status 200 but a body that is no JSON, so a client that looks only at the
  // status would be misled by it.
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.status);
    // The fault is good for one fetch. The last check in this loop fetches again and finds the
    // release key, so no fault is carried into the next round.
    apollo_.FailNextFetches(1, f.status);
    auto broken = Get("/configs/pay/default/application?releaseKey=&ip=");
    EXPECT_EQ(broken.status, f.status);
    EXPECT_EQ(broken.body, f.body);
    EXPECT_NE(Get("/configs/pay/default/application?releaseKey=&ip=").body.find(key),
              std::string::npos);
  }

  // A file's whole text is held under the single key "content", with its line break escaped in the
  // JSON answer.
  std::string next = apollo_.PublishContent("pay", "default", "app.yaml", "a: 1\n");
  EXPECT_NE(next, key);
  EXPECT_NE(Get("/configs/pay/default/app.yaml?releaseKey=" + key + "&ip=")
                .body.find("\"configurations\":{\"content\":\"a: 1\\n\"}"),
            std::string::npos);
  EXPECT_EQ(apollo_.Requests().back(),
            "GET /configs/pay/default/app.yaml?releaseKey=" + key + "&ip=");
}

TEST_F(ApolloTest, IncrementalSyncAnswersAnEarlierReleaseKeyWithTheChangesAlone) {
  const std::string first =
      apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // Compared with the first release, a stays the same, b changes, c goes and d is new, so each
  // kind of change occurs once.
  const std::string second =
      apollo_.Publish("pay", "default", "application", {{"a", "1"}, {"b", "20"}, {"d", "4"}});
  apollo_.SetIncrementalSync(true);
  // Changes are listed as deleted, modified, added, and the unchanged a is absent. A deleted key
  // has no newValue and an added one no oldValue.
  EXPECT_EQ(Get("/configs/pay/default/application?releaseKey=" + first + "&ip=").body,
            "{\"appId\":\"pay\",\"cluster\":\"default\",\"namespaceName\":\"application\","
            "\"configurationChanges\":["
            "{\"key\":\"c\",\"oldValue\":\"3\",\"configurationChangeType\":\"DELETED\"},"
            "{\"key\":\"b\",\"oldValue\":\"2\",\"newValue\":\"20\","
            "\"configurationChangeType\":\"MODIFIED\"},"
            "{\"key\":\"d\",\"newValue\":\"4\",\"configurationChangeType\":\"ADDED\"}],"
            "\"releaseKey\":\"" +
                second + "\"}");
  // No release key, or one the service never gave out: the whole namespace.
  for (const std::string& k : {std::string(), std::string("unknown")}) {
    // Without a known earlier release there is nothing to compare with, so the full configurations
    // are sent even though incremental sync is on.
    EXPECT_NE(Get("/configs/pay/default/application?releaseKey=" + k + "&ip=")
                  .body.find("\"configurations\":{\"a\":\"1\",\"b\":\"20\",\"d\":\"4\"}"),
              std::string::npos)
        << k;
  }
}

TEST_F(ApolloTest, ProtectedAppsPropertiesNamesAndUnnamedListsAnswerAsTheService) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  // "N.properties" is N: the poll names it N, the fetch keeps the asked name.
  auto poll = Poll("[{\"namespaceName\":\"application.PROPERTIES\",\"notificationId\":-1}]");
  // The suffix counts in capitals too. The id -1 differs from the published 1, so the poll is
  // answered at once and not held.
  EXPECT_EQ(poll.status, 200);
  EXPECT_NE(poll.body.find("\"namespaceName\":\"application\",\"notificationId\":1"),
            std::string::npos)
      << poll.body;
  EXPECT_NE(Get("/configs/pay/default/application.properties?releaseKey=&ip=")
                .body.find("\"namespaceName\":\"application.properties\",\"configurations\":"
                           "{\"a\":\"1\"}"),
            std::string::npos);

  // An empty list, an entry without a name and an entry with an empty name all leave nothing to
  // watch.
  for (const char* list : {"[]", "[{\"notificationId\":-1}]", "[{\"namespaceName\":\"\"}]"}) {
    EXPECT_EQ(Poll(list).status, 400) << list;
  }

  // Comes after the other checks, because from here on these plain requests for pay get 401.
  apollo_.ProtectApp("pay");
  EXPECT_EQ(Poll("[{\"namespaceName\":\"application\",\"notificationId\":-1}]").status, 401);
  EXPECT_EQ(Get("/configs/pay/default/application?releaseKey=&ip=").status, 401);
  // Another app is not affected: it gets 404 for having no release, not 401.
  EXPECT_EQ(Get("/configs/other/default/application?releaseKey=&ip=").status, 404);
}

TEST_F(ApolloTest, PollAnswersNamespacesWhoseIdDiffersAtOnce) {
  // Ids are counted across all publishes, not per namespace: application gets 1 and app.yaml 2.
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  apollo_.PublishContent("pay", "default", "app.yaml", "a: 1");
  apollo_.Publish("other", "default", "application", {{"a", "1"}});
  // An entry without an id counts as differing and is answered. The namespace never published is
  // left out of the answer, and it does not make the poll wait.
  auto r = Poll(
      "[{\"namespaceName\":\"application\",\"notificationId\":-1},"
      "{\"namespaceName\":\"app.yaml\"},{\"namespaceName\":\"never\",\"notificationId\":-1}]");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "[{\"namespaceName\":\"application\",\"notificationId\":1,"
            "\"messages\":{\"details\":{\"pay+default+application\":1}}},"
            "{\"namespaceName\":\"app.yaml\",\"notificationId\":2,"
            "\"messages\":{\"details\":{\"pay+default+app.yaml\":2}}}]");
}

TEST_F(ApolloTest, PollIsHeldUntilAPublishOrTheHoldTimeOrStop) {
  apollo_.Publish("pay", "default", "application", {{"a", "1"}});
  const std::string current = "[{\"namespaceName\":\"application\",\"notificationId\":1}]";

  // Written by the poller thread and read only after join, so it needs no lock.
  platform::http::ClientResponse woken;
  std::thread poller([&] { woken = Poll(current); });
  // The poll has to be held before the publish. If the publish came first, the id would already
  // differ and the poll would be answered at once, without ever being woken.
  ASSERT_TRUE(WaitHeld(1));
  apollo_.Publish("pay", "default", "application", {{"a", "2"}});
  poller.join();
  EXPECT_EQ(woken.status, 200);
  EXPECT_NE(woken.body.find("\"notificationId\":2"), std::string::npos) << woken.body;

  apollo_.SetHoldTime(milliseconds(50));
  // 2 is now the current id, so nothing but the 50 ms hold time can end this poll.
  auto quiet = Poll("[{\"namespaceName\":\"application\",\"notificationId\":2}]");
  EXPECT_EQ(quiet.status, 304);
  EXPECT_EQ(quiet.body, "");

  // Long again, so that the last poll is ended by Stop and not by the hold time.
  apollo_.SetHoldTime(seconds(30));
  platform::http::ClientResponse stopped;
  std::thread last(
      [&] { stopped = Poll("[{\"namespaceName\":\"application\",\"notificationId\":2}]"); });
  ASSERT_TRUE(WaitHeld(1));
  // Stop answers the held poll with 304, the same as a quiet one, instead of dropping its
  // connection.
  apollo_.Stop();
  last.join();
  EXPECT_EQ(stopped.status, 304);
}

TEST_F(ApolloTest, MalformedPollsAreAnswered400) {
  // Unescaped, the last three lists are: no JSON at all, an object where a list is due, and a list
  // holding a number instead of an object.
  const std::string cases[] = {
      "/notifications/v2?cluster=default&notifications=%5B%5D",
      "/notifications/v2?appId=pay&notifications=%5B%5D",
      "/notifications/v2?appId=pay&cluster=default&notifications=nope",
      "/notifications/v2?appId=pay&cluster=default&notifications=%7B%7D",
      "/notifications/v2?appId=pay&cluster=default&notifications=%5B1%5D",
  };
  for (const auto& target : cases) EXPECT_EQ(Get(target).status, 400) << target;
}

}  // namespace
}  // namespace standins
