// The process-wide service configuration: loaded from the configuration service at start-up,
// replaced whole under a writer-preferring lock on every change, and read through accessors that
// each give a copy, so a reader sees the whole old or the whole new record, never a mix.
//
//   configs::InitConfig();                            // first in start-up
//   if (configs::SendsPromotionTotals(configs::GetBrand().ID)) { ... }  // any task, any time
//   vantuclient::Connect(configs::GetVantuOption());  // the live `vantu` section and its lock
//
// A change only replaces the record and re-initialises the logger; connections, clients and
// listeners keep the settings they were opened with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rwlock.h"
#include "common/configclient/client.h"
#include "configs/conf.h"
#include "platform/redis/reply.h"
#include "vantuclient/option.h"
#include "ziruvar/config.h"

namespace configs {

// Loads the configuration from the configuration service, applies it and subscribes to its
// changes. The client's settings come from the environment (or apollo.json), where the
// deployment sets apollo_tagname=yaml and apollo_onenamespacemode=1: the record's keys are its
// YAML keys, served as the content of one YAML namespace. Stops the process with "failed to
// init apollo: %s" when the client cannot start or decode, and with "load fail new config"
// when the record has no listen_port. Called once, first in start-up; blocks until the first
// poll and the namespace fetches have ended (bounded by the options' time-outs).
void InitConfig(const common::configclient::ClientOptions& options = {});

// Applies a record: refuses one whose listen_port is 0 with "load fail new config" (the
// record in force stays); otherwise writes the new record, replaces the one in force, writes
// "load new config" and the applied record (one line each on standard output, secrets masked)
// and re-initialises the logger from its logs section. Holds the write side of the lock
// throughout.
base::Status reload(ConfAPI newConf);

// The change callback, run on the configuration client's change task once the client has
// re-decoded the configuration into `refreshed` (decode_err set when that failed and
// `refreshed` kept its contents): writes "failed to reload config: %s" on a decode error,
// otherwise applies a copy of `refreshed` and writes "failed to reconnection thirdparty
// service: %s" when it is refused. The event itself is not read.
void reloadOnChange(const ConfAPI& refreshed, const common::configclient::ChangeEvent& event,
                    const base::Status& decode_err);

// --- accessors: each takes the read side of the lock and gives a copy ---
int64_t GetListenPort();
// The `server` section; absent when the configuration has none (the RPC service cannot start).
std::optional<ziruvar::Config> GetServer();
EntityPropServer GetPropServer();
bool GetEanbleSyncRecharge();
std::string GetFriendDomain();
EntityBrand GetBrand();
EntityMongoDBUser GetMongoUser();
// Redis client options of the `redis`, `by_redis` and `game_redis` sections: address, password,
// database, pool size and pool time-out (seconds); every other option the client's default.
platform::redis::Options GetRedisOptions();
platform::redis::Options GetByRedisOptions();
platform::redis::Options GetGameRedisOptions();
// The deploy section: keys shared with peers, pay hosts, caller networks, peer deadlines.
EntityDeploy GetDeploy();
// deploy.mongo_ping_idle alone, read on every MongoDB access without copying the section.
int64_t GetMongoPingIdle();
// deploy.order_timeout alone, read on every order without copying the section.
int64_t GetOrderTimeout();
// Whether a caller's address ("ip", "ip:port" or "[ip]:port") lies in one of the networks of
// deploy.allowed_networks. Entries that are not CIDR blocks match nothing.
bool IsAllowedCaller(std::string_view address);
// Whether app names a caller of deploy.callback_callers and key is that caller's key (compared
// in constant time). False for every caller while the setting is empty.
bool IsCallbackCaller(std::string_view app, std::string_view key);

// The forms the deploy section's secrets must have to be used; a secret of another form counts
// as not set. The partner key and the built-in app key: 32 hex digits. The friends-circle
// secret: 8 ASCII letters and digits.
bool IsPartnerKey(std::string_view key);
bool IsBuiltinAppKey(std::string_view key);
bool IsFriendSecret(std::string_view secret);

// The start-up lines about callers and secrets: one information line with the allowed networks,
// then one error line for an empty deploy.callback_callers and one for each secret of the wrong
// form, each naming the setting, never a value.
void LogDeploySettings();

// The whole record in force (start-up reads the Kafka brokers and opens the connections from it).
ConfAPI GetConf();

// The live `vantu` section of the record in force and the configuration's lock. The section is
// replaced in place on every change, so the Vantu client sees the values served now at every
// call; it never links to this module.
vantuclient::OptionRef GetVantuOption();

}  // namespace configs
