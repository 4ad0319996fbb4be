#include "configs/conf.h"

#include "base/value.h"

namespace configs {

// The quoted name is what a printed record shows, while the yaml entry is the key in the
// configuration text. Changing a key here means changing the deployed configuration with it. Note
// "savefile", written without an underscore.
const base::FieldTable<EntityLogs>& EntityLogs::Fields() {
  static const base::FieldTable<EntityLogs> t{
      "EntityLogs",
      {
          {&EntityLogs::Dir, "Dir", {.yaml = "dir"}},
          {&EntityLogs::File, "File", {.yaml = "file"}},
          {&EntityLogs::Level, "Level", {.yaml = "level"}},
          {&EntityLogs::SaveFile, "SaveFile", {.yaml = "savefile"}},
      },
  };
  return t;
}

// One table serves the three Redis sections of ConfAPI, so a field added here appears in each of
// them. The member Pwd is read from the key "password".
const base::FieldTable<EntityRedis>& EntityRedis::Fields() {
  static const base::FieldTable<EntityRedis> t{
      "EntityRedis",
      {
          {&EntityRedis::Addr, "Addr", {.yaml = "addr"}},
          {&EntityRedis::Pwd, "Pwd", {.yaml = "password"}},
          {&EntityRedis::DB, "DB", {.yaml = "db"}},
          {&EntityRedis::PoolSize, "PoolSize", {.yaml = "pool_size"}},
          {&EntityRedis::PoolTimeout, "PoolTimeout", {.yaml = "pool_timeout"}},
      },
  };
  return t;
}

// Shared by the four MySQL sections of ConfAPI. Two keys differ from their members: UserName is
// read from "user" and Database from "db".
const base::FieldTable<EntityMysql>& EntityMysql::Fields() {
  static const base::FieldTable<EntityMysql> t{
      "EntityMysql",
      {
          {&EntityMysql::Addr, "Addr", {.yaml = "addr"}},
          {&EntityMysql::UserName, "UserName", {.yaml = "user"}},
          {&EntityMysql::Password, "Password", {.yaml = "password"}},
          {&EntityMysql::Database, "Database", {.yaml = "db"}},
          {&EntityMysql::Charset, "Charset", {.yaml = "charset"}},
          {&EntityMysql::MaxOpen, "MaxOpen", {.yaml = "max_open"}},
          {&EntityMysql::MaxIdle, "MaxIdle", {.yaml = "max_idle"}},
      },
  };
  return t;
}

// Here the database key is "database", not "db" as in the MySQL sections, and the pool key is
// "poollimit" without an underscore.
const base::FieldTable<EntityMongoDBUser>& EntityMongoDBUser::Fields() {
  static const base::FieldTable<EntityMongoDBUser> t{
      "EntityMongoDBUser",
      {
          {&EntityMongoDBUser::Addrs, "Addrs", {.yaml = "addrs"}},
          {&EntityMongoDBUser::User, "User", {.yaml = "user"}},
          {&EntityMongoDBUser::Password, "Password", {.yaml = "password"}},
          {&EntityMongoDBUser::Database, "Database", {.yaml = "database"}},
          {&EntityMongoDBUser::PoolLimit, "PoolLimit", {.yaml = "poollimit"}},
      },
  };
  return t;
}

// The timeout key carries its unit because it is in milliseconds, while the timeouts of the deploy
// and prop server sections are in seconds.
const base::FieldTable<EntityKafka>& EntityKafka::Fields() {
  static const base::FieldTable<EntityKafka> t{
      "EntityKafka",
      {
          {&EntityKafka::Brokers, "Brokers", {.yaml = "brokers"}},
          {&EntityKafka::Topic, "Topic", {.yaml = "topic"}},
          {&EntityKafka::ConnectTimeoutMs, "ConnectTimeoutMs", {.yaml = "connect_timeout_ms"}},
      },
  };
  return t;
}

// Masked changes nothing in this section, so its values appear in log lines as configured.
const base::FieldTable<EntityBrand>& EntityBrand::Fields() {
  static const base::FieldTable<EntityBrand> t{
      "EntityBrand",
      {
          {&EntityBrand::ID, "ID", {.yaml = "id"}},
          {&EntityBrand::Tag, "Tag", {.yaml = "tag"}},
          {&EntityBrand::Domain, "Domain", {.yaml = "domain"}},
          {&EntityBrand::Name, "Name", {.yaml = "name"}},
          {&EntityBrand::Userfrom, "Userfrom", {.yaml = "userfrom"}},
          {&EntityBrand::Client, "Client", {.yaml = "client"}},
          {&EntityBrand::Tel, "Tel", {.yaml = "tel"}},
      },
  };
  return t;
}

const base::FieldTable<EntityPropServer>& EntityPropServer::Fields() {
  static const base::FieldTable<EntityPropServer> t{
      "EntityPropServer",
      {
          {&EntityPropServer::Addr, "Addr", {.yaml = "addr"}},
          {&EntityPropServer::Port, "Port", {.yaml = "port"}},
          {&EntityPropServer::TimeOut, "TimeOut", {.yaml = "timeout"}},
      },
  };
  return t;
}

const base::FieldTable<EntityDeploy>& EntityDeploy::Fields() {
  static const base::FieldTable<EntityDeploy> t{
      "EntityDeploy",
      {
          {&EntityDeploy::BuiltinAppKey, "BuiltinAppKey", {.yaml = "builtin_app_key"}},
          {&EntityDeploy::PayHostBrand1, "PayHostBrand1", {.yaml = "pay_host_brand1"}},
          {&EntityDeploy::PayHostBrand3, "PayHostBrand3", {.yaml = "pay_host_brand3"}},
          {&EntityDeploy::PayHostOther, "PayHostOther", {.yaml = "pay_host_other"}},
          {&EntityDeploy::PartnerKey, "PartnerKey", {.yaml = "partner_key"}},
          {&EntityDeploy::FriendSecret, "FriendSecret", {.yaml = "friend_secret"}},
          {&EntityDeploy::BroadcastIPFrom, "BroadcastIPFrom", {.yaml = "broadcast_ip_from"}},
          {&EntityDeploy::BroadcastIPTo, "BroadcastIPTo", {.yaml = "broadcast_ip_to"}},
          {&EntityDeploy::AllowedNetworks, "AllowedNetworks", {.yaml = "allowed_networks"}},
          {&EntityDeploy::CallbackCallers, "CallbackCallers", {.yaml = "callback_callers"}},
          {&EntityDeploy::OrderTimeout, "OrderTimeout", {.yaml = "order_timeout"}},
          {&EntityDeploy::PeerHTTPTimeout, "PeerHTTPTimeout", {.yaml = "peer_http_timeout"}},
          {&EntityDeploy::ShutdownTimeout, "ShutdownTimeout", {.yaml = "shutdown_timeout"}},
          {&EntityDeploy::PaidRecheckTimeout, "PaidRecheckTimeout",
           {.yaml = "paid_recheck_timeout"}},
          {&EntityDeploy::HTTPMaxConns, "HTTPMaxConns", {.yaml = "http_max_conns"}},
          {&EntityDeploy::HTTPMaxBodyBytes, "HTTPMaxBodyBytes", {.yaml = "http_max_body_bytes"}},
          {&EntityDeploy::HTTPReadTimeout, "HTTPReadTimeout", {.yaml = "http_read_timeout"}},
          {&EntityDeploy::RPCMaxConns, "RPCMaxConns", {.yaml = "rpc_max_conns"}},
          {&EntityDeploy::RPCMaxFrameBytes, "RPCMaxFrameBytes", {.yaml = "rpc_max_frame_bytes"}},
          {&EntityDeploy::RPCIdleTimeout, "RPCIdleTimeout", {.yaml = "rpc_idle_timeout"}},
          {&EntityDeploy::RPCReadTimeout, "RPCReadTimeout", {.yaml = "rpc_read_timeout"}},
          {&EntityDeploy::KafkaDeliveryTimeout, "KafkaDeliveryTimeout",
           {.yaml = "kafka_delivery_timeout"}},
          {&EntityDeploy::MySQLReadTimeout, "MySQLReadTimeout", {.yaml = "mysql_read_timeout"}},
          {&EntityDeploy::MySQLWriteTimeout, "MySQLWriteTimeout", {.yaml = "mysql_write_timeout"}},
          {&EntityDeploy::MongoTimeout, "MongoTimeout", {.yaml = "mongo_timeout"}},
          {&EntityDeploy::MongoPingIdle, "MongoPingIdle", {.yaml = "mongo_ping_idle"}},
          {&EntityDeploy::StalePaidScan, "StalePaidScan", {.yaml = "stale_paid_scan"}},
          {&EntityDeploy::StalePaidAfter, "StalePaidAfter", {.yaml = "stale_paid_after"}},
      },
  };
  return t;
}

// Top of the tree. Several keys cannot be guessed from the member: MysqlVelmoa is read from plain
// "mysql", MongoUser from "mongodb_user" and AppStoreSandbox from "appstore_sandbox".
const base::FieldTable<ConfAPI>& ConfAPI::Fields() {
  static const base::FieldTable<ConfAPI> t{
      "ConfAPI",
      {
          {&ConfAPI::ListenPort, "ListenPort", {.yaml = "listen_port"}},
          {&ConfAPI::AppDomain, "AppDomain", {.yaml = "app_domain"}},
          {&ConfAPI::FriendDomain, "FriendDomain", {.yaml = "friend_domain"}},
          {&ConfAPI::Logs, "Logs", {.yaml = "logs"}},
          {&ConfAPI::Redis, "Redis", {.yaml = "redis"}},
          {&ConfAPI::ByRedis, "ByRedis", {.yaml = "by_redis"}},
          {&ConfAPI::GameRedis, "GameRedis", {.yaml = "game_redis"}},
          {&ConfAPI::MysqlVelmoa, "MysqlVelmoa", {.yaml = "mysql"}},
          {&ConfAPI::MysqlLog, "MysqlLog", {.yaml = "mysql_log"}},
          {&ConfAPI::MysqlExt, "MysqlExt", {.yaml = "mysql_ext"}},
          {&ConfAPI::MysqlMain, "MysqlMain", {.yaml = "mysql_main"}},
          {&ConfAPI::Nacos, "Nacos", {.yaml = "nacos"}},
          {&ConfAPI::Brand, "Brand", {.yaml = "brand"}},
          {&ConfAPI::EnableSyncRecharge, "EnableSyncRecharge", {.yaml = "enable_sync_recharge"}},
          {&ConfAPI::Kafka, "Kafka", {.yaml = "kafka"}},
          {&ConfAPI::MongoUser, "MongoUser", {.yaml = "mongodb_user"}},
          {&ConfAPI::Vantu, "Vantu", {.yaml = "vantu"}},
          {&ConfAPI::PropServer, "PropServer", {.yaml = "prop_server"}},
          {&ConfAPI::Server, "Server", {.yaml = "server"}},
          {&ConfAPI::AppStoreSandbox, "AppStoreSandbox", {.yaml = "appstore_sandbox"}},
          {&ConfAPI::Deploy, "Deploy", {.yaml = "deploy"}},
      },
  };
  return t;
}

namespace {

void Mask(std::string& secret) {
  // An empty secret stays empty, so a log line still shows whether one was configured. The mask
  // has a fixed length and does not give away that of the secret.
  if (!secret.empty()) secret = kMasked;
}

}  // namespace

ConfAPI Masked(const ConfAPI& c) {
  ConfAPI m = c;
  for (EntityRedis* r : {&m.Redis, &m.ByRedis, &m.GameRedis}) Mask(r->Pwd);
  for (EntityMysql* s : {&m.MysqlVelmoa, &m.MysqlLog, &m.MysqlExt, &m.MysqlMain}) {
    Mask(s->Password);
  }
  Mask(m.MongoUser.Password);
  Mask(m.Vantu.AuthKey);
  Mask(m.Nacos.Key);
  if (m.Server) Mask(m.Server->Key);
  for (std::string* s : {&m.Deploy.BuiltinAppKey, &m.Deploy.PartnerKey, &m.Deploy.FriendSecret}) {
    Mask(*s);
  }
  for (auto& [app, key] : m.Deploy.CallbackCallers) Mask(key);
  return m;
}

// Masking has to come before the conversion to text, because the text form holds whatever values
// the record has at that moment.
std::string RecordLine(const ConfAPI& c) { return base::Text(base::Value(Masked(c)), true); }

}  // namespace configs
