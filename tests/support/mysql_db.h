// A MariaDB database of a test's own on the shared test server (or a server of the test's own):
// created fresh, dropped at the end. support/schema.h gives the DDL of the service's databases to
// create one with their tables. MariaDbServer is a mariadbd of the test's own for tests that must
// stop or restart one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

struct st_mysql;

namespace testsupport {

class TestDatabase {
 public:
  TestDatabase();
  // A database made with the statements run in order (throws with the server's text).
  explicit TestDatabase(const std::vector<std::string>& ddl);
  // The same on the server at addr (root without password). The test's connection reconnects
  // when that server was restarted.
  TestDatabase(const HostPort& addr, const std::vector<std::string>& ddl);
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

// A mariadbd of the test's own on a free loopback port, over a data directory made for it (root
// without password), started the way dev/lib.sh starts the shared one.
class MariaDbServer {
 public:
  // Makes the data directory, starts the server and waits until it takes connections.
  MariaDbServer();
  // Stops the server if it runs.
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  HostPort addr() const { return {"127.0.0.1", port_}; }
  bool running() const { return pid_ > 0; }

  // Kills the server at once (SIGKILL, as a crash) and reaps it.
  void Stop();
  // Starts it again on the same port over the same data; waits until it takes connections.
  void Start();

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
