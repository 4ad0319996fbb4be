// The test rig itself works against the real servers.
#include <gtest/gtest.h>

#include "support/mysql_db.h"
#include "support/redis.h"

namespace testsupport {
namespace {

TEST(TestRig, DatabaseIsPrivateAndDroppedAfterwards) {
  std::string name;
  {
    // The inner scope ends this database before the second one looks for its name, which is why
    // the name is copied out.
    TestDatabase db;
    name = db.name();
    db.Exec("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(10) NULL)");
    db.Exec("INSERT INTO t VALUES (1, 'a'), (2, NULL)");
    auto rows = db.Query("SELECT id, v FROM t ORDER BY id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], "a");
    // NULL must come back as nullopt, distinct from an empty text.
    EXPECT_EQ(rows[1][1], std::nullopt);
  }
  TestDatabase other;
  auto rows = other.Query(
      "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + name + "'");
  EXPECT_TRUE(rows.empty());
}

TEST(TestRig, RedisDatabasesDoNotMeet) {
  // Both are alive at once, so each must have drawn a number of its own.
  TestRedis a, b;
  EXPECT_NE(a.db(), b.db());
  a.Command({"SET", "k", "1"});
  EXPECT_EQ(a.Command({"GET", "k"}), "1");
  EXPECT_EQ(b.Command({"GET", "k"}), "<nil>");
}

TEST(TestRig, PrivateRedisServerStopsAndRestarts) {
  RedisServer server;
  EXPECT_EQ(RedisCommand(server.addr(), {"PING"}), "PONG");
  server.Stop();
  // The refused connection surfaces as the runtime_error of Connect. Start then reuses the port,
  // so addr() stays valid.
  EXPECT_THROW(RedisCommand(server.addr(), {"PING"}), std::runtime_error);
  server.Start();
  EXPECT_EQ(RedisCommand(server.addr(), {"PING"}), "PONG");
}

}  // namespace
}  // namespace testsupport
