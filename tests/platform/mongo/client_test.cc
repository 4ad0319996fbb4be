#include "platform/mongo/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "standins/mongo/mongo.h"
#include "support/env.h"

namespace platform::mongo {
namespace {

using namespace std::chrono_literals;

TEST(MongoConnectionString, EscapesCredentialsAndCarriesTheTimeouts) {
  Options o;
  o.addrs = {"10.0.0.1:27017", "10.0.0.2:27018"};
  o.user = "pay@svc";
  o.password = "p@ss:w/rd%?#";
  o.database = "user db";
  o.connect_timeout = 5s;
  o.server_selection_timeout = 1500ms;
  o.socket_timeout = 2s;
  EXPECT_EQ(ConnectionString(o),
            "mongodb://pay%40svc:p%40ss%3Aw%2Frd%25%3F%23@10.0.0.1:27017,10.0.0.2:27018/"
            "user%20db?connectTimeoutMS=5000&serverSelectionTimeoutMS=1500&socketTimeoutMS=2000");
  o.user.clear();
  EXPECT_EQ(ConnectionString(o).substr(0, 26), "mongodb://10.0.0.1:27017,1");
}

TEST(MongoClient, ConnectToAServerThatIsNotThereFailsWithinTheTimeoutWithoutThePassword) {
  Options o;
  o.addrs = {"127.0.0.1:" + std::to_string(testsupport::FreePort())};
  o.user = "pay";
  o.password = "Secret-Pw-7";
  o.database = "users";
  o.connect_timeout = 200ms;
  o.server_selection_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  base::Result<std::shared_ptr<Client>> c = Client::Connect(o);
  ASSERT_FALSE(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(c.error().Text().find("No suitable servers"), std::string::npos) << c.error().Text();
  EXPECT_EQ(c.error().Text().find("Secret-Pw-7"), std::string::npos) << c.error().Text();
}

// A stand-in with one user, and options that log in as that user.
struct Served {
  Served() {
    server.AddUser("users", "pay", kPassword);
    EXPECT_TRUE(server.Start());
    options.addrs = {server.Address()};
    options.user = "pay";
    options.password = kPassword;
    options.database = "users";
    options.pool_limit = 4;
    options.connect_timeout = 1s;
    options.server_selection_timeout = 2s;
    options.socket_timeout = 2s;
  }
  std::shared_ptr<Client> Connect() {
    auto c = Client::Connect(options);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  static constexpr const char* kPassword = "s3cr:t@/pw%";
  standins::Mongo server;
  Options options;
};

TEST(MongoClient, LogsInWithTheRightCredentialsOnly) {
  Served s;
  ASSERT_NE(s.Connect(), nullptr);
  ASSERT_TRUE(s.Connect()->Ping());

  struct Case {
    const char* user;
    const char* password;
    const char* database;
  } wrong[] = {
      {"pay", "s3cr:t@/pw", "users"},  // one character short
      {"nobody", Served::kPassword, "users"},
      {"pay", Served::kPassword, "other"},  // the user belongs to another database
  };
  for (const Case& c : wrong) {
    Options o = s.options;
    o.user = c.user;
    o.password = c.password;
    o.database = c.database;
    auto client = Client::Connect(o);
    ASSERT_FALSE(client) << c.user << "/" << c.database;
    const std::string& text = client.error().Text();
    EXPECT_NE(text.find("Authentication failed"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
  }
}

TEST(MongoClient, InsertFindSetAndInc) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->InsertOne("user_redis", {{"_id", "42"}, {"reg_time", "2024-01-02 03:04:05"}}));

  base::Result<int64_t> matched =
      c->UpdateOne("user_redis", "42", Update::kSet, {{"pay_money", "600"}, {"reg_time", "x"}});
  ASSERT_TRUE(matched) << matched.error().Text();
  EXPECT_EQ(*matched, 1);
  for (int i = 0; i < 2; ++i) {
    matched = c->UpdateOne("user_redis", "42", Update::kInc, {{"rechargetimes", 1}});
    ASSERT_TRUE(matched) << matched.error().Text();
    EXPECT_EQ(*matched, 1);
  }
  EXPECT_EQ(s.server.Find("users", "user_redis", R"({"_id": "42"})"),
            R"({ "_id" : "42", "reg_time" : "x", "pay_money" : "600", )"
            R"("rechargetimes" : { "$numberLong" : "2" } })");

  base::Result<Document> doc = c->FindOne("user_redis", "42");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(
      *doc,
      (Document{
          {"_id", "42"}, {"reg_time", "x"}, {"pay_money", "600"}, {"rechargetimes", int64_t{2}}}));

  // An unknown _id: no document, nothing matched, nothing created.
  base::Result<Document> none = c->FindOne("user_redis", "43");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoDocuments())) << none.error().Text();
  EXPECT_EQ(c->UpdateOne("user_redis", "43", Update::kInc, {{"rechargetimes", 1}}).value(), 0);
  EXPECT_EQ(s.server.Count("users", "user_redis"), 1u);

  // The server's own refusals come back with its text.
  base::Status dup = c->InsertOne("user_redis", {{"_id", "42"}});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("E11000 duplicate key"), std::string::npos)
      << dup.error().Text();
  auto bad = c->UpdateOne("user_redis", "42", Update::kInc, {{"reg_time", 1}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("Cannot apply $inc"), std::string::npos) << bad.error().Text();
}

TEST(MongoClient, ValuesKeepTheirKinds) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  Fields doc = {{"_id", 7},
                {"b", true},
                {"f", 1.5},
                {"n", nullptr},
                {"raw", base::Bytes{std::string("a\0b", 3)}},
                {"list", base::List{1, "two"}},
                {"map", base::Map{{"k", "v"}}}};
  ASSERT_TRUE(c->InsertOne("kinds", doc));
  base::Result<Document> got = c->FindOne("kinds", 7);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Document{doc.begin(), doc.end()}));

  EXPECT_FALSE(c->InsertOne("kinds", {{"_id", 8}, {"e", base::Error("x")}}));
  EXPECT_FALSE(c->InsertOne("kinds", {{"_id", 9}, {"m", base::Map{{1, "v"}}}}));
  EXPECT_FALSE(c->UpdateOne("kinds", 7, Update::kSet, {}));
  EXPECT_EQ(s.server.Count("users", "kinds"), 1u) << "refused before anything was sent";
}

// levels documents one inside the other under the key "a", the outermost counting as one.
std::string Nested(int levels) {
  auto le32 = [](size_t n) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return b;
  };
  std::string doc;
  // Level i is 5 bytes of an empty document plus 8 for each level inside it.
  for (int i = levels; i >= 2; --i) doc += le32(5 + 8 * (i - 1)) + std::string("\x03" "a\0", 3);
  doc += le32(5) + std::string(1, '\0');
  doc += std::string(levels - 1, '\0');
  return doc;
}

TEST(MongoDecodeDocument, RefusesNestingDeeperThanTwoHundredLevels) {
  for (int levels : {2, 200}) {
    SCOPED_TRACE(levels);
    base::Result<Document> doc = DecodeDocument(Nested(levels));
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    const base::Value* v = &doc->at("a");
    for (int i = 2; i < levels; ++i) v = &v->AsMap()->at(base::Value("a"));
    EXPECT_TRUE(v->AsMap()->empty());
  }
  for (int levels : {201, 20000}) {
    SCOPED_TRACE(levels);
    base::Result<Document> doc = DecodeDocument(Nested(levels));
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), "mongo: document nested deeper than 200 levels");
  }
}

TEST(MongoClient, AServerErrorKeepsTheConnection) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  const int accepted = s.server.Accepted();
  s.server.FailNextCommands(1, 2, "bad value");
  base::Status st = c->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "bad value");
  EXPECT_TRUE(c->Ping());
  EXPECT_EQ(s.server.Accepted(), accepted);
}

TEST(MongoClient, DroppedConnectionsFailOnceThenRefreshReconnects) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Ping());
  s.server.DropConnections();
  EXPECT_FALSE(c->Ping());
  c->Refresh();
  EXPECT_TRUE(c->Ping());
  ASSERT_TRUE(c->InsertOne("c", {{"_id", "1"}}));
  EXPECT_TRUE(c->FindOne("c", "1"));
}

TEST(MongoClient, AStoppedServerFailsCallsWithinTheTimeoutsAndIsFoundAgainWhenBack) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(s.server.SetListening(false));
  s.server.DropConnections();
  base::Status down = c->Ping();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text().find(Served::kPassword), std::string::npos);
  EXPECT_FALSE(c->FindOne("c", "1"));
  ASSERT_TRUE(s.server.SetListening(true));
  c->Refresh();
  EXPECT_TRUE(c->Ping());
  EXPECT_TRUE(c->InsertOne("c", {{"_id", "1"}}));
}

TEST(MongoClient, ConcurrentCallsShareAPoolOfAtMostTheLimit) {
  Served s;
  s.options.pool_limit = 2;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->InsertOne("counters", {{"_id", "k"}, {"n", 0}}));
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto m = c->UpdateOne("counters", "k", Update::kInc, {{"n", 1}});
        if (!m || *m != 1) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(c->FindOne("counters", "k").value().at("n"), base::Value(int64_t{200}));
  EXPECT_LE(s.server.Accepted(), 2);
}

TEST(MongoClient, CallsAfterCloseFail) {
  Served s;
  auto c = s.Connect();
  ASSERT_NE(c, nullptr);
  c->Close();
  base::Status st = c->Ping();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrClientClosed()));
}

}  // namespace
}  // namespace platform::mongo
