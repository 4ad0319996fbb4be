#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/mysql/pool.h"
#include "support/mysql_db.h"
#include "support/mysql_options.h"

namespace platform::mysql {
namespace {

using base::Value;
using Args = std::vector<Value>;

class MysqlPool : public ::testing::Test {
 protected:
  Options Opts() const { return testsupport::PoolOptions(db_); }

  // The one text value of a query's first row.
  static std::string One(Pool& pool, const std::string& query, const Args& args = {}) {
    auto r = pool.Query(query, args);
    EXPECT_TRUE(r) << query << ": " << r.error().Text();
    if (!r || r->rows.empty()) return "<no row>";
    return base::Text(r->rows[0][0]);
  }

  // Waits until cond holds (a state of the server or the pool that no event announces).
  static bool Eventually(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // Sessions of this database other than the test's own.
  int ServerSessions() {
    auto rows = db_.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          db_.name() + "' AND ID <> CONNECTION_ID()");
    return std::stoi(*rows[0][0]);
  }

  // Connections of this database that wait for a table lock.
  int BlockedSessions() {
    auto rows = db_.Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          db_.name() + "' AND STATE LIKE 'Waiting for table%'");
    return std::stoi(*rows[0][0]);
  }

  testsupport::TestDatabase db_;
};

TEST_F(MysqlPool, RoundTripsEveryArgumentKind) {
  db_.Exec(
      "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, i BIGINT, u BIGINT UNSIGNED, d DOUBLE,"
      " f FLOAT, s VARCHAR(40), b MEDIUMBLOB, n INT NULL, flag TINYINT, m DECIMAL(10,2),"
      " at DATETIME, y YEAR)");
  auto pool = Pool::Open(Opts());
  const std::string bytes(
      "a\0\xff"
      "b",
      4);
  auto ins = pool->Exec(
      "INSERT INTO t (i, u, d, f, s, b, n, flag, m, at, y) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
      {int64_t{-5}, uint64_t{18446744073709551615u}, 0.1, 1.5, "h\xC3\xA9llo 'x' \\ ?",
       base::Bytes{bytes}, nullptr, true, "12.50", "2021-01-31 12:34:56", 2021});
  ASSERT_TRUE(ins) << ins.error().Text();
  EXPECT_EQ(ins->last_insert_id, 1);
  EXPECT_EQ(ins->rows_affected, 1);

  const char* select = "SELECT i, u, d, f, s, b, n, flag, m, at, y AS year FROM t";
  // With arguments the statement runs prepared: integers and floats come back natively.
  auto prepared = pool->Query(std::string(select) + " WHERE id = ?", {1});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  ASSERT_EQ(prepared->rows.size(), 1u);
  const auto& p = prepared->rows[0];
  EXPECT_EQ(*p[0].AsInt(), -5);
  EXPECT_EQ(*p[1].AsUint(), 18446744073709551615u);
  EXPECT_EQ(*p[2].AsFloat(), 0.1);
  EXPECT_EQ(*p[3].AsFloat(), 1.5);
  EXPECT_EQ(*p[4].AsString(), "h\xC3\xA9llo 'x' \\ ?");
  EXPECT_EQ(*p[5].AsString(), bytes);
  EXPECT_TRUE(p[6].IsNil());
  EXPECT_EQ(*p[7].AsInt(), 1);
  EXPECT_EQ(*p[8].AsString(), "12.50");
  EXPECT_EQ(*p[9].AsString(), "2021-01-31 12:34:56");
  EXPECT_EQ(*p[10].AsInt(), 2021);
  EXPECT_FALSE(prepared->read_error);

  // Without arguments it runs as a plain query: every value is the server's text.
  auto plain = pool->Query(select);
  ASSERT_TRUE(plain) << plain.error().Text();
  ASSERT_EQ(plain->rows.size(), 1u);
  const std::vector<std::string> texts = {
      "-5",    "18446744073709551615", "0.1", "1.5", "h\xC3\xA9llo 'x' \\ ?", bytes, "<nil>", "1",
      "12.50", "2021-01-31 12:34:56",  "2021"};
  for (size_t c = 0; c < texts.size(); ++c) {
    const Value& v = plain->rows[0][c];
    if (c == 6) {
      EXPECT_TRUE(v.IsNil());
    } else {
      ASSERT_NE(v.AsString(), nullptr) << c;
      EXPECT_EQ(*v.AsString(), texts[c]) << c;
    }
  }

  const std::vector<std::pair<std::string, ColumnType>> columns = {
      {"i", ColumnType::kInteger},   {"u", ColumnType::kInteger},    {"d", ColumnType::kDouble},
      {"f", ColumnType::kFloat},     {"s", ColumnType::kText},       {"b", ColumnType::kBytes},
      {"n", ColumnType::kInteger},   {"flag", ColumnType::kInteger}, {"m", ColumnType::kDecimal},
      {"at", ColumnType::kDateTime}, {"year", ColumnType::kInteger}};
  for (const RowSet* r : {&*prepared, &*plain}) {
    ASSERT_EQ(r->columns.size(), columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      EXPECT_EQ(r->columns[c].name, columns[c].first);
      EXPECT_EQ(r->columns[c].type, columns[c].second) << columns[c].first;
      EXPECT_EQ(r->columns[c].is_unsigned, c == 1) << columns[c].first;
    }
  }

  auto none = pool->Query(std::string(select) + " WHERE id = ?", {99});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->columns.size(), columns.size());
}

TEST_F(MysqlPool, ReportsInsertIdsAndRowsAffected) {
  db_.Exec("CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, status INT, note TEXT)");
  auto pool = Pool::Open(Opts());
  for (int64_t want = 1; want <= 3; ++want) {
    auto r = pool->Exec("INSERT INTO t (status, note) VALUES (?, ?)", {0, nullptr});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->last_insert_id, want);
  }
  struct Case {
    const char* query;
    Args args;
    int64_t affected;
  } cases[] = {
      {"UPDATE t SET status = ? WHERE id = ? AND status = ?", {1, 2, 0}, 1},
      {"UPDATE t SET status = ? WHERE id = ? AND status = ?", {1, 2, 0}, 0},  // guard holds
      {"UPDATE t SET status = ? WHERE status = ?", {5, 0}, 2},
      {"UPDATE t SET status = 5 WHERE status = 5", {}, 0},  // matched but not changed
      {"UPDATE t SET status = 9 WHERE id > 1", {}, 2},
      {"DELETE FROM t WHERE id = ?", {3}, 1},
  };
  for (const auto& c : cases) {
    auto r = pool->Exec(c.query, c.args);
    ASSERT_TRUE(r) << c.query << ": " << r.error().Text();
    EXPECT_EQ(r->rows_affected, c.affected) << c.query;
    EXPECT_EQ(r->last_insert_id, 0) << c.query;
  }
  EXPECT_EQ(db_.Query("SELECT GROUP_CONCAT(status ORDER BY id) FROM t")[0][0], "5,9");
}

TEST_F(MysqlPool, ReadsLongValuesOfEverySize) {
  db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, body LONGTEXT)");
  auto pool = Pool::Open(Opts());
  const std::vector<size_t> sizes = {0, 10, 300, 70000, 5, 1 << 20, 257};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string body(sizes[i], static_cast<char>('a' + i));
    ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?, ?)", {static_cast<int64_t>(i), body}));
  }
  for (const Args& args : {Args{-1}, Args{}}) {
    auto r = pool->Query(args.empty() ? "SELECT body FROM t ORDER BY id"
                                      : "SELECT body FROM t WHERE id > ? ORDER BY id",
                         args);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->rows.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(*r->rows[i][0].AsString(), std::string(sizes[i], static_cast<char>('a' + i)))
          << "row " << i << (args.empty() ? " plain" : " prepared");
    }
  }
}

TEST_F(MysqlPool, ReusesPreparedStatementsPerConnection) {
  db_.Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  Options o = Opts();
  o.max_open = 1;
  o.statement_cache = 2;
  auto pool = Pool::Open(o);
  auto prepares = [&] {
    auto r = pool->Query("SHOW SESSION STATUS LIKE 'Com_stmt_prepare'");
    return r && r->rows.size() == 1 ? std::stoi(*r->rows[0][1].AsString()) : -1;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {i}));
  EXPECT_EQ(prepares(), 1) << "one statement, prepared once, executed five times";

  // The cache keeps the two most recently used texts.
  ASSERT_TRUE(pool->Query("SELECT id FROM t WHERE id = ?", {1}));
  ASSERT_TRUE(pool->Query("SELECT id FROM t WHERE id > ?", {1}));  // evicts the insert
  ASSERT_TRUE(pool->Query("SELECT id FROM t WHERE id = ?", {2}));  // still cached
  EXPECT_EQ(prepares(), 3);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {7}));  // prepared again
  EXPECT_EQ(prepares(), 4);
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM t")[0][0], "6");
}

TEST_F(MysqlPool, ReturnsTheServersErrorTextAndKeepsTheConnection) {
  db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(4) NOT NULL)");
  db_.Exec("INSERT INTO t VALUES (1, 'a')");
  Options o = Opts();
  o.max_open = 1;
  auto pool = Pool::Open(o);
  const std::string conn_id = One(*pool, "SELECT CONNECTION_ID()");
  const std::string missing = "Table '" + db_.name() + ".nope' doesn't exist";
  struct Case {
    std::string query;
    Args args;
    std::string want;
  } cases[] = {
      {"SELECT * FROM nope WHERE id = ?", {1}, missing},
      {"SELECT * FROM nope", {}, missing},
      {"INSERT INTO t VALUES (?, ?)", {1, "b"}, "Duplicate entry '1' for key 'PRIMARY'"},
      {"INSERT INTO t VALUES (?, ?)", {2, nullptr}, "Column 'name' cannot be null"},
      {"SELEC id FROM t WHERE id = ?",
       {1},
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'SELEC id FROM t WHERE id = ?' at line "
       "1"},
      {"SELECT id FROM t WHERE id = ? AND name = ?", {1}, "sql: expected 2 arguments, got 1"},
      {"SELECT id FROM t WHERE id = ?",
       {Value(base::List{Value(1)})},
       "sql: converting argument $1 type: unsupported type []interface {}"},
  };
  for (const auto& c : cases) {
    auto e = pool->Exec(c.query, c.args);
    ASSERT_FALSE(e) << c.query;
    EXPECT_EQ(e.error().Text(), c.want) << c.query;
    EXPECT_FALSE(e.error().Is(ErrOutcomeUnknown())) << "a refusal is known not to have run";
    auto q = pool->Query(c.query, c.args);
    ASSERT_FALSE(q) << c.query;
    EXPECT_EQ(q.error().Text(), c.want) << c.query;
    // A missing table is told apart by identity, whatever the server's text.
    EXPECT_EQ(e.error().Is(ErrNoSuchTable()), c.want == missing) << c.query;
    EXPECT_EQ(q.error().Is(ErrNoSuchTable()), c.want == missing) << c.query;
  }
  EXPECT_EQ(One(*pool, "SELECT CONNECTION_ID()"), conn_id) << "refused statements keep it";
}

TEST_F(MysqlPool, ProcedureCallsGiveTheFirstResultAndLeaveTheConnectionClean) {
  db_.Exec("CREATE PROCEDURE two(IN a INT) BEGIN SELECT a + 1 AS x; SELECT 'second'; END");
  Options o = Opts();
  o.max_open = 1;
  auto pool = Pool::Open(o);
  EXPECT_EQ(One(*pool, "CALL two(?)", {4}), "5");
  EXPECT_EQ(One(*pool, "CALL two(1)"), "2");
  ASSERT_TRUE(pool->Exec("CALL two(?)", {1}));
  EXPECT_EQ(One(*pool, "SELECT ?", {"next"}), "next");
  EXPECT_EQ(pool->Stats().open, 1);
}

// Runs n users of the pool at once while the test holds a write lock on t, so that each one
// keeps its connection until the lock is let go.
class BlockedUsers {
 public:
  BlockedUsers(Pool& pool, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([&pool, this, i] {
        auto r = pool.Query("SELECT COUNT(*) FROM t WHERE id <> ?", {i});
        if (r)
          ++ok_;
        else
          errors_.push_back(r.error());
      });
    }
  }
  // Joins the users; the number that succeeded.
  int Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return ok_;
  }
  ~BlockedUsers() { Join(); }

  std::vector<base::Error> errors_;  // read after Join

 private:
  std::vector<std::thread> threads_;
  std::atomic<int> ok_{0};
};

TEST_F(MysqlPool, MoreUsersThanMaxOpenWaitThenProceed) {
  db_.Exec("CREATE TABLE t (id INT)");
  Options o = Opts();
  o.max_open = 2;
  o.max_idle = 5;  // capped at max_open
  auto pool = Pool::Open(o);
  db_.Exec("LOCK TABLES t WRITE");
  {
    BlockedUsers users(*pool, 6);
    ASSERT_TRUE(Eventually([&] { return BlockedSessions() == 2 && pool->Stats().waiting == 4; }));
    EXPECT_EQ(pool->Stats().open, 2);
    db_.Exec("UNLOCK TABLES");
    EXPECT_EQ(users.Join(), 6);
  }
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.waits, 4);
  EXPECT_EQ(ServerSessions(), 2);
}

TEST_F(MysqlPool, IdleConnectionsBeyondMaxIdleAreClosed) {
  db_.Exec("CREATE TABLE t (id INT)");
  Options o = Opts();
  o.max_idle = 1;
  auto pool = Pool::Open(o);
  db_.Exec("LOCK TABLES t WRITE");
  {
    BlockedUsers users(*pool, 3);
    ASSERT_TRUE(Eventually([&] { return BlockedSessions() == 3; }));
    EXPECT_EQ(pool->Stats().open, 3);
    db_.Exec("UNLOCK TABLES");
    EXPECT_EQ(users.Join(), 3);
  }
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
  // The server sees the surplus connections go (it handles their goodbye on its own time).
  EXPECT_TRUE(Eventually([&] { return ServerSessions() == 1; }));
}

TEST_F(MysqlPool, WaitForAFreeConnectionIsBounded) {
  db_.Exec("CREATE TABLE t (id INT)");
  Options o = Opts();
  o.max_open = 1;
  o.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = Pool::Open(o);
  db_.Exec("LOCK TABLES t WRITE");
  BlockedUsers holder(*pool, 1);
  ASSERT_TRUE(Eventually([&] { return BlockedSessions() == 1; }));
  auto r = pool->Exec("SELECT ?", {1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrAcquireTimeout())) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "sql: timed out waiting for a free connection");
  db_.Exec("UNLOCK TABLES");
  EXPECT_EQ(holder.Join(), 1);
  EXPECT_EQ(pool->Stats().waiting, 0);

  pool->Close();
  auto closed = pool->Query("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Is(ErrPoolClosed()));
  EXPECT_EQ(closed.error().Text(), "sql: database is closed");
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST_F(MysqlPool, ReconnectsAfterTheIdleConnectionWasKilled) {
  db_.Exec("CREATE TABLE t (id INT PRIMARY KEY)");
  Options o = Opts();
  o.max_open = 1;
  auto pool = Pool::Open(o);
  int next_id = 0;
  // Each round: a connection that already holds prepared statements is killed while idle; the
  // next call of every form runs on a new connection and applies exactly once.
  for (const Args& args : {Args{}, Args{1}}) {
    const std::string killed = One(*pool, "SELECT CONNECTION_ID()");
    ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {next_id++}));
    db_.Exec("KILL CONNECTION " + killed);

    auto r = pool->Query(
        args.empty() ? "SELECT CONNECTION_ID()" : "SELECT CONNECTION_ID() FROM DUAL WHERE 1 = ?",
        args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(base::Text(r->rows[0][0]), killed);

    db_.Exec("KILL CONNECTION " + base::Text(r->rows[0][0]));
    auto ins = pool->Exec("INSERT INTO t VALUES (?)", {next_id++});
    ASSERT_TRUE(ins) << ins.error().Text();
    EXPECT_EQ(ins->rows_affected, 1);

    db_.Exec("KILL CONNECTION " + One(*pool, "SELECT CONNECTION_ID()"));
    EXPECT_TRUE(pool->Ping());
    EXPECT_EQ(pool->Stats().open, 1);
  }
  EXPECT_EQ(db_.Query("SELECT COUNT(*) FROM t")[0][0], std::to_string(next_id));
}

TEST_F(MysqlPool, StatementCutOffWhileRunningIsNotRepeated) {
  db_.Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT)");
  db_.Exec("INSERT INTO t VALUES (1, 0)");
  Options o = Opts();
  o.max_open = 1;
  auto pool = Pool::Open(o);
  const std::string conn_id = One(*pool, "SELECT CONNECTION_ID()");
  db_.Exec("LOCK TABLES t WRITE");
  base::Result<ExecResult> r;
  std::thread user([&] { r = pool->Exec("UPDATE t SET n = n + 1 WHERE id = ?", {1}); });
  ASSERT_TRUE(Eventually([&] { return BlockedSessions() == 1; }));
  db_.Exec("KILL CONNECTION " + conn_id);
  db_.Exec("UNLOCK TABLES");
  user.join();
  // The update reached the server, so a retry could have applied it twice: the caller learns of
  // the lost connection instead, told apart from a refusal.
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  EXPECT_TRUE(r.error().Is(ErrOutcomeUnknown())) << r.error().Text();
  EXPECT_EQ(pool->Stats().open, 0) << "the broken connection is not kept";
  EXPECT_EQ(One(*pool, "SELECT n FROM t WHERE id = ?", {1}), "0");
}

TEST_F(MysqlPool, ConnectFailureCarriesTheServersText) {
  Options o = Opts();
  o.password = "wrong";
  auto pool = Pool::Open(o);
  auto r = pool->Ping();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("Access denied for user 'root'@", 0), 0u) << r.error().Text();
  EXPECT_EQ(pool->Stats().open, 0);
}

}  // namespace
}  // namespace platform::mysql
