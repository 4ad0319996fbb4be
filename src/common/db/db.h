// The SQL access helper. A Database wraps one pool of connections to one MariaDB/MySQL database
// and runs statements as text with "?" placeholders plus positional arguments; argument values
// never become part of the text. Results come back as open rows, a single row, records filled by
// their field tables (Query2), or rows of column texts (Select).
//
//   common::db::Database db{.DB = pool};  // pool: platform::mysql::Pool::Open(...)
//   base::Result<int64_t> id = db.Insert("INSERT INTO t (name, money) VALUES (?, ?)", {"ann", 12});
//
//   Model m;  // a record whose field table names the columns
//   base::Status st = db.QueryRow("SELECT name, money FROM t WHERE id = ?", {*id}).ScanRecord(&m);
//   if (!st && st.error().Is(common::db::ErrNoRows())) { /* not found */ }
//
//   std::vector<Model> all;
//   st = db.Query2("SELECT name, money FROM t WHERE money > ?", &all, {10});
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/sprintf.h"
#include "base/sql_value.h"
#include "base/value.h"
#include "common/utils/utils.h"
#include "platform/mysql/pool.h"

namespace common::db {

// Arguments bound to the "?" placeholders in order.
using Args = std::vector<base::Value>;

// "sql: no rows in result set": a single-row read found no row. Compare with Is.
const base::Error& ErrNoRows();

class Rows;
class Row;
class OneRow;
using Results = std::vector<OneRow>;
struct ProcStatusResult;

// One database: a pool of connections and the kind of database. Cheap to copy (copies share the
// pool) and safe to use from every task: each call takes a pooled connection for its own
// duration. No call sets a time-out of its own; the pool's options bound connects and waits.
// A Database without a pool fails every call with "sql: database is not open".
struct Database {
  // The kind of database: "" or "mysql" for MySQL. Only the statement builder reads it.
  std::string Type = {};
  std::shared_ptr<platform::mysql::Pool> DB = {};

  // Closes the pool.
  void Close() const;

  // Runs a statement that returns no rows.
  base::Result<platform::mysql::ExecResult> Exec(std::string_view query,
                                                 const Args& args = {}) const;
  // Runs a query; the result is read whole before the connection goes back to the pool.
  base::Result<Rows> Query(std::string_view query, const Args& args = {}) const;
  // Runs a query and keeps its first row. Errors (ErrNoRows when there is no row) appear when
  // the row is read.
  Row QueryRow(std::string_view query, const Args& args = {}) const;

  // Fills *obj, a pointer to a list of records, from every row of the query: each column whose
  // name equals a field's SQL key fills that field by the list reader's rules (NULL and texts
  // that do not parse give the zero value; see base::SqlFill::kLenient). Any other obj fails with
  // "is not pointer", "is not slice pointer" or "is not struct slice pointer" and runs nothing.
  // A result cut off while it was read stores the records read so far and gives the error.
  template <class T>
  base::Status Query2(std::string_view sql, T obj, const Args& args = {}) const;

  // Exec, then the rows affected.
  base::Result<int64_t> Update(std::string_view query, const Args& args = {}) const;
  base::Result<int64_t> Delete(std::string_view query, const Args& args = {}) const;
  // Exec, then the last insert id.
  base::Result<int64_t> Insert(std::string_view query, const Args& args = {}) const;

  // Every row as a map of column name to text (numbers in their plain form, NULL as "").
  base::Result<Results> Select(std::string_view query, const Args& args = {}) const;
  // The first row of Select; an empty row when there is none.
  base::Result<OneRow> SelectOne(std::string_view query, const Args& args = {}) const;

  // Hands the statement to the process-wide write queue (common/db/queue.h) and returns at
  // once; its result and any failure are dropped.
  void Queue(std::string query, Args args = {}) const;

  // Stored-procedure helpers for databases called with the EXEC form: each runs
  // ProcStatement(procname, params.size()) with the parameters. MariaDB and MySQL do not know
  // EXEC (they call procedures with CALL), so on them these calls fail with the server's syntax
  // error.
  //
  // "?" count times, separated by ",".
  static std::string GetProcPlaceholder(int64_t count);
  // The last insert id when the statement made one, else the rows affected.
  base::Result<int64_t> ExecProc(std::string_view procname, const Args& params = {}) const;
  base::Status GetExecProcErr(std::string_view procname, const Args& params = {}) const;
  base::Result<Rows> ProcQuery(std::string_view procname, const Args& params = {}) const;
  Row ProcQueryRow(std::string_view procname, const Args& params = {}) const;
  // The first row's two columns (an integer status and a text message); any failure, no row
  // included, gives the status -99 with the error's text.
  ProcStatusResult ProcStatus(std::string_view procname, const Args& params = {}) const;
  base::Result<Results> ProcSelect(std::string_view procname, const Args& params = {}) const;
  base::Result<OneRow> ProcSelectOne(std::string_view procname, const Args& params = {}) const;
};

// The text the stored-procedure helpers run: "EXEC ", the name, a blank and the placeholders.
std::string ProcStatement(std::string_view procname, size_t count);

struct ProcStatusResult {
  int status = 0;
  std::string message;
};

// The rows of a query, read whole. Next moves to the next row; Scan and ScanRecord read it.
// After Next gives false, Err tells whether the result was cut off by a failure.
class Rows {
 public:
  Rows() = default;
  explicit Rows(platform::mysql::RowSet set) : set_(std::move(set)) {}

  const std::vector<platform::mysql::Column>& ColumnTypes() const { return set_.columns; }
  std::vector<std::string> Columns() const;

  bool Next();
  // Fills one variable per column, in column order, by the single-row reader's rules (NULL only
  // into NullString, std::optional or base::Value; a text that does not parse is an error).
  // Stops at the first failure; the variables before it are filled.
  template <class... D>
  base::Status Scan(D*... dests) const;
  // Fills the record's fields by the columns' names (each column must name a field), by the
  // rules of Scan.
  template <class R>
  base::Status ScanRecord(R* record) const;
  // The current row's values.
  const std::vector<base::Value>& Values() const;

  // The failure that cut the result short, once Next has given false.
  base::Status Err() const;
  void Close();

 private:
  base::Status Current() const;

  platform::mysql::RowSet set_;
  size_t next_ = 0;  // the current row is next_ - 1
  bool closed_ = false;
};

// The first row of a query, or the error that reading it gives.
class Row {
 public:
  explicit Row(base::Error err) : err_(std::move(err)) {}
  Row(std::vector<platform::mysql::Column> columns, std::vector<base::Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  // As Rows::Scan and Rows::ScanRecord; the query's error, or ErrNoRows, comes first.
  template <class... D>
  base::Status Scan(D*... dests) const;
  template <class R>
  base::Status ScanRecord(R* record) const;
  base::Status Err() const;

 private:
  std::optional<base::Error> err_;
  std::vector<platform::mysql::Column> columns_;
  std::vector<base::Value> values_;
};

// One row of Select: column name to text.
class OneRow {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  bool Exist(std::string_view field) const { return m_.find(field) != m_.end(); }
  // The text, "" when the column is absent.
  std::string Get(std::string_view field) const;
  // Atoi of the text (0 when absent or not a number).
  int64_t GetInt(std::string_view field) const;
  int64_t GetInt64(std::string_view field) const;
  void Set(std::string key, std::string val) {
    m_.insert_or_assign(std::move(key), std::move(val));
  }

  const Map& map() const { return m_; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  bool operator==(const OneRow&) const = default;

 private:
  Map m_;
};

// Small in-memory groups of values by key; group "default" always exists.
class CacheGroup {
 public:
  CacheGroup();
  // Replaces group "default" by an empty one.
  void Init();
  // Stores the value, making a named group that does not exist yet.
  void Set(std::string key, base::Value value, std::string_view group = "default");
  // The stored value, or nil when the group or the key is absent.
  base::Value Get(std::string_view key, std::string_view group = "default") const;
  void Del(std::string_view key, std::string_view group = "default");

 private:
  using Group = std::map<std::string, base::Value, std::less<>>;
  mutable std::mutex mu_;
  std::map<std::string, Group, std::less<>> groups_;
};

// The process-wide cache group.
CacheGroup& Cache();

// The lenient number readers and the character-based substring of the utilities.
using common::utils::Atoi;
using common::utils::Atoi64;
using common::utils::Substr;

// ---------------------------------------------------------------------------------------------
// Details of the templates above.

namespace detail {

// A column value as the fillers read it: nullopt for NULL, texts and bytes as they are, integers
// in decimal, floats in their shortest form (FLOAT columns at 32-bit precision), flags as
// "true"/"false". scratch holds the text of a number.
std::optional<std::string_view> ColumnText(const base::Value& v, platform::mysql::ColumnType type,
                                           std::string& scratch);
base::Error ScanError(size_t index, std::string_view column, const base::Error& cause);
base::Error ScanCountError(size_t columns, size_t dests);
base::Error NoFieldError(size_t index, std::string_view column, std::string_view record);

// The result rules of ExecProc and ProcStatus over any statement text.
base::Result<int64_t> ExecProcResult(const Database& db, std::string_view text, const Args& params);
ProcStatusResult ProcStatusOf(const Row& row);

// Runs a query and reads its result whole.
base::Result<platform::mysql::RowSet> RunQuery(const Database& db, std::string_view query,
                                               const Args& args);

template <class... D>
base::Status ScanValues(const std::vector<platform::mysql::Column>& columns,
                        const std::vector<base::Value>& values, D*... dests) {
  if (sizeof...(D) != columns.size()) {
    return base::Fail(ScanCountError(columns.size(), sizeof...(D)));
  }
  base::Status st;
  std::string scratch;
  size_t i = 0;
  auto one = [&](auto* dest) {
    auto text = ColumnText(values[i], columns[i].type, scratch);
    if (auto s = base::SetSqlValue(*dest, text, base::SqlFill::kStrict); !s) {
      st = base::Fail(ScanError(i, columns[i].name, s.error()));
      return false;
    }
    ++i;
    return true;
  };
  (one(dests) && ...);
  return st;
}

// The field of R that fills each result column, in column order (none for a column no field
// names). The columns are the same for every row of a result and mostly for every query of one
// record type, so the mapping of the last column list this thread asked for is kept and reused
// while the names are the same.
template <class R>
const std::vector<std::optional<size_t>>& FieldsOfColumns(
    const std::vector<platform::mysql::Column>& columns) {
  struct Resolved {
    std::vector<std::string> names;
    std::vector<std::optional<size_t>> fields;
  };
  thread_local Resolved last;
  bool same = last.names.size() == columns.size();
  for (size_t i = 0; same && i < columns.size(); ++i) same = last.names[i] == columns[i].name;
  if (!same) {
    const base::FieldTable<R>& table = R::Fields();
    last.names.clear();
    last.fields.clear();
    for (const platform::mysql::Column& c : columns) {
      last.names.push_back(c.name);
      last.fields.push_back(table.FieldOfColumn(c.name));
    }
  }
  return last.fields;
}

template <class R>
base::Status ScanRecordValues(const std::vector<platform::mysql::Column>& columns,
                              const std::vector<base::Value>& values, R& record) {
  const base::FieldTable<R>& table = R::Fields();
  const std::vector<std::optional<size_t>>& fields = FieldsOfColumns<R>(columns);
  std::string scratch;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::optional<size_t>& field = fields[i];
    if (!field) return base::Fail(NoFieldError(i, columns[i].name, table.name()));
    auto text = ColumnText(values[i], columns[i].type, scratch);
    if (auto s = table.SetColumn(record, *field, text, base::SqlFill::kStrict); !s) {
      return base::Fail(ScanError(i, columns[i].name, s.error()));
    }
  }
  return {};
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class R>
concept Record = requires {
  { R::Fields() } -> std::same_as<const base::FieldTable<R>&>;
};

template <class R>
base::Status FillRecords(const Database& db, std::string_view sql, std::vector<R>& out,
                         const Args& args) {
  base::Result<platform::mysql::RowSet> set = RunQuery(db, sql, args);
  if (!set) return base::Fail(std::move(set.error()));
  const base::FieldTable<R>& table = R::Fields();
  const std::vector<std::optional<size_t>>& field_of = FieldsOfColumns<R>(set->columns);
  std::vector<R> list;
  list.reserve(std::max<size_t>(50, set->rows.size()));
  std::string scratch;
  for (const std::vector<base::Value>& values : set->rows) {
    R record{};
    for (size_t c = 0; c < field_of.size(); ++c) {
      if (!field_of[c]) continue;
      auto text = ColumnText(values[c], set->columns[c].type, scratch);
      // Lenient filling: a text that does not parse gives 0 or leaves the member as it was.
      (void)table.SetColumn(record, *field_of[c], text, base::SqlFill::kLenient);
    }
    list.push_back(std::move(record));
  }
  out = std::move(list);
  // A result cut off mid-read is a failure, not a shorter success.
  if (set->read_error) return base::Fail(std::move(*set->read_error));
  return {};
}

}  // namespace detail

template <class T>
base::Status Database::Query2(std::string_view sql, T obj, const Args& args) const {
  if constexpr (!std::is_pointer_v<T>) {
    return base::Fail("is not pointer");
  } else {
    using List = std::remove_cv_t<std::remove_pointer_t<T>>;
    if constexpr (!detail::IsVector<List>::value || std::is_const_v<std::remove_pointer_t<T>>) {
      return base::Fail("is not slice pointer");
    } else if constexpr (!detail::Record<typename List::value_type>) {
      return base::Fail("is not struct slice pointer");
    } else {
      if (obj == nullptr) return base::Fail("is not slice pointer");
      return detail::FillRecords(*this, sql, *obj, args);
    }
  }
}

template <class... D>
base::Status Rows::Scan(D*... dests) const {
  if (auto ok = Current(); !ok) return ok;
  return detail::ScanValues(set_.columns, set_.rows[next_ - 1], dests...);
}

template <class R>
base::Status Rows::ScanRecord(R* record) const {
  if (auto ok = Current(); !ok) return ok;
  return detail::ScanRecordValues(set_.columns, set_.rows[next_ - 1], *record);
}

template <class... D>
base::Status Row::Scan(D*... dests) const {
  if (err_) return base::Fail(*err_);
  return detail::ScanValues(columns_, values_, dests...);
}

template <class R>
base::Status Row::ScanRecord(R* record) const {
  if (err_) return base::Fail(*err_);
  return detail::ScanRecordValues(columns_, values_, *record);
}

}  // namespace common::db
