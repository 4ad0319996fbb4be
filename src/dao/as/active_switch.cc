/*
 * Reads activity switch records from the "active_switch" table and from the JSON values of a Redis
 * hash, writing to neither. One field table supplies the select list, the row scan and the JSON
 * decoding, so both sources fill the same record. Get reads one row and GetActives several, after
 * ActiveNames has cut its quoted list into names. ReadSwitchHash gives the raw hash values, which
 * ActiveSwitchesOfHashValue turns into records one value at a time.
 */
#include "dao/as/active_switch.h"

#include "base/json.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "configs/conn.h"

namespace dao::as {

namespace {

// "SELECT `id`, `title`, ... FROM `active_switch` WHERE ": the nineteen columns in field order.
const std::string& SelectPrefix() {
  // Built on the first call and then reused. Taking the names from Fields() keeps the select list
  // in step when a column is added there.
  static const std::string prefix = [] {
    std::string s = "SELECT ";
    const auto& columns = ActiveSwitch::Fields().columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) s += ", ";
      s += "`" + columns[i].first + "`";
    }
    return s + " FROM `active_switch` WHERE ";
  }();
  return prefix;
}

}  // namespace

const base::FieldTable<ActiveSwitch>& ActiveSwitch::Fields() {
  static const base::FieldTable<ActiveSwitch> t{
      "ActiveSwitch",
      {
          {&ActiveSwitch::ID, "ID", {.json = "id", .sql = "id"}},
          {&ActiveSwitch::Title, "Title", {.json = "title", .sql = "title"}},
          {&ActiveSwitch::Status, "Status", {.json = "status", .sql = "status"}},
          {&ActiveSwitch::ActiveID, "ActiveID", {.json = "active_id", .sql = "active_id"}},
          {&ActiveSwitch::OpenCondition,
           "OpenCondition",
           {.json = "open_condition", .sql = "open_condition"}},
          {&ActiveSwitch::OpenTimes, "OpenTimes", {.json = "open_times", .sql = "open_times"}},
          {&ActiveSwitch::BeginShowTime,
           "BeginShowTime",
           {.json = "begin_show_time", .sql = "begin_show_time"}},
          {&ActiveSwitch::EndShowTime,
           "EndShowTime",
           {.json = "end_show_time", .sql = "end_show_time"}},
          {&ActiveSwitch::BeginShowDate,
           "BeginShowDate",
           {.json = "begin_show_date", .sql = "begin_show_date"}},
          {&ActiveSwitch::EndShowDate,
           "EndShowDate",
           {.json = "end_show_date", .sql = "end_show_date"}},
          {&ActiveSwitch::IsDebug, "IsDebug", {.json = "is_debug", .sql = "is_debug"}},
          {&ActiveSwitch::Sort, "Sort", {.json = "sort", .sql = "sort"}},
          {&ActiveSwitch::IsTimeOffOn,
           "IsTimeOffOn",
           {.json = "istimeoffon", .sql = "istimeoffon"}},
          {&ActiveSwitch::Push, "Push", {.json = "push", .sql = "push"}},
          {&ActiveSwitch::RuleTitle, "RuleTitle", {.json = "rule_title", .sql = "rule_title"}},
          {&ActiveSwitch::Rule, "Rule", {.json = "rule", .sql = "rule"}},
          {&ActiveSwitch::Grade, "Grade", {.json = "grade", .sql = "grade"}},
          {&ActiveSwitch::GradeRatio, "GradeRatio", {.json = "grade_ratio", .sql = "grade_ratio"}},
          {&ActiveSwitch::Data, "Data", {.json = "data", .sql = "data"}},
      },
  };
  return t;
}

base::Result<ActiveSwitch> ActiveSwitch::Get(const std::string& typeName,
                                             ActiveSwitch* partial) const {
  // The scan writes into a copy, so the receiver stays whole and can be the answer when there is
  // no row.
  ActiveSwitch out = *this;
  base::Status st =
      configs::mySQLExt().QueryRow(SelectPrefix() + "`active_id` = ?", {typeName}).ScanRecord(&out);
  if (st) return out;
  if (st.error().Is(common::db::ErrNoRows())) return *this;
  common::logs::Error("活动数据获取失败,活动ID：", typeName, ",错误:", st.error().Text());
  // A scan that failed midway may have filled some columns. They leave through partial because the
  // error result cannot carry them.
  if (partial != nullptr) *partial = std::move(out);
  return base::Fail(std::move(st.error()));
}

base::Result<std::vector<ActiveSwitch>> ActiveSwitch::GetActives(std::string_view typeNames) const {
  std::vector<std::string> names = ActiveNames(typeNames);
  // MySQL refuses an empty "IN ()", so a list without names ends here and runs no query.
  if (names.empty()) return std::vector<ActiveSwitch>{};
  std::string sql = SelectPrefix() + "`active_id` IN (";
  common::db::Args args;
  for (size_t i = 0; i < names.size(); ++i) {
    // Three names give "IN (?,?,?)", with args in the same order.
    sql += i > 0 ? ",?" : "?";
    args.emplace_back(std::move(names[i]));
  }
  sql += ")";
  base::Result<common::db::Rows> rows = configs::mySQLExt().Query(sql, args);
  if (!rows) return base::Fail(std::move(rows.error()));
  std::vector<ActiveSwitch> list;
  while (rows->Next()) {
    ActiveSwitch one;
    if (base::Status st = rows->ScanRecord(&one); !st) {
      rows->Close();
      return base::Fail(std::move(st.error()));
    }
    list.push_back(std::move(one));
  }
  // The loop also ends when reading fails. Err() tells that from the real end, and its error
  // discards the records already collected.
  base::Status st = rows->Err();
  rows->Close();
  if (!st) return base::Fail(std::move(st.error()));
  return list;
}

// Cuts at commas, trims spaces, then drops one pair of quotes: "'lcshf', lcshl,," gives lcshf and
// lcshl. The cut comes first, so a comma inside quotes still separates two names.
std::vector<std::string> ActiveNames(std::string_view typeNames) {
  std::vector<std::string> names;
  size_t start = 0;
  // With "<=" an empty list or a trailing comma yields one last empty piece, which is skipped;
  // start then becomes size + 1 and the loop ends.
  while (start <= typeNames.size()) {
    size_t comma = typeNames.find(',', start);
    if (comma == std::string_view::npos) comma = typeNames.size();
    std::string_view name = typeNames.substr(start, comma - start);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
      // At least two characters are needed, or a lone quote would count as both ends. The test for
      // an empty piece came before this, so a bare pair of quotes gives an empty name.
      if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
        name = name.substr(1, name.size() - 2);
      }
      names.emplace_back(name);
    }
    start = comma + 1;
  }
  return names;
}

base::Result<std::map<std::string, std::string>> ReadSwitchHash() {
  return configs::GetRedis()->HGetAll(kActiveSwitchKey);
}

base::Result<std::vector<ActiveSwitch>> ActiveSwitchesOfHashValue(std::string_view json) {
  base::Result<base::Doc> doc = base::ParseJson(json);
  if (!doc) return base::Fail(std::move(doc.error()));
  // A single object without the surrounding brackets is refused too.
  if (doc->kind != base::Doc::Kind::kList) return base::Fail("ActiveSwitch: not a JSON array");
  std::vector<ActiveSwitch> list;
  for (const base::Doc& item : doc->items) {
    if (item.kind != base::Doc::Kind::kMap) continue;
    ActiveSwitch one;
    // A member that is not text is a decoding error that leaves its field empty; the others
    // are filled all the same.
    (void)base::DecodeDoc(item, one, base::KeyTag::kJson);
    // Even "{}" becomes a record with its fields empty, so a list that is not empty does not prove
    // that a usable record was found.
    list.push_back(std::move(one));
  }
  return list;
}

}  // namespace dao::as
