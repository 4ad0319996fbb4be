// The storage connections against the test MariaDB and Redis servers: the start-up order and
// its failures, the pool settings, and the Redis accessors across server restarts.
#include "configs/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stdout.h"
#include "common/logs/logs.h"
#include "common/uidgen/uidgen.h"
#include "configs/config.h"
#include "platform/mongo/client.h"
#include "standins/mongo/mongo.h"
#include "support/env.h"
#include "support/mysql_db.h"
#include "support/redis.h"
#include "support/temp_dir.h"

namespace configs {
namespace {

using std::chrono::milliseconds;
using testsupport::HostPort;

std::string Refused() { return "127.0.0.1:" + std::to_string(testsupport::FreePort()); }

EntityMysql Mysql(const testsupport::TestDatabase& db) {
  return {.Addr = db.addr().Text(),
          .UserName = db.user(),
          .Password = db.password(),
          .Database = db.name(),
          .Charset = "utf8mb4"};
}

EntityRedis Redis(const HostPort& addr, int db) {
  EntityRedis r;
  r.Addr = addr.Text();
  r.DB = db;
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A configuration whose every connection points at this test's own database and Redis
// databases; the logger and standard output are collected.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fifth pool always opens the database "log" on the order database's server.
    db_.Exec(std::string("CREATE DATABASE IF NOT EXISTS `") + kLogDatabase + "`");
    common::logs::SetDefault(&logger_);
    base::SetStdoutSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      stdout_.emplace_back(line);
    });
    conf_.ListenPort = 8080;
    conf_.Logs = {.Dir = dir_.path(), .File = "pay", .Level = 3, .SaveFile = false};
    conf_.MysqlVelmoa = conf_.MysqlLog = conf_.MysqlExt = conf_.MysqlMain = Mysql(db_);
    conf_.Redis = Redis(main_.addr(), main_.db());
    conf_.ByRedis = Redis(by_.addr(), by_.db());
    conf_.GameRedis = Redis(game_.addr(), game_.db());
    testing::SetReconnectPause([this](milliseconds d) { OnPause(d); });
  }
  void TearDown() override {
    // InitConect leaves a handle of an earlier start-up in place when MongoDB is not configured.
    testing::SetMongoUser(nullptr);
    testing::SetReconnectPause(nullptr);
    base::SetStdoutSink({});
    common::logs::SetDefault(nullptr);
  }

  // Applies conf_ and forgets the lines that applying it wrote.
  void Apply() {
    ASSERT_TRUE(reload(conf_).has_value());
    std::lock_guard<std::mutex> l(mu_);
    stdout_.clear();
  }
  // Points mongodb_user at a started stand-in with one user.
  void UseMongo() {
    if (mongo_.Address().ends_with(":0")) {  // not started yet
      mongo_.AddUser("users", "pay", "mongo-pw");
      ASSERT_TRUE(mongo_.Start().has_value());
    }
    conf_.MongoUser = {.Addrs = {mongo_.Address()},
                       .User = "pay",
                       .Password = "mongo-pw",
                       .Database = "users",
                       .PoolLimit = 2};
  }
  std::vector<std::string> Stdout() {
    std::lock_guard<std::mutex> l(mu_);
    return stdout_;
  }
  std::vector<std::string> LogLines() {
    EXPECT_TRUE(logger_.Flush());
    return Lines(testsupport::ReadFile(log_path_));
  }

  // Each pause of an accessor: counted, checked to last one second and never to overlap, then
  // handed to the test's own step.
  void OnPause(milliseconds d) {
    EXPECT_EQ(d, milliseconds(1000));
    EXPECT_FALSE(in_pause_.exchange(true)) << "two rebuilds of one client at once";
    int n = ++pauses_;
    if (on_pause_) on_pause_(n);
    in_pause_ = false;
  }

  testsupport::TempDir dir_;
  std::string log_path_ = dir_.File("lines.log");
  int log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  common::logs::Logger logger_{{.stdout_fd = log_fd_}};
  testsupport::TestDatabase db_;
  testsupport::TestRedis main_, by_, game_;
  standins::Mongo mongo_;
  ConfAPI conf_;
  std::function<void(int)> on_pause_;
  std::atomic<int> pauses_{0};
  std::atomic<bool> in_pause_{false};

 private:
  std::mutex mu_;
  std::vector<std::string> stdout_;
};

std::string Text(const base::Result<common::db::Rows>& rows) {
  if (!rows) return rows.error().Text();
  common::db::Rows r = *rows;
  std::string out;
  if (r.Next()) {
    EXPECT_TRUE(r.Scan(&out).has_value());
  }
  return out;
}

TEST_F(ConnTest, InitConectOpensEveryConnectionInOrder) {
  Apply();
  ASSERT_TRUE(InitConect().has_value());

  // Without MongoDB: the note, then the PING replies of the main, second and game Redis.
  EXPECT_EQ(Stdout(), (std::vector<std::string>{"[mongodb]还未配置", "PONG", "PONG", "PONG"}));
  EXPECT_EQ(GetMongoInstance(), nullptr);

  for (auto pool : {&mySQLVelmoa, &mySQLLog, &mySQLExt, &mySQLMain}) {
    EXPECT_EQ(Text(pool().Query("SELECT DATABASE()")), db_.name());
  }
  EXPECT_EQ(Text(mySqlLoger().Query("SELECT DATABASE()")), "log")
      << "the fifth pool is mysql_log's server on the database \"log\"";

  // Each accessor reaches its own server and database.
  ASSERT_TRUE(GetRedis()->Set("who", "main"));
  ASSERT_TRUE(GetByRedis()->Set("who", "by"));
  ASSERT_TRUE(GetGameRedis()->Set("who", "game"));
  EXPECT_EQ(main_.Command({"GET", "who"}), "main");
  EXPECT_EQ(by_.Command({"GET", "who"}), "by");
  EXPECT_EQ(game_.Command({"GET", "who"}), "game");

  // The unique-id generator took its high part from INCR of "uidgen" on the main Redis.
  EXPECT_EQ(main_.Command({"GET", "uidgen"}), "1");
  EXPECT_EQ(common::uidgen::GetId() >> 40, 1u);
  EXPECT_EQ(pauses_.load(), 0);
}

TEST_F(ConnTest, EachFailureWritesItsLineAndStopsTheStartUp) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    bool fails;                        // InitConect gives the error (start-up exits with 1)
    const char* line;                  // the error line's text before the error
    std::vector<std::string> stdout_;  // what was written before it stopped
  };
  const Case cases[] = {
      {"refused database", [this] { conf_.MysqlExt.Addr = Refused(); }, true, "mysql err:", {}},
      {"unknown database",
       [this] { conf_.MysqlMain.Database = "no_such_db_x"; },
       true,
       "mysql err:",
       {}},
      {"refused mongodb login",
       [this] {
         UseMongo();
         conf_.MongoUser.Password = "not-the-password";
       },
       true,
       "mongodb err:",
       {}},
      {"refused main redis",
       [this] { conf_.Redis.Addr = Refused(); },
       true,
       "qp redis err:",
       {"[mongodb]还未配置", ""}},
      {"uidgen key not a number",
       [this] {
         main_.Command({"SET", "uidgen", "not-a-number"});
       },
       true,
       "uidgen err:",
       {"[mongodb]还未配置", "PONG"}},
      {"refused second redis",
       [this] { conf_.ByRedis.Addr = Refused(); },
       true,
       "by redis err:",
       {"[mongodb]还未配置", "PONG", ""}},
      {"refused game redis",
       [this] { conf_.GameRedis.Addr = Refused(); },
       false,
       "game redis err:",
       {"[mongodb]还未配置", "PONG", "PONG", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfAPI saved = conf_;
    main_.Command({"DEL", "uidgen"});
    c.break_it();
    Apply();
    size_t lines_before = LogLines().size();
    base::Status st = InitConect();
    EXPECT_EQ(st.has_value(), !c.fails);
    EXPECT_EQ(Stdout(), c.stdout_);
    std::vector<std::string> lines = LogLines();
    lines.erase(lines.begin(), lines.begin() + std::min(lines_before, lines.size()));
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("[ERR]"), std::string::npos) << lines[0];
    size_t at = lines[0].find(c.line);
    ASSERT_NE(at, std::string::npos) << lines[0];
    std::string cause = lines[0].substr(at + std::string(c.line).size());
    EXPECT_FALSE(cause.empty()) << "the line carries the error's text";
    if (!st) {
      EXPECT_EQ(cause, st.error().Text());
    }
    conf_ = saved;
  }
}

TEST_F(ConnTest, PoolLimitsZeroKeepTheSqlLayersDefaults) {
  struct Case {
    int64_t max_open, max_idle;
    int want_open, want_idle;
  };
  const platform::mysql::Options defaults;
  for (const Case& c :
       {Case{0, 0, defaults.max_open, defaults.max_idle}, Case{-1, -3, 0, 2}, Case{9, 7, 9, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.max_open << "/" << c.max_idle);
    conf_.MysqlLog.MaxOpen = c.max_open;
    conf_.MysqlLog.MaxIdle = c.max_idle;
    Apply();
    ASSERT_TRUE(initDB().has_value());
    for (auto pool : {&mySQLLog, &mySqlLoger}) {
      const platform::mysql::Options& o = pool().DB->options();
      EXPECT_EQ(o.max_open, c.want_open);
      EXPECT_EQ(o.max_idle, c.want_idle);
      EXPECT_EQ(o.max_idle_time, milliseconds(0)) << "connections are kept without a lifetime";
    }
  }
  EXPECT_EQ(DataSource({.Addr = "db:3306",
                        .UserName = "pay",
                        .Password = "p@ss:word",
                        .Database = "orders",
                        .Charset = "utf8mb4"},
                       "log"),
            "pay:p@ss:word@tcp(db:3306)/log?charset=utf8mb4");
}

TEST_F(ConnTest, PoolHandleIsSetEvenWhenItsPingFails) {
  common::db::Database db;
  EXPECT_FALSE(initMySQL(&db, DataSource(Mysql(db_), "no_such_db_y"), 0, 0).has_value());
  ASSERT_NE(db.DB, nullptr);
  EXPECT_EQ(db.DB->options().database, "no_such_db_y");
}

// The main Redis killed while 16 callers use it and started again during the third rebuild:
// one warning and one rebuild per pause, never two at once, and every caller gets a client
// that answers.
TEST_F(ConnTest, RedisRestartedWhileManyCallersWaitIsRebuiltOncePerPause) {
  testsupport::RedisServer server;
  conf_.Redis = Redis(server.addr(), 0);
  Apply();
  ASSERT_TRUE(initRedis(GetRedisOptions()).has_value());
  std::weak_ptr<platform::redis::Client> first = GetRedis();

  constexpr int kCallers = 16;
  std::latch entered(kCallers);
  on_pause_ = [&](int n) {
    // The first rebuild waits until every caller has found the server dead or is on its way.
    if (n == 1) entered.wait();
    if (n == 3) server.Start();
  };
  server.Stop();
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      entered.count_down();
      std::shared_ptr<platform::redis::Client> c = GetRedis();
      if (c->Ping()) answered++;
    });
  }
  for (std::thread& t : callers) t.join();

  EXPECT_EQ(answered.load(), kCallers);
  EXPECT_EQ(pauses_.load(), 3);
  std::vector<std::string> lines = LogLines();
  EXPECT_EQ(CountContaining(lines, "[WRN]"), 5u);
  EXPECT_EQ(CountContaining(lines, "redis8 connection losed,reconnecting..."), 3u);
  EXPECT_EQ(CountContaining(lines, "redis8 reconnect err:"), 2u);
  EXPECT_TRUE(first.expired()) << "the replaced client is released";
}

TEST_F(ConnTest, AChangedAddressIsUsedByTheNextRebuildOnly) {
  testsupport::RedisServer a, b;
  conf_.ByRedis = Redis(a.addr(), 0);
  Apply();
  ASSERT_TRUE(initbyRedis(GetByRedisOptions()).has_value());

  conf_.ByRedis = Redis(b.addr(), 0);
  Apply();
  EXPECT_EQ(GetByRedis()->options().addr, a.addr().Text()) << "a working client stays";
  EXPECT_EQ(pauses_.load(), 0);

  a.Stop();
  EXPECT_EQ(GetByRedis()->options().addr, b.addr().Text());
  EXPECT_EQ(pauses_.load(), 1);
  EXPECT_EQ(CountContaining(LogLines(), "redis8 connection losed,reconnecting..."), 1u);
}

TEST_F(ConnTest, GameRedisDownAtStartUpIsWaitedForOnFirstUse) {
  testsupport::RedisServer game;
  game.Stop();
  conf_.GameRedis = Redis(game.addr(), 0);
  Apply();
  ASSERT_TRUE(InitConect().has_value());

  on_pause_ = [&](int n) {
    if (n == 2) game.Start();
  };
  ASSERT_TRUE(GetGameRedis()->Ping());
  EXPECT_EQ(pauses_.load(), 2);
  std::vector<std::string> lines = LogLines();
  EXPECT_EQ(CountContaining(lines, "game redis err:"), 1u);
  EXPECT_EQ(CountContaining(lines, "game redis0 connection losed,reconnecting..."), 2u);
  EXPECT_EQ(CountContaining(lines, "redis0 reconnect err:"), 1u);
}

// A configured MongoDB checked on every access (mongo_ping_idle 0): no note at start-up; after
// the stand-in dropped every connection the accessor writes one line, refreshes and pauses once,
// and the caller's next operation connects anew.
TEST_F(ConnTest, MongoDBIsRefreshedOnceWhenItsConnectionsDrop) {
  UseMongo();
  conf_.Deploy.MongoPingIdle = 0;
  Apply();
  ASSERT_TRUE(InitConect().has_value());
  EXPECT_EQ(Stdout(), (std::vector<std::string>{"PONG", "PONG", "PONG"}));
  std::shared_ptr<platform::mongo::Client> db = GetMongoInstance();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->database(), "users");
  ASSERT_TRUE(db->InsertOne("user_redis", {{"_id", "7"}}).has_value());
  EXPECT_EQ(pauses_.load(), 0);

  mongo_.DropConnections();
  EXPECT_EQ(GetMongoInstance(), db) << "the same handle, refreshed";
  EXPECT_EQ(pauses_.load(), 1);
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(CountContaining(lines, "[mongodb]断线重连:"), 1u);
  EXPECT_EQ(CountContaining(lines, "[ERR]"), 1u);
  EXPECT_TRUE(db->FindOne("user_redis", "7").has_value()) << "the next operation connects anew";

  EXPECT_EQ(GetMongoInstance(), db);
  EXPECT_EQ(pauses_.load(), 1) << "a working handle is handed out at once";
}

// With the default idle time a handle in use is handed out without a ping; a call that failed
// on its connection makes the next access ping, and a failed ping refreshes as before.
TEST_F(ConnTest, MongoDBIsPingedOnlyAfterAFailure) {
  UseMongo();
  conf_.Deploy.MongoTimeout = 1;  // the calls to a server that is gone fail soon
  Apply();
  ASSERT_TRUE(InitConect().has_value());
  std::shared_ptr<platform::mongo::Client> db = GetMongoInstance();
  ASSERT_NE(db, nullptr);
  auto pings = [&] {
    std::vector<std::string> commands = mongo_.Commands();
    return std::count(commands.begin(), commands.end(), "ping");
  };
  const auto before = pings();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        GetMongoInstance()->InsertOne("user_redis", {{"_id", std::to_string(i)}}).has_value());
  }
  EXPECT_EQ(pings(), before) << "no ping while the handle works";

  ASSERT_TRUE(mongo_.SetListening(false).has_value());
  mongo_.DropConnections();
  EXPECT_FALSE(db->FindOne("user_redis", "1").has_value());
  EXPECT_EQ(GetMongoInstance(), db);
  EXPECT_EQ(pauses_.load(), 1);
  EXPECT_EQ(CountContaining(LogLines(), "[mongodb]断线重连:"), 1u);

  ASSERT_TRUE(mongo_.SetListening(true).has_value());
  const auto failed = pings();
  EXPECT_TRUE(GetMongoInstance()->FindOne("user_redis", "1").has_value());
  EXPECT_EQ(pings(), failed + 1) << "the handle is checked again after its failed ping";
  EXPECT_TRUE(GetMongoInstance()->FindOne("user_redis", "2").has_value());
  EXPECT_EQ(pings(), failed + 1) << "a good ping clears the failure";
  EXPECT_EQ(pauses_.load(), 1);
}

}  // namespace
}  // namespace configs
