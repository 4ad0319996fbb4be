// The service configuration record: every setting the service takes from the configuration
// service, under the YAML keys the deployment serves, with its nested sections.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "vantuclient/option.h"
#include "ziruvar/config.h"

namespace configs {

// The levelled logger's settings.
struct EntityLogs {
  std::string Dir;    // directory of the daily log files
  std::string File;   // base name of the log files
  int64_t Level = 0;  // 0 errors .. 3 debug
  bool SaveFile = false;

  bool operator==(const EntityLogs&) const = default;
  static const base::FieldTable<EntityLogs>& Fields();
};

// One Redis server.
struct EntityRedis {
  std::string Addr;         // host:port
  std::string Pwd;          // a secret
  int64_t DB = 0;           // database number
  int64_t PoolSize = 0;     // pooled connections at most; 0: the client's default
  int64_t PoolTimeout = 0;  // seconds a command waits for a pooled connection; 0: default

  bool operator==(const EntityRedis&) const = default;
  static const base::FieldTable<EntityRedis>& Fields();
};

// One MySQL database.
struct EntityMysql {
  std::string Addr;  // host:port
  std::string UserName;
  std::string Password;  // a secret
  std::string Database;
  std::string Charset;
  int64_t MaxOpen = 0;  // open connections at most; <= 0: no limit
  int64_t MaxIdle = 0;  // idle connections at most; <= 0: the SQL layer's default

  bool operator==(const EntityMysql&) const = default;
  static const base::FieldTable<EntityMysql>& Fields();
};

// The MongoDB of the user records.
struct EntityMongoDBUser {
  std::vector<std::string> Addrs;  // host:port each
  std::string User;
  std::string Password;  // a secret
  std::string Database;
  int64_t PoolLimit = 0;  // connections per server; <= 0: the service runs without MongoDB

  bool operator==(const EntityMongoDBUser&) const = default;
  static const base::FieldTable<EntityMongoDBUser>& Fields();
};

struct EntityKafka {
  std::vector<std::string> Brokers;  // host:port each
  std::string Topic;                 // read by nothing: senders name their topics
  // How long creating the producer waits for a broker to answer, milliseconds; 0: 10000.
  int64_t ConnectTimeoutMs = 0;

  bool operator==(const EntityKafka&) const = default;
  static const base::FieldTable<EntityKafka>& Fields();
};

// The brand the deployment serves; ID and Tag select brand-specific behaviour.
struct EntityBrand {
  int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  int64_t Userfrom = 0;
  int64_t Client = 0;
  std::string Tel;

  bool operator==(const EntityBrand&) const = default;
  static const base::FieldTable<EntityBrand>& Fields();
};

struct EntityPropServer {
  std::string Addr;     // host
  int64_t Port = 0;     // port
  int64_t TimeOut = 0;  // request time-out of the prop client, seconds

  bool operator==(const EntityPropServer&) const = default;
  static const base::FieldTable<EntityPropServer>& Fields();
};

// Settings of the deployment that the service's peers and callers fix: keys shared with a peer,
// the pay web hosts, the address rewrite of the recharge broadcasts, who may call the internal
// routes and how long the service waits for its peers.
struct EntityDeploy {
  // The app key of app 263 on channel 31, whose record the order path supplies itself (32 hex
  // digits; a secret).
  std::string BuiltinAppKey;
  // Pay web hosts of the callback addresses and pay links: brand 1, brand 3 (also serves the pay
  // link) and every other brand. Host names (or host:port), without scheme.
  std::string PayHostBrand1;
  std::string PayHostBrand3;
  std::string PayHostOther;
  // The key the payment partner signs its notifications with (32 hex digits; a secret).
  std::string PartnerKey;
  // The secret shared with the friends-circle server (8 letters and digits); its address is
  // friend_domain.
  std::string FriendSecret;
  // A recharge broadcast whose order address is BroadcastIPFrom carries BroadcastIPTo instead.
  std::string BroadcastIPFrom;
  std::string BroadcastIPTo;
  // CIDR blocks whose callers may use the operator, customer-service and publishing routes and
  // reach the RPC port (the payment confirmation). Loopback only unless the deployment lists its
  // pay-platform and operator networks.
  std::vector<std::string> AllowedNetworks = {"127.0.0.0/8", "::1/128"};
  // The platform services that may confirm payments: app name to its key, as each stamps them
  // on its calls ("app", "appkey"). Keys are secrets. Empty: every confirmation is refused.
  std::map<std::string, std::string> CallbackCallers;
  // Deadline of the pay platform's order call, seconds.
  int64_t OrderTimeout = 30;
  // Time-out of every HTTP request to the partner and the friends-circle server, seconds.
  int64_t PeerHTTPTimeout = 10;
  // How long a stop (any stop signal) lets confirmations and HTTP requests in flight finish,
  // seconds.
  int64_t ShutdownTimeout = 10;
  // How long a confirmation whose paid update lost its answer (the database connection broke
  // after the update was sent) keeps reading the order back to learn whether the update applied,
  // seconds.
  int64_t PaidRecheckTimeout = 30;
  // Bounds of what a peer or client may hold. Connection caps of 0 take a share of the process's
  // descriptor limit (HTTP half, RPC a quarter), leaving the rest to the databases and peers.
  int64_t HTTPMaxConns = 0;
  int64_t HTTPMaxBodyBytes = 1 << 20;
  int64_t HTTPReadTimeout = 30;  // seconds for a whole request to arrive, and a kept-alive wait
  int64_t RPCMaxConns = 0;
  int64_t RPCMaxFrameBytes = 1 << 20;
  int64_t RPCIdleTimeout = 300;  // seconds a connection may wait for its next frame
  int64_t RPCReadTimeout = 30;   // seconds a frame may take once it has begun
  // Peer waits, seconds: a Kafka send's delivery, MySQL reads and writes, MongoDB sockets and
  // server selection.
  int64_t KafkaDeliveryTimeout = 5;
  int64_t MySQLReadTimeout = 30;
  int64_t MySQLWriteTimeout = 30;
  int64_t MongoTimeout = 10;
  // Seconds a MongoDB handle may stay unused before the accessor pings it again (a handle whose
  // last call failed is pinged at once); 0 or less pings before every call.
  int64_t MongoPingIdle = 5;
  // How often the sweep looks for paid orders whose delivery did not finish, and how long after
  // payment an order still at status 1 counts as one, seconds.
  int64_t StalePaidScan = 60;
  int64_t StalePaidAfter = 600;

  bool operator==(const EntityDeploy&) const = default;
  static const base::FieldTable<EntityDeploy>& Fields();
};

// The whole configuration, in the order of its keys.
struct ConfAPI {
  int64_t ListenPort = 0;  // HTTP port; a record with 0 is refused
  std::string AppDomain;
  std::string FriendDomain;  // friends-circle server for delivery requests
  EntityLogs Logs;
  EntityRedis Redis;      // main Redis
  EntityRedis ByRedis;    // second Redis (recharge broadcasts)
  EntityRedis GameRedis;  // game Redis
  EntityMysql MysqlVelmoa;
  EntityMysql MysqlLog;   // orders; its server also serves the database "log"
  EntityMysql MysqlExt;   // users and activities
  EntityMysql MysqlMain;  // apps and versions
  ziruvar::Config Nacos;  // read by nothing
  EntityBrand Brand;
  bool EnableSyncRecharge = false;  // Kafka producer and recharge events
  EntityKafka Kafka;
  EntityMongoDBUser MongoUser;
  vantuclient::Option Vantu;
  EntityPropServer PropServer;
  std::optional<ziruvar::Config> Server;  // the service's own RPC settings; absent: no RPC
  bool AppStoreSandbox = false;           // read by nothing
  EntityDeploy Deploy;

  bool operator==(const ConfAPI&) const = default;
  static const base::FieldTable<ConfAPI>& Fields();
};

// The text that stands for a secret in log lines.
inline constexpr const char* kMasked = "******";

// A copy with every password and key replaced by kMasked (empty ones stay empty): the Redis,
// MySQL and MongoDB passwords, the Vantu signing key, the key of both platform sections and the
// keys and secrets of the deploy section.
ConfAPI Masked(const ConfAPI& c);
// The record as one log line, secrets masked: "{ListenPort:8080 AppDomain:... }".
std::string RecordLine(const ConfAPI& c);

}  // namespace configs
