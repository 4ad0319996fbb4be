/*
 * Resolves the app and version records a request names and merges its encrypted parameters into
 * the working set. GetApp builds cache keys from app, channel and version and copies the records
 * out of dao::Caches(). AuchCodeParser mixes the app record's key into its decryption key, so the
 * lookup has to come first, and CheckBuiltinApp belongs before both. The cache maps are shared
 * between requests: lookups take the shared lock, the built-in entry is written under the
 * exclusive one.
 */
#include "handler/get_app.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/sprintf.h"
#include "common/logs/logs.h"
#include "common/utils/authcode.h"
#include "common/utils/utils.h"
#include "configs/conf.h"
#include "configs/config.h"

namespace handler {
namespace logs = common::logs;

namespace {

constexpr int64_t kBuiltinProductId = 12;

// The record for a log line, its app key masked.
std::string AppText(const dao::Apps& a) {
  // An empty app key prints as empty, so the log still tells a missing key from a masked one.
  return base::Sprintf("{ProductId:%d AppId:%d ChannelId:%d PlatformId:%d AppKey:%s}", a.ProductId,
                       a.AppId, a.ChannelId, a.PlatformId,
                       a.AppKey.empty() ? "" : configs::kMasked);
}

// Returns a copy, since a reference into the map would outlive the lock.
dao::Versions FindVersion(const std::string& key) {
  std::shared_lock read(dao::Caches().mu);
  auto it = dao::Caches().versionMap.find(key);
  if (it == dao::Caches().versionMap.end()) {
    logs::Error("version not find:", logs::Outside(key));
    return {};
  }
  return it->second;
}

// A miss is not final: GetApp sees the empty AppKey and turns to the fallback list.
dao::Apps FindApp(const std::string& key) {
  std::shared_lock read(dao::Caches().mu);
  auto it = dao::Caches().appMap.find(key);
  if (it == dao::Caches().appMap.end()) {
    logs::Error("apps not find :", logs::Outside(key));
    return {};
  }
  return it->second;
}

// Splits a decrypted body as a URL query; the first pair that does not unescape is the error.
base::Result<ParmMap> ParseDecrypted(std::string_view text) {
  ParmMap out;
  size_t start = 0;
  // "a=1&b=2" has 7 bytes: pairs start at 0 and 4, then start becomes 8 and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find_first_of("&;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    // Splits at the first "=", so "k=a=b" has the value "a=b"; a pair without "=" is all name with
    // an empty value.
    size_t eq = pair.find('=');
    auto name = platform::http::QueryUnescape(pair.substr(0, eq));
    if (!name) return std::unexpected(name.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = platform::http::QueryUnescape(pair.substr(eq + 1));
      if (!v) return std::unexpected(v.error());
      value = std::move(*v);
    }
    out.try_emplace(std::move(*name), std::move(value));  // the first value of a name
  }
  return out;
}

}  // namespace

std::string VersionKeyPart(std::string_view version) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 5) return std::string(version);
  return std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
}

std::pair<dao::Apps, dao::Versions> GetApp(const std::string& appID, const std::string& channelID,
                                           const std::string& version) {
  dao::Versions ver;
  std::string appKey;
  if (channelID == "31" && appID == "264") {
    ver = FindVersion("264_818_" + VersionKeyPart(version));
    appKey = "264_818";
  } else if (channelID == "31") {
    appKey = appID + "_31";
    if (appID == "263" && configs::IsBuiltinAppKey(configs::GetDeploy().BuiltinAppKey)) {
      dao::Apps builtin{.ProductId = kBuiltinProductId,
                        .AppId = common::utils::Atoi(appID),
                        .ChannelId = common::utils::Atoi(channelID),
                        .PlatformId = 0,
                        .AppKey = configs::GetDeploy().BuiltinAppKey};
      // The exclusive lock ends with this block. FindApp below locks the same mutex, which is not
      // recursive, so holding it longer would deadlock.
      std::unique_lock write(dao::Caches().mu);
      dao::Caches().appMap[appKey] = std::move(builtin);
    }
  } else {
    ver = FindVersion(appID + "_" + channelID + "_" + VersionKeyPart(version));
    appKey = appID + "_" + channelID;
  }
  dao::Apps app = FindApp(appKey);
  if (channelID == "31" && appID == "264") logs::Debug(AppText(app));
  // Covers both a miss and a cached record without a key. When the fallback list has no entry
  // either, the result is a zero record, even if the cached one had ids.
  if (app.AppKey.empty()) {
    std::shared_lock read(dao::Caches().mu);
    auto it = dao::Caches().appConfigMap.find(appKey);
    app = it == dao::Caches().appConfigMap.end() ? dao::Apps{} : it->second;
  }
  return {app, ver};
}

base::Status CheckBuiltinApp(std::string_view appID, std::string_view channelID) {
  if (appID != "263" || channelID != "31") return {};
  // GetApp does not refuse by itself: with a malformed key it merely skips the write and uses what
  // the cache holds.
  if (configs::IsBuiltinAppKey(configs::GetDeploy().BuiltinAppKey)) return {};
  return base::Fail(
      "deploy.builtin_app_key is not 32 hex digits: order of app 263 on channel 31 refused");
}

base::Status AuchCodeParser(std::string_view body, ParmMap& parmMap, const dao::Apps& app) {
  if (body.empty()) return {};
  std::string text(body);
  // Restores the base64 alphabet: "ab-c,d" becomes "ab/c+d". Here "-" stands for "/", unlike in
  // the common URL-safe base64.
  for (char& ch : text) {
    if (ch == '-') {
      ch = '/';
    } else if (ch == ',') {
      ch = '+';
    }
  }
  logs::Debug("解密前：", logs::Outside(text));
  const std::string& appID = parmMap["app_id"];
  // Made before the merge, so an app_id inside the body has no part in the key.
  std::string key = appID + app.AppKey + appID;
  std::string plain = common::utils::Authcode(text, false, key);
  logs::Debug("解密后：", logs::Outside(MaskedQuery(plain)));
  // Also refuses a readable text that holds a single pair.
  if (plain.find('&') == std::string::npos) {
    logs::Error("参数解析失败!");
    return base::Fail("参数解析失败!");
  }
  logs::Info("解密后:", logs::Outside(MaskedQuery(plain)));
  base::Result<ParmMap> parsed = ParseDecrypted(plain);
  if (!parsed) {
    logs::Error("参数解析转换失败");
    return base::Fail("参数解析转换失败!");
  }
  // Body parameters win over form and path values, app_id and userid included, so values taken
  // from parmMap earlier may differ afterwards.
  for (auto& [name, value] : *parsed) parmMap[name] = std::move(value);
  return {};
}

}  // namespace handler
