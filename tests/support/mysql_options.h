// The options of a connection pool on a test's own MariaDB database.
#pragma once

#include "platform/mysql/pool.h"
#include "support/mysql_db.h"

namespace testsupport {

inline platform::mysql::Options PoolOptions(const TestDatabase& db) {
  platform::mysql::Options o;
  o.host = db.addr().host;
  o.port = db.addr().port;
  o.user = db.user();
  o.password = db.password();
  o.database = db.name();
  return o;
}

}  // namespace testsupport
