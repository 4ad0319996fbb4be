// pay-month-tables: creates the month tables (pay_, pay_diamond_ and idcard_for_recharge_
// followed by YYMM) of the order database for a range of months; tables that exist are kept.
// A deployment runs it ahead of each month, for example monthly with "next".
//
//   PAY_ORDER_DSN='pay:secret@tcp(db:3306)/pay_log?charset=utf8mb4' pay-month-tables 2701 2712
//   PAY_ORDER_DSN=... pay-month-tables next
//
// The data source comes from the environment so that the password never shows in a process
// list. Exit status 0 when every month was made, 1 on the first failure, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/db/db.h"
#include "dao/schema.h"
#include "platform/mysql/pool.h"

namespace {

constexpr const char* kUsage =
    "usage: PAY_ORDER_DSN='user:password@tcp(host:port)/database?charset=utf8mb4' "
    "pay-month-tables FROM_YYMM [TO_YYMM] | next\n";

// "next" is the month after the current local one.
std::string Month(const std::string& arg) {
  if (arg == "next") return dao::NextMonth(dao::MonthOf(base::Now()));
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* dsn = std::getenv("PAY_ORDER_DSN");
  if (dsn == nullptr || *dsn == '\0') {
    std::fputs("PAY_ORDER_DSN is not set\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string from = Month(argv[1]);
  std::string to = argc == 3 ? Month(argv[2]) : from;
  base::Result<std::vector<std::string>> months = dao::MonthRange(from, to);
  if (!months) {
    std::fprintf(stderr, "%s\n", months.error().Text().c_str());
    return 2;
  }
  base::Result<platform::mysql::Options> options = platform::mysql::ParseDataSource(dsn);
  if (!options) {
    std::fprintf(stderr, "PAY_ORDER_DSN: %s\n", options.error().Text().c_str());
    return 2;
  }
  common::db::Database db{.Type = "mysql", .DB = platform::mysql::Pool::Open(*options)};
  for (const std::string& m : *months) {
    if (base::Status st = dao::CreateMonthTables(db, m); !st) {
      std::fprintf(stderr, "month %s: %s\n", m.c_str(), st.error().Text().c_str());
      return 1;
    }
    std::printf("month %s: tables ready\n", m.c_str());
  }
  return 0;
}
