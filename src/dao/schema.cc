/*
 * Turns the DDL scripts into lists of single statements and runs them in order on a database
 * handed in by the caller. The per-database scripts and the month template go through the same
 * splitter; the template then has its month mark filled in. Month texts are validated before a
 * range is built or a template is filled, since the arithmetic on them reads fixed character
 * positions without checking.
 */
#include "dao/schema.h"

#include "base/sprintf.h"

namespace dao {
namespace detail {
// A const array at namespace scope is local to its source file unless declared extern. The length
// is unknown here, so the conversion to string_view counts up to the terminating NUL.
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
  // A text of blanks alone has to leave early: substr with npos as its start would throw.
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The statements of a script: "--" comment lines dropped, split at each ";" that ends a line.
std::vector<std::string> Split(std::string_view script) {
  // Only a ";" at the end of a trimmed line closes a statement, so one inside a line stays in the
  // text. The lines "CREATE TABLE t (" and "id INT);" give one statement without its ";". Each
  // piece keeps a line break after it, so words of neighbouring lines do not run together.
  std::vector<std::string> out;
  std::string current;
  while (!script.empty()) {
    size_t nl = script.find('\n');
    std::string_view line = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    std::string_view t = Trim(line);
    if (t.empty() || t.starts_with("--")) continue;
    bool ends = t.ends_with(";");
    if (ends) t.remove_suffix(1);
    current.append(t).push_back('\n');
    if (ends) {
      out.push_back(std::string(Trim(current)));
      current.clear();
    }
  }
  // The last statement counts even when the script ends without a ";".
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
  return {};
}

base::Status RunAll(const common::db::Database& db, const std::vector<std::string>& statements) {
  // Statements that ran before a failure are not undone.
  for (const std::string& s : statements) {
    if (auto r = db.Exec(s); !r) return base::Fail(r.error());
  }
  return {};
}

// Reads positions 2 and 3 unchecked, so the text must already have four digits: "2612" gives 12.
int MonthNumber(std::string_view yymm) { return (yymm[2] - '0') * 10 + (yymm[3] - '0'); }

}  // namespace

std::vector<std::string> SchemaStatements(Schema which) { return Split(Script(which)); }

bool IsMonth(std::string_view yymm) {
  if (yymm.size() != 4) return false;
  for (char c : yymm) {
    if (c < '0' || c > '9') return false;
  }
  int m = MonthNumber(yymm);
  return m >= 1 && m <= 12;
}

std::string MonthOf(base::SysTime t) { return base::YearMonthText(t); }

std::string NextMonth(std::string_view yymm) {
  // Expects a text that passed IsMonth. The year wraps within two digits: "2612" gives "2701" and
  // "9912" gives "0001".
  int year = (yymm[0] - '0') * 10 + (yymm[1] - '0');
  int month = MonthNumber(yymm) + 1;
  if (month > 12) {
    month = 1;
    year = (year + 1) % 100;
  }
  return base::Sprintf("%02d%02d", year, month);
}

base::Result<std::vector<std::string>> MonthRange(std::string_view from, std::string_view to) {
  for (std::string_view m : {from, to}) {
    if (!IsMonth(m)) return base::Fail(base::Sprintf("not a month (YYMM): %q", std::string(m)));
  }
  // With four digits on both sides, text order equals number order. This check also lets the loop
  // below end, as stepping forward from an earlier month reaches the last one.
  if (to < from)
    return base::Fail(
        base::Sprintf("the range %s to %s runs backwards", std::string(from), std::string(to)));
  std::vector<std::string> months{std::string(from)};
  while (months.back() != to) months.push_back(NextMonth(months.back()));
  return months;
}

base::Result<std::vector<std::string>> MonthTableStatements(std::string_view yymm) {
  if (!IsMonth(yymm)) return base::Fail(base::Sprintf("not a month (YYMM): %q", std::string(yymm)));
  std::vector<std::string> statements = Split(detail::kScript_order_month);
  for (std::string& s : statements) {
    // The search resumes where the month was put in; digits cannot form the mark again, so the
    // loop ends.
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
  // A bad month is refused before any statement reaches the database.
  base::Result<std::vector<std::string>> statements = MonthTableStatements(yymm);
  if (!statements) return base::Fail(statements.error());
  return RunAll(db, *statements);
}

}  // namespace dao
