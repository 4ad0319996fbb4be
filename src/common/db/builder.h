// The statement builder: a caller starts a builder of one kind (insert, insert ignore, delete,
// update, select, insert-or-update), sets the table, the condition and the column values by
// chained setters, and takes the statement text with "?" placeholders plus the arguments in
// placeholder order, or lets the builder run it on its Database. Only table and column names
// become part of the text, and only plain names (letters, digits, "_"); values always travel
// as positional arguments. FullSql renders a statement with its arguments for display only.
//
//   namespace db = common::db;
//   db::SB sb = db::Insert();
//   auto text = sb.DB(log_db).Table("pay_diamond_2101").Value({{"order_id", no}, {"status", 0}})
//                   .ToSql();
//   // *text: INSERT INTO pay_diamond_2101 (`order_id`,`status`) VALUES (?,?)
//   auto done = log_db.Exec(*text, sb.GetArgs());
//
//   auto total = db::Select("sum(money) as total_money").Table("pay_2101").Where("userid=?")
//                    .DB(log_db).QueryRow({user_id});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/value.h"
#include "common/db/db.h"

namespace common::db {

// The kind of database the builder's LIMIT rule and Exec's last-insert-id rule assume.
inline constexpr std::string_view DBType = "mysql";
// The quote written around column names.
inline constexpr std::string_view WrapSymbol = "`";

// The database of new builders; empty unless a program sets it before building statements.
Database& Obj();

// An increment: in an update the column is assigned its base (BaseField, or the column itself
// when that is empty) plus Val; in an insert the number Val is inserted.
struct IncVal {
  int64_t Val = 0;
  std::string BaseField = {};
};

// A value of SBValues: the argument it binds, or an increment, and the C++ type it was stored
// as, which the typed readers of SBValues check.
class SBValue {
 public:
  enum class Stored : uint8_t { kOther, kString, kInt, kUint, kInt64, kIncVal };

  SBValue() = default;  // NULL
  SBValue(IncVal inc) : value_(inc.Val), stored_(Stored::kIncVal), inc_(std::move(inc)) {}
  SBValue(base::Value v) : value_(std::move(v)) {}
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, SBValue> && !std::is_same_v<std::decay_t<T>, IncVal> &&
           !std::is_same_v<std::decay_t<T>, base::Value> &&
           std::is_constructible_v<base::Value, const T&>) SBValue(const T& v)
      : value_(v), stored_(StoredAs<T>()) {}

  // The argument bound for this value (an increment binds Val).
  const base::Value& value() const { return value_; }
  const IncVal* inc() const { return stored_ == Stored::kIncVal ? &inc_ : nullptr; }
  Stored stored() const { return stored_; }

 private:
  template <class T>
  static constexpr Stored StoredAs() {
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      return Stored::kOther;
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return Stored::kString;
    } else if constexpr (std::is_same_v<T, int>) {
      return Stored::kInt;
    } else if constexpr (std::is_same_v<T, unsigned>) {
      return Stored::kUint;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) {
      return Stored::kInt64;
    } else {
      return Stored::kOther;
    }
  }

  base::Value value_;
  Stored stored_ = Stored::kOther;
  IncVal inc_;
};

// Column name to value. Entries are written in ascending order of their names; the column list
// and the argument list of one statement always follow the same order.
class SBValues {
 public:
  using Map = std::map<std::string, SBValue, std::less<>>;

  SBValues() = default;
  SBValues(std::initializer_list<Map::value_type> entries) : m_(entries) {}

  void Add(std::string key, SBValue val) { m_.insert_or_assign(std::move(key), std::move(val)); }
  void Del(std::string_view key);
  bool IsExist(std::string_view key) const { return m_.find(key) != m_.end(); }
  // The value, or NULL when absent.
  SBValue Get(std::string_view key) const;
  // The value only when it was stored as text, int, unsigned or a 64-bit integer respectively;
  // otherwise "" or 0.
  std::string GetString(std::string_view key) const;
  int GetInt(std::string_view key) const;
  unsigned GetUint(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  Map::const_iterator begin() const { return m_.begin(); }
  Map::const_iterator end() const { return m_.end(); }

 private:
  Map m_;
};

// The outcome of SB::Exec.
struct SBResult {
  bool Success = false;
  int Code = 0;  // set by no operation
  std::string Msg;
  int64_t LastID = 0;
  int64_t Affected = 0;
  std::string Sql;  // the statement text with placeholders
};

// One statement under construction; used by one task. Setters return the builder for chaining.
class SB {
 public:
  enum Kind : int { kInsert = 1, kDelete = 2, kUpdate = 3, kSelect = 4, kInsertOrUpdate = 5 };

  explicit SB(int kind) : t_(kind), db_(Obj()) {}

  SB& DB(const Database& db);
  SB& Table(std::string table);
  SB& From(std::string table) { return Table(std::move(table)); }
  // The condition, written verbatim: "?" placeholders whose values the caller passes at
  // execution, after the builder's own arguments.
  SB& Where(std::string where);
  SB& Group(std::string group);
  SB& Order(std::string order);
  // LIMIT offset,count (select only).
  SB& Limit(int64_t count, int64_t offset = 0);
  // Allow a delete or update without condition.
  SB& Unsafe(bool yes = true);
  // Write the statement and its arguments through the plain logger before running.
  SB& Debug(bool yes = true);
  // Exec renders the statement with FullSql first and fails when it cannot be rendered; the
  // statement still runs as placeholder text with positional arguments.
  SB& FullSql(bool yes = true);
  SB& Value(SBValues values);
  SB& Value2(SBValues values);
  SB& AddValue(std::string key, SBValue val);
  SB& AddValue2(std::string key, SBValue val);

  // Builds the text and the argument list (rebuilt by every call). With return_full_sql the
  // result is the display text of FullSql.
  base::Result<std::string> ToSql(bool return_full_sql = false);
  // The arguments of the last ToSql.
  const Args& GetArgs() const { return args_; }

  // Runs the statement with the builder's arguments followed by args.
  SBResult Exec(const Args& args = {});
  // Select (QueryOne: SelectOne after Limit(1, 0); QueryAllRow: Query; QueryRow: QueryRow) on
  // the builder's database with args.
  base::Result<Results> Query(const Args& args = {});
  base::Result<OneRow> QueryOne(const Args& args = {});
  base::Result<Rows> QueryAllRow(const Args& args = {});
  // A building failure gives a row that reports it when read.
  Row QueryRow(const Args& args = {});

 private:
  friend SB Select(std::string fields);
  friend SB Insert(bool ignore);

  base::Result<std::string> Build();
  // ",`name`=?" per entry (an increment: ",`name`=base+val"), binding the plain values.
  void Assignments(const SBValues& values, std::string& out);
  void DebugQuery(const std::string& text, const Args& args) const;

  int t_;
  Database db_;
  std::string field_;
  std::string table_;
  std::string where_;
  std::string group_;
  std::string order_;
  std::string limit_;
  SBValues values_;
  SBValues values2_;
  bool ignore_ = false;
  bool fullsql_ = false;
  bool debug_ = false;
  bool unsafe_ = false;
  Args args_;
};

// Starters; each builder's database is Obj().
SB Select(std::string fields);
SB Insert(bool ignore = false);
SB DeleteSB();
SB UpdateSB();
SB InsertOrUpdateSB();

// The statement with its arguments written in, for display and logging only: the n-th "?" takes
// the n-th argument's text (NULL, true/false, decimal numbers, floats in fixed notation, texts
// in single quotes with single quotes removed and backslashes doubled); a "?" without an
// argument is dropped; one argument beyond the last "?" is written at the end. An argument of
// any other kind fails with "invalid sql argument type: <type> => <value> (sql: <statement>)".
base::Result<std::string> FullSql(std::string_view str, const Args& args);

// Whether a table or column name is plain: letters, digits and "_", a table optionally with its
// database before a ".". Names taken from outside input are checked with this before they become
// part of a statement; the builder checks every name it writes.
bool IsPlainTableName(std::string_view name);
bool IsPlainColumnName(std::string_view name);

}  // namespace common::db
