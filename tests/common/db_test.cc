#include "common/db/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/db_test_support.h"
#include "support/mysql_db.h"

namespace common::db {
namespace {

// Every kind of member the list reader fills, and some it leaves alone.
struct Item {
  int64_t ID = 0;
  std::string Name = {};
  int64_t Money = 0;
  int64_t Price = 0;  // from a DECIMAL column: its text never parses as an integer
  std::string MoneyText = {};
  double Ratio = 0;
  std::string Small = {};
  bool Flag = false;
  base::NullString Note = {};  // left unset by the list reader
  base::Bytes Raw = {};
  std::string Untagged = {};  // no column

  static const base::FieldTable<Item>& Fields() {
    static const base::FieldTable<Item> t{
        "Item",
        {
            {&Item::ID, "ID", {.sql = "id"}},
            {&Item::Name, "Name", {.sql = "name"}},
            {&Item::Money, "Money", {.sql = "money"}},
            {&Item::Price, "Price", {.sql = "price"}},
            {&Item::MoneyText, "MoneyText", {.sql = "money_text"}},
            {&Item::Ratio, "Ratio", {.sql = "ratio"}},
            {&Item::Small, "Small", {.sql = "small"}},
            {&Item::Flag, "Flag", {.sql = "flag"}},
            {&Item::Note, "Note", {.sql = "note"}},
            {&Item::Raw, "Raw", {.sql = "raw"}},
            {&Item::Untagged, "Untagged"},
        },
    };
    return t;
  }
};

// A record the single-row reader fills; Note may be NULL, Text may not.
struct Named {
  int64_t ID = 0;
  std::string Name;
  base::NullString Note;
  std::string Text;

  static const base::FieldTable<Named>& Fields() {
    static const base::FieldTable<Named> t{
        "Named",
        {
            {&Named::ID, "ID", {.sql = "id"}},
            {&Named::Name, "Name", {.sql = "name"}},
            {&Named::Note, "Note", {.sql = "note"}},
            {&Named::Text, "Text", {.sql = "text"}},
        },
    };
    return t;
  }
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.Exec(
        "CREATE TABLE t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32), money BIGINT NULL,"
        " price DECIMAL(10,2), ratio DOUBLE, small FLOAT, flag VARCHAR(8) NULL,"
        " note VARCHAR(32) NULL, raw BLOB NULL)");
  }

  // Three rows that cover NULLs, the flag texts and a decimal.
  void Fill() {
    const std::string raw("a\0b", 3);
    const Args rows[] = {
        {"ann", 42, "12.50", 0.25, 0.1, nullptr, "n1", base::Bytes{raw}},
        {"bob", -7, "3.00", 1e6, 2.5, "false", nullptr, nullptr},
        {"cy", nullptr, "0.00", 0.0, 0.0, "0", "x", ""},
    };
    for (const Args& r : rows) {
      auto id = db_.Insert(
          "INSERT INTO t (name, money, price, ratio, small, flag, note, raw) "
          "VALUES (?,?,?,?,?,?,?,?)",
          r);
      ASSERT_TRUE(id) << id.error().Text();
    }
  }

  // Runs read, whose query streams its rows and stalls part-way, while another session kills
  // the query's connection, so the result is cut off mid-read.
  void CutOffWhile(const std::function<void()>& read) {
    std::thread killer([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        // A query killed by an earlier call can still be listed for a moment; a kill that comes
        // too late fails. Neither may end the test: skip such ids and look again.
        try {
          auto rows = t_.Query(
              "SELECT ID FROM information_schema.PROCESSLIST WHERE STATE = 'User sleep' AND "
              "INFO LIKE '%stall_here%' AND ID <> CONNECTION_ID()");
          for (const auto& row : rows) {
            if (!row[0] || killed_.count(*row[0])) continue;
            killed_.insert(*row[0]);
            t_.Exec("KILL CONNECTION " + *row[0]);
            return;
          }
        } catch (const std::exception&) {
        }
        // The server announces nothing when the query starts to sleep: look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    read();
    killer.join();
  }

  std::set<std::string> killed_;

  // 500 rows of 2000 bytes; the query sleeps at row 400, when most rows before it have gone out.
  static constexpr const char* kStalling =
      "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 500) "
      "SELECT n AS id, REPEAT('x', 2000) AS name, IF(n = 400, SLEEP(30), 0) AS stall_here FROM s";

  testsupport::TestDatabase t_;
  Database db_ = dbtest::OpenDatabase(t_);
};

TEST_F(DatabaseTest, InsertUpdateDeleteReportIdsAndCounts) {
  auto first = db_.Insert("INSERT INTO t (name, money) VALUES (?, ?)", {"ann", 1});
  auto second = db_.Insert("INSERT INTO t (name, money) VALUES (?, ?)", {"bob", 2});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 2);

  struct Case {
    std::string query;
    Args args;
    int64_t rows;
  };
  const Case cases[] = {
      {"UPDATE t SET money = money + ? WHERE name = ?", {5, "ann"}, 1},
      {"UPDATE t SET money = ? WHERE name = ?", {1, "nobody"}, 0},
      {"UPDATE t SET money = money + 1", {}, 2},
  };
  for (const Case& c : cases) {
    auto n = db_.Update(c.query, c.args);
    ASSERT_TRUE(n) << c.query << ": " << n.error().Text();
    EXPECT_EQ(*n, c.rows) << c.query;
  }
  EXPECT_EQ(t_.Query("SELECT money FROM t ORDER BY id")[0][0], "7");

  auto gone = db_.Delete("DELETE FROM t WHERE name = ?", {"bob"});
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);

  auto done = db_.Exec("UPDATE t SET name = ? WHERE id = ?", {"ann2", 1});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->rows_affected, 1);

  // Failures carry the server's own text.
  const std::string missing = "Table '" + t_.name() + ".nowhere' doesn't exist";
  auto bad_update = db_.Update("UPDATE nowhere SET a = ?", {1});
  ASSERT_FALSE(bad_update);
  EXPECT_EQ(bad_update.error().Text(), missing);
  auto bad_insert = db_.Insert("INSERT INTO nowhere (a) VALUES (1)");
  ASSERT_FALSE(bad_insert);
  EXPECT_EQ(bad_insert.error().Text(), missing);

  Database closed;
  EXPECT_EQ(closed.Exec("SELECT 1").error().Text(), "sql: database is not open");
}

TEST_F(DatabaseTest, Query2FillsRecordsByColumnWithTheListRules) {
  Fill();
  const std::string select =
      "SELECT id, name, money, price, money AS money_text, ratio, small, flag, note, raw,"
      " name AS unknown FROM t";
  const std::vector<Item> want = {
      {1, "ann", 42, 0, "42", 0.25, "0.1", false, {}, base::Bytes{std::string("a\0b", 3)}, ""},
      {2, "bob", -7, 0, "-7", 1e6, "2.5", false, {}, base::Bytes{}, ""},
      {3, "cy", 0, 0, "", 0, "0", true, {}, base::Bytes{}, ""},
  };
  // Without arguments the server sends texts; with arguments integers and floats arrive as
  // numbers. Both fill the same records.
  const std::pair<std::string, Args> runs[] = {
      {select + " ORDER BY id", {}},
      {select + " WHERE id > ? ORDER BY id", {0}},
  };
  for (const auto& [query, args] : runs) {
    std::vector<Item> got = {Item{.Name = "stale"}};
    ASSERT_TRUE(db_.Query2(query, &got, args)) << query;
    ASSERT_EQ(got.size(), want.size()) << query;
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(query + " row " + std::to_string(i));
      EXPECT_EQ(got[i].ID, want[i].ID);
      EXPECT_EQ(got[i].Name, want[i].Name);
      EXPECT_EQ(got[i].Money, want[i].Money);
      EXPECT_EQ(got[i].Price, want[i].Price);
      EXPECT_EQ(got[i].MoneyText, want[i].MoneyText);
      EXPECT_EQ(got[i].Ratio, want[i].Ratio);
      EXPECT_EQ(got[i].Small, want[i].Small);
      EXPECT_EQ(got[i].Flag, want[i].Flag);
      EXPECT_FALSE(got[i].Note.Valid);
      EXPECT_EQ(got[i].Raw, want[i].Raw);
      EXPECT_EQ(got[i].Untagged, "");
    }
  }

  // The later of two columns with one name wins; no rows give an empty list.
  std::vector<Item> got;
  ASSERT_TRUE(db_.Query2("SELECT name, 'late' AS name FROM t WHERE id = ?", &got, {1}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "late");
  ASSERT_TRUE(db_.Query2("SELECT id FROM t WHERE id < 0", &got));
  EXPECT_TRUE(got.empty());

  // A failing query leaves the list as it was.
  got = {Item{.Name = "kept"}};
  auto st = db_.Query2("SELECT nothing FROM t", &got);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Unknown column 'nothing' in 'SELECT'");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "kept");
}

TEST(Query2, RefusesTargetsThatAreNotListsOfRecordsWithoutRunning) {
  // No pool: a query that ran would fail with "sql: database is not open".
  Database db;
  Item item;
  std::vector<Item> items;
  std::vector<Item*> pointers;
  std::vector<int> numbers;
  std::vector<Item>* none = nullptr;
  EXPECT_EQ(db.Query2("SELECT 1", items).error().Text(), "is not pointer");
  EXPECT_EQ(db.Query2("SELECT 1", nullptr).error().Text(), "is not pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &item).error().Text(), "is not slice pointer");
  EXPECT_EQ(db.Query2("SELECT 1", none).error().Text(), "is not slice pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &pointers).error().Text(), "is not struct slice pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &numbers).error().Text(), "is not struct slice pointer");
  EXPECT_EQ(db.Query2("SELECT 1", &items).error().Text(), "sql: database is not open");
}

TEST_F(DatabaseTest, SelectGivesEveryColumnAsText) {
  Fill();
  for (const Args& args : {Args{}, Args{0}}) {
    const std::string where = args.empty() ? "" : " WHERE id > ?";
    auto rows = db_.Select(
        "SELECT id, name, money, price, ratio, small, flag, raw FROM t" + where + " ORDER BY id",
        args);
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->size(), 3u);
    const OneRow& ann = (*rows)[0];
    EXPECT_EQ(ann.map(), (OneRow::Map{{"id", "1"},
                                      {"name", "ann"},
                                      {"money", "42"},
                                      {"price", "12.50"},
                                      {"ratio", "0.25"},
                                      {"small", "0.1"},
                                      {"flag", ""},
                                      {"raw", std::string("a\0b", 3)}}))
        << where;
    EXPECT_EQ((*rows)[2].Get("money"), "") << "NULL reads as the empty text";
    EXPECT_EQ(ann.GetInt("money"), 42);
    EXPECT_EQ((*rows)[1].GetInt64("money"), -7);
    EXPECT_EQ(ann.GetInt("price"), 0);
    EXPECT_EQ(ann.GetInt("absent"), 0);
    EXPECT_TRUE(ann.Exist("flag"));
    EXPECT_FALSE(ann.Exist("absent"));
  }

  auto first = db_.SelectOne("SELECT name FROM t ORDER BY id DESC");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Get("name"), "cy");
  auto none = db_.SelectOne("SELECT name FROM t WHERE id = ?", {99});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = db_.SelectOne("SELECT nothing FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "Unknown column 'nothing' in 'SELECT'");
}

TEST_F(DatabaseTest, QueryRowScansWithTheSingleRowRules) {
  Fill();
  // A record by its columns; a NULL into a nullable member.
  Named bob;
  ASSERT_TRUE(db_.QueryRow("SELECT id, name, note FROM t WHERE id = ?", {2}).ScanRecord(&bob));
  EXPECT_EQ(bob.ID, 2);
  EXPECT_EQ(bob.Name, "bob");
  EXPECT_FALSE(bob.Note.Valid);
  // The same columns in another order fill the same fields.
  Named ann;
  ASSERT_TRUE(db_.QueryRow("SELECT note, name, id FROM t WHERE id = 1").ScanRecord(&ann));
  EXPECT_EQ(ann.ID, 1);
  EXPECT_EQ(ann.Name, "ann");
  EXPECT_EQ(ann.Note, (base::NullString{"n1", true}));

  // Variables in column order, also from a statement without arguments.
  int64_t id = 0;
  std::string name;
  base::NullString note;
  ASSERT_TRUE(db_.QueryRow("SELECT id, name, note FROM t WHERE id = 1").Scan(&id, &name, &note));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "ann");
  EXPECT_EQ(note, (base::NullString{"n1", true}));

  // No row: the error the data-access code tests for.
  Row none = db_.QueryRow("SELECT id FROM t WHERE id = ?", {99});
  auto st = none.Scan(&id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNoRows()));
  EXPECT_EQ(st.error().Text(), "sql: no rows in result set");
  EXPECT_TRUE(none.Err().error().Is(ErrNoRows()));

  struct Case {
    std::string query;
    std::string error;
  };
  const Case failures[] = {
      {"SELECT id, name, note AS text FROM t WHERE id = 2",
       "sql: Scan error on column index 2, name \"text\": converting NULL to string is "
       "unsupported"},
      {"SELECT id, name, price AS id FROM t WHERE id = 1",
       "sql: Scan error on column index 2, name \"id\": converting \"12.50\" to int64: invalid "
       "syntax"},
      {"SELECT id, money FROM t WHERE id = 1",
       "sql: Scan error on column index 1, name \"money\": no field of Named has this column"},
      {"SELECT id FROM nowhere", "Table '" + t_.name() + ".nowhere' doesn't exist"},
  };
  for (const Case& c : failures) {
    Named n;
    auto failed = db_.QueryRow(c.query).ScanRecord(&n);
    ASSERT_FALSE(failed) << c.query;
    EXPECT_EQ(failed.error().Text(), c.error);
    if (c.query.find("WHERE id = ") != std::string::npos) {
      EXPECT_NE(n.ID, 0) << "the columns before the failing one are filled: " << c.query;
    }
  }
  EXPECT_EQ(db_.QueryRow("SELECT id, name FROM t WHERE id = 1").Scan(&id).error().Text(),
            "sql: expected 2 destination arguments in Scan, not 1");
  // A sum over no rows is NULL, which a plain integer cannot take.
  EXPECT_FALSE(db_.QueryRow("SELECT sum(money) AS total FROM t WHERE id < 0").Scan(&id));
}

TEST_F(DatabaseTest, QueryHandsBackRowsToIterate) {
  Fill();
  auto rows = db_.Query("SELECT id, name FROM t WHERE id <= ? ORDER BY id", {2});
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"id", "name"}));
  int64_t id = 0;
  EXPECT_EQ(rows->Scan(&id).error().Text(), "sql: Scan called without calling Next");
  std::vector<std::string> names;
  while (rows->Next()) {
    Named n;
    ASSERT_TRUE(rows->ScanRecord(&n));
    names.push_back(n.Name);
  }
  EXPECT_TRUE(rows->Err());
  rows->Close();
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_FALSE(db_.Query("SELECT id FROM nowhere"));
}

TEST_F(DatabaseTest, AResultCutOffMidReadIsAnErrorNotAShorterResult) {
  std::vector<Item> items;
  base::Status listed;
  CutOffWhile([&] { listed = db_.Query2(kStalling, &items); });
  ASSERT_FALSE(listed);
  EXPECT_FALSE(listed.error().Text().empty());
  // The rows read before the break are kept for callers that go on with them.
  EXPECT_GT(items.size(), 0u);
  EXPECT_LT(items.size(), 400u);

  base::Result<Results> selected;
  CutOffWhile([&] { selected = db_.Select(kStalling); });
  EXPECT_FALSE(selected);

  base::Result<Rows> rows = Rows();
  CutOffWhile([&] { rows = db_.Query(kStalling); });
  ASSERT_TRUE(rows);
  size_t seen = 0;
  while (rows->Next()) ++seen;
  EXPECT_GT(seen, 0u);
  EXPECT_FALSE(rows->Err());
}

TEST(CacheGroup, KeepsValuesPerGroup) {
  CacheGroup c;
  EXPECT_TRUE(c.Get("k", "never").IsNil());
  EXPECT_TRUE(c.Get("k").IsNil());
  c.Set("k", 1);
  c.Set("k", "other", "named");  // a new group is made on first use
  EXPECT_EQ(c.Get("k"), base::Value(1));
  EXPECT_EQ(c.Get("k", "default"), base::Value(1));
  EXPECT_EQ(c.Get("k", "named"), base::Value("other"));
  c.Del("k", "named");
  c.Del("k", "never");
  EXPECT_TRUE(c.Get("k", "named").IsNil());
  c.Init();
  EXPECT_TRUE(c.Get("k").IsNil());
  Cache().Set("shared", true);
  EXPECT_EQ(Cache().Get("shared"), base::Value(true));
  Cache().Del("shared");
}

}  // namespace
}  // namespace common::db
