#include "platform/nacos/naming_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/event.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/sprintf.h"
#include "base/task.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace platform::nacos {
namespace {

using Millis = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kInstancePath = "/v1/ns/instance";
constexpr std::string_view kBeatPath = "/v1/ns/instance/beat";
constexpr std::string_view kListPath = "/v1/ns/instance/list";
// A server's answer beyond this is refused instead of filling memory.
constexpr size_t kMaxAnswerBytes = size_t{16} << 20;
// The shortest wait between two polls of one service, whatever the server's hint.
constexpr Millis kMinPollDelay{10};
// How much of an error answer's body an error text quotes.
constexpr size_t kQuotedBodyBytes = 200;

// The client whose polling task runs on this thread, if any: such a task cannot wait for itself
// when a subscriber's callback unsubscribes or closes the client.
thread_local const void* tls_polling_client = nullptr;

std::string GroupOf(const std::string& group) {
  return group.empty() ? std::string(kDefaultGroup) : group;
}

// The service's name with its group, "group@@name"; a name that has a group already stays.
std::string Grouped(const std::string& service, const std::string& group) {
  // With an empty group, "pay" becomes "DEFAULT_GROUP@@pay". The keys of beats and watches are
  // built from this form, so both spellings lead to the same entry.
  if (service.find("@@") != std::string::npos) return service;
  return GroupOf(group) + "@@" + service;
}

std::string ClusterOf(const std::string& cluster) {
  return cluster.empty() ? std::string(kDefaultCluster) : cluster;
}

std::string JoinClusters(const std::vector<std::string>& clusters) {
  std::string out;
  for (const std::string& c : clusters) {
    // {"a", "", "b"} gives "a,b". The order is kept, so {"a", "b"} and {"b", "a"} make different
    // subscription keys.
    if (c.empty()) continue;
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

std::string Quote(std::string_view body) {
  if (body.size() <= kQuotedBodyBytes) return std::string(body);
  return std::string(body.substr(0, kQuotedBodyBytes)) + "...";
}

// Sorted by cluster, address and port, so that two lists compare equal whatever order the
// server gave them in.
std::vector<Instance> Sorted(std::vector<Instance> list) {
  std::sort(list.begin(), list.end(), [](const Instance& a, const Instance& b) {
    // These members decide only the order; Poll compares the sorted lists by full Instance
    // equality, so a changed weight or metadata value still counts as a change.
    return std::tie(a.cluster_name, a.ip, a.port) < std::tie(b.cluster_name, b.ip, b.port);
  });
  return list;
}

}  // namespace

const base::Error& ErrInstanceListEmpty() {
  static const base::Error e = base::Error::Sentinel("instance list is empty!");
  return e;
}

// The client's state, shared with its heartbeat and polling tasks so that they may finish a
// request after the client is gone.
struct NamingClient::Impl : std::enable_shared_from_this<Impl> {
  // One registered ephemeral instance kept alive.
  struct Beat {
    RegisterInstanceParam param;
    base::Event stop;
    base::Event done;  // the heartbeat task has left: no beat or re-registration is in flight
  };

  struct Subscriber {
    std::shared_ptr<const SubscribeCallback> callback;
    // The version of the list it was given last; 0 before the first.
    uint64_t reported = 0;
  };

  // One polled service and its subscribers.
  struct Watch {
    SelectInstancesParam query;
    std::vector<Subscriber> subscribers;
    // The list last polled, sorted, and its version (counting changes from 1).
    std::optional<std::vector<Instance>> last;
    uint64_t version = 0;
    SteadyClock::time_point due;
    Millis delay{0};
    // The last poll failed or found no instance: the next such one doubles the delay.
    bool backing_off = false;
    // A task is polling it.
    bool busy = false;
  };

  // The HTTP options read the member config, not the moved-from parameter. Members are initialized
  // in declaration order, so config must stay declared before http.
  Impl(ClientConfig c, std::vector<ServerConfig> s)
      : config(std::move(c)),
        servers(std::move(s)),
        http(http::ClientOptions{.timeout = Millis(config.timeout_ms),
                                 .max_body_bytes = kMaxAnswerBytes}) {}

  base::Result<http::ClientResponse> Request(const std::string& method, std::string_view path,
                                             http::Values params, std::string form = {});
  base::Result<bool> Register(const RegisterInstanceParam& p);
  base::Result<wire::ServiceAnswer> List(const SelectInstancesParam& p);
  void RunBeat(const std::shared_ptr<Beat>& beat);
  void StopBeat(const std::string& key);
  // Waits until the heartbeat task has left, each of its requests bounded by the request
  // time-out on every server.
  void AwaitBeat(const Beat& beat) const;
  void Work();
  void Poll(const std::shared_ptr<Watch>& w);

  const ClientConfig config;
  const std::vector<ServerConfig> servers;
  http::Client http;
  // The server tried first: the last one that answered.
  std::atomic<size_t> current{0};

  // Guards closed, beats, watches, workers and the changing members of each Watch. Watch::query is
  // fixed when the watch is created, which lets Poll read it without the lock.
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Beat>> beats;
  std::map<std::string, std::shared_ptr<Watch>> watches;
  // Polling tasks started and not yet left; Close waits for them.
  int workers = 0;
};

base::Result<http::ClientResponse> NamingClient::Impl::Request(const std::string& method,
                                                               std::string_view path,
                                                               http::Values params,
                                                               std::string form) {
  if (!config.namespace_id.empty()) params["namespaceId"] = {config.namespace_id};
  const std::string query = http::EncodeForm(params);
  const size_t n = servers.size();
  // With three servers and current at 2, the order is 2, 0, 1. Reading current once keeps a
  // concurrent request from making this loop skip or repeat a server.
  const size_t first = current.load();
  std::optional<base::Error> last;
  for (size_t i = 0; i < n; ++i) {
    const size_t index = (first + i) % n;
    const ServerConfig& s = servers[index];
    http::ClientRequest req;
    req.method = method;
    req.url = base::Sprintf("%s://%s:%d%s%s?%s", s.scheme, s.ip_addr, s.port, s.context_path, path,
                            query);
    if (!form.empty()) {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    base::Result<http::ClientResponse> res = http.Do(req);
    if (!res) {
      last = res.error();
      continue;
    }
    if (res->status == 200) {
      // Later requests start at this server, so one that is down does not cost every request a
      // failed attempt.
      current.store(index);
      return res;
    }
    base::Error err(base::Sprintf("nacos: %s %s%s answered %d: %s", method, s.context_path, path,
                                  res->status, Quote(res->body)));
    // A server error may be that server's alone; a refused request would be refused by all.
    if (res->status < 500) return base::Fail(std::move(err));
    last = std::move(err);
  }
  // New refuses an empty server list, and a turn that does not return stores an error, so last is
  // set here. The caller sees the error of the last server tried.
  return base::Fail(std::move(*last));
}

// Sends the registration alone and leaves the heartbeat to RegisterInstance, so RunBeat can call
// it for a lost instance without starting a second heartbeat task.
base::Result<bool> NamingClient::Impl::Register(const RegisterInstanceParam& p) {
  auto metadata = base::EncodeJson(p.metadata);
  if (!metadata) return base::Fail(metadata.error());
  http::Values params = {
      {"serviceName", {Grouped(p.service_name, p.group_name)}},
      {"groupName", {GroupOf(p.group_name)}},
      {"ip", {p.ip}},
      {"port", {std::to_string(p.port)}},
      {"clusterName", {ClusterOf(p.cluster_name)}},
      {"weight", {base::Sprintf("%v", p.weight)}},
      {"enable", {BoolText(p.enable)}},
      {"healthy", {BoolText(p.healthy)}},
      {"ephemeral", {BoolText(p.ephemeral)}},
      {"metadata", {*metadata}},
  };
  auto res = Request("POST", kInstancePath, std::move(params));
  if (!res) return base::Fail(res.error());
  return res->body == "ok";
}

base::Result<wire::ServiceAnswer> NamingClient::Impl::List(const SelectInstancesParam& p) {
  const std::string service = Grouped(p.service_name, p.group_name);
  http::Values params = {
      {"serviceName", {service}},
      {"groupName", {GroupOf(p.group_name)}},
      {"clusters", {JoinClusters(p.clusters)}},
      {"healthyOnly", {BoolText(p.healthy_only)}},
  };
  auto res = Request("GET", kListPath, std::move(params));
  if (!res) return base::Fail(res.error());
  wire::ServiceAnswer answer;
  if (auto st = base::DecodeJson(res->body, answer); !st) {
    return base::Fail(
        base::Error::Wrap("nacos: unreadable instance list of " + service, st.error()));
  }
  return answer;
}

void NamingClient::Impl::RunBeat(const std::shared_ptr<Beat>& beat) {
  base::ScopeGuard leave([&done = beat->done] { done.Set(); });
  const RegisterInstanceParam& p = beat->param;
  wire::BeatInfo info{.serviceName = Grouped(p.service_name, p.group_name),
                      .ip = p.ip,
                      .port = p.port,
                      .cluster = ClusterOf(p.cluster_name),
                      .weight = p.weight,
                      .metadata = p.metadata,
                      .ephemeral = true};
  auto json = base::EncodeJson(info);
  if (!json) return;  // a weight that JSON cannot hold (not a number): nothing to send
  const std::string form = "beat=" + http::QueryEscape(*json);
  Millis interval(config.beat_interval_ms);
  while (!beat->stop.WaitFor(interval)) {
    http::Values params = {
        {"serviceName", {info.serviceName}}, {"groupName", {GroupOf(p.group_name)}}, {"ip", {p.ip}},
        {"port", {std::to_string(p.port)}},  {"clusterName", {info.cluster}},
    };
    auto res = Request("PUT", kBeatPath, std::move(params), form);
    if (!res || beat->stop.IsSet()) continue;  // a failed beat keeps its period and is retried
    wire::BeatAnswer answer;
    if (!base::DecodeJson(res->body, answer)) continue;
    if (answer.clientBeatInterval > 0) interval = Millis(answer.clientBeatInterval);
    // A registration that fails is made again at the next beat that finds the instance unknown.
    if (answer.code == kBeatUnknownInstance) (void)Register(p);
  }
}

void NamingClient::Impl::StopBeat(const std::string& key) {
  std::shared_ptr<Beat> beat;
  {
    std::lock_guard lock(mu);
    auto it = beats.find(key);
    if (it == beats.end()) return;
    beat = std::move(it->second);
    beats.erase(it);
  }
  beat->stop.Set();
  // A beat already sent (or the re-registration it asked for) would bring the instance back
  // after a deregistration that overtakes it, so wait for the task to leave.
  AwaitBeat(*beat);
}

void NamingClient::Impl::AwaitBeat(const Beat& beat) const {
  const auto bound = Millis(config.timeout_ms) * static_cast<int64_t>(2 * servers.size() + 1) +
                     std::chrono::seconds(1);
  beat.done.WaitFor(bound);
}

void NamingClient::Impl::Work() {
  tls_polling_client = this;
  std::unique_lock lock(mu);
  base::ScopeGuard leave([this] {
    --workers;
    changed.notify_all();
  });
  while (!closed) {
    std::shared_ptr<Watch> next;
    for (const auto& [key, w] : watches) {
      if (!w->busy && (next == nullptr || w->due < next->due)) next = w;
    }
    if (next == nullptr) {
      changed.wait(lock);
      continue;
    }
    if (next->due > SteadyClock::now()) {
      changed.wait_until(lock, next->due);
      continue;
    }
    next->busy = true;
    lock.unlock();
    Poll(next);
    lock.lock();
    next->busy = false;
    changed.notify_all();
  }
}

void NamingClient::Impl::Poll(const std::shared_ptr<Watch>& w) {
  base::Result<wire::ServiceAnswer> answer = List(w->query);
  std::vector<std::shared_ptr<const SubscribeCallback>> callbacks;
  std::vector<Instance> list;
  {
    std::lock_guard lock(mu);
    const Millis ceiling(config.listen_interval_ms);
    const Millis floor = std::min(Millis(config.default_poll_interval_ms), ceiling);
    if (!answer) {
      w->delay = std::min(ceiling, w->delay > Millis(0) ? w->delay * 2 : floor);
      w->backing_off = true;
      w->due = SteadyClock::now() + w->delay;
      return;
    }
    // A missing or zero hint (older servers send none for a service they do not know) is not
    // "poll again at once".
    const Millis hint = answer->cacheMillis > 0
                            ? std::clamp(Millis(answer->cacheMillis), kMinPollDelay, ceiling)
                            : floor;
    // While the service has no instance, nothing is lost by asking less and less often.
    const bool empty = answer->hosts.empty();
    w->delay = empty && w->backing_off ? std::clamp(w->delay * 2, hint, ceiling) : hint;
    w->backing_off = empty;
    w->due = SteadyClock::now() + w->delay;
    for (const wire::Host& h : answer->hosts) list.push_back(h.ToInstance());
    if (closed || (list.empty() && !config.update_cache_when_empty)) return;
    std::vector<Instance> sorted = Sorted(list);
    if (w->last != sorted) {
      w->last = std::move(sorted);
      ++w->version;
    }
    // Subscribers that joined after the last change get the current list too.
    for (Subscriber& s : w->subscribers) {
      if (s.reported == w->version) continue;
      s.reported = w->version;
      callbacks.push_back(s.callback);
    }
  }
  for (const auto& cb : callbacks) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
    }
    (*cb)(list);
  }
}

NamingClient::NamingClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

NamingClient::~NamingClient() { Close(); }

base::Result<std::unique_ptr<NamingClient>> NamingClient::New(ClientConfig config,
                                                              std::vector<ServerConfig> servers) {
  if (servers.empty()) return base::Fail("nacos: no server configured");
  for (const ServerConfig& s : servers) {
    if (s.ip_addr.empty() || s.port == 0 || s.port > 65535) {
      return base::Fail(base::Sprintf("nacos: invalid server address %s:%d", s.ip_addr, s.port));
    }
  }
  const ClientConfig defaults;
  if (config.timeout_ms == 0) config.timeout_ms = defaults.timeout_ms;
  if (config.listen_interval_ms == 0) config.listen_interval_ms = defaults.listen_interval_ms;
  if (config.default_poll_interval_ms == 0)
    config.default_poll_interval_ms = defaults.default_poll_interval_ms;
  if (config.beat_interval_ms == 0) config.beat_interval_ms = defaults.beat_interval_ms;
  if (config.update_thread_num <= 0) config.update_thread_num = defaults.update_thread_num;
  return std::unique_ptr<NamingClient>(
      new NamingClient(std::make_shared<Impl>(std::move(config), std::move(servers))));
}

base::Result<bool> NamingClient::RegisterInstance(const RegisterInstanceParam& param) {
  base::Result<bool> ok = impl_->Register(param);
  if (!ok || !*ok || !param.ephemeral) return ok;
  // DeregisterInstance builds the same string to find this heartbeat, so a change to its parts or
  // their order has to be made in both places.
  const std::string key =
      base::Sprintf("%s#%s#%d#%s", Grouped(param.service_name, param.group_name), param.ip,
                    param.port, ClusterOf(param.cluster_name));
  auto beat = std::make_shared<Impl::Beat>();
  beat->param = param;
  std::shared_ptr<Impl::Beat> replaced;
  {
    std::lock_guard lock(impl_->mu);
    // Checked under the lock Close holds while it empties beats, so a heartbeat is either there
    // for Close to stop or never started.
    if (impl_->closed) return ok;
    std::shared_ptr<Impl::Beat>& slot = impl_->beats[key];
    replaced = std::move(slot);
    slot = beat;
  }
  if (replaced) replaced->stop.Set();
  base::Go([impl = impl_, beat] { impl->RunBeat(beat); });
  return ok;
}

base::Result<bool> NamingClient::DeregisterInstance(const DeregisterInstanceParam& param) {
  const std::string service = Grouped(param.service_name, param.group_name);
  impl_->StopBeat(
      base::Sprintf("%s#%s#%d#%s", service, param.ip, param.port, ClusterOf(param.cluster)));
  http::Values params = {
      {"serviceName", {service}},
      {"groupName", {GroupOf(param.group_name)}},
      {"ip", {param.ip}},
      {"port", {std::to_string(param.port)}},
      {"clusterName", {ClusterOf(param.cluster)}},
      {"ephemeral", {BoolText(param.ephemeral)}},
  };
  auto res = impl_->Request("DELETE", kInstancePath, std::move(params));
  if (!res) return base::Fail(res.error());
  return res->body == "ok";
}

base::Result<std::vector<Instance>> NamingClient::SelectInstances(
    const SelectInstancesParam& param) {
  base::Result<wire::ServiceAnswer> answer = impl_->List(param);
  if (!answer) return base::Fail(answer.error());
  std::vector<Instance> out;
  for (const wire::Host& h : answer->hosts) {
    if (!h.enabled || h.weight <= 0 || (param.healthy_only && !h.healthy)) continue;
    out.push_back(h.ToInstance());
  }
  // Also the result when the server does list instances but the filter above drops them all.
  if (out.empty()) return base::Fail(ErrInstanceListEmpty());
  return out;
}

base::Status NamingClient::Subscribe(const SubscribeParam& param) {
  if (param.service_name.empty()) return base::Fail("nacos: subscription without service name");
  if (param.callback == nullptr || !*param.callback) {
    return base::Fail("nacos: subscription without callback");
  }
  const std::string service = Grouped(param.service_name, param.group_name);
  const std::string key = service + "#" + JoinClusters(param.clusters);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return base::Fail("nacos: client is closed");
  std::shared_ptr<Impl::Watch>& w = impl_->watches[key];
  if (w == nullptr) {
    w = std::make_shared<Impl::Watch>();
    // Unhealthy instances are asked for too, so that a change of health reaches the subscribers.
    w->query = {.clusters = param.clusters,
                .service_name = param.service_name,
                .group_name = param.group_name,
                .healthy_only = false};
    w->due = SteadyClock::now();
  }
  for (const auto& s : w->subscribers) {
    // Pointers are compared, not functions. A watch created just above has no subscribers, so this
    // failure cannot leave an empty watch behind.
    if (s.callback == param.callback) {
      return base::Fail("nacos: already subscribed to " + service);
    }
  }
  w->subscribers.push_back({.callback = param.callback});
  // A service polled already reports its list to the newcomer at the next poll, which is now.
  w->due = SteadyClock::now();
  // Three watches with a limit of 20 want 3 tasks. A call adds at most one watch, so starting one
  // task is enough. Tasks stay until the client closes, and idle ones serve later watches.
  const size_t wanted =
      std::min(impl_->watches.size(), static_cast<size_t>(impl_->config.update_thread_num));
  if (static_cast<size_t>(impl_->workers) < wanted) {
    ++impl_->workers;
    base::Go([impl = impl_] { impl->Work(); });
  }
  impl_->changed.notify_all();
  return {};
}

base::Status NamingClient::Unsubscribe(const SubscribeParam& param) {
  const std::string service = Grouped(param.service_name, param.group_name);
  const std::string key = service + "#" + JoinClusters(param.clusters);
  std::unique_lock lock(impl_->mu);
  auto it = impl_->watches.find(key);
  if (it != impl_->watches.end()) {
    auto& subs = it->second->subscribers;
    auto found = std::find_if(subs.begin(), subs.end(),
                              [&](const auto& s) { return s.callback == param.callback; });
    if (found != subs.end()) {
      subs.erase(found);
      std::shared_ptr<Impl::Watch> w = it->second;
      if (subs.empty()) impl_->watches.erase(it);
      impl_->changed.notify_all();
      // A poll in flight may still call the callback: wait until it has left (unless this is
      // that poll's own callback unsubscribing).
      if (tls_polling_client != impl_.get()) impl_->changed.wait(lock, [&] { return !w->busy; });
      return {};
    }
  }
  return base::Fail("nacos: no such subscription to " + service);
}

void NamingClient::Close() {
  std::map<std::string, std::shared_ptr<Impl::Beat>> beats;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    beats.swap(impl_->beats);
    impl_->watches.clear();
  }
  impl_->changed.notify_all();
  for (auto& [key, beat] : beats) beat->stop.Set();
  // Joins the tasks: none of them may still be decoding an answer or calling back once the
  // client (or the process) goes away. A polling task closing its own client waits for the
  // others only.
  {
    std::unique_lock lock(impl_->mu);
    const int self = tls_polling_client == impl_.get() ? 1 : 0;
    impl_->changed.wait(lock, [&] { return impl_->workers <= self; });
  }
  for (auto& [key, beat] : beats) impl_->AwaitBeat(*beat);
}

}  // namespace platform::nacos
