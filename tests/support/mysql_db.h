// A MariaDB database of a test's own on the shared test server: created fresh, dropped at the end.
// support/schema.h gives the DDL of the service's databases to create one with their tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/env.h"

struct st_mysql;

namespace testsupport {

class TestDatabase {
 public:
  TestDatabase();
  // A database made with the statements run in order (throws with the server's text).
  explicit TestDatabase(const std::vector<std::string>& ddl);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  const HostPort& addr() const { return addr_; }
  // The server's account: root without password.
  std::string user() const { return "root"; }
  std::string password() const { return ""; }

  // Runs a statement in the database; throws with the server's text on failure.
  void Exec(const std::string& sql);
  // The rows of a query, each column as text (nullopt for NULL).
  std::vector<std::vector<std::optional<std::string>>> Query(const std::string& sql);

 private:
  HostPort addr_;
  std::string name_;
  st_mysql* conn_ = nullptr;
};

}  // namespace testsupport
