#include "support/mysql_db.h"

#include <mysql.h>

#include <stdexcept>

namespace testsupport {
namespace {

void Check(MYSQL* c, int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + mysql_error(c));
}

}  // namespace

TestDatabase::TestDatabase() : addr_(MysqlAddr()), name_(UniqueName("t")) {
  conn_ = mysql_init(nullptr);
  if (!mysql_real_connect(conn_, addr_.host.c_str(), "root", "", nullptr, addr_.port, nullptr, 0)) {
    std::string err = mysql_error(conn_);
    mysql_close(conn_);
    conn_ = nullptr;
    throw std::runtime_error("connect to test MariaDB: " + err);
  }
  Check(conn_,
        mysql_query(conn_, ("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4").c_str()),
        "create database");
  Check(conn_, mysql_select_db(conn_, name_.c_str()), "select database");
}

TestDatabase::TestDatabase(const std::vector<std::string>& ddl) : TestDatabase() {
  for (const std::string& statement : ddl) Exec(statement);
}

TestDatabase::~TestDatabase() {
  if (conn_ == nullptr) return;
  mysql_query(conn_, ("DROP DATABASE IF EXISTS `" + name_ + "`").c_str());
  mysql_close(conn_);
}

void TestDatabase::Exec(const std::string& sql) {
  Check(conn_, mysql_query(conn_, sql.c_str()), sql);
  if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
}

std::vector<std::vector<std::optional<std::string>>> TestDatabase::Query(const std::string& sql) {
  Check(conn_, mysql_query(conn_, sql.c_str()), sql);
  std::vector<std::vector<std::optional<std::string>>> rows;
  MYSQL_RES* res = mysql_store_result(conn_);
  if (res == nullptr) return rows;
  unsigned cols = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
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

}  // namespace testsupport
