/*
 * Cuts the built-in SQL scripts into single statements and runs them in order on a database. The
 * month template takes the same path, with its mark first replaced by a checked month. RunAll
 * sends plain statements straight to the server but hands column additions to AddMissingColumns,
 * which asks information_schema first. No transaction spans a run: after a failure the earlier
 * statements stay applied, and a repeated run starts again from the first.
 */
#include "dao/schema.h"

#include <optional>
#include <utility>

#include "base/sprintf.h"

namespace dao {
namespace detail {
// Converted to string_view through a plain pointer, so each definition must end in a NUL.
extern const char kScript_order[];
extern const char kScript_order_month[];
extern const char kScript_log[];
extern const char kScript_ext[];
extern const char kScript_main[];
}  // namespace detail

namespace {

constexpr std::string_view kMonthMark = "{YYMM}";

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // A blank line ends here; substr from npos would throw.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The statements of a script: "--" comment lines dropped, split at each ";" that ends a line.
std::vector<std::string> Split(std::string_view script) {
  std::vector<std::string> out;
  std::string current;
  while (!script.empty()) {
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    std::string_view t = Trim(line);
    // A comment is dropped only when it fills its line. One written after code stays in the
    // statement, and a ";" before it does not end the statement.
    if (t.empty() || t.starts_with("--")) continue;
    bool ends = t.ends_with(";");
    if (ends) t.remove_suffix(1);
    // The newline keeps the last word of one line apart from the first of the next: "CREATE TABLE
    // t (" and "  id INT);" become "CREATE TABLE t (\nid INT)".
    current.append(t).push_back('\n');
    if (ends) {
      out.push_back(std::string(Trim(current)));
      current.clear();
    }
  }
  if (!Trim(current).empty()) out.push_back(std::string(Trim(current)));
  return out;
}

std::string_view Script(Schema which) {
  switch (which) {
    case Schema::kOrder:
      return detail::kScript_order;
    case Schema::kLog:
      return detail::kScript_log;
    case Schema::kExt:
      return detail::kScript_ext;
    case Schema::kMain:
      return detail::kScript_main;
  }
  // Reached only by a value outside the enum. A new enumerator needs its own case, or CreateSchema
  // would succeed without running anything.
  return {};
}

// The table and column of an "ALTER TABLE `t` ADD COLUMN IF NOT EXISTS `c` ..." statement; none
// for any other statement.
std::optional<std::pair<std::string, std::string>> AddedColumn(std::string_view statement) {
  if (!statement.starts_with("ALTER TABLE ")) return std::nullopt;
  // Gives the name between the next two backticks at or after from, and the position behind the
  // closing one.
  auto quoted = [&statement](size_t from) -> std::optional<std::pair<std::string, size_t>> {
    size_t open = statement.find('`', from);
    size_t close = open == std::string_view::npos ? open : statement.find('`', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(statement.substr(open + 1, close - open - 1)), close + 1};
  };
  auto table = quoted(0);
  size_t add = statement.find("ADD COLUMN IF NOT EXISTS ");
  if (!table || add == std::string_view::npos) return std::nullopt;
  // Only the first added column is looked at and decides for the whole statement, so an ALTER in
  // the scripts should add one column.
  auto column = quoted(add);
  if (!column) return std::nullopt;
  return std::pair{table->first, column->first};
}

// Whether the table exists in db's database and whether it has the column.
base::Result<std::pair<bool, bool>> TableAndColumn(const common::db::Database& db,
                                                   const std::string& table,
                                                   const std::string& column) {
  // Two counts always come back as one row, so a missing table reads as 0 and not as a no-rows
  // error.
  int64_t tables = 0, columns = 0;
  base::Status st =
      db.QueryRow(
            "SELECT (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
            "DATABASE() AND TABLE_NAME = ?), (SELECT COUNT(*) FROM information_schema.COLUMNS "
            "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?)",
            {table, table, column})
          .Scan(&tables, &columns);
  if (!st) return base::Fail(std::move(st.error()));
  return std::pair{tables > 0, columns > 0};
}

// Runs the column additions among the statements for tables that exist and lack the column
// (an ALTER of a table that has it would still wait for the table's metadata lock).
base::Status AddMissingColumns(const common::db::Database& db,
                               const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    std::optional<std::pair<std::string, std::string>> added = AddedColumn(s);
    if (!added) continue;
    base::Result<std::pair<bool, bool>> state = TableAndColumn(db, added->first, added->second);
    if (!state) return base::Fail(state.error());
    // An absent table is passed over silently, so in a script the CREATE must stand before the
    // ALTER of its table.
    if (!state->first || state->second) continue;
    // Another instance may add the column after the check; the statement's own IF NOT EXISTS
    // covers that gap.
    if (auto r = db.Exec(s); !r) return base::Fail(r.error());
  }
  return {};
}

// Runs the statements in order; a column addition only where the column is missing.
base::Status RunAll(const common::db::Database& db, const std::vector<std::string>& statements) {
  for (const std::string& s : statements) {
    // Checked only when its turn comes, so that a table made by an earlier statement of the same
    // list is seen.
    if (AddedColumn(s)) {
      if (base::Status st = AddMissingColumns(db, {s}); !st) return st;
      continue;
    }
    if (auto r = db.Exec(s); !r) return base::Fail(r.error());
  }
  return {};
}

// Reads the last two characters unchecked: the text must have four digits.
int MonthNumber(std::string_view yymm) { return (yymm[2] - '0') * 10 + (yymm[3] - '0'); }

}  // namespace

std::vector<std::string> SchemaStatements(Schema which) { return Split(Script(which)); }

bool IsMonth(std::string_view yymm) {
  if (yymm.size() != 4) return false;
  for (char c : yymm) {
    if (c < '0' || c > '9') return false;
  }
  // Size and digits are settled by now, as MonthNumber needs. "2600" and "2613" fail on the range.
  int m = MonthNumber(yymm);
  return m >= 1 && m <= 12;
}

std::string MonthOf(base::SysTime t) { return base::YearMonthText(t); }

std::string NextMonth(std::string_view yymm) {
  int year = (yymm[0] - '0') * 10 + (yymm[1] - '0');
  int month = MonthNumber(yymm) + 1;
  // December carries into the year, which wraps within two digits: "9912" gives "0001".
  if (month > 12) {
    month = 1;
    year = (year + 1) % 100;
  }
  return base::Sprintf("%02d%02d", year, month);
}

std::string PreviousMonth(std::string_view yymm) {
  int year = (yymm[0] - '0') * 10 + (yymm[1] - '0');
  int month = MonthNumber(yymm) - 1;
  if (month < 1) {
    month = 12;
    // Adding 99 steps back one year without going negative: "0001" gives 0 + 99 = 99, so "9912".
    year = (year + 99) % 100;
  }
  return base::Sprintf("%02d%02d", year, month);
}

base::Result<std::vector<std::string>> MonthRange(std::string_view from, std::string_view to) {
  for (std::string_view m : {from, to}) {
    if (!IsMonth(m)) return base::Fail(base::Sprintf("not a month (YYMM): %q", std::string(m)));
  }
  // Four digits compare as text just as they do as numbers. The loop below relies on this order to
  // arrive at to: "2611" to "2702" gives 2611, 2612, 2701, 2702.
  if (to < from)
    return base::Fail(
        base::Sprintf("the range %s to %s runs backwards", std::string(from), std::string(to)));
  std::vector<std::string> months{std::string(from)};
  while (months.back() != to) months.push_back(NextMonth(months.back()));
  return months;
}

base::Result<std::vector<std::string>> MonthTableStatements(std::string_view yymm) {
  // A table name cannot be a bound parameter, so the month is pasted into the SQL; this check lets
  // nothing but four digits through.
  if (!IsMonth(yymm)) return base::Fail(base::Sprintf("not a month (YYMM): %q", std::string(yymm)));
  std::vector<std::string> statements = Split(detail::kScript_order_month);
  for (std::string& s : statements) {
    for (size_t at = s.find(kMonthMark); at != std::string::npos; at = s.find(kMonthMark, at)) {
      s.replace(at, kMonthMark.size(), yymm);
    }
  }
  return statements;
}

base::Status CreateSchema(const common::db::Database& db, Schema which) {
  return RunAll(db, SchemaStatements(which));
}

base::Status CreateMonthTables(const common::db::Database& db, std::string_view yymm) {
  base::Result<std::vector<std::string>> statements = MonthTableStatements(yymm);
  if (!statements) return base::Fail(statements.error());
  return RunAll(db, *statements);
}

base::Status UpgradeMonthTables(const common::db::Database& db, std::string_view yymm) {
  base::Result<std::vector<std::string>> statements = MonthTableStatements(yymm);
  if (!statements) return base::Fail(statements.error());
  // The template's CREATE statements are skipped here, because AddedColumn gives none for them.
  return AddMissingColumns(db, *statements);
}

}  // namespace dao
