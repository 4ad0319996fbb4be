// The service's storage connections, opened once at start-up by InitConect and shared by every
// task: five MySQL pools, the MongoDB database of the user records (when configured), three Redis
// clients and the unique-id generator on the main Redis.
//
//   if (base::Status st = configs::InitConect(); !st) base::Exit(1);  // after InitConfig
//   auto rows = configs::mySQLLog().Query("SELECT ...", {order_id});
//   std::shared_ptr<platform::redis::Client> redis = configs::GetRedis();  // answered a PING
//
// The Redis accessors test their client with a PING and rebuild it from the configuration in
// force when the PING fails, waiting as long as the server stays away. Connections are never
// reopened on a configuration change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/db/db.h"
#include "configs/conf.h"
#include "platform/redis/client.h"

namespace platform::mongo {
class Client;
}

namespace configs {

// Opens everything in this order, stopping at the first failure after its error line: the five
// MySQL pools ("mysql err:"), MongoDB when mongodb_user.poollimit is above 0 ("mongodb err:";
// otherwise "[mongodb]还未配置" on standard output), the main Redis ("qp redis err:"), the
// unique-id generator on it with the key "uidgen" ("uidgen err:"), the second Redis ("by redis
// err:") and the game Redis, whose failure is only logged ("game redis err:"). The caller ends
// the process with status 1 on an error.
base::Status InitConect();

// The five pools of the configuration in force, in the order mysql, mysql_log, mysql_ext,
// mysql_main, and mysql_log's server on the database "log".
base::Status initDB();
// Opens one pool from a data source text "user:password@tcp(addr)/db?charset=cs" and stores it
// in *pool before it is pinged, so the handle is set even when the ping fails. maxIdle above 0
// sets the most idle connections (kept without a lifetime), maxOpen above 0 the most open ones;
// otherwise the SQL layer's defaults stay.
base::Status initMySQL(common::db::Database* pool, const std::string& dataSource, int64_t maxOpen,
                       int64_t maxIdle);
// The data source text of a section, on the given database name.
std::string DataSource(const EntityMysql& m, const std::string& database);

// MongoDB when mongodb_user.poollimit is above 0; otherwise writes "[mongodb]还未配置" to
// standard output and gives no error.
base::Status initMongoDB();
// Sets the handle to the database and dials the servers (5 s connect time-out), authenticating
// as user against database, with at most poolLimit connections per server.
base::Status InitMongoUser(const std::vector<std::string>& addrs, const std::string& user,
                           const std::string& password, const std::string& database,
                           int64_t poolLimit);

// Create one Redis client from the options and store it as the handle, send PING, write the
// reply text (empty when it failed) to standard output and give the PING's error.
base::Status initRedis(const platform::redis::Options& options);
base::Status initbyRedis(const platform::redis::Options& options);
base::Status initgameRedis(const platform::redis::Options& options);

// The main, second and game Redis clients, each having just answered a PING. When the PING fails
// the accessor writes a warning, pauses one second and rebuilds the client from the options in
// force, and goes on until a PING is answered: the caller waits as long as the server is away.
// Only one caller rebuilds a client at a time; the others wait for that rebuild (holding no lock)
// and test the new client, so an outage costs one rebuild per second per client. A replaced
// client is released once the last caller holding it lets it go.
std::shared_ptr<platform::redis::Client> GetRedis();
std::shared_ptr<platform::redis::Client> GetByRedis();
std::shared_ptr<platform::redis::Client> GetGameRedis();

// The MongoDB database of the user records after a ping; when the ping fails it writes
// "[mongodb]断线重连:" and the error, refreshes the pool and pauses one second, then gives the
// handle all the same. Null when MongoDB is not configured (callers treat that as a failed
// operation).
std::shared_ptr<platform::mongo::Client> GetMongoInstance();

// The pools; each fails every call with "sql: database is not open" before InitConect opened it.
common::db::Database mySQLVelmoa();
common::db::Database mySQLLog();
common::db::Database mySQLExt();
common::db::Database mySQLMain();
common::db::Database mySqlLoger();

// The database of the fifth pool, on the server of mysql_log.
inline constexpr const char* kLogDatabase = "log";

namespace testing {
// Replaces the one-second pause of the Redis and MongoDB accessors (nullptr: sleep again).
void SetReconnectPause(std::function<void(std::chrono::milliseconds)> pause);
// Points a pool handle at a test's own database.
void SetMySQLLog(common::db::Database db);
void SetMySQLExt(common::db::Database db);
void SetMySQLMain(common::db::Database db);
void SetMySqlLoger(common::db::Database db);
// Replaces the MongoDB handle of the user records (nullptr: MongoDB not configured).
void SetMongoUser(std::shared_ptr<platform::mongo::Client> client);
}  // namespace testing

}  // namespace configs
