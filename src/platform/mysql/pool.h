// A pool of connections to one MariaDB or MySQL database over MariaDB Connector/C. Statements are
// text with "?" placeholders plus positional arguments; argument values never enter the text.
//
//   namespace mysql = platform::mysql;
//   base::Result<mysql::Options> options =
//       mysql::ParseDataSource("pay:secret@tcp(127.0.0.1:3306)/paydb?charset=utf8mb4");
//   if (!options) return base::Fail(options.error());
//   options->max_open = 20;
//   std::shared_ptr<mysql::Pool> pool = mysql::Pool::Open(*options);
//   if (base::Status ok = pool->Ping(); !ok) return base::Fail(ok.error());
//
//   auto done = pool->Exec("INSERT INTO t (name, money) VALUES (?, ?)", {"ann", 12.5});
//   if (!done) return base::Fail(done.error());  // the server's text
//   int64_t id = done->last_insert_id;
//
//   auto rows = pool->Query("SELECT name, money FROM t WHERE id = ?", {id});
//   if (!rows) return base::Fail(rows.error());
//   for (const std::vector<base::Value>& row : rows->rows) {
//     const std::string* name = row[0].AsString();  // nullptr when the column is NULL
//     const double* money = row[1].AsFloat();
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace platform::mysql {

namespace detail {
class Connection;
}

// Where the database is and how the pool treats its connections.
struct Options {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  std::string password;
  // The connection's default database; empty for none.
  std::string database;
  // Character set of the connection, sent in the handshake.
  std::string charset = "utf8mb4";

  // Most connections open at once, in use and idle together; 0 or less: no limit.
  int max_open = 0;
  // Most idle connections kept for reuse; 0 or less keeps none. Never more than max_open.
  int max_idle = 2;
  // An idle connection unused for longer than this is closed by the next call instead of
  // reused; 0: no limit.
  std::chrono::milliseconds max_idle_time{0};
  // Longest wait for a connection while max_open are in use; then the call fails with
  // ErrAcquireTimeout (0: at once).
  std::chrono::milliseconds acquire_timeout{30000};

  // Time-outs of the driver, rounded up to whole seconds. Read and write 0 mean none: a statement
  // runs until the server answers, and TCP keep-alive probes notice a peer that vanished.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};

  // Prepared statements kept per connection; the least recently used one is closed first.
  int statement_cache = 64;
};

// Reads the driver's data source text "user:password@tcp(host:port)/database?charset=utf8mb4".
// The user part, the address (default 127.0.0.1:3306) and the database may be empty. Known
// parameters: charset, timeout, readTimeout, writeTimeout (durations such as "5s" or "500ms").
// Error texts never repeat the text itself, which holds a password.
base::Result<Options> ParseDataSource(std::string_view dsn);

// What a column of a result holds, from the server's column type.
enum class ColumnType {
  kNull,      // the NULL literal
  kInteger,   // TINYINT to BIGINT, YEAR
  kFloat,     // FLOAT (32 bits)
  kDouble,    // DOUBLE
  kDecimal,   // DECIMAL
  kText,      // CHAR, VARCHAR, TEXT, ENUM, SET, JSON
  kBytes,     // BINARY, VARBINARY, BLOB, BIT, GEOMETRY
  kDate,      // DATE
  kDateTime,  // DATETIME, TIMESTAMP
  kTime,      // TIME
  kOther,
};

struct Column {
  // The name the result gives the column: its alias when it has one.
  std::string name;
  ColumnType type = ColumnType::kOther;
  bool is_unsigned = false;
};

// A whole result, read before the connection went back to the pool.
//
// Values: NULL is a nil Value. A statement with arguments runs prepared and delivers integer
// columns as Int (Uint for unsigned columns), FLOAT and DOUBLE as Float, and every other column
// as String holding the bytes the server sends (decimals, dates and times in their text form,
// binary columns as raw bytes). A statement without arguments runs as a plain query and delivers
// every non-NULL value as String, numbers included.
struct RowSet {
  std::vector<Column> columns;
  std::vector<std::vector<base::Value>> rows;
  // Set when the connection broke while the rows arrived; rows then holds those read before.
  std::optional<base::Error> read_error;
};

// The outcome of a statement that returns no rows.
struct ExecResult {
  // Rows the statement changed (for UPDATE: rows whose values changed, not rows matched).
  int64_t rows_affected = 0;
  // The AUTO_INCREMENT value the statement generated; 0 when it generated none.
  int64_t last_insert_id = 0;
};

struct PoolStats {
  int open = 0;       // connections open, in use and idle
  int idle = 0;       // connections waiting in the pool
  int waiting = 0;    // callers waiting for a connection now
  int64_t waits = 0;  // callers that ever had to wait
};

// "sql: database is closed": the call came after Close.
const base::Error& ErrPoolClosed();
// "sql: timed out waiting for a free connection": max_open were in use for acquire_timeout.
const base::Error& ErrAcquireTimeout();
// The identity of a failure whose statement may or may not have run: the connection broke after
// the statement was sent. The error keeps the driver's text; test with Is.
const base::Error& ErrOutcomeUnknown();
// The identity of a statement refused because it would repeat a unique key ("Duplicate entry
// ..."); the error keeps the server's text; test with Is.
const base::Error& ErrDuplicateEntry();
// The identity of a statement on a table the database does not hold ("Table ... doesn't
// exist"); the error keeps the server's text; test with Is.
const base::Error& ErrNoSuchTable();

// Shared by all tasks; each call takes a connection for its own duration only. Calls block until
// the server answers (see Options for the time-outs). Errors carry the server's own message text
// (or the driver's, for a connection failure).
//
// A connection that broke is closed, never reused. A call is retried once on another connection
// only when it provably did not run: the connection was found dead before the statement went out
// (closed by the server while idle: killed, timed out or restarted), or it broke while the
// statement was being prepared (preparing runs nothing), or the request could not be sent. A
// connection that breaks after the statement was sent may have applied it, so that call fails
// with the driver's text and is not repeated.
class Pool {
 public:
  // A pool that connects on first use; nothing is contacted here.
  static std::shared_ptr<Pool> Open(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Takes a connection (opening one if needed) and checks it with a ping.
  base::Status Ping();

  // Runs a statement. Without arguments it runs as a plain query; with arguments as a prepared
  // statement, kept for reuse on its connection. Arguments: nil (NULL), bool (1 or 0), Int, Uint,
  // Float, String, Bytes; any other kind fails with "sql: converting argument $N type:
  // unsupported type T". A statement that returns rows has them read and dropped.
  base::Result<ExecResult> Exec(std::string_view query, const std::vector<base::Value>& args = {});

  // Runs a query and reads its first result whole (later results, as of a procedure call, are
  // dropped).
  base::Result<RowSet> Query(std::string_view query, const std::vector<base::Value>& args = {});

  // Closes the idle connections and fails later and waiting calls with ErrPoolClosed; calls in
  // flight finish and then close their connections.
  void Close();

  PoolStats Stats() const;
  // The options the pool was opened with.
  const Options& options() const { return options_; }

  // Use Open.
  struct Token {};
  Pool(Options options, Token);

 private:
  struct Waiter;

  base::Result<std::unique_ptr<detail::Connection>> Acquire();
  void Release(std::unique_ptr<detail::Connection> conn, bool reusable);
  void GrantOpenLocked();
  template <class T, class Op>
  base::Result<T> Run(Op op);

  const Options options_;
  mutable std::mutex mu_;
  bool closed_ = false;
  int open_ = 0;
  int64_t waits_ = 0;
  // Most recently used last.
  std::deque<std::unique_ptr<detail::Connection>> idle_;
  // Oldest first; each is handed a connection, or leave to open one, in turn.
  std::deque<Waiter*> waiters_;
};

}  // namespace platform::mysql
