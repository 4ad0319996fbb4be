#include "common/configclient/client.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/select.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "base/yaml.h"

namespace common::configclient {

std::string String(ChangeType t) {
  switch (t) {
    case ChangeType::kAdd:
      return "ADD";
    case ChangeType::kModify:
      return "MODIFY";
    case ChangeType::kDelete:
      return "DELETE";
  }
  return "UNKNOW";
}

// Ties the members to the JSON keys of a fetch answer; sync decodes through this table.
const base::FieldTable<result>& result::Fields() {
  static const base::FieldTable<result> t{
      "result",
      {
          {&result::NamespaceName, "NamespaceName", {.json = "namespaceName"}},
          {&result::Configurations, "Configurations", {.json = "configurations"}},
          {&result::ReleaseKey, "ReleaseKey", {.json = "releaseKey"}},
      },
  };
  return t;
}

// The poller is attached after construction because its handler needs a weak pointer, which exists
// only once a shared_ptr owns the client.
std::shared_ptr<Client> NewClient(const Conf& conf, const ClientOptions& options) {
  auto c = std::make_shared<Client>(Client::PrivateTag{}, conf, options);
  // The poller holds the client weakly: the client owns the poller, and the poll task must not
  // keep a client alive that nobody else refers to.
  std::weak_ptr<Client> weak = c;
  c->longPoller_ = std::make_shared<longPoller>(
      conf, options.poll_interval, std::make_unique<httprequester>(options.poll_timeout),
      [weak](const std::string& ns) -> base::Status {
        // The locked pointer keeps the client alive until the update is finished.
        std::shared_ptr<Client> client = weak.lock();
        if (!client) return base::Fail("configuration client stopped");
        return client->handleNamespaceUpdate(ns);
      });
  return c;
}

Client::Client(PrivateTag, const Conf& conf, const ClientOptions& options)
    : conf_(conf), requester_(std::make_unique<httprequester>(options.fetch_timeout)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Client::~Client() { (void)Stop(); }

base::Status Client::Start() {
  // Without a name the notification list has no valid entry, which the service refuses (400) at
  // every poll.
  const auto& names = conf_.NameSpaceNames;
  if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) {
    return base::Fail(
        "apollo: no namespace to watch: apollo_namespaces (namespaceNames in apollo.json) is "
        "empty");
  }
  if (auto st = preload(); !st) return st;
  longPoller_->start();
  return {};
}

base::Status Client::preload() {
  base::Status st = longPoller_->preload();
  if (st || !conf_.EnableLocalCache || st.error().Is(ErrAccessDenied())) return st;
  return caches_.load(localCacheFile());
}

std::string Client::localCacheFile() const {
  return base::Sprintf(".%s_%s", conf_.AppID, conf_.Cluster);
}

// The result has two layers: an error, or an optional event that is empty when there is nothing to
// tell.
base::Status Client::handleNamespaceUpdate(const std::string& ns) {
  auto event = sync(ns);
  if (!event) return base::Fail(event.error());
  if (*event) deliveryChangeEvent(std::move(**event));
  return {};
}

base::Result<std::optional<ChangeEvent>> Client::sync(const std::string& ns) {
  const std::string release_key = releaseKeyRepo_.get(ns).value_or("");
  auto r = fetch(ns, release_key);
  if (!r) return base::Fail(r.error());
  if (!*r) return std::nullopt;
  if (!(*r)->Configurations && !release_key.empty()) r = fetch(ns, "");
  if (!r) return base::Fail(r.error());
  if (!*r) return std::nullopt;
  if (!(*r)->Configurations) {
    return base::Fail(
        base::Sprintf("apollo: the answer for namespace %s has no configurations", ns));
  }
  return handleResult(**r);
}

base::Result<std::optional<result>> Client::fetch(const std::string& ns,
                                                  const std::string& release_key) {
  auto body = requester_->request(configURL(conf_, ns, release_key));
  if (!body) return base::Fail(body.error());
  if (body->empty()) return std::nullopt;
  result r;
  if (auto st = base::DecodeJson(*body, r); !st) return base::Fail(st.error());
  return r;
}

std::optional<ChangeEvent> Client::handleResult(const result& r) {
  ChangeEvent event{.Namespace = r.NamespaceName, .Changes = {}};
  std::shared_ptr<cache> c = caches_.mustGetCache(r.NamespaceName);
  const std::map<std::string, std::string> before = c->dump();
  const std::map<std::string, std::string>& configurations = *r.Configurations;
  for (const auto& [key, old_value] : before) {
    if (configurations.contains(key)) continue;
    c->del(key);
    event.Changes[key] =
        Change{.OldValue = old_value, .NewValue = "", .ChangeType = ChangeType::kDelete};
  }
  for (const auto& [key, value] : configurations) {
    c->set(key, value);
    auto old = before.find(key);
    if (old == before.end()) {
      event.Changes[key] =
          Change{.OldValue = "", .NewValue = value, .ChangeType = ChangeType::kAdd};
    } else if (old->second != value) {
      event.Changes[key] =
          Change{.OldValue = old->second, .NewValue = value, .ChangeType = ChangeType::kModify};
    }
  }
  releaseKeyRepo_.set(r.NamespaceName, r.ReleaseKey);
  // The local cache is only a fallback: the update is applied all the same.
  if (conf_.EnableLocalCache) (void)caches_.dump(localCacheFile());
  if (event.Changes.empty()) return std::nullopt;
  return event;
}

void Client::deliveryChangeEvent(ChangeEvent event) {
  std::shared_ptr<Queue> queue;
  {
    // Only the pointer is copied under the lock; the send below may block for long, and
    // WatchUpdate and Stop need the mutex meanwhile.
    std::lock_guard lock(queue_mu_);
    queue = updateChan_;
  }
  if (!queue) return;
  // Waits for the consumer to take the event, or gives up when the client is stopped.
  std::shared_ptr<base::Event> done = ctx_.Done();
  base::Select(base::Send(queue, std::move(event)), base::On(done));
}

std::shared_ptr<Client::Queue> Client::WatchUpdate() {
  // Callers share one queue until Stop takes it away; a call after that creates a new one.
  std::lock_guard lock(queue_mu_);
  if (!updateChan_) updateChan_ = std::make_shared<Queue>(0);
  return updateChan_;
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> fn) {
  std::shared_ptr<Queue> queue = WatchUpdate();
  // The task holds the queue and not the client, so it does not keep the client alive; closing the
  // queue ends its loop.
  base::Go([queue, fn = std::move(fn)] {
    while (std::optional<ChangeEvent> event = queue->Recv()) fn(*event);
  });
}

base::Value Client::decodeInput(bool one_namespace) const {
  base::Map input;
  caches_.forEach([&](const std::string& ns, const cache& c) {
    // The match may be anywhere in the name and ".yaml" is tested first, so "a.yaml.json" is read
    // as YAML.
    const bool yaml = ns.find(".yaml") != std::string::npos;
    if (!yaml && ns.find(".json") == std::string::npos) {
      input.emplace(base::Value(ns), base::Value(c.dump()));
      return;
    }
    std::optional<std::string> content = c.get("content");
    if (!content || content->empty()) return;
    // Unreadable content is not an error here: the entry holds what could be read.
    std::map<std::string, base::Value> m;
    if (yaml) {
      (void)base::DecodeYaml(*content, m);
    } else {
      (void)base::DecodeJson(*content, m);
    }
    input.emplace(base::Value(ns), base::Value(m));
  });
  // Contributions are counted, not namespaces: "application" beside an empty "db.yaml" gives size
  // 1, and the map of "application" is returned without its name around it.
  if (one_namespace && input.size() == 1) return input.begin()->second;
  return base::Value(std::move(input));
}

std::string Client::GetStringValueWithNameSpace(const std::string& ns, const std::string& key,
                                                const std::string& def) {
  std::optional<std::string> v = caches_.mustGetCache(ns)->get(key);
  // A stored empty text counts as absent and gives def.
  return v && !v->empty() ? *v : def;
}

std::string Client::GetStringValue(const std::string& key, const std::string& def) {
  return GetStringValueWithNameSpace("application", key, def);
}

std::string Client::GetNameSpaceContent(const std::string& ns, const std::string& def) {
  return GetStringValueWithNameSpace(ns, "content", def);
}

std::vector<std::string> Client::GetAllKeys(const std::string& ns) {
  std::vector<std::string> keys;
  // Keys come out sorted, as dump returns an ordered map; an unknown namespace gives an empty list
  // and is added to the caches.
  for (const auto& [key, value] : caches_.mustGetCache(ns)->dump()) keys.push_back(key);
  return keys;
}

base::Status Client::Stop() {
  // The poller is stopped first, then cancelling releases a delivery that is waiting on the queue.
  // The pointer is null if the client is destroyed before NewClient attached a poller.
  if (longPoller_) longPoller_->stop();
  cancel_();
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard lock(queue_mu_);
    // Moving leaves the member null, so a second Stop, such as the destructor's, finds no queue to
    // close.
    queue = std::move(updateChan_);
  }
  if (queue) queue->Close();
  return {};
}

}  // namespace common::configclient
