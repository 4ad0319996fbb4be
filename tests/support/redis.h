// Redis for tests: a database number of the shared test server that no other running test uses
// (emptied before and after), and a private redis-server for tests that must stop or restart one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

struct redisContext;

namespace testsupport {

// A connection to the shared test Redis, switched to a database of this test's own. The code
// under test is pointed at addr() and db(); key names need no prefix, but prefix() is there for
// tests that share a database on purpose.
class TestRedis {
 public:
  TestRedis();
  ~TestRedis();
  TestRedis(const TestRedis&) = delete;
  TestRedis& operator=(const TestRedis&) = delete;

  const HostPort& addr() const { return addr_; }
  int db() const { return db_; }
  const std::string& prefix() const { return prefix_; }

  // Runs a command given as separate arguments; gives the reply as text (integers in decimal,
  // nil as "<nil>", arrays joined by "\n"). Throws on a connection or command error.
  std::string Command(const std::vector<std::string>& args);

 private:
  HostPort addr_;
  int db_ = 0;
  std::string prefix_;
  redisContext* ctx_ = nullptr;
};

// A redis-server of the test's own on a free loopback port.
class RedisServer {
 public:
  // Starts the server and waits until it answers PING.
  RedisServer();
  // Stops the server if it runs.
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  HostPort addr() const { return {"127.0.0.1", port_}; }
  int port() const { return port_; }
  bool running() const { return pid_ > 0; }

  // Kills the server at once (SIGKILL) and reaps it.
  void Stop();
  // Starts it again on the same port.
  void Start();

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Runs one command on a fresh connection to a Redis at addr (database 0; AUTH first when a
// password is given) and gives the reply as TestRedis does.
std::string RedisCommand(const HostPort& addr, const std::vector<std::string>& args,
                         const std::string& password = "");

}  // namespace testsupport
