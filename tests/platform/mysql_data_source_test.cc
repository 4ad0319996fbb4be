#include <gtest/gtest.h>

#include "platform/mysql/pool.h"

namespace platform::mysql {
namespace {

using std::chrono::milliseconds;

TEST(MysqlDataSource, ReadsEveryPart) {
  struct Case {
    const char* dsn;
    std::string user, password, host;
    int port;
    std::string database, charset;
  } cases[] = {
      {"pay:secret@tcp(10.0.0.5:3307)/paydb?charset=utf8", "pay", "secret", "10.0.0.5", 3307,
       "paydb", "utf8"},
      // The last '@' ends the credentials; the first ':' ends the user.
      {"pay:p@ss:w/rd@tcp(db.local:3306)/log?charset=utf8mb4", "pay", "p@ss:w/rd", "db.local", 3306,
       "log", "utf8mb4"},
      {"root:@tcp(127.0.0.1:4000)/", "root", "", "127.0.0.1", 4000, "", "utf8mb4"},
      {"root@tcp([::1]:3310)/x", "root", "", "::1", 3310, "x", "utf8mb4"},
      {"u:p@tcp(host)/d", "u", "p", "host", 3306, "d", "utf8mb4"},
      {"/d", "", "", "127.0.0.1", 3306, "d", "utf8mb4"},
      {"u:p@/d?charset=", "u", "p", "127.0.0.1", 3306, "d", ""},
  };
  for (const auto& c : cases) {
    auto o = ParseDataSource(c.dsn);
    ASSERT_TRUE(o) << c.dsn << ": " << o.error().Text();
    EXPECT_EQ(o->user, c.user) << c.dsn;
    EXPECT_EQ(o->password, c.password) << c.dsn;
    EXPECT_EQ(o->host, c.host) << c.dsn;
    EXPECT_EQ(o->port, c.port) << c.dsn;
    EXPECT_EQ(o->database, c.database) << c.dsn;
    EXPECT_EQ(o->charset, c.charset) << c.dsn;
  }

  auto t = ParseDataSource("u:p@tcp(h:1)/d?timeout=1.5s&readTimeout=500ms&writeTimeout=1m30s");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->connect_timeout, milliseconds(1500));
  EXPECT_EQ(t->read_timeout, milliseconds(500));
  EXPECT_EQ(t->write_timeout, milliseconds(90000));
}

TEST(MysqlDataSource, RefusesMalformedTextWithoutShowingIt) {
  struct Case {
    const char* dsn;
    const char* want;
  } cases[] = {
      {"u:topsecret@tcp(h:3306)",
       "invalid data source: missing the slash before the database name"},
      {"u:topsecret@unix(/run/s)/d", "invalid data source: only tcp addresses are supported"},
      {"u:topsecret@tcp(h:99999)/d", "invalid data source: bad port"},
      {"u:topsecret@tcp(h:3306/d", "invalid data source: unclosed address"},
      {"u:topsecret@tcp(h)/d?parseTime=true",
       "invalid data source: unknown parameter \"parseTime\""},
      {"u:topsecret@tcp(h)/d?timeout=5", "invalid data source: bad duration for timeout"},
  };
  for (const auto& c : cases) {
    auto o = ParseDataSource(c.dsn);
    ASSERT_FALSE(o) << c.dsn;
    EXPECT_EQ(o.error().Text(), c.want) << c.dsn;
  }
}

}  // namespace
}  // namespace platform::mysql
