/*
 * Runs SQL text through a shared connection pool and turns each fully read result into one of
 * several shapes. Queries pass through detail::RunQuery, which rejects a Database without a pool,
 * and statements without rows pass through Exec, which makes the same check. The resulting row set
 * is then moved into Rows, cut down to its first Row, or rendered by ColumnText into the string
 * maps of Select. Rows is a cursor over memory, so Next must succeed before a row can be read. The
 * in-memory CacheGroup at the end is independent of the database and guards its groups with one
 * mutex.
 */
#include "common/db/db.h"

#include <charconv>

#include "base/no_destructor.h"

namespace common::db {

namespace mysql = platform::mysql;

// One never-destroyed object serves the whole process, so the reference stays valid even while
// other statics are torn down.
const base::Error& ErrNoRows() {
  static base::NoDestructor<base::Error> err(base::Error::Sentinel("sql: no rows in result set"));
  return *err;
}

namespace {

base::Error NotOpen() { return base::Error("sql: database is not open"); }

// The shortest text of a 32-bit float: the digits that read back to the same float, written the
// way the default text form writes a 64-bit one.
std::string Float32Text(double d) {
  const float f = static_cast<float>(d);
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  // Parsing the short text as a double drops the digits that widening added: a FLOAT 0.1 arrives
  // as 0.10000000149011612, is written as "0.1" and reads back as the double 0.1.
  double back = 0;
  std::from_chars(buf, res.ptr, back);
  return base::FloatText(back);
}

// Values of one row as Select gives them.
OneRow TextRow(const std::vector<mysql::Column>& columns, const std::vector<base::Value>& values) {
  // Columns that share a name collapse into one entry holding the last one's text, so the row can
  // have fewer entries than the query has columns.
  OneRow row;
  std::string scratch;
  for (size_t c = 0; c < columns.size(); ++c) {
    auto text = detail::ColumnText(values[c], columns[c].type, scratch);
    row.Set(columns[c].name, text ? std::string(*text) : std::string());
  }
  return row;
}

}  // namespace

namespace detail {

// The view points into v or into scratch, so it is valid only while v lives and until scratch is
// next written. Callers that loop with one scratch must use or copy each text before the next
// call.
std::optional<std::string_view> ColumnText(const base::Value& v, mysql::ColumnType type,
                                           std::string& scratch) {
  switch (v.kind()) {
    case base::Value::Kind::kNil:
      return std::nullopt;
    case base::Value::Kind::kString:
      return *v.AsString();
    case base::Value::Kind::kBytes:
      return v.AsBytes()->data;
    case base::Value::Kind::kInt:
      scratch = std::to_string(*v.AsInt());
      return scratch;
    case base::Value::Kind::kUint:
      scratch = std::to_string(*v.AsUint());
      return scratch;
    case base::Value::Kind::kFloat:
      // The value is held as a double for FLOAT and DOUBLE columns alike, so only the column type
      // tells which precision to print.
      scratch = type == mysql::ColumnType::kFloat ? Float32Text(*v.AsFloat())
                                                  : base::FloatText(*v.AsFloat());
      return scratch;
    case base::Value::Kind::kBool:
      scratch = *v.AsBool() ? "true" : "false";
      return scratch;
    default:
      scratch = base::Text(v);
      return scratch;
  }
}

base::Error ScanError(size_t index, std::string_view column, const base::Error& cause) {
  std::string_view why = cause.Text();
  // Drops the cause's own prefix so that "sql: " does not appear again in the middle of the
  // message.
  if (why.starts_with("sql: ")) why.remove_prefix(5);
  return base::Error(
      base::Sprintf("sql: Scan error on column index %d, name %q: %s", index, column, why));
}

base::Error ScanCountError(size_t columns, size_t dests) {
  return base::Error(
      base::Sprintf("sql: expected %d destination arguments in Scan, not %d", columns, dests));
}

base::Error NoFieldError(size_t index, std::string_view column, std::string_view record) {
  return base::Error(
      base::Sprintf("sql: Scan error on column index %d, name %q: no field of %s has this column",
                    index, column, record));
}

base::Result<mysql::RowSet> RunQuery(const Database& db, std::string_view query, const Args& args) {
  if (!db.DB) return base::Fail(NotOpen());
  return db.DB->Query(query, args);
}

}  // namespace detail

// The pool pointer stays set, so later calls on this Database or its copies still reach the closed
// pool instead of giving the "not open" error.
void Database::Close() const {
  if (DB) DB->Close();
}

base::Result<mysql::ExecResult> Database::Exec(std::string_view query, const Args& args) const {
  if (!DB) return base::Fail(NotOpen());
  return DB->Exec(query, args);
}

base::Result<Rows> Database::Query(std::string_view query, const Args& args) const {
  base::Result<mysql::RowSet> set = detail::RunQuery(*this, query, args);
  if (!set) return base::Fail(std::move(set.error()));
  return Rows(std::move(*set));
}

// Failures are stored in the Row and not returned here. When no row arrived, a read error takes
// precedence over ErrNoRows, so a broken read is not taken for a missing record.
Row Database::QueryRow(std::string_view query, const Args& args) const {
  base::Result<mysql::RowSet> set = detail::RunQuery(*this, query, args);
  if (!set) return Row(std::move(set.error()));
  // A first row that arrived whole is the answer even when the rows after it were cut off:
  // they are dropped in any case.
  if (set->rows.empty()) return Row(set->read_error ? *set->read_error : ErrNoRows());
  return Row(std::move(set->columns), std::move(set->rows.front()));
}

base::Result<int64_t> Database::Update(std::string_view query, const Args& args) const {
  auto done = Exec(query, args);
  if (!done) return base::Fail(std::move(done.error()));
  return done->rows_affected;
}

// Nothing checks the kind of statement; the count is whatever Exec reports as affected.
base::Result<int64_t> Database::Delete(std::string_view query, const Args& args) const {
  return Update(query, args);
}

base::Result<int64_t> Database::Insert(std::string_view query, const Args& args) const {
  auto done = Exec(query, args);
  if (!done) return base::Fail(std::move(done.error()));
  return done->last_insert_id;
}

base::Result<Results> Database::Select(std::string_view query, const Args& args) const {
  base::Result<mysql::RowSet> set = detail::RunQuery(*this, query, args);
  if (!set) return base::Fail(std::move(set.error()));
  // A result cut off mid-read is a failure, not a shorter list.
  if (set->read_error) return base::Fail(std::move(*set->read_error));
  Results out;
  out.reserve(set->rows.size());
  for (const auto& values : set->rows) out.push_back(TextRow(set->columns, values));
  return out;
}

// Every row is read and converted before the first is taken, so a large result costs its full
// size, and a read error after the first row fails the call, unlike in QueryRow.
base::Result<OneRow> Database::SelectOne(std::string_view query, const Args& args) const {
  auto rows = Select(query, args);
  if (!rows) return base::Fail(std::move(rows.error()));
  if (rows->empty()) return OneRow();
  return std::move(rows->front());
}

// Rows.

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  names.reserve(set_.columns.size());
  for (const auto& c : set_.columns) names.push_back(c.name);
  return names;
}

bool Rows::Next() {
  if (closed_ || next_ >= set_.rows.size()) {
    // Parks the cursor one past the last row, which makes Current fail and lets Err report. With
    // two rows next_ goes 0, 1, 2, then 3, and further calls keep it at 3.
    next_ = set_.rows.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

base::Status Rows::Current() const {
  if (closed_) return base::Fail("sql: Rows are closed");
  if (next_ == 0 || next_ > set_.rows.size())
    return base::Fail("sql: Scan called without calling Next");
  return {};
}

// Without a current row this gives a static empty vector, so the returned reference is valid in
// either case.
const std::vector<base::Value>& Rows::Values() const {
  static const std::vector<base::Value> kNone;
  return Current() ? set_.rows[next_ - 1] : kNone;
}

base::Status Rows::Err() const {
  // Stays silent while rows are still being walked; a loop over Next must check Err afterwards to
  // tell a complete result from a cut-off one.
  if (set_.read_error && next_ > set_.rows.size()) return base::Fail(*set_.read_error);
  return {};
}

void Rows::Close() { closed_ = true; }

// Row.

base::Status Row::Err() const {
  if (err_) return base::Fail(*err_);
  return {};
}

// OneRow.

std::string OneRow::Get(std::string_view field) const {
  auto it = m_.find(field);
  return it == m_.end() ? std::string() : it->second;
}

int64_t OneRow::GetInt(std::string_view field) const { return Atoi(Get(field)); }

int64_t OneRow::GetInt64(std::string_view field) const { return Atoi64(Get(field)); }

// CacheGroup.

CacheGroup::CacheGroup() { groups_.emplace("default", Group()); }

// Groups with other names keep their contents.
void CacheGroup::Init() {
  std::lock_guard lock(mu_);
  groups_.insert_or_assign("default", Group());
}

void CacheGroup::Set(std::string key, base::Value value, std::string_view group) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) it = groups_.emplace(std::string(group), Group()).first;
  it->second.insert_or_assign(std::move(key), std::move(value));
}

// Returns a copy made while the lock is held, so later changes to the group cannot affect it. A
// stored nil looks the same as an absent key.
base::Value CacheGroup::Get(std::string_view key, std::string_view group) const {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return {};
  auto v = it->second.find(key);
  return v == it->second.end() ? base::Value() : v->second;
}

// A group emptied this way stays in the map.
void CacheGroup::Del(std::string_view key, std::string_view group) {
  std::lock_guard lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return;
  if (auto v = it->second.find(key); v != it->second.end()) it->second.erase(v);
}

CacheGroup& Cache() {
  static base::NoDestructor<CacheGroup> cache;
  return *cache;
}

}  // namespace common::db
