// The main database of a test (apps and versions), made from the schema, with the service's
// mySQLMain pool pointed at it for the test's lifetime; and copies of the cached records.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "common/db/db.h"
#include "configs/conn.h"
#include "dao/apps.h"
#include "support/mysql_db.h"
#include "support/schema.h"

namespace testsupport {

class MainDatabase {
 public:
  MainDatabase() : db_(SchemaDDL(dao::Schema::kMain)) {
    configs::EntityMysql m;
    m.Addr = db_.addr().Text();
    m.UserName = db_.user();
    m.Password = db_.password();
    m.Charset = "utf8mb4";
    base::Status st = configs::initMySQL(&pool_, configs::DataSource(m, db_.name()), 0, 0);
    if (!st) throw std::runtime_error(st.error().Text());
    configs::testing::SetMySQLMain(pool_);
  }
  ~MainDatabase() {
    configs::testing::SetMySQLMain({});
    pool_.Close();
  }

  void Exec(const std::string& sql) { db_.Exec(sql); }

  void AddApp(int64_t product, int64_t app, int64_t channel, int64_t platform,
              const std::string& key) {
    db_.Exec("INSERT INTO apps (product_id, app_id, channel_id, platform_id, app_key) VALUES (" +
             std::to_string(product) + "," + std::to_string(app) + "," + std::to_string(channel) +
             "," + std::to_string(platform) + ",'" + key + "')");
  }
  // A version and its relation to one app and channel.
  void AddVersion(int64_t app, int64_t channel, const std::string& version, int64_t is_review,
                  int64_t status, int64_t game_id = 0) {
    db_.Exec("INSERT INTO versions (game_id, parent_vid, version, is_review, status) VALUES (" +
             std::to_string(game_id) + ",0,'" + version + "'," + std::to_string(is_review) + "," +
             std::to_string(status) + ")");
    db_.Exec("INSERT INTO versions_relation (vid, app_id, channel_id) VALUES (LAST_INSERT_ID()," +
             std::to_string(app) + "," + std::to_string(channel) + ")");
  }

 private:
  TestDatabase db_;
  common::db::Database pool_;
};

// Copies of cached records, read as the order path reads them; nullopt when absent.
inline std::optional<dao::Apps> CachedApp(const std::string& key) {
  std::shared_lock read(dao::Caches().mu);
  auto it = dao::Caches().appMap.find(key);
  if (it == dao::Caches().appMap.end()) return std::nullopt;
  return it->second;
}

inline std::optional<dao::Versions> CachedVersion(const std::string& key) {
  std::shared_lock read(dao::Caches().mu);
  auto it = dao::Caches().versionMap.find(key);
  if (it == dao::Caches().versionMap.end()) return std::nullopt;
  return it->second;
}

}  // namespace testsupport
