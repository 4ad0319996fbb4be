// A Database on a test's own MariaDB database.
#pragma once

#include "common/db/db.h"
#include "platform/mysql/pool.h"
#include "support/mysql_options.h"

namespace common::db::dbtest {

inline Database OpenDatabase(const testsupport::TestDatabase& t) {
  return Database{.DB = platform::mysql::Pool::Open(testsupport::PoolOptions(t))};
}

}  // namespace common::db::dbtest
