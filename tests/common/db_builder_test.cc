/*
 * Checks the statement builder, from the text it produces to the rows it changes on a real server.
 * A chain of calls collects table, values and clauses in an SB, ToSql turns them into a statement
 * with placeholders, and GetArgs then holds the arguments gathered while building. The first tests
 * need no server: they compare texts, rendered display texts and the typed reads of SBValues. The
 * SBOnDatabase tests run the same chains through their finishers, where the caller passes the
 * arguments of the Where clause. The steps there share one table, so the expected ids, sums and
 * counts depend on the steps before.
 */
#include <gtest/gtest.h>

#include <functional>

#include "common/db/builder.h"
#include "common/db_test_support.h"
#include "support/mysql_db.h"

namespace common::db {
namespace {

// One row of the table below. A non-empty error makes the loop check the failure alone, so text
// and args count for successful builds only.
struct TextCase {
  std::string name;
  // A function instead of a finished builder, so that the chain runs inside the loop, when its
  // case is reached.
  std::function<SB()> make;
  std::string text;   // when error is empty
  std::string error;  // the building error's text
  // What GetArgs gives after ToSql. Arguments for a placeholder inside Where are not among them,
  // as the builder sees just the text of the clause.
  Args args;
};

// Table-driven: a new rule for the statement text needs one more entry and no new code. Some
// entries expect an empty text together with an empty error, as for a delete without a table:
// there ToSql succeeds and yields nothing to run.
TEST(SB, BuildsStatementTextsAndArgumentsInColumnOrder) {
  // The two types tell apart when a select carries its LIMIT: with mysql Limit(1) becomes "LIMIT
  // 0,1", with mssql the clause is left out.
  const Database other{.Type = "mssql"};
  const Database mysql{.Type = "mysql"};
  const TextCase cases[] = {
      {"insert",
       [] { return Insert().Table("t").AddValue("a", 1); },
       "INSERT INTO t (`a`) VALUES (?)",
       "",
       {1}},
      {"insert ignore",
       [] { return Insert(true).Table("t").AddValue("a", 1); },
       "INSERT IGNORE INTO t (`a`) VALUES (?)",
       "",
       {1}},
      {"insert columns and arguments follow one order",
       [] {
         // The values are given as b, a, c but come out sorted by name, and the arguments must
         // follow the same order. If only the columns were sorted, "x" would be stored in column
         // a.
         return Insert().Table("t").Value({{"b", "x"}, {"a", 1}, {"c", nullptr}});
       },
       "INSERT INTO t (`a`,`b`,`c`) VALUES (?,?,?)",
       "",
       {1, "x", nullptr}},
      {"insert binds an increment's number",
       [] { return Insert().Table("t").AddValue("n", IncVal{7}); },
       "INSERT INTO t (`n`) VALUES (?)",
       "",
       {int64_t{7}}},
      {"insert without table",
       [] { return Insert().AddValue("a", 1); },
       "",
       "table cannot be empty",
       {}},
      {"insert without values",
       [] { return Insert().Table("t"); },
       "",
       "values cannot be empty",
       {}},
      {"delete",
       [] { return DeleteSB().Table("t").Where("id=?"); },
       "DELETE t FROM t WHERE id=?",
       "",
       {}},
      {"delete everything refused",
       [] { return DeleteSB().Table("t"); },
       "",
       "deleting all data is not safe",
       {}},
      {"delete everything allowed",
       [] { return DeleteSB().Table("t").Unsafe(); },
       "DELETE t FROM t",
       "",
       {}},
      {"delete without table", [] { return DeleteSB().Where("id=?"); }, "", "", {}},
      {"update by increment",
       [] { return UpdateSB().Table("t").AddValue("n", IncVal{1}).Where("id=?"); },
       "UPDATE t SET `n`=n+1 WHERE id=?",
       "",
       {}},
      {"update mixed",
       [] {
         // Sorting gives money, name, total. An increment is written into the text, with its sign
         // and its own base column, so IncVal{-3, "base"} turns into base-3 and takes no
         // placeholder. That leaves two bound arguments, 5 and "x", and the two placeholders of
         // the Where clause are the caller's to fill.
         return UpdateSB()
             .Table("t")
             .Value({{"total", IncVal{-3, "base"}}, {"name", "x"}, {"money", 5}})
             .Where("id=? AND st=?");
       },
       "UPDATE t SET `money`=?,`name`=?,`total`=base-3 WHERE id=? AND st=?",
       "",
       {5, "x"}},
      {"update everything refused",
       [] { return UpdateSB().Table("t").AddValue("a", 1).Unsafe(false); },
       "",
       "updating all data is not safe",
       {}},
      {"update everything allowed",
       [] { return UpdateSB().Table("t").AddValue("a", 1).Unsafe(true); },
       "UPDATE t SET `a`=?",
       "",
       {1}},
      {"update without table", [] { return UpdateSB().AddValue("a", 1); }, "", "", {}},
      {"select clauses in order",
       [] { return Select("a").Table("t").Where("x=1").Group("a").Order("a desc").Limit(10); },
       "SELECT a FROM t WHERE x=1 GROUP BY a ORDER BY a desc LIMIT 0,10",
       "",
       {}},
      {"select with offset",
       [] { return Select("a").From("t").Limit(10, 20); },
       "SELECT a FROM t LIMIT 20,10",
       "",
       {}},
      {"select on mysql",
       [&] { return Select("a").From("t").DB(mysql).Limit(1); },
       "SELECT a FROM t LIMIT 0,1",
       "",
       {}},
      {"select on another kind of database",
       [&] { return Select("a").From("t").DB(other).Limit(1); },
       "SELECT a FROM t",
       "",
       {}},
      {"select of a recharge check",
       [] {
         // The spaces around the equals sign come back unchanged: the Where text is copied into
         // the statement and not reformatted.
         return Select("sum(money) as total_money")
             .Table("idcard_for_recharge_2101")
             .Where("userid = ?");
       },
       "SELECT sum(money) as total_money FROM idcard_for_recharge_2101 WHERE userid = ?",
       "",
       {}},
      {"select without fields", [] { return Select("").Table("t"); }, "SELECT * FROM t", "", {}},
      {"insert or update",
       [] {
         // The two value sets are sorted separately, and the insert half binds first. It gives a=1
         // and b=2; in the update half b=b+1 stands in the text and c binds "x", so the arguments
         // are 1, 2, "x".
         return InsertOrUpdateSB()
             .Table("t")
             .Value({{"b", 2}, {"a", 1}})
             .Value2({{"c", "x"}, {"b", IncVal{1}}});
       },
       "INSERT INTO t (`a`,`b`) VALUES (?,?) ON DUPLICATE KEY UPDATE `b`=b+1,`c`=?",
       "",
       {1, 2, "x"}},
      {"insert or update binds an increment's number",
       [] {
         // The same increment is treated differently in the two halves. A new row has no old value
         // to add to, so the insert binds the number 4 as an int64_t, while the update writes n+4
         // into the text.
         return InsertOrUpdateSB().Table("t").AddValue("n", IncVal{4}).AddValue2("n", IncVal{4});
       },
       "INSERT INTO t (`n`) VALUES (?) ON DUPLICATE KEY UPDATE `n`=n+4",
       "",
       {int64_t{4}}},
      {"insert or update without table",
       [] { return InsertOrUpdateSB().AddValue("a", 1); },
       "",
       "",
       {}},
      {"unknown kind", [] { return SB(9).Table("t"); }, "", "", {}},
      {"table from outside input",
       [] { return Select("a").Table("t WHERE 1=1; DROP TABLE t"); },
       "",
       "invalid table name: \"t WHERE 1=1; DROP TABLE t\"",
       {}},
      {"column from outside input",
       [] { return Insert().Table("log.t").AddValue("a`,`b", 1); },
       "",
       "invalid column name: \"a`,`b\"",
       {}},
      {"increment base from outside input",
       [] {
         // The base of an increment goes into the text unquoted and cannot be bound, so it has to
         // pass the column name check too. Unsafe() is needed here, since an update without Where
         // is an error of its own.
         return UpdateSB().Table("t").AddValue("n", IncVal{1, "n); --"}).Unsafe();
       },
       "",
       "invalid column name: \"n); --\"",
       {}},
  };
  for (const TextCase& c : cases) {
    // The builder is kept in a variable because GetArgs has to be asked on the same object that
    // ran ToSql.
    SB sb = c.make();
    base::Result<std::string> text = sb.ToSql();
    if (!c.error.empty()) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.text) << c.name;
    EXPECT_EQ(sb.GetArgs(), c.args) << c.name;
    // Building again starts the arguments afresh.
    ASSERT_TRUE(sb.ToSql(false));
    // Had the second build appended to the first, the insert of a=1 would now hold {1, 1} for its
    // single placeholder.
    EXPECT_EQ(sb.GetArgs(), c.args) << c.name;
  }
}

// The display form is for reading: a quote inside a string is dropped, so x'y shows as 'xy'.
// Asking for it does not change the builder, and the next plain ToSql() gives placeholders again.
TEST(SB, ToSqlTrueGivesTheDisplayText) {
  SB sb = Insert().Table("t").Value({{"a", 1}, {"b", "x'y"}});
  EXPECT_EQ(*sb.ToSql(true), "INSERT INTO t (`a`,`b`) VALUES (1,'xy')");
  EXPECT_EQ(*sb.ToSql(), "INSERT INTO t (`a`,`b`) VALUES (?,?)");
}

// Covers how each kind of argument is written and what happens when the numbers of placeholders
// and arguments differ.
TEST(FullSql, WritesEachArgumentIntoItsPlaceholder) {
  struct Case {
    std::string sql;
    Args args;
    std::string want;
  };
  // A placeholder without an argument becomes empty text. With more arguments than placeholders,
  // one extra is still written after the last piece: "a=?" with 1, 2, 3 gives "a=12" and the 3 is
  // left out. A text with no placeholder comes back as it is. Large floating-point numbers are
  // written without an exponent, a float shows the digits of its double value, and a backslash is
  // doubled.
  const Case cases[] = {
      {"a=? and b=?", {1, "x'y"}, "a=1 and b='xy'"},
      {"a=? and b=?", {1}, "a=1 and b="},
      {"a=?", {1, 2, 3}, "a=12"},
      {"a=? b=? c=? d=?",
       {nullptr, true, false, uint64_t{18446744073709551615u}},
       "a=NULL b=true c=false d=18446744073709551615"},
      {"a=? b=? c=?", {-5, 0.5, 1e21}, "a=-5 b=0.5 c=1000000000000000000000"},
      {"a=?", {0.1f}, "a=0.10000000149011612"},
      {"a=?", {"back\\slash"}, "a='back\\\\slash'"},
      {"no placeholder", {1}, "no placeholder"},
  };
  for (const Case& c : cases) {
    auto got = FullSql(c.sql, c.args);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.sql;
  }
  // A list has no written form as one argument, so the whole rendering fails, although the 1
  // before it could be written. The error shows the type, the value and the statement.
  auto list = FullSql("a=? and b=?", {1, base::List{1, 2}});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "invalid sql argument type: []interface {} => [1 2] (sql: a=? and b=?)");
}

// The readers do not convert between number types. A wrong type reads as 0 or the empty text,
// which looks just like a stored zero, so a caller who must tell the two apart needs IsExist or
// Get.
TEST(SBValues, TypedReadersTakeOnlyTheirOwnType) {
  SBValues v{{"i64", int64_t{5}}, {"i", 6}, {"u", 7u}, {"s", "text"}, {"inc", IncVal{8}}};
  EXPECT_EQ(v.GetInt("i64"), 0);
  EXPECT_EQ(v.GetInt64("i64"), 5);
  EXPECT_EQ(v.GetInt("i"), 6);
  EXPECT_EQ(v.GetInt64("i"), 0);
  EXPECT_EQ(v.GetUint("u"), 7u);
  EXPECT_EQ(v.GetInt("u"), 0);
  EXPECT_EQ(v.GetString("s"), "text");
  EXPECT_EQ(v.GetString("i"), "");
  EXPECT_EQ(v.GetInt64("inc"), 0);
  EXPECT_TRUE(v.IsExist("s"));
  v.Del("s");
  EXPECT_FALSE(v.IsExist("s"));
  // Get on a deleted key still hands back a value, and that value is nil.
  EXPECT_TRUE(v.Get("s").value().IsNil());
  v.Add("s", "again");
  EXPECT_EQ(v.Get("s").value(), base::Value("again"));
}

// Gives each test its own table. The unique name is what makes the later insert-or-update meet an
// existing row, and the default of 0 for money lets rows be added with a name alone.
class SBOnDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Exec(
        "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32) UNIQUE,"
        " money BIGINT NOT NULL DEFAULT 0)");
  }

  testsupport::TestDatabase t_;
  // Must stay below t_: members are initialized in the order of declaration, and opening this
  // handle uses t_.
  Database db_ = dbtest::OpenDatabase(t_);
};

// One story on one table. The row ann starts with 10, gains 5 and then 100; bob has 3 and c'y the
// default 0. Changing an early step shifts the numbers checked further down.
TEST_F(SBOnDatabase, FinishersRunTheStatementsTheyBuild) {
  // Built, then run by the caller with the builder's arguments.
  SB sb = Insert();
  auto text = sb.DB(db_).Table("t").Value({{"name", "ann"}, {"money", 10}}).ToSql();
  ASSERT_TRUE(text);
  auto done = db_.Exec(*text, sb.GetArgs());
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->rows_affected, 1);

  SBResult bob = Insert().DB(db_).Table("t").AddValue("name", "bo'b\\").AddValue("money", 3).Exec();
  ASSERT_TRUE(bob.Success) << bob.Msg;
  EXPECT_EQ(bob.LastID, 2);
  // The result reports the statement with its placeholders, not the values that were bound.
  EXPECT_EQ(bob.Sql, "INSERT INTO t (`money`,`name`) VALUES (?,?)");
  // Rendering for display changes nothing of what is stored.
  SBResult shown = Insert().DB(db_).Table("t").AddValue("name", "c'y").FullSql().Exec();
  ASSERT_TRUE(shown.Success) << shown.Msg;
  EXPECT_EQ(t_.Query("SELECT name FROM t WHERE id > 1 ORDER BY id"),
            (std::vector<std::vector<std::optional<std::string>>>{{"bo'b\\"}, {"c'y"}}));

  // The increment stands in the text as money+5, so "ann", passed to Exec, fills the only
  // placeholder, the one in Where.
  SBResult raised =
      UpdateSB().DB(db_).Table("t").AddValue("money", IncVal{5}).Where("name = ?").Exec({"ann"});
  ASSERT_TRUE(raised.Success) << raised.Msg;
  EXPECT_EQ(raised.Affected, 1);
  EXPECT_EQ(raised.LastID, 0);

  SBResult upsert = InsertOrUpdateSB()
                        .DB(db_)
                        .Table("t")
                        .Value({{"name", "ann"}, {"money", 1}})
                        .Value2({{"money", IncVal{100}}})
                        .Exec();
  ASSERT_TRUE(upsert.Success) << upsert.Msg;
  // MySQL and MariaDB count 2 affected rows when ON DUPLICATE KEY UPDATE changes an existing row,
  // and 1 when it inserts.
  EXPECT_EQ(upsert.Affected, 2) << "an existing row updated";

  auto all = Select("name, money").From("t").DB(db_).Order("id").Query();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Get("money"), "115");

  // Kept in a variable to show that QueryOne changes its builder: the limit of one row is still in
  // the text built afterwards.
  SB one = Select("name").From("t").DB(db_).Where("money < ?").Order("id");
  auto first = one.QueryOne({10});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("name"), "bo'b\\");
  EXPECT_EQ(*one.ToSql(), "SELECT name FROM t WHERE money < ? ORDER BY id LIMIT 0,1");

  int64_t total = 0;
  ASSERT_TRUE(Select("sum(money) as total_money").Table("t").DB(db_).QueryRow().Scan(&total));
  // 115 for ann, 3 for bob and 0 for c'y.
  EXPECT_EQ(total, 118);
  auto rows = Select("id").Table("t").DB(db_).Where("id > ?").QueryAllRow({1});
  ASSERT_TRUE(rows);
  int n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 2);

  SBResult removed = DeleteSB().DB(db_).Table("t").Where("money < ?").Exec({10});
  ASSERT_TRUE(removed.Success) << removed.Msg;
  // bob with 3 and c'y with 0 are below 10; ann with 115 stays.
  EXPECT_EQ(removed.Affected, 2);

  // Failures land in Msg or in the returned error.
  EXPECT_EQ(DeleteSB().DB(db_).Table("t").Exec().Msg, "deleting all data is not safe");
  // The name is well formed, so the builder accepts it, and it is the server that rejects the
  // column.
  SBResult bad = Insert().DB(db_).Table("t").AddValue("nothing", 1).Exec();
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Msg, "Unknown column 'nothing' in 'INSERT INTO'");
  EXPECT_FALSE(
      Insert().DB(db_).Table("t").AddValue("name", base::List{1}).FullSql(true).Exec().Success);
  // No database was set, yet the error is about the values: the statement is built first, and a
  // Row carries the failure until Err() is asked.
  EXPECT_EQ(Insert().Table("t").QueryRow().Err().error().Text(), "values cannot be empty");
}

// The debug text goes to stderr, so the statements must run between the capture calls.
TEST_F(SBOnDatabase, DebugWritesTheStatementAndItsArguments) {
  ::testing::internal::CaptureStderr();
  SBResult r = Insert().DB(db_).Table("t").AddValue("name", "ann").Debug().Exec();
  (void)Select("name").From("t").Where("id = ?").DB(db_).Debug(true).QueryRow({1});
  (void)Select("name").From("t").DB(db_).Debug(false).Query();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.Success) << r.Msg;
  // "Map args" lists what the builder collected and "Params" what the caller passed to Exec, here
  // nothing.
  EXPECT_NE(err.find(" \n\tSQL prepare statement:\n\t INSERT INTO t (`name`) VALUES (?) \n\tMap "
                     "args:\n\t [ann] \n\tParams:\n\t []\n"),
            std::string::npos)
      << err;
  // A select collects no arguments of its own, so the "Map args" part is missing and the 1 given
  // to QueryRow appears under "Params".
  EXPECT_NE(err.find(" \n\tSQL prepare statement:\n\t SELECT name FROM t WHERE id = ? "
                     "\n\tParams:\n\t [1]\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("SELECT name FROM t\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace common::db
