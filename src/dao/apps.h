// The app and version caches of the order path: the app records of table `apps`, the version
// records of `versions` joined with `versions_relation` (both in the main database) and the
// fallback app list of yamls/dbapps.yaml. Start-up fills them; afterwards the Redis subscription
// (options/redis_sub.h) reloads one record at a time. The three maps share one read-write lock:
// readers take the read side and copy what they need, writers take the write side.
//
//   dao::Apps app;
//   {
//     std::shared_lock read(dao::Caches().mu);
//     auto it = dao::Caches().appMap.find("264_818");
//     if (it != dao::Caches().appMap.end()) app = it->second;
//   }
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"
#include "base/record.h"
#include "base/rwlock.h"
#include "base/value.h"

namespace dao {

// One app: SQL columns and JSON keys product_id, app_id, channel_id, platform_id, app_key; the
// YAML keys of dbapps.yaml are the field names in lower case.
struct Apps {
  int64_t ProductId = 0;
  int64_t AppId = 0;
  int64_t ChannelId = 0;
  int64_t PlatformId = 0;
  std::string AppKey{};  // a secret: the key of the app's encrypted request bodies

  bool operator==(const Apps&) const = default;
  static const base::FieldTable<Apps>& Fields();
};

// One client version of an app on a channel. AppKey, ProductId and PlatformId are not selected
// by the queries here and stay empty.
struct Versions {
  int64_t AppId = 0;
  int64_t ChannelId = 0;
  std::string Version{};
  int64_t IsReview = 0;
  int64_t Status = 0;
  std::string AppKey{};
  int64_t ProductId = 0;
  int64_t PlatformId = 0;

  bool operator==(const Versions&) const = default;
  static const base::FieldTable<Versions>& Fields();
};

// The three caches under their one lock. The order path's lookup reads them (and writes one
// built-in app entry) under the same lock.
struct AppCaches {
  base::RWLock mu;
  std::map<std::string, Versions> versionMap;  // "<app_id>_<channel_id>_<version>"
  std::map<std::string, Apps> appMap;          // "<app_id>_<channel_id>"
  std::map<std::string, Apps> appConfigMap;    // the keys of dbapps.yaml ("<app_id>_<channel_id>")
};

// The process-wide caches.
AppCaches& Caches();

// The file of the fallback app list, relative to the executable's directory.
inline constexpr char kDBAppsFile[] = "yamls/dbapps.yaml";

// Replaces versionMap by the versions of status above 1 (of game 0, without parent) in the main
// database. Rows come ordered by app, channel, version, review flag and status, and a later row
// replaces an earlier one of the same key, so the highest review flag, then status, wins. A
// database error is logged and is the result; the rows read before it are kept all the same.
base::Status InitVersion();

// Replaces appMap by every row of `apps` (the last row of a key wins; a database error is logged
// and is the result, the rows read before it being kept), then appConfigMap by initDBApps, whose
// error is not part of the result (a missing or bad file leaves the fallback list as decoded).
base::Status InitApp();

// Replaces appConfigMap by the mapping of yamls/dbapps.yaml (comments removed). A missing file
// gives an empty map; a file that does not decode gives what was decoded before the error, and
// the error.
base::Status initDBApps();

// Reloads one app record, the parameters taken as the notice gave them (a JSON number or a
// text; a whole number is bound as its decimal text). The first row found replaces the cached
// record under its own key; with no row nothing changes (a deleted app stays cached) and there is
// no error. A database error is logged and is the result (a row read before it is still stored).
base::Status SetAppMap(const base::Value& appid, const base::Value& channelid);

// Reloads one version record like SetAppMap. The first row found wins, that is the lowest review
// flag, then status (unlike InitVersion, where the last wins).
base::Status SetVersionMap(const base::Value& appid, const base::Value& channelid,
                           const base::Value& version);

}  // namespace dao
