/*
 * Keeps one configuration record behind a reader-writer lock and hands out copies of its parts.
 * The getters pass a lambda to Read, which copies the wanted field under the shared lock;
 * reloadOnChange passes a changed record to reload, which swaps it in under the exclusive lock.
 * GetVantuOption differs: it gives out the address of a section together with the lock that guards
 * it.
 */
#include "configs/config.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/no_destructor.h"
#include "base/sprintf.h"
#include "base/stdout.h"
#include "common/logs/logs.h"
#include "platform/net/cidr.h"

namespace configs {
namespace {

// The record in force and its lock. Never destroyed: request tasks may still read it while the
// process ends. `conf` is only ever assigned to, so the address of its `vantu` section that the
// Vantu client keeps stays valid.
struct State {
  base::RWLock mu;
  ConfAPI conf;
};

State& S() {
  static base::NoDestructor<State> s;
  return *s;
}

// Runs fn on the record in force under the read side and gives its result.
template <class F>
auto Read(F fn) {
  State& s = S();
  std::shared_lock<base::RWLock> l(s.mu);
  // The result is built as a value before the shared lock is released, so no caller is left with a
  // reference into the record.
  return fn(s.conf);
}

platform::redis::Options RedisOptions(const EntityRedis& r) {
  platform::redis::Options o;
  o.addr = r.Addr;
  o.password = r.Pwd;
  // The clamp saturates where a bare cast would wrap: 4294967297 becomes 2147483647 instead of 1.
  o.db = static_cast<int>(std::clamp<int64_t>(r.DB, INT_MIN, INT_MAX));
  o.pool_size = static_cast<int>(std::clamp<int64_t>(r.PoolSize, INT_MIN, INT_MAX));
  // A negative time-out becomes 0.
  o.pool_timeout = std::chrono::seconds(std::clamp<int64_t>(r.PoolTimeout, 0, INT_MAX));
  return o;
}

}  // namespace

base::Status reload(ConfAPI newConf) {
  State& s = S();
  std::unique_lock<base::RWLock> l(s.mu);
  if (newConf.ListenPort == 0) return base::Fail("load fail new config");
  base::StdoutLine(RecordLine(newConf));
  s.conf = std::move(newConf);
  base::StdoutLine("load new config");
  base::StdoutLine(RecordLine(s.conf));
  // This refers into the record, which the exclusive lock keeps in place until return; nothing
  // called from here may use the getters, as they would wait for this same lock.
  const EntityLogs& logs = s.conf.Logs;
  common::logs::Init(logs.Dir, logs.File,
                     static_cast<int>(std::clamp<int64_t>(logs.Level, INT_MIN, INT_MAX)),
                     logs.SaveFile);
  return {};
}

void reloadOnChange(const ConfAPI& refreshed, const common::configclient::ChangeEvent&,
                    const base::Status& decode_err) {
  // A Status is true on success, so this branch is taken when decoding failed, despite the
  // parameter's name.
  if (!decode_err) {
    base::StdoutLine(base::Sprintf("failed to reload config: %s", decode_err.error().Text()));
    return;
  }
  if (base::Status st = reload(refreshed); !st) {
    base::StdoutLine(
        base::Sprintf("failed to reconnection thirdparty service: %s", st.error().Text()));
  }
}

int64_t GetListenPort() {
  return Read([](const ConfAPI& c) { return c.ListenPort; });
}

std::optional<ziruvar::Config> GetServer() {
  return Read([](const ConfAPI& c) { return c.Server; });
}

EntityPropServer GetPropServer() {
  return Read([](const ConfAPI& c) { return c.PropServer; });
}

bool GetEanbleSyncRecharge() {
  return Read([](const ConfAPI& c) { return c.EnableSyncRecharge; });
}

std::string GetFriendDomain() {
  return Read([](const ConfAPI& c) { return c.FriendDomain; });
}

EntityBrand GetBrand() {
  return Read([](const ConfAPI& c) { return c.Brand; });
}

EntityMongoDBUser GetMongoUser() {
  return Read([](const ConfAPI& c) { return c.MongoUser; });
}

platform::redis::Options GetRedisOptions() {
  return Read([](const ConfAPI& c) { return RedisOptions(c.Redis); });
}

platform::redis::Options GetByRedisOptions() {
  return Read([](const ConfAPI& c) { return RedisOptions(c.ByRedis); });
}

platform::redis::Options GetGameRedisOptions() {
  return Read([](const ConfAPI& c) { return RedisOptions(c.GameRedis); });
}

EntityDeploy GetDeploy() {
  return Read([](const ConfAPI& c) { return c.Deploy; });
}

bool IsAllowedCaller(std::string_view address) {
  // The networks are copied out first, so matching the address runs without the lock and does not
  // hold up a reload.
  std::vector<std::string> networks =
      Read([](const ConfAPI& c) { return c.Deploy.AllowedNetworks; });
  return platform::net::InNetworks(address, networks);
}

ConfAPI GetConf() {
  return Read([](const ConfAPI& c) { return c; });
}

vantuclient::OptionRef GetVantuOption() {
  State& s = S();
  return vantuclient::OptionRef(&s.conf.Vantu, &s.mu);
}

}  // namespace configs
