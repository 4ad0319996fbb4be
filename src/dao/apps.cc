#include "dao/apps.h"

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/no_destructor.h"
#include "common/db/db.h"
#include "common/logs/logs.h"
#include "configs/catalogue.h"
#include "configs/conn.h"

namespace dao {

const base::FieldTable<Apps>& Apps::Fields() {
  static const base::FieldTable<Apps> t{
      "Apps",
      {
          {&Apps::ProductId, "ProductId", {.json = "product_id", .sql = "product_id"}},
          {&Apps::AppId, "AppId", {.json = "app_id", .sql = "app_id"}},
          {&Apps::ChannelId, "ChannelId", {.json = "channel_id", .sql = "channel_id"}},
          {&Apps::PlatformId, "PlatformId", {.json = "platform_id", .sql = "platform_id"}},
          {&Apps::AppKey, "AppKey", {.json = "app_key", .sql = "app_key"}},
      },
  };
  return t;
}

// The version queries select the first five of these columns; the last three entries have no
// source there.
const base::FieldTable<Versions>& Versions::Fields() {
  static const base::FieldTable<Versions> t{
      "Versions",
      {
          {&Versions::AppId, "AppId", {.json = "app_id", .sql = "app_id"}},
          {&Versions::ChannelId, "ChannelId", {.json = "channel_id", .sql = "channel_id"}},
          {&Versions::Version, "Version", {.json = "version", .sql = "version"}},
          {&Versions::IsReview, "IsReview", {.json = "is_review", .sql = "is_review"}},
          {&Versions::Status, "Status", {.json = "status", .sql = "status"}},
          {&Versions::AppKey, "AppKey", {.json = "app_key", .sql = "app_key"}},
          {&Versions::ProductId, "ProductId", {.json = "product_id", .sql = "product_id"}},
          {&Versions::PlatformId, "PlatformId", {.json = "platform_id", .sql = "platform_id"}},
      },
  };
  return t;
}

AppCaches& Caches() {
  static base::NoDestructor<AppCaches> caches;
  return *caches;
}

namespace {

// The WHERE clause is already complete, so further conditions are appended with a leading " AND"
// and the order clause comes last. DISTINCT drops repeated rows that the join yields.
constexpr char kVersionSelect[] =
    "SELECT DISTINCT vr.app_id,vr.channel_id,v.version,v.is_review,v.`status` FROM versions "
    "v,versions_relation vr WHERE v.id = vr.vid  AND v.game_id = 0 AND v.parent_vid = 0 and "
    "v.`status`>1";
constexpr char kVersionOrder[] =
    " ORDER BY vr.app_id,vr.channel_id,v.version,v.is_review,v.`status`";
// The trailing space lets SetAppMap append its WHERE directly.
constexpr char kAppSelect[] = "SELECT product_id,app_id,channel_id,platform_id,app_key FROM apps ";

// App 264 on channel 818 gives "264_818", the form readers must use to look it up.
std::string KeyOf(const Apps& a) {
  return std::to_string(a.AppId) + "_" + std::to_string(a.ChannelId);
}

std::string KeyOf(const Versions& v) {
  return std::to_string(v.AppId) + "_" + std::to_string(v.ChannelId) + "_" + v.Version;
}

// A notice's value as a statement parameter: a whole number as its decimal text, anything else
// as it came (a text stays a text, an absent value binds NULL and matches nothing).
base::Value NoticeParam(const base::Value& v) {
  // A JSON number may arrive as a double: 264.0 becomes "264". The finite test keeps out NaN and
  // infinity, and the 9.2e18 bound keeps the cast inside int64_t, whose largest value is about
  // 9.22e18; beyond it the cast would be undefined. A fraction such as 1.5 falls through and is
  // bound unchanged.
  if (const double* f = v.AsFloat();
      f && std::isfinite(*f) && std::trunc(*f) == *f && std::fabs(*f) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(*f));
  }
  if (const int64_t* i = v.AsInt()) return std::to_string(*i);
  if (const uint64_t* u = v.AsUint()) return std::to_string(*u);
  return v;
}

// Runs a selection of records into rows, logging the statement at debug level and an error at
// error level; rows holds what was read (all of them, or those before the error).
template <class R>
base::Status Select(std::vector<R>& rows, const std::string& sql,
                    const common::db::Args& args = {}) {
  common::logs::Debug(args.empty() ? sql : sql + " " + base::Text(base::Value(args)));
  base::Status st = configs::mySQLMain().Query2(sql, &rows, args);
  if (!st) common::logs::Error(st.error());
  return st;
}

}  // namespace

base::Status InitVersion() {
  std::vector<Versions> rows;
  base::Status st = Select(rows, std::string(kVersionSelect) + kVersionOrder);
  std::map<std::string, Versions> fresh;
  for (Versions& v : rows) {
    std::string key = KeyOf(v);
    fresh.insert_or_assign(std::move(key), std::move(v));
  }
  AppCaches& c = Caches();
  std::unique_lock write(c.mu);
  c.versionMap.swap(fresh);  // the old map is freed after the lock
  return st;
}

base::Status InitApp() {
  std::vector<Apps> rows;
  base::Status st = Select(rows, kAppSelect);
  std::map<std::string, Apps> fresh;
  for (Apps& a : rows) {
    std::string key = KeyOf(a);
    fresh.insert_or_assign(std::move(key), std::move(a));
  }
  {
    AppCaches& c = Caches();
    std::unique_lock write(c.mu);
    c.appMap.swap(fresh);  // the old map is freed after the lock
  }
  // The file's error leaves what was decoded before it; the app table above is already in place.
  (void)initDBApps();
  return st;
}

base::Status initDBApps() {
  std::map<std::string, Apps> fresh;
  // The file is decoded before the lock is taken, so readers are not held up by it. The swap
  // follows whatever the status is.
  base::Status st = configs::DecodeCatalogue(kDBAppsFile, fresh);
  AppCaches& c = Caches();
  std::unique_lock write(c.mu);
  c.appConfigMap.swap(fresh);  // the old map is freed after the lock
  return st;
}

base::Status SetAppMap(const base::Value& appid, const base::Value& channelid) {
  std::vector<Apps> rows;
  base::Status st = Select(rows, std::string(kAppSelect) + "WHERE app_id = ? AND channel_id = ?",
                           {NoticeParam(appid), NoticeParam(channelid)});
  if (rows.empty()) return st;
  std::string key = KeyOf(rows.front());
  {
    AppCaches& c = Caches();
    std::unique_lock write(c.mu);
    c.appMap.insert_or_assign(std::move(key), std::move(rows.front()));
  }
  common::logs::Debug("app信息缓存更新完成");
  return st;
}

base::Status SetVersionMap(const base::Value& appid, const base::Value& channelid,
                           const base::Value& version) {
  std::vector<Versions> rows;
  base::Status st =
      Select(rows,
             std::string(kVersionSelect) +
                 " AND vr.app_id = ? AND vr.channel_id = ? AND v.version = ?" + kVersionOrder,
             {NoticeParam(appid), NoticeParam(channelid), NoticeParam(version)});
  if (rows.empty()) return st;
  std::string key = KeyOf(rows.front());
  {
    AppCaches& c = Caches();
    std::unique_lock write(c.mu);
    c.versionMap.insert_or_assign(std::move(key), std::move(rows.front()));
  }
  common::logs::Debug("version信息缓存更新完成");
  return st;
}

}  // namespace dao
