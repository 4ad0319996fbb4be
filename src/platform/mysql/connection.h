// One connection of the pool: a Connector/C handle with its cache of prepared statements. Used
// by one caller at a time; the pool hands it out and takes it back.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "platform/mysql/pool.h"

struct st_mysql;
struct st_mysql_stmt;

namespace platform::mysql::detail {

// How the last call on a connection failed, which tells the pool whether to reuse the
// connection and whether the call may run again elsewhere.
enum class Failure {
  kNone,
  kStatement,  // the server refused the statement; the connection is fine
  kUnsent,     // the connection is dead and the statement did not run
  kBroken,     // the connection is dead and the statement may have run
};

class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Connect(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the server closed the connection while it sat idle (or sent something unasked,
  // which also means it is going away). Costs one poll, no round trip.
  bool LooksAlive() const;

  base::Status Ping();
  base::Result<ExecResult> Exec(std::string_view query, const std::vector<base::Value>& args);
  base::Result<RowSet> Query(std::string_view query, const std::vector<base::Value>& args);

  Failure last_failure() const { return failure_; }
  bool reusable() const { return failure_ == Failure::kNone || failure_ == Failure::kStatement; }

  std::chrono::steady_clock::time_point idle_since;

 private:
  struct Statement;
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using StatementList = std::list<std::unique_ptr<Statement>>;

  Connection(st_mysql* handle, int cache_size);

  // The prepared statement of the text, from the cache or prepared now.
  base::Result<Statement*> Prepare(std::string_view query);
  // Binds the arguments and executes; the statement's result, if any, is then pending.
  base::Status Execute(Statement& stmt, const std::vector<base::Value>& args);
  void ReadRows(Statement& stmt, RowSet& out);
  // Reads and drops the results that follow the first one.
  base::Status DrainStatement(st_mysql_stmt* stmt);

  base::Result<ExecResult> PlainExec(std::string_view query);
  base::Result<RowSet> PlainQuery(std::string_view query);
  base::Status DrainPlain();

  // The handle's (or the statement's) last error; records in failure_ what it did to the
  // connection. sent: the statement may have reached the server whole.
  base::Error Fail(bool sent);
  base::Error FailStatement(st_mysql_stmt* stmt, bool sent);
  base::Error Classify(unsigned int code, const char* text, bool sent);

  st_mysql* handle_;
  int cache_size_;
  Failure failure_ = Failure::kNone;
  StatementList lru_;  // most recently used first
  std::unordered_map<std::string, StatementList::iterator, StringHash, std::equal_to<>> cache_;
};

}  // namespace platform::mysql::detail
