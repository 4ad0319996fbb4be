/*
 * Serves a configuration service over loopback HTTP from releases held in memory. Publishing
 * replaces a namespace's release, gives it a new notification id and wakes the held polls; a
 * client learns of the change from the notifications route and then fetches the values from the
 * configs route. Request handlers and control methods run on different threads and share the
 * releases, switches and counters under one mutex, with a condition variable for the long polls.
 * Stopping must wake those polls before the server is shut down.
 */
#include "standins/apollo.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/strings.h"

namespace standins {
namespace {

constexpr size_t kMaxRecorded = 1000;

using Json = nlohmann::ordered_json;

// One entry of a poll: a namespace and the notification id the client last saw, left at 0 when the
// entry has no integer id.
struct Watched {
  std::string ns;
  int64_t id = 0;
};

// Bounds the replaced releases kept per namespace as bases for incremental replies; a client with
// an older key gets the full configuration.
constexpr size_t kEarlierReleases = 16;

// The namespace the service means by a name: "N.properties", in any letter case, is N.
std::string StripProperties(const std::string& ns) {
  constexpr std::string_view kSuffix = ".properties";
  // Without this check the subtraction below would wrap around for names shorter than the suffix.
  if (ns.size() < kSuffix.size()) return ns;
  return base::AsciiLower(std::string_view(ns).substr(ns.size() - kSuffix.size())) == kSuffix
             ? ns.substr(0, ns.size() - kSuffix.size())
             : ns;
}

// The client's notification list without its unnamed entries; nullopt when it is not an array
// of objects or no entry has a name.
std::optional<std::vector<Watched>> ParseWatched(const std::string& text) {
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line tests.
  Json list = Json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::vector<Watched> out;
  for (const auto& item : list) {
    if (!item.is_object()) return std::nullopt;
    Watched w;
    if (auto it = item.find("namespaceName"); it != item.end() && it->is_string()) {
      w.ns = StripProperties(it->get<std::string>());
    }
    if (auto it = item.find("notificationId"); it != item.end() && it->is_number_integer()) {
      w.id = it->get<int64_t>();
    }
    // A bare ".properties" is stripped to nothing, so it is dropped here like an entry without a
    // name.
    if (!w.ns.empty()) out.push_back(std::move(w));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

Apollo::Apollo(ApolloOptions options) : options_(options) {
  server_.Get("/notifications/v2", [this](platform::http::Context& c) { Notifications(c); });
  server_.Get("/configs/:app_id/:cluster/:namespace",
              [this](platform::http::Context& c) { Configs(c); });
}

Apollo::~Apollo() { Stop(); }

base::Status Apollo::Start(int port) {
  auto st = server_.Start("127.0.0.1:" + std::to_string(port));
  if (st) started_ = true;
  return st;
}

// The flag is set under the mutex so that a poll cannot test it, miss the notification and then
// sleep on.
void Apollo::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.Stop();
}

std::string Apollo::Address() const { return server_.LoopbackAddress(); }

std::string Apollo::Publish(const std::string& app_id, const std::string& cluster,
                            const std::string& ns,
                            std::map<std::string, std::string> configurations) {
  std::string key;
  {
    std::lock_guard lock(mu_);
    Release& r = releases_[{app_id, cluster, StripProperties(ns)}];
    // An empty key means the map has just created this entry, so there is no earlier release to
    // keep.
    if (!r.release_key.empty()) {
      r.earlier[r.release_key] = r.configurations;
      // Release keys sort in publishing order: the oldest goes first.
      if (r.earlier.size() > kEarlierReleases) r.earlier.erase(r.earlier.begin());
    }
    r.configurations = std::move(configurations);
    // The counter is shared by all namespaces, so an id is never reused, but one namespace's ids
    // may have gaps.
    r.notification_id = ++last_id_;
    char serial[24];
    // Zero padding makes text order follow number order within one second: serial 10 ends in 0a
    // and sorts after 09, where unpadded "a" and "10" would sort wrongly.
    std::snprintf(serial, sizeof serial, "%016llx", static_cast<unsigned long long>(last_id_));
    r.release_key = base::FormatLocal(base::Now(), "%Y%m%d%H%M%S") + "-" + serial;
    key = r.release_key;
  }
  changed_.notify_all();
  return key;
}

std::string Apollo::PublishContent(const std::string& app_id, const std::string& cluster,
                                   const std::string& ns, std::string content) {
  return Publish(app_id, cluster, ns, {{"content", std::move(content)}});
}

std::optional<std::string> Apollo::ReleaseKey(const std::string& app_id, const std::string& cluster,
                                              const std::string& ns) const {
  std::lock_guard lock(mu_);
  auto it = releases_.find({app_id, cluster, StripProperties(ns)});
  if (it == releases_.end()) return std::nullopt;
  return it->second.release_key;
}

// Wakes the held polls so that they work out their deadline again from the new value.
void Apollo::SetHoldTime(std::chrono::milliseconds hold) {
  {
    std::lock_guard lock(mu_);
    options_.hold_time = hold;
  }
  changed_.notify_all();
}

// Only config fetches that name a published namespace use up the count; polls and 404 replies
// leave it alone.
void Apollo::FailNextFetches(int n, int status) {
  std::lock_guard lock(mu_);
  fail_fetches_ = n;
  fail_status_ = status;
}

void Apollo::ProtectApp(const std::string& app_id) {
  std::lock_guard lock(mu_);
  protected_apps_.insert(app_id);
}

void Apollo::SetIncrementalSync(bool on) {
  std::lock_guard lock(mu_);
  incremental_ = on;
}

std::vector<std::string> Apollo::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// A poll is counted under the mutex before it waits, so once it shows here a later matching
// publish will wake it.
int Apollo::HeldPolls() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Records the request before checking access, so refused ones are listed too. On false the 401 has
// been written and the handler must simply return.
bool Apollo::Admit(platform::http::Context& c, const std::string& app_id) {
  bool denied;
  {
    std::lock_guard lock(mu_);
    if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
    requests_.push_back(c.Method() + " " + c.Target());
    denied = protected_apps_.contains(app_id);
  }
  if (denied) c.String(401, "Unauthorized");
  return !denied;
}

void Apollo::Notifications(platform::http::Context& c) {
  if (!Admit(c, c.Query("appId"))) return;
  auto app_id = c.GetQuery("appId");
  auto cluster = c.GetQuery("cluster");
  auto watched = ParseWatched(c.Query("notifications"));
  if (!app_id || app_id->empty() || !cluster || !watched) {
    c.String(400, "appId, cluster and notifications are required");
    return;
  }
  // Reads the releases, so it must run with the mutex held. Ids are compared for inequality, not
  // order: a client holding 7 is also told about a release numbered 3.
  auto changes = [&] {
    Json out = Json::array();
    for (const auto& w : *watched) {
      auto it = releases_.find({*app_id, *cluster, w.ns});
      if (it == releases_.end() || it->second.notification_id == w.id) continue;
      int64_t id = it->second.notification_id;
      out.push_back({{"namespaceName", w.ns},
                     {"notificationId", id},
                     {"messages", {{"details", {{*app_id + "+" + *cluster + "+" + w.ns, id}}}}}});
    }
    return out;
  };
  std::unique_lock lock(mu_);
  // The deadline counts from this one instant, so wake-ups for other namespaces do not prolong the
  // poll.
  auto start = std::chrono::steady_clock::now();
  Json found = changes();
  if (found.empty()) {
    ++held_;
    while (found.empty() && !stopping_) {
      // The hold time is read again after every wake-up, so a shorter one ends this poll too.
      if (changed_.wait_until(lock, start + options_.hold_time) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= start + options_.hold_time) {
        // The clock is tested again because the hold time may have been raised during the wait; a
        // timeout of the old deadline then leads to another wait.
        break;
      }
      found = changes();
    }
    --held_;
  }
  lock.unlock();
  // Reached empty-handed after the hold time or on stopping; both tell the client that nothing
  // changed.
  if (found.empty()) {
    c.Status(304);
    return;
  }
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  c.JSON(200, found.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The order of checks matters: an unknown namespace gives 404 without using up a planned failure,
// and a planned failure comes before the 304 for an unchanged key.
void Apollo::Configs(platform::http::Context& c) {
  const std::string app_id = c.Param("app_id");
  if (!Admit(c, app_id)) return;
  const std::string cluster = c.Param("cluster");
  const std::string ns = c.Param("namespace");
  std::unique_lock lock(mu_);
  auto it = releases_.find({app_id, cluster, StripProperties(ns)});
  if (it == releases_.end()) {
    lock.unlock();
    c.String(404, "namespace not found");
    return;
  }
  if (fail_fetches_ > 0) {
    --fail_fetches_;
    const int status = fail_status_;
    lock.unlock();
    // Status 200 stands for a fetch that succeeds but carries a body that cannot be parsed.
    if (status == 200) {
      c.JSON(200, "this is not json");
    } else {
      c.String(status, "server failed on purpose (" + std::to_string(status) + ")");
    }
    return;
  }
  // This reference points into the shared map, so everything needed from it is copied into the
  // body before the mutex is released.
  const Release& release = it->second;
  const std::string client_key = c.Query("releaseKey");
  if (client_key == release.release_key) {
    lock.unlock();
    c.Status(304);
    return;
  }
  // The reply repeats the namespace as requested, suffix included, although the lookup used the
  // stripped name.
  Json body = {{"appId", app_id}, {"cluster", cluster}, {"namespaceName", ns}};
  auto earlier = release.earlier.find(client_key);
  // From {a:1, b:2} to {b:3, c:4} the list holds a as DELETED, b as MODIFIED and c as ADDED.
  // Publishing equal values again still makes a new key, and the list is then empty.
  if (incremental_ && earlier != release.earlier.end()) {
    Json changes = Json::array();
    const auto& before = earlier->second;
    for (const auto& [key, value] : before) {
      if (release.configurations.contains(key)) continue;
      changes.push_back(
          {{"key", key}, {"oldValue", value}, {"configurationChangeType", "DELETED"}});
    }
    for (const auto& [key, value] : release.configurations) {
      auto old = before.find(key);
      if (old == before.end()) {
        changes.push_back(
            {{"key", key}, {"newValue", value}, {"configurationChangeType", "ADDED"}});
      } else if (old->second != value) {
        changes.push_back({{"key", key},
                           {"oldValue", old->second},
                           {"newValue", value},
                           {"configurationChangeType", "MODIFIED"}});
      }
    }
    body["configurationChanges"] = std::move(changes);
  } else {
    body["configurations"] = release.configurations;
  }
  body["releaseKey"] = release.release_key;
  lock.unlock();
  c.JSON(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace standins
