// A MariaDB database of a test's own on the shared test server: created fresh, dropped at the end.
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
