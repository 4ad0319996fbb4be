// A rig for the data-access tests: the log or ext database of the test's own (whichever the test
// asks for before SetUp), pointed at by its pool, the main Redis on a database of its own, an
// optional MongoDB stand-in, the logger's lines at debug level and the standard-output lines
// collected, and a fixed clock.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/stdout.h"
#include "common/db_test_support.h"
#include "common/logs/logs.h"
#include "configs/conn.h"
#include "dao/user.h"
#include "platform/redis/reply.h"
#include "standins/mongo/mongo.h"
#include "support/mysql_db.h"
#include "support/redis.h"
#include "support/schema.h"
#include "support/temp_dir.h"

namespace dao::testing {

// The user's data as stored; a failed read throws, failing the test with the read's error.
inline UserData DataOf(const base::Value& user) { return ReadMongoUserInfo(user).value(); }

class StoreTest : public ::testing::Test {
 protected:
  // 2026-12-26 10:20:30 in the tests' time zone.
  static base::SysTime FixedNow() {
    return base::FromLocal(
        {.year = 2026, .month = 12, .day = 26, .hour = 10, .minute = 20, .second = 30});
  }

  void SetUp() override {
    base::SetClock(&clock_);
    logger_.Init(dir_.path(), "pay", common::logs::kDebug, false);
    common::logs::SetDefault(&logger_);
    base::SetStdoutSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      stdout_.emplace_back(line);
    });
    if (log_) configs::testing::SetMySqlLoger(common::db::dbtest::OpenDatabase(*log_));
    if (ext_) configs::testing::SetMySQLExt(common::db::dbtest::OpenDatabase(*ext_));
    configs::testing::SetReconnectPause([](std::chrono::milliseconds) {});
    platform::redis::Options o;
    o.addr = redis_.addr().Text();
    o.db = redis_.db();
    ASSERT_TRUE(configs::initRedis(o).has_value());
    std::lock_guard<std::mutex> l(mu_);
    stdout_.clear();  // the PING reply
  }
  // Called before SetUp: the databases the test uses.
  void UseLogDatabase() { log_.emplace(testsupport::SchemaDDL(Schema::kLog)); }
  void UseExtDatabase() { ext_.emplace(testsupport::SchemaDDL(Schema::kExt)); }

  void TearDown() override {
    // The user-data handle points at this test's stand-in: later tests start without one.
    configs::testing::SetMongoUser(nullptr);
    configs::testing::SetReconnectPause(nullptr);
    base::SetStdoutSink({});
    common::logs::SetDefault(nullptr);
    base::SetClock(nullptr);
  }

  // Starts the MongoDB stand-in and opens the user-data handle on its database "users".
  void StartMongo() {
    ASSERT_TRUE(mongo_.Start().has_value());
    base::Status st = configs::InitMongoUser({mongo_.Address()}, "", "", "users", 2);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  // The messages of the logger's lines of a level ("ERR", "DBG", ...) written so far.
  std::vector<std::string> Logged(const std::string& level) {
    EXPECT_TRUE(logger_.Flush());
    std::vector<std::string> out;
    std::string text = testsupport::ReadFile(log_path_);
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      size_t msg = line.find("): ");
      if (line.find("[" + level + "]") != std::string::npos && msg != std::string::npos) {
        out.push_back(line.substr(msg + 3));
      }
    }
    return out;
  }
  std::vector<std::string> Stdout() {
    std::lock_guard<std::mutex> l(mu_);
    return stdout_;
  }

  base::FakeClock clock_{FixedNow()};
  testsupport::TempDir dir_;
  std::string log_path_ = dir_.File("lines.log");
  int log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  common::logs::Logger logger_{{.stdout_fd = log_fd_}};
  std::optional<testsupport::TestDatabase> log_;
  std::optional<testsupport::TestDatabase> ext_;
  testsupport::TestRedis redis_;
  standins::Mongo mongo_;

 private:
  std::mutex mu_;
  std::vector<std::string> stdout_;
};

}  // namespace dao::testing
