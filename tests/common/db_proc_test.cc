/*
 * Checks the stored procedure helpers in two halves. The public helpers build an EXEC statement,
 * which MariaDB refuses, so they are tested for how they hand on the error. The rules for reading
 * a result are tested through the detail functions, which accept a CALL statement the server does
 * run.
 */
#include <gtest/gtest.h>

#include "common/db/db.h"
#include "common/db_test_support.h"
#include "support/mysql_db.h"

namespace common::db {
namespace {

TEST(ProcStatement, NamesTheProcedureWithOnePlaceholderPerParameter) {
  EXPECT_EQ(Database::GetProcPlaceholder(0), "");
  EXPECT_EQ(Database::GetProcPlaceholder(1), "?");
  EXPECT_EQ(Database::GetProcPlaceholder(3), "?,?,?");
  EXPECT_EQ(ProcStatement("p", 2), "EXEC p ?,?");
  // With no parameters the space after the name remains.
  EXPECT_EQ(ProcStatement("p", 0), "EXEC p ");
}

class ProcTest : public ::testing::Test {
 protected:
  // One procedure for each result rule: add_one produces an insert id, rename_all just affected
  // rows, status_of one row of number and text, and no_row a result with two columns and no row.
  void SetUp() override {
    t_.Exec("CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32))");
    t_.Exec("CREATE PROCEDURE add_one(IN n VARCHAR(32)) INSERT INTO t (name) VALUES (n)");
    t_.Exec("CREATE PROCEDURE rename_all(IN n VARCHAR(32)) UPDATE t SET name = n");
    t_.Exec("CREATE PROCEDURE status_of(IN n VARCHAR(32)) SELECT COUNT(*), n FROM t");
    t_.Exec("CREATE PROCEDURE no_row() SELECT 1, 'x' FROM t WHERE id < 0");
  }

  testsupport::TestDatabase t_;
  Database db_ = dbtest::OpenDatabase(t_);
};

// MariaDB calls procedures with CALL and rejects the EXEC form: every helper passes the server's
// syntax error on unchanged, and the status helper reports it as -99.
TEST_F(ProcTest, TheExecFormFailsOnMariaDbWithTheServerError) {
  const Args params = {"ann"};
  auto id = db_.ExecProc("add_one", params);
  ASSERT_FALSE(id);
  // The first helper's error becomes the reference for the others, so the test does not depend on
  // the server's full wording.
  const std::string syntax = id.error().Text();
  EXPECT_NE(syntax.find("You have an error in your SQL syntax"), std::string::npos) << syntax;
  EXPECT_EQ(db_.GetExecProcErr("add_one", params).error().Text(), syntax);
  EXPECT_EQ(db_.ProcQuery("add_one", params).error().Text(), syntax);
  EXPECT_EQ(db_.ProcQueryRow("add_one", params).Err().error().Text(), syntax);
  EXPECT_EQ(db_.ProcSelect("add_one", params).error().Text(), syntax);
  EXPECT_EQ(db_.ProcSelectOne("add_one", params).error().Text(), syntax);
  // ProcStatus returns a plain struct and no Result, so a failure has to travel in its status and
  // message.
  ProcStatusResult st = db_.ProcStatus("add_one", params);
  EXPECT_EQ(st.status, -99);
  EXPECT_EQ(st.message, syntax);
  // The refused statements must not have inserted anything.
  EXPECT_TRUE(t_.Query("SELECT id FROM t").empty());
}

// The result rules of the helpers, run with the CALL form MariaDB knows.
TEST_F(ProcTest, ResultRulesGiveTheInsertIdOrTheRowCountAndTheStatus) {
  auto id = detail::ExecProcResult(db_, "CALL add_one(?)", {"ann"});
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 1);
  ASSERT_TRUE(detail::ExecProcResult(db_, "CALL add_one(?)", {"bob"}));
  auto renamed = detail::ExecProcResult(db_, "CALL rename_all(?)", {"cy"});
  ASSERT_TRUE(renamed) << renamed.error().Text();
  // Both rows, ann and bob, get the new name.
  EXPECT_EQ(*renamed, 2) << "no insert id: the rows affected";

  // The first column becomes the status and the second the message: two rows are counted, and
  // "fine" comes back.
  ProcStatusResult ok = detail::ProcStatusOf(db_.QueryRow("CALL status_of(?)", {"fine"}));
  EXPECT_EQ(ok.status, 2);
  EXPECT_EQ(ok.message, "fine");
  ProcStatusResult none = detail::ProcStatusOf(db_.QueryRow("CALL no_row()"));
  // A missing row gives the same -99 as a failed call, so the message is what tells them apart.
  EXPECT_EQ(none.status, -99);
  EXPECT_EQ(none.message, "sql: no rows in result set");
}

}  // namespace
}  // namespace common::db
