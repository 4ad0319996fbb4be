/*
 * Answers Apollo's long poll and namespace fetch from an in-memory map of releases. Publishing
 * replaces a release under the mutex, gives it a new notification id and wakes the held polls;
 * each poll then compares ids again and answers if one differs. The mutex also guards the hold
 * time, the failure counter and the request log that the test calls read or change while handlers
 * run.
 */
#include "standins/apollo.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace standins {
namespace {

constexpr size_t kMaxRecorded = 1000;

using Json = nlohmann::ordered_json;

struct Watched {
  std::string ns;
  int64_t id = 0;
};

// The client's notification list; nullopt when it is not an array of objects.
std::optional<std::vector<Watched>> ParseWatched(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line turns
  // into nullopt.
  Json list = Json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  std::vector<Watched> out;
  for (const auto& item : list) {
    if (!item.is_object()) return std::nullopt;
    Watched w;
    // A missing or wrongly typed field is no error: the name stays empty or the id stays 0, and
    // the entry is kept.
    if (auto it = item.find("namespaceName"); it != item.end() && it->is_string()) {
      w.ns = it->get<std::string>();
    }
    if (auto it = item.find("notificationId"); it != item.end() && it->is_number_integer()) {
      w.id = it->get<int64_t>();
    }
    out.push_back(std::move(w));
  }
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

// The flag is set under the mutex so that a poll about to wait cannot miss it. Held polls are
// woken before the server is stopped, so their handlers end at once and not after the hold time.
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
    Release& r = releases_[{app_id, cluster, ns}];
    r.configurations = std::move(configurations);
    // One counter serves all namespaces: publishing A, B and A again gives 1, 2 and 3. The first
    // id is 1, so a client that sends 0 is told of any published namespace.
    r.notification_id = ++last_id_;
    char serial[24];
    // The timestamp has only whole seconds, so the serial keeps two releases in one second apart.
    // Id 26 becomes 000000000000001a; 16 digits and the terminator fit in 24 bytes.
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
  auto it = releases_.find({app_id, cluster, ns});
  if (it == releases_.end()) return std::nullopt;
  return it->second.release_key;
}

void Apollo::SetHoldTime(std::chrono::milliseconds hold) {
  {
    std::lock_guard lock(mu_);
    options_.hold_time = hold;
  }
  // Waiting polls work out their deadline only when they wake, so they must be woken to see the
  // new value.
  changed_.notify_all();
}

void Apollo::FailNextFetches(int n) {
  std::lock_guard lock(mu_);
  fail_fetches_ = n;
}

std::vector<std::string> Apollo::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int Apollo::HeldPolls() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Takes the mutex itself, so handlers call it before they lock; the mutex is not recursive.
void Apollo::Record(const platform::http::Context& c) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
  requests_.push_back(c.Method() + " " + c.Target());
}

void Apollo::Notifications(platform::http::Context& c) {
  Record(c);
  auto app_id = c.GetQuery("appId");
  auto cluster = c.GetQuery("cluster");
  auto watched = ParseWatched(c.Query("notifications"));
  if (!app_id || app_id->empty() || !cluster || !watched) {
    c.String(400, "appId, cluster and notifications are required");
    return;
  }
  // Reads the releases, so it must run with the mutex held. Ids are compared for inequality, not
  // order: a client that sends 7 while the release has 5 is answered too.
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
  // Taken once, so wake-ups for other namespaces do not extend the poll. If a 60 s hold is cut to
  // 5 s after 20 s, the deadline has already passed and the poll ends.
  auto start = std::chrono::steady_clock::now();
  Json found = changes();
  if (found.empty()) {
    ++held_;
    // The clock is checked again after a timeout because the hold time may have been raised during
    // the wait. A publish that loses the race with the deadline is not lost: the client's id still
    // differs at its next poll.
    while (found.empty() && !stopping_) {
      // The hold time is read again after every wake-up, so a shorter one ends this poll too.
      if (changed_.wait_until(lock, start + options_.hold_time) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= start + options_.hold_time) {
        break;
      }
      found = changes();
    }
    --held_;
  }
  lock.unlock();
  if (found.empty()) {
    c.Status(304);
    return;
  }
  // Invalid UTF-8 is replaced in the output; the default handler would throw.
  c.JSON(200, found.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Apollo::Configs(platform::http::Context& c) {
  Record(c);
  const std::string app_id = c.Param("app_id");
  const std::string cluster = c.Param("cluster");
  const std::string ns = c.Param("namespace");
  std::unique_lock lock(mu_);
  auto it = releases_.find({app_id, cluster, ns});
  if (it == releases_.end()) {
    lock.unlock();
    c.String(404, "namespace not found");
    return;
  }
  // Comes after the 404, so fetching an unknown namespace uses up no failure, but before the
  // release key check, so an up-to-date client gets the broken body too.
  if (fail_fetches_ > 0) {
    --fail_fetches_;
    lock.unlock();
    c.JSON(200, "this is not json");
    return;
  }
  // An absent releaseKey is an empty optional, which never equals a key, so the full body is sent.
  if (c.GetQuery("releaseKey") == it->second.release_key) {
    lock.unlock();
    c.Status(304);
    return;
  }
  // Copies the release while the lock is held, since a publish could change it once the lock is
  // gone.
  Json body = {{"appId", app_id},
               {"cluster", cluster},
               {"namespaceName", ns},
               {"configurations", it->second.configurations},
               {"releaseKey", it->second.release_key}};
  lock.unlock();
  c.JSON(200, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace standins
