// The DDL of the service's tables, from schema/ in the source tree (built into the library): one
// script per database, and the month tables of the order database made from one template.
//
//   dao::CreateSchema(configs::mySQLLog(), dao::Schema::kOrder);  // tables that exist stay
//   dao::CreateMonthTables(configs::mySQLLog(), "2701");           // pay_2701, pay_diamond_2701,
//   ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "common/db/db.h"

namespace dao {

// The databases, by the configuration section they are reached through.
enum class Schema {
  kOrder,  // mysql_log: orders and recharge side tables (and the month tables)
  kLog,    // the database "log" on mysql_log's server: activities and card counters
  kExt,    // mysql_ext: users, user data mirror, paid goods, activity switches
  kMain,   // mysql_main: apps and versions
};

// The statements of a database's script, in order (its month tables not included).
std::vector<std::string> SchemaStatements(Schema which);

// Whether text is a month as the table names carry it: four ASCII digits, the month 01 to 12.
bool IsMonth(std::string_view yymm);
// The month of a moment in local time, and the month after (before) a given one ("2612" ->
// "2701").
std::string MonthOf(base::SysTime t);
std::string NextMonth(std::string_view yymm);
std::string PreviousMonth(std::string_view yymm);
// The months from `from` to `to`, both included; fails for a text that is not a month or for
// a range that runs backwards.
base::Result<std::vector<std::string>> MonthRange(std::string_view from, std::string_view to);

// The statements that make the month tables of yymm (pay_, pay_diamond_ and
// idcard_for_recharge_ followed by yymm); fails for a text that is not a month.
base::Result<std::vector<std::string>> MonthTableStatements(std::string_view yymm);

// Run the statements on db, stopping at the first failure. Tables that exist are kept as they
// are (CREATE TABLE IF NOT EXISTS), but get the columns the template added since (ALTER TABLE ...
// ADD COLUMN IF NOT EXISTS, run only where the column is missing).
base::Status CreateSchema(const common::db::Database& db, Schema which);
base::Status CreateMonthTables(const common::db::Database& db, std::string_view yymm);
// Brings the month tables of yymm that exist up to the template: adds the columns a table made
// from an older template (or by a deployment's own DDL) lacks. Tables that do not exist are left
// to CreateMonthTables.
base::Status UpgradeMonthTables(const common::db::Database& db, std::string_view yymm);

}  // namespace dao
