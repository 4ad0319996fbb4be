// The MongoDB handle of the user records.
#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "base/no_destructor.h"
#include "base/stdout.h"
#include "common/logs/logs.h"
#include "configs/config.h"
#include "configs/conn.h"
#include "configs/conn_internal.h"
#include "platform/mongo/client.h"

namespace configs {
namespace {

// The mutex covers the pointer alone; dialling and pinging happen outside it.
struct MongoState {
  std::mutex mu;
  std::shared_ptr<platform::mongo::Client> client;  // null without MongoDB
};

MongoState& M() {
  static base::NoDestructor<MongoState> m;
  return *m;
}

}  // namespace

base::Status initMongoDB() {
  EntityMongoDBUser m = GetMongoUser();
  // The handle is not touched here, so without a configured pool it stays null and
  // GetMongoInstance gives null.
  if (m.PoolLimit <= 0) {
    base::StdoutLine("[mongodb]还未配置");
    return {};
  }
  return InitMongoUser(m.Addrs, m.User, m.Password, m.Database, m.PoolLimit);
}

base::Status InitMongoUser(const std::vector<std::string>& addrs, const std::string& user,
                           const std::string& password, const std::string& database,
                           int64_t poolLimit) {
  platform::mongo::Options o;
  o.addrs = addrs;
  o.user = user;
  o.password = password;
  o.database = database;
  o.pool_limit = static_cast<int>(std::clamp<int64_t>(poolLimit, 0, INT_MAX));
  o.connect_timeout = std::chrono::seconds(5);
  // Socket waits, server selection and the handshake of a new connection end at the deploy
  // bound, so a hung server fails a call instead of holding it.
  if (int64_t bound = GetDeploy().MongoTimeout; bound > 0) {
    o.server_selection_timeout = std::chrono::seconds(bound);
    o.socket_timeout = std::chrono::seconds(bound);
    o.connect_timeout = std::min<std::chrono::milliseconds>(o.connect_timeout, o.socket_timeout);
  }
  base::Result<std::shared_ptr<platform::mongo::Client>> client =
      platform::mongo::Client::Connect(o);
  if (!client) return base::Fail(client.error());
  std::lock_guard<std::mutex> l(M().mu);
  M().client = *std::move(client);
  return {};
}

std::shared_ptr<platform::mongo::Client> GetMongoInstance() {
  std::shared_ptr<platform::mongo::Client> client;
  {
    std::lock_guard<std::mutex> l(M().mu);
    client = M().client;
  }
  if (client == nullptr) return nullptr;
  // A handle in use answers for itself: it is checked only after a failure of one of its
  // connections, or once it has been idle for deploy.mongo_ping_idle, when its connections may
  // have been closed under it.
  platform::mongo::Client::LastUse used = client->Used();
  if (!used.failed && used.ago < std::chrono::seconds(GetMongoPingIdle())) return client;
  if (base::Status st = client->Ping(); !st) {
    common::logs::Error("[mongodb]断线重连:", st.error().Text());
    // Broken connections go; the caller's operation connects anew and succeeds or fails alone.
    client->Refresh();
    ReconnectPause(std::chrono::seconds(1));
  }
  return client;
}

namespace testing {

void SetMongoUser(std::shared_ptr<platform::mongo::Client> client) {
  std::lock_guard<std::mutex> l(M().mu);
  M().client = std::move(client);
}

}  // namespace testing
}  // namespace configs
