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
#include "base/strings.h"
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

int64_t GetMongoPingIdle() {
  return Read([](const ConfAPI& c) { return c.Deploy.MongoPingIdle; });
}

int64_t GetOrderTimeout() {
  return Read([](const ConfAPI& c) { return c.Deploy.OrderTimeout; });
}

bool IsAllowedCaller(std::string_view address) {
  // The networks are copied out first, so matching the address runs without the lock and does not
  // hold up a reload.
  std::vector<std::string> networks =
      Read([](const ConfAPI& c) { return c.Deploy.AllowedNetworks; });
  return platform::net::InNetworks(address, networks);
}

bool IsCallbackCaller(std::string_view app, std::string_view key) {
  return Read([&](const ConfAPI& c) {
    auto it = c.Deploy.CallbackCallers.find(std::string(app));
    // A caller listed without a key is not a caller: an empty key proves nothing.
    return it != c.Deploy.CallbackCallers.end() && !it->second.empty() &&
           base::ConstantTimeEqual(key, it->second);
  });
}

namespace {

bool IsHex(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool IsLetterOrDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool Every(std::string_view text, size_t size, bool (*of)(char)) {
  return text.size() == size && std::all_of(text.begin(), text.end(), of);
}

}  // namespace

bool IsPartnerKey(std::string_view key) { return Every(key, 32, IsHex); }
bool IsBuiltinAppKey(std::string_view key) { return Every(key, 32, IsHex); }
bool IsFriendSecret(std::string_view secret) { return Every(secret, 8, IsLetterOrDigit); }

void LogDeploySettings() {
  const EntityDeploy d = GetDeploy();
  common::logs::Infof("allowed networks of the internal routes and the RPC port: %v",
                      d.AllowedNetworks);
  if (d.CallbackCallers.empty()) {
    common::logs::Error("deploy.callback_callers is empty: every payment confirmation is refused");
  }
  if (!IsPartnerKey(d.PartnerKey)) {
    common::logs::Error(
        "deploy.partner_key is not 32 hex digits: partner notifications are refused");
  }
  if (!IsBuiltinAppKey(d.BuiltinAppKey)) {
    common::logs::Error(
        "deploy.builtin_app_key is not 32 hex digits: orders of app 263 on channel 31 are refused");
  }
  if (!IsFriendSecret(d.FriendSecret)) {
    common::logs::Error(
        "deploy.friend_secret is not 8 letters and digits: friends-circle deliveries fail");
  }
}

ConfAPI GetConf() {
  return Read([](const ConfAPI& c) { return c; });
}

vantuclient::OptionRef GetVantuOption() {
  State& s = S();
  return vantuclient::OptionRef(&s.conf.Vantu, &s.mu);
}

}  // namespace configs
