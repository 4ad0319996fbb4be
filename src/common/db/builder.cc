/*
 * Collects the parts of one SQL statement and turns them into text with "?" placeholders and an
 * argument list in the same order. The setters only store; Build checks the names, then refills
 * the argument list while it writes the text, so the list belongs to the latest build. Every
 * finisher builds first and then hands the text to the builder's database: Exec sends the
 * builder's own arguments followed by the caller's, the query finishers send the caller's alone.
 * FullSql is separate and renders arguments into the text for display.
 */
#include "common/db/builder.h"

#include <charconv>
#include <cmath>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/stdlog.h"

namespace common::db {

Database& Obj() {
  static base::NoDestructor<Database> obj;
  return *obj;
}

namespace {

// Explicit ASCII ranges keep the answer independent of the locale and turn down bytes of
// multi-byte characters. The wrap symbol is not accepted either, so a checked name cannot end its
// own quotes.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The column name between two wrap symbols.
std::string Wrapped(std::string_view name) {
  std::string out(WrapSymbol);
  out += name;
  out += WrapSymbol;
  return out;
}

// BaseField is checked as well as the key because Assignments writes it into the text unquoted. An
// empty one is allowed, as it stands for the column itself.
base::Status CheckColumns(const SBValues& values) {
  for (const auto& [name, value] : values) {
    if (!IsPlainColumnName(name)) return base::Fail(base::Sprintf("invalid column name: %q", name));
    if (const IncVal* inc = value.inc();
        inc && !inc->BaseField.empty() && !IsPlainColumnName(inc->BaseField)) {
      return base::Fail(base::Sprintf("invalid column name: %q", inc->BaseField));
    }
  }
  return {};
}

// Operands joined by single blanks, each in its default text form, as the builder's debug
// entries are written.
std::string DebugText(std::initializer_list<base::Value> operands) {
  std::string out;
  bool first = true;
  for (const base::Value& v : operands) {
    if (!first) out += ' ';
    first = false;
    out += base::Text(v);
  }
  return out;
}

// A float in fixed notation with the fewest digits that read back to the same value.
std::string FixedText(double f) {
  // to_chars would write these as "nan" and "inf", so they are handled before it.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The longest fixed text with the fewest digits belongs to tiny negative values and stays under
  // 350 characters, so the buffer always suffices and the error code is not looked at.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

}  // namespace

bool IsPlainColumnName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

bool IsPlainTableName(std::string_view name) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IsPlainColumnName(name);
  // Only the first dot splits, so "a.b.c" fails on its second part "b.c", and ".t" or "db." fails
  // on an empty part.
  return IsPlainColumnName(name.substr(0, dot)) && IsPlainColumnName(name.substr(dot + 1));
}

// SBValues.

void SBValues::Del(std::string_view key) {
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

// An absent key and a stored NULL look alike here; IsExist tells them apart.
SBValue SBValues::Get(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? SBValue() : it->second;
}

std::string SBValues::GetString(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.stored() != SBValue::Stored::kString) return "";
  return *it->second.value().AsString();
}

// The stored C++ type must match exactly, with no conversion between widths: a 5 stored as int64_t
// reads as 0 here and as 5 through GetInt64.
int SBValues::GetInt(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.stored() != SBValue::Stored::kInt) return 0;
  return static_cast<int>(*it->second.value().AsInt());
}

unsigned SBValues::GetUint(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.stored() != SBValue::Stored::kUint) return 0;
  return static_cast<unsigned>(*it->second.value().AsUint());
}

int64_t SBValues::GetInt64(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.stored() != SBValue::Stored::kInt64) return 0;
  return *it->second.value().AsInt();
}

// Starters and setters.

SB Select(std::string fields) {
  SB sb(SB::kSelect);
  sb.field_ = std::move(fields);
  return sb;
}

SB Insert(bool ignore) {
  SB sb(SB::kInsert);
  sb.ignore_ = ignore;
  return sb;
}
SB DeleteSB() { return SB(SB::kDelete); }
SB UpdateSB() { return SB(SB::kUpdate); }
SB InsertOrUpdateSB() { return SB(SB::kInsertOrUpdate); }

SB& SB::DB(const Database& db) {
  db_ = db;
  return *this;
}

SB& SB::Table(std::string table) {
  table_ = std::move(table);
  return *this;
}

SB& SB::Where(std::string where) {
  where_ = std::move(where);
  return *this;
}

SB& SB::Group(std::string group) {
  group_ = std::move(group);
  return *this;
}

SB& SB::Order(std::string order) {
  order_ = std::move(order);
  return *this;
}

SB& SB::Limit(int64_t count, int64_t offset) {
  // The offset comes first in this form: Limit(10, 20) gives "20,10", which skips 20 rows and
  // returns up to 10.
  limit_ = std::to_string(offset) + "," + std::to_string(count);
  return *this;
}

SB& SB::Unsafe(bool yes) {
  unsafe_ = yes;
  return *this;
}

SB& SB::Debug(bool yes) {
  debug_ = yes;
  return *this;
}

SB& SB::FullSql(bool yes) {
  fullsql_ = yes;
  return *this;
}

SB& SB::Value(SBValues values) {
  // The whole set is replaced, including entries added earlier by AddValue; a later AddValue adds
  // to the new set.
  values_ = std::move(values);
  return *this;
}

SB& SB::Value2(SBValues values) {
  // This second set supplies the ON DUPLICATE KEY UPDATE part of an insert-or-update; no other
  // kind writes it.
  values2_ = std::move(values);
  return *this;
}

SB& SB::AddValue(std::string key, SBValue val) {
  values_.Add(std::move(key), std::move(val));
  return *this;
}

SB& SB::AddValue2(std::string key, SBValue val) {
  values2_.Add(std::move(key), std::move(val));
  return *this;
}

// Building.

void SB::Assignments(const SBValues& values, std::string& out) {
  for (const auto& [name, value] : values) {
    out += ',';
    out += Wrapped(name);
    out += '=';
    if (const IncVal* inc = value.inc()) {
      // An increment goes into the text as a number and binds nothing. to_string brings its own
      // minus sign, so only non-negative values need a "+": for column stock, Val 3 gives
      // `stock`=stock+3 and Val -3 gives `stock`=stock-3.
      out += inc->BaseField.empty() ? name : inc->BaseField;
      if (inc->Val >= 0) out += '+';
      out += std::to_string(inc->Val);
    } else {
      out += '?';
      args_.push_back(value.value());
    }
  }
}

base::Result<std::string> SB::Build() {
  // Without this, a second ToSql on the same builder would append its arguments to those of the
  // first.
  args_.clear();
  // An empty table name passes here because the kinds treat it differently: an insert fails, a
  // select leaves out FROM, and the others give an empty text.
  if (!table_.empty() && !IsPlainTableName(table_)) {
    return base::Fail(base::Sprintf("invalid table name: %q", table_));
  }
  if (auto ok = CheckColumns(values_); !ok) return base::Fail(std::move(ok.error()));
  if (auto ok = CheckColumns(values2_); !ok) return base::Fail(std::move(ok.error()));

  // Columns and placeholders of an insert, each entry binding its value (an increment its Val).
  auto insert_lists = [&](std::string& columns, std::string& marks) {
    // Column, mark and argument are added in one pass, which keeps the three lists aligned. Each
    // entry brings a leading comma: a and b give ",`a`,`b`" and ",?,?", and the cut below removes
    // the first one.
    for (const auto& [name, value] : values_) {
      columns += ',';
      columns += Wrapped(name);
      marks += ",?";
      args_.push_back(value.value());
    }
    columns = Substr(columns, 1);
    marks = Substr(marks, 1);
  };

  switch (t_) {
    case kInsert: {
      if (table_.empty()) return base::Fail("table cannot be empty");
      if (values_.empty()) return base::Fail("values cannot be empty");
      std::string columns, marks;
      insert_lists(columns, marks);
      return std::string(ignore_ ? "INSERT IGNORE INTO " : "INSERT INTO ") + table_ + " (" +
             columns + ") VALUES (" + marks + ")";
    }
    case kDelete: {
      if (table_.empty()) return std::string();
      // Unsafe() must be called to delete without a condition; the update below has the same
      // guard.
      if (where_.empty() && !unsafe_) return base::Fail("deleting all data is not safe");
      std::string text = "DELETE " + table_ + " FROM " + table_;
      if (!where_.empty()) text += " WHERE " + where_;
      return text;
    }
    case kUpdate: {
      if (table_.empty()) return std::string();
      if (where_.empty() && !unsafe_) return base::Fail("updating all data is not safe");
      std::string sets;
      // The SET placeholders precede those of the condition, which is why Exec puts the builder's
      // arguments first.
      Assignments(values_, sets);
      std::string text = "UPDATE " + table_ + " SET " + Substr(sets, 1);
      if (!where_.empty()) text += " WHERE " + where_;
      return text;
    }
    case kSelect: {
      // The field list, condition, group and order are written verbatim and unchecked. Only a
      // select uses the group, order and limit settings; the other kinds ignore them.
      std::string text = "SELECT " + (field_.empty() ? std::string("*") : field_);
      if (!table_.empty()) text += " FROM " + table_;
      if (!where_.empty()) text += " WHERE " + where_;
      if (!group_.empty()) text += " GROUP BY " + group_;
      if (!order_.empty()) text += " ORDER BY " + order_;
      // With any other database type the limit is left out of the text without an error.
      if (!limit_.empty() && (db_.Type.empty() || db_.Type == "mysql")) {
        text += " LIMIT " + limit_;
      }
      return text;
    }
    case kInsertOrUpdate: {
      if (table_.empty()) return std::string();
      std::string columns, marks, sets;
      // The insert list must be bound before the assignments, since its placeholders come first in
      // the text: insert a=1 with update b=2 binds 1, then 2.
      insert_lists(columns, marks);
      Assignments(values2_, sets);
      return "INSERT INTO " + table_ + " (" + columns + ") VALUES (" + marks +
             ") ON DUPLICATE KEY UPDATE " + Substr(sets, 1);
    }
    default:
      return std::string();
  }
}

base::Result<std::string> SB::ToSql(bool return_full_sql) {
  base::Result<std::string> text = Build();
  if (!text || !return_full_sql) return text;
  // The qualified name is needed because inside SB the plain name means the setter. Only the
  // builder's own arguments are rendered, so each "?" of a condition is dropped from the display
  // text.
  return common::db::FullSql(*text, args_);
}

// Finishers.

void SB::DebugQuery(const std::string& text, const Args& args) const {
  if (!debug_) return;
  base::StdLog(DebugText({"\n\tSQL prepare statement:\n\t", text, "\n\tParams:\n\t", args}));
}

SBResult SB::Exec(const Args& args) {
  SBResult r;
  base::Result<std::string> text = ToSql();
  if (!text) {
    r.Msg = text.error().Text();
    return r;
  }
  // Set before the statement runs, so a failed execution still reports its text.
  r.Sql = *text;
  if (debug_) {
    base::StdLog(DebugText({"\n\tSQL prepare statement:\n\t", *text, "\n\tMap args:\n\t", args_,
                            "\n\tParams:\n\t", args}));
  }
  Args all = args_;
  // With status=1 set and id=? as the condition, Exec({7}) binds 1, then 7.
  all.insert(all.end(), args.begin(), args.end());
  if (fullsql_) {
    // The rendered text is for display; the statement still runs with positional arguments.
    if (auto full = common::db::FullSql(*text, all); !full) {
      r.Msg = full.error().Text();
      return r;
    }
  }
  auto done = db_.Exec(*text, all);
  if (!done) {
    r.Msg = done.error().Text();
    return r;
  }
  r.Success = true;
  // An insert fills only LastID and the three changing kinds only Affected; a select run through
  // Exec leaves both at 0.
  if (t_ == kInsert) {
    if (DBType == "mysql") r.LastID = done->last_insert_id;
  } else if (t_ == kDelete || t_ == kUpdate || t_ == kInsertOrUpdate) {
    r.Affected = done->rows_affected;
  }
  return r;
}

base::Result<Results> SB::Query(const Args& args) {
  base::Result<std::string> text = ToSql();
  if (!text) return base::Fail(std::move(text.error()));
  DebugQuery(*text, args);
  // A select binds no arguments of its own, so the caller's are the complete list; values set on
  // the builder are not passed on.
  return db_.Select(*text, args);
}

base::Result<OneRow> SB::QueryOne(const Args& args) {
  // This replaces any limit set earlier and stays in the builder for later calls.
  Limit(1, 0);
  base::Result<std::string> text = ToSql();
  if (!text) return base::Fail(std::move(text.error()));
  DebugQuery(*text, args);
  return db_.SelectOne(*text, args);
}

base::Result<Rows> SB::QueryAllRow(const Args& args) {
  base::Result<std::string> text = ToSql();
  if (!text) return base::Fail(std::move(text.error()));
  DebugQuery(*text, args);
  return db_.Query(*text, args);
}

Row SB::QueryRow(const Args& args) {
  base::Result<std::string> text = ToSql();
  if (!text) return Row(std::move(text.error()));
  DebugQuery(*text, args);
  return db_.QueryRow(*text, args);
}

// FullSql.

base::Result<std::string> FullSql(std::string_view str, const Args& args) {
  // Without a "?" the arguments are not looked at, so surplus ones are not written and an
  // unsupported kind does not fail.
  if (str.find('?') == std::string_view::npos) return std::string(str);
  std::string out;
  size_t next = 0;
  auto write_next = [&]() -> base::Status {
    if (next >= args.size()) return {};
    const base::Value& v = args[next++];
    switch (v.kind()) {
      case base::Value::Kind::kNil:
        out += "NULL";
        break;
      case base::Value::Kind::kBool:
        out += *v.AsBool() ? "true" : "false";
        break;
      case base::Value::Kind::kInt:
        out += std::to_string(*v.AsInt());
        break;
      case base::Value::Kind::kUint:
        out += std::to_string(*v.AsUint());
        break;
      case base::Value::Kind::kFloat:
        out += FixedText(*v.AsFloat());
        break;
      case base::Value::Kind::kString:
        out += '\'';
        for (char c : *v.AsString()) {
          // The text it's a\b comes out as 'its a\\b', so the rendered value can differ from the
          // bound one.
          if (c == '\'') continue;
          if (c == '\\') out += '\\';
          out += c;
        }
        out += '\'';
        break;
      default:
        return base::Fail(
            base::Sprintf("invalid sql argument type: %v => %v (sql: %s)", v.TypeName(), v, str));
    }
    return {};
  };
  // Only str is searched, so a "?" inside a rendered text argument is not taken for a placeholder.
  size_t start = 0;
  for (;;) {
    size_t q = str.find('?', start);
    out += str.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    // This also runs after the last piece, once more than there are placeholders, and so writes
    // one surplus argument at the end: "a=? AND b=?" with 1, 2, 3 gives "a=1 AND b=23".
    if (auto ok = write_next(); !ok) return base::Fail(std::move(ok.error()));
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  return out;
}

}  // namespace common::db
