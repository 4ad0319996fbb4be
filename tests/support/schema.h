// The DDL of the service's databases for a TestDatabase, from the schema built into the dao
// library (only test executables that link dao include this):
//
//   testsupport::TestDatabase orders(testsupport::SchemaDDL(dao::Schema::kOrder, {"2101"}));
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "dao/schema.h"

namespace testsupport {

// The statements of the database's script, then those of the month tables of each month given.
inline std::vector<std::string> SchemaDDL(dao::Schema which,
                                          const std::vector<std::string>& months = {}) {
  std::vector<std::string> ddl = dao::SchemaStatements(which);
  for (const std::string& m : months) {
    auto month = dao::MonthTableStatements(m);
    if (!month) throw std::invalid_argument(month.error().Text());
    ddl.insert(ddl.end(), month->begin(), month->end());
  }
  return ddl;
}

}  // namespace testsupport
