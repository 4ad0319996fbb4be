// A Database on a test's own MariaDB database.
#pragma once

#include "common/db/db.h"
#include "platform/mysql/pool.h"
#include "support/mysql_db.h"

namespace common::db::dbtest {

inline Database OpenDatabase(const testsupport::TestDatabase& t) {
  platform::mysql::Options o;
  o.host = t.addr().host;
  o.port = t.addr().port;
  o.user = t.user();
  o.password = t.password();
  o.database = t.name();
  return Database{.DB = platform::mysql::Pool::Open(o)};
}

}  // namespace common::db::dbtest
