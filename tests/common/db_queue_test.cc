/*
 * Checks the queue that runs pushed write statements in the background. An entry holds its
 * database, statement and arguments, so one queue can serve several databases. The tests push
 * entries, wait with WaitIdle and then read the tables directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/db/queue.h"
#include "common/db_test_support.h"
#include "support/mysql_db.h"

namespace common::db {
namespace {

using std::chrono::milliseconds;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (testsupport::TestDatabase* t : {&a_, &b_}) {
      t->Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32))");
    }
  }

  // Reads names in insertion order, as the ids count up. A NULL name must not occur, because the
  // optional is dereferenced unchecked.
  std::vector<std::string> Names(testsupport::TestDatabase& t) {
    std::vector<std::string> out;
    for (const auto& row : t.Query("SELECT name FROM t ORDER BY id")) out.push_back(*row[0]);
    return out;
  }

  testsupport::TestDatabase a_;
  testsupport::TestDatabase b_;
  Database db_a_ = dbtest::OpenDatabase(a_);
  Database db_b_ = dbtest::OpenDatabase(b_);
};

TEST_F(QueueTest, RunsStatementsInOrderOnTheirDatabasesAndDropsFailures) {
  WriteQueue q({.poll_interval = milliseconds(5)});
  q.Start();
  const std::string insert = "INSERT INTO t (name) VALUES (?)";
  q.Push({db_a_, insert, {"first"}});
  q.Push({db_a_, "INSERT INTO t (nothing) VALUES (?)", {"bad"}});  // fails, dropped
  q.Push({db_b_, insert, {"elsewhere"}});
  q.Push({db_a_, insert, {"second"}});
  // Matches a row only if the first insert has already run, so "first+" proves the order.
  q.Push({db_a_, "UPDATE t SET name = CONCAT(name, '+') WHERE name = ?", {"first"}});
  ASSERT_TRUE(q.WaitIdle(milliseconds(20000)));
  // The failed statement is not kept for another try.
  EXPECT_EQ(q.Pending(), 0u);
  EXPECT_EQ(Names(a_), (std::vector<std::string>{"first+", "second"}));
  EXPECT_EQ(Names(b_), (std::vector<std::string>{"elsewhere"}));
}

TEST_F(QueueTest, AStoppedQueueLeavesItsStatementsUnrun) {
  WriteQueue q({.poll_interval = milliseconds(5)});
  q.Stop();  // not started: nothing to stop
  q.Start();
  q.Stop();
  q.Stop();
  // Push still accepts entries after Stop; they stay pending.
  q.Push({db_a_, "INSERT INTO t (name) VALUES ('late')", {}});
  q.Push({db_a_, "INSERT INTO t (name) VALUES ('later')", {}});
  // With nothing running the entries, the wait ends at its 50 ms limit and returns false.
  EXPECT_FALSE(q.WaitIdle(milliseconds(50)));
  EXPECT_EQ(q.Pending(), 2u);
  EXPECT_TRUE(Names(a_).empty());
}

TEST_F(QueueTest, DatabaseQueueFeedsTheProcessQueue) {
  // Default() is shared by the whole process, so this interval outlives the test. Start is not
  // called here: queueing through the database is enough to get the statement run.
  WriteQueue::Default().SetPollInterval(milliseconds(5));
  db_a_.Queue("INSERT INTO t (name) VALUES (?)", {"queued"});
  ASSERT_TRUE(WriteQueue::Default().WaitIdle(milliseconds(20000)));
  EXPECT_EQ(Names(a_), (std::vector<std::string>{"queued"}));
}

}  // namespace
}  // namespace common::db
