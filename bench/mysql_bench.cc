// A prepared insert followed by a select of the new row by id: through the SQL access helper
// (the row read into a record), through the connection pool, and written directly on Connector/C
// with two statements prepared once. Needs a MariaDB server:
// PAY_TEST_MYSQL=host:port (user root, no password), as dev/bench and dev/test export it; without
// one it fails.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/record.h"
#include "common/db/db.h"
#include "platform/mysql/pool.h"

namespace {

// The process id in the database name keeps two runs at once apart: process 4321 uses
// "paybench_4321".
struct Server {
  std::string host;
  int port = 0;
  std::string database = "paybench_" + std::to_string(getpid());
};

// Leaves the database unset, because the connections that create and drop it cannot start inside
// it. The pool and helper benchmarks set it on their own copy.
platform::mysql::Options RootOptions(const Server& s) {
  platform::mysql::Options o;
  o.host = s.host;
  o.port = s.port;
  o.user = "root";
  return o;
}

// Creates the bench database and its table once (dropped at exit); nullptr without a server.
const Server* BenchServer() {
  // The function-local static runs the set-up on the first call only. Later calls reuse its
  // result, including a failure, which is not tried again.
  static const std::optional<Server> server = []() -> std::optional<Server> {
    const char* env = std::getenv("PAY_TEST_MYSQL");
    if (env == nullptr || std::strchr(env, ':') == nullptr) return std::nullopt;
    Server s;
    std::string addr(env);
    s.host = addr.substr(0, addr.rfind(':'));
    s.port = std::stoi(addr.substr(addr.rfind(':') + 1));
    auto pool = platform::mysql::Pool::Open(RootOptions(s));
    // The table is created only after the database was, and its name is qualified because this
    // pool selected no database.
    if (!pool->Exec("CREATE DATABASE `" + s.database + "`") ||
        !pool->Exec("CREATE TABLE `" + s.database +
                    "`.t (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32), money BIGINT)")) {
      return std::nullopt;
    }
    return s;
  }();
  // Initialised after server, so at exit the handler runs before server is destroyed and can still
  // read its name. Without a server nothing is registered.
  static const bool cleanup =
      server && std::atexit([] {
                  // Clean-up at exit: a failure leaves a throwaway database behind.
                  (void)platform::mysql::Pool::Open(RootOptions(*server))
                      ->Exec("DROP DATABASE IF EXISTS `" + server->database + "`");
                }) == 0;
  (void)cleanup;
  // Points into the static, so every caller gets the same object and must not free it.
  return server ? &*server : nullptr;
}

void BM_PoolInsertThenSelect(benchmark::State& state) {
  const Server* s = BenchServer();
  if (s == nullptr) return state.SkipWithError("set PAY_TEST_MYSQL=host:port");
  platform::mysql::Options o = RootOptions(*s);
  o.database = s->database;
  auto pool = platform::mysql::Pool::Open(o);
  int64_t money = 0;
  for (auto _ : state) {
    // The growing amount gives each row a different value: 1, 2, 3 and so on.
    auto ins = pool->Exec("INSERT INTO t (name, money) VALUES (?, ?)", {"player", ++money});
    if (!ins) return state.SkipWithError(ins.error().Text().c_str());
    // Looks up the id the insert just returned, so exactly one row must come back; any other
    // number ends the run with an error.
    auto row = pool->Query("SELECT id, name, money FROM t WHERE id = ?", {ins->last_insert_id});
    if (!row || row->rows.size() != 1) return state.SkipWithError("select failed");
    benchmark::DoNotOptimize(row->rows[0][2].AsInt());
  }
  // One insert with its select counts as one item.
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is used because the thread mostly waits for the server, which its CPU time would
// not show.
BENCHMARK(BM_PoolInsertThenSelect)->UseRealTime();

// The record the helper fills: each entry of Fields ties a member to the column name the select
// returns.
struct BenchRow {
  int64_t ID = 0;
  std::string Name;
  int64_t Money = 0;

  static const base::FieldTable<BenchRow>& Fields() {
    static const base::FieldTable<BenchRow> t{
        "BenchRow",
        {
            {&BenchRow::ID, "ID", {.sql = "id"}},
            {&BenchRow::Name, "Name", {.sql = "name"}},
            {&BenchRow::Money, "Money", {.sql = "money"}},
        },
    };
    return t;
  }
};

void BM_DatabaseInsertThenSelect(benchmark::State& state) {
  const Server* s = BenchServer();
  if (s == nullptr) return state.SkipWithError("set PAY_TEST_MYSQL=host:port");
  platform::mysql::Options o = RootOptions(*s);
  o.database = s->database;
  // Opened with the same options as the pool benchmark, so the difference between the two is the
  // helper's own work and the reading into a record.
  const common::db::Database db{.DB = platform::mysql::Pool::Open(o)};
  int64_t money = 0;
  for (auto _ : state) {
    auto id = db.Insert("INSERT INTO t (name, money) VALUES (?, ?)", {"player", ++money});
    if (!id) return state.SkipWithError(id.error().Text().c_str());
    BenchRow row;
    auto read = db.QueryRow("SELECT id, name, money FROM t WHERE id = ?", {*id}).ScanRecord(&row);
    if (!read) return state.SkipWithError(read.error().Text().c_str());
    benchmark::DoNotOptimize(row.Money);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatabaseInsertThenSelect)->UseRealTime();

// The lower bound for the other two: the same SQL on a single connection, with no pool, helper or
// record.
void BM_ConnectorInsertThenSelect(benchmark::State& state) {
  const Server* s = BenchServer();
  if (s == nullptr) return state.SkipWithError("set PAY_TEST_MYSQL=host:port");
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, s->host.c_str(), "root", "", s->database.c_str(), s->port, nullptr,
                          0)) {
    return state.SkipWithError(mysql_error(m));
  }
  const std::string ins_text = "INSERT INTO t (name, money) VALUES (?, ?)";
  const std::string sel_text = "SELECT id, name, money FROM t WHERE id = ?";
  // Both statements are prepared before the loop, so preparation is not in the measured time.
  MYSQL_STMT* ins = mysql_stmt_init(m);
  MYSQL_STMT* sel = mysql_stmt_init(m);
  if (mysql_stmt_prepare(ins, ins_text.data(), ins_text.size()) ||
      mysql_stmt_prepare(sel, sel_text.data(), sel_text.size())) {
    return state.SkipWithError(mysql_error(m));
  }
  std::string name = "player";
  int64_t money = 0, id = 0, out_id = 0, out_money = 0;
  char out_name[64];
  unsigned long out_name_len = 0;
  // Zeroed because the library reads the fields not set below, such as the null and length
  // pointers.
  MYSQL_BIND in[2] = {}, key[1] = {}, out[3] = {};
  // The binds store addresses, not values. The loop therefore only changes money and id before
  // executing, and these variables must stay in place while the statements are in use.
  in[0].buffer_type = MYSQL_TYPE_STRING;
  in[0].buffer = name.data();
  in[0].buffer_length = name.size();
  in[1].buffer_type = MYSQL_TYPE_LONGLONG;
  in[1].buffer = &money;
  key[0].buffer_type = MYSQL_TYPE_LONGLONG;
  key[0].buffer = &id;
  out[0].buffer_type = MYSQL_TYPE_LONGLONG;
  out[0].buffer = &out_id;
  out[1].buffer_type = MYSQL_TYPE_STRING;
  out[1].buffer = out_name;
  out[1].buffer_length = sizeof out_name;
  // Receives the length of the fetched name, 6 for "player".
  out[1].length = &out_name_len;
  out[2].buffer_type = MYSQL_TYPE_LONGLONG;
  out[2].buffer = &out_money;
  mysql_stmt_bind_param(ins, in);
  mysql_stmt_bind_param(sel, key);
  mysql_stmt_bind_result(sel, out);
  for (auto _ : state) {
    ++money;
    if (mysql_stmt_execute(ins)) return state.SkipWithError(mysql_stmt_error(ins));
    // Writes the new row's id into the variable that the select's key is bound to.
    id = static_cast<int64_t>(mysql_stmt_insert_id(ins));
    if (mysql_stmt_execute(sel)) return state.SkipWithError(mysql_stmt_error(sel));
    if (mysql_stmt_fetch(sel) != 0) return state.SkipWithError("select failed");
    // Reads on to the end of the result. Both statements share one connection, and rows left
    // unread would make the next execute fail as out of sync. Reaching the end leaves out_money as
    // the first fetch set it.
    while (mysql_stmt_fetch(sel) == 0) {
    }
    mysql_stmt_free_result(sel);
    benchmark::DoNotOptimize(out_money);
  }
  // The statements belong to the connection, so they are closed before it.
  mysql_stmt_close(ins);
  mysql_stmt_close(sel);
  mysql_close(m);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectorInsertThenSelect)->UseRealTime();

}  // namespace

// Without its server the bench fails, so a run that measured nothing does not pass for one.
int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever is left is reported as unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Also creates the database and table here, before a benchmark is timed; the benchmarks then get
  // the stored result.
  if (BenchServer() == nullptr) {
    std::fprintf(stderr,
                 "mysql_bench: needs a MariaDB server at PAY_TEST_MYSQL=host:port (user root, no "
                 "password); dev/bench starts one\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
