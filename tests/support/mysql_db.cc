/*
 * Gives a test a MariaDB database under a name of its own, or a whole mariadbd process. Statements
 * go over one client connection per TestDatabase, and failures surface as exceptions carrying the
 * server's text. MariaDbServer installs a data directory once; after that, Start and Stop turn on
 * pid_, which is positive only while a child is owned and not yet reaped.
 */
#include "support/mysql_db.h"

#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Call it right after the client call it judges, since mysql_error reports on the latest call on
// that connection.
void Check(MYSQL* c, int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + mysql_error(c));
}

// The account the servers run as: the test's own.
std::string UserName() {
  // A forked server inherits this effective uid; if the account database has no entry for it, the
  // name stays "root".
  const uid_t me = geteuid();
  std::string name = "root";
  setpwent();
  while (const passwd* pw = getpwent()) {
    if (pw->pw_uid == me) {
      name = pw->pw_name;
      break;
    }
  }
  endpwent();
  return name;
}

}  // namespace

TestDatabase::TestDatabase() : TestDatabase(MysqlAddr(), {}) {}

TestDatabase::TestDatabase(const std::vector<std::string>& ddl) : TestDatabase(MysqlAddr(), ddl) {}

TestDatabase::TestDatabase(const HostPort& addr, const std::vector<std::string>& ddl)
    : addr_(addr), name_(UniqueName("t")) {
  conn_ = mysql_init(nullptr);
  my_bool reconnect = 1;
  mysql_optionsv(conn_, MYSQL_OPT_RECONNECT, &reconnect);
  if (!mysql_real_connect(conn_, addr_.host.c_str(), "root", "", nullptr, addr_.port, nullptr, 0)) {
    // The text is copied first because mysql_close frees the handle that holds it.
    std::string err = mysql_error(conn_);
    mysql_close(conn_);
    conn_ = nullptr;
    throw std::runtime_error("connect to test MariaDB: " + err);
  }
  Check(conn_,
        mysql_query(conn_, ("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").c_str()),
        "create database");
  // Selecting through the client call records the database in the handle, so an automatic
  // reconnect comes back to it.
  Check(conn_, mysql_select_db(conn_, name_.c_str()), "select database");
  for (const std::string& statement : ddl) Exec(statement);
}

TestDatabase::~TestDatabase() {
  if (conn_ == nullptr) return;
  // The result is ignored: the server may be stopped by now, and a destructor must not throw.
  mysql_query(conn_, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
  mysql_close(conn_);
}

void TestDatabase::Exec(const std::string& sql) {
  Check(conn_, mysql_query(conn_, sql.c_str()), sql);
  // A result set left unread would make the next command on this connection fail as out of sync.
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<std::vector<std::optional<std::string>>> TestDatabase::Query(const std::string& sql) {
  Check(conn_, mysql_query(conn_, sql.c_str()), sql);
  std::vector<std::vector<std::optional<std::string>>> rows;
  MYSQL_RES* res = mysql_store_result(conn_);
  // A statement without a result set, such as an INSERT, ends here with no rows.
  if (res == nullptr) return rows;
  unsigned cols = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // Lengths belong to the row just fetched and keep embedded zero bytes: a 3-byte value with a
    // zero in the middle stays 3 bytes.
    unsigned long* lens = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> r;
    for (unsigned i = 0; i < cols; ++i) {
      if (row[i] == nullptr) {
        r.emplace_back(std::nullopt);
      } else {
        r.emplace_back(std::string(row[i], lens[i]));
      }
    }
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return rows;
}

MariaDbServer::MariaDbServer() : port_(FreePort()) {
  // A temporary directory of its own: parallel installs in the shared /tmp collide on the
  // bootstrap's temporary table files.
  std::filesystem::create_directories(dir_.File("tmp"));
  std::string install = "mariadb-install-db --no-defaults --user=" + UserName() +
                        " --datadir=" + dir_.File("data") + " --tmpdir=" + dir_.File("tmp") +
                        " --auth-root-authentication-method=normal --skip-test-db >" +
                        dir_.File("install.log") + " 2>&1";
  if (std::system(install.c_str()) != 0) {
    throw std::runtime_error("mariadb-install-db failed: " + ReadFile(dir_.File("install.log")));
  }
  Start();
}

// Runs before dir_ is destroyed, so the server is gone when its files are removed.
MariaDbServer::~MariaDbServer() { Stop(); }

void MariaDbServer::Start() {
  if (pid_ > 0) return;
  const std::string user = "--user=" + UserName();
  const std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                         "--no-defaults",
                                         user,
                                         "--datadir=" + dir_.File("data"),
                                         "--tmpdir=" + dir_.File("tmp"),
                                         "--socket=" + dir_.File("mysql.sock"),
                                         "--port=" + std::to_string(port_),
                                         "--bind-address=127.0.0.1",
                                         "--skip-log-bin",
                                         "--innodb-buffer-pool-size=32M",
                                         "--max-connections=2000",
                                         "--pid-file=" + dir_.File("mysql.pid"),
                                         "--log-error=" + dir_.File("server.log")};
  // These pointers borrow from args, which must stay alive and unchanged until execv.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // Leaves without running the parent's exit handlers; the loop below then sees the child's end.
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork mariadbd failed");
  pid_ = pid;
  // A server that recovers after a kill takes a moment longer than a fresh one.
  for (int i = 0; i < 1500; ++i) {
    MYSQL* c = mysql_init(nullptr);
    unsigned int timeout = 1;
    mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    bool up = mysql_real_connect(c, "127.0.0.1", "root", "", nullptr, port_, nullptr, 0);
    mysql_close(c);
    if (up) return;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here, so its pid may be reused and Stop must not signal it.
      pid_ = -1;
      throw std::runtime_error("mariadbd exited at start: " + ReadFile(dir_.File("server.log")));
    }
    // 1500 rounds of 20 ms make at least 30 seconds before giving up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // When the constructor called Start, no destructor follows the throw, so the child is ended
  // here.
  Stop();
  throw std::runtime_error("mariadbd did not take connections: " +
                           ReadFile(dir_.File("server.log")));
}

void MariaDbServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  // Blocks until the process is gone, so a following Start finds the port and data files released.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testsupport
