#include "standins/nacos/nacos.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "base/sprintf.h"
#include "base/strings.h"
#include "base/task.h"
#include "common/utils/utils.h"

namespace standins {
namespace {

// Bounds requests_ as a whole, and times_ separately for each method and path; the oldest entry
// goes first. The totals in counts_ have no such bound, so Count can exceed the number of times
// kept.
constexpr size_t kMaxRecorded = 1000;
constexpr std::string_view kInstance = "/nacos/v1/ns/instance";
constexpr std::string_view kBeat = "/nacos/v1/ns/instance/beat";
constexpr std::string_view kList = "/nacos/v1/ns/instance/list";
constexpr int64_t kBeatOk = 10200;
constexpr int64_t kBeatUnknown = 20404;

// The answers, in the order the server writes their fields.
struct HostOut {
  std::string ip;
  uint64_t port = 0;
  // List gives valid and healthy the same value, and that value is the health after threshold
  // protection, not always the stored one.
  bool valid = false;
  bool healthy = false;
  bool marked = false;
  std::string instanceId;
  std::map<std::string, std::string> metadata;
  bool enabled = false;
  double weight = 0;
  std::string clusterName;
  std::string serviceName;
  bool ephemeral = false;

  // Pairs the members with their JSON names. The table is built once, on the first call, and then
  // shared, so a new member needs an entry here as well.
  static const base::FieldTable<HostOut>& Fields() {
    static const base::FieldTable<HostOut> t{
        "HostOut",
        {
            {&HostOut::ip, "ip"},
            {&HostOut::port, "port"},
            {&HostOut::valid, "valid"},
            {&HostOut::healthy, "healthy"},
            {&HostOut::marked, "marked"},
            {&HostOut::instanceId, "instanceId"},
            {&HostOut::metadata, "metadata"},
            {&HostOut::enabled, "enabled"},
            {&HostOut::weight, "weight"},
            {&HostOut::clusterName, "clusterName"},
            {&HostOut::serviceName, "serviceName"},
            {&HostOut::ephemeral, "ephemeral"},
        },
    };
    return t;
  }
};

// The answer for a service that has been registered at some time, even if no instance is left to
// list. Here dom is the plain name and name the grouped one: "orders" and "DEFAULT_GROUP@@orders".
struct ListOut {
  std::vector<HostOut> hosts;
  std::string dom;
  std::string name;
  int64_t cacheMillis = 0;
  int64_t lastRefTime = 0;
  std::string checksum;
  bool useSpecifiedURL = false;
  std::string clusters;
  std::string env;
  std::map<std::string, std::string> metadata;

  static const base::FieldTable<ListOut>& Fields() {
    static const base::FieldTable<ListOut> t{
        "ListOut",
        {
            {&ListOut::hosts, "hosts"},
            {&ListOut::dom, "dom"},
            {&ListOut::name, "name"},
            {&ListOut::cacheMillis, "cacheMillis"},
            {&ListOut::lastRefTime, "lastRefTime"},
            {&ListOut::checksum, "checksum"},
            {&ListOut::useSpecifiedURL, "useSpecifiedURL"},
            {&ListOut::clusters, "clusters"},
            {&ListOut::env, "env"},
            {&ListOut::metadata, "metadata"},
        },
    };
    return t;
  }
};

// The answer for a service the server does not know; older servers send no cacheMillis in it.
struct UnknownOut {
  std::string name;
  std::string clusters;
  std::optional<int64_t> cacheMillis;
  std::vector<HostOut> hosts;

  static const base::FieldTable<UnknownOut>& Fields() {
    static const base::FieldTable<UnknownOut> t{
        "UnknownOut",
        {
            {&UnknownOut::name, "name"},
            {&UnknownOut::clusters, "clusters"},
            {&UnknownOut::cacheMillis, "cacheMillis", {.omitempty = true}},
            {&UnknownOut::hosts, "hosts"},
        },
    };
    return t;
  }
};

// The answer to a heartbeat. The code tells the client whether its instance is on record, and
// lightBeatEnabled is set only together with kBeatOk.
struct BeatOut {
  int64_t clientBeatInterval = 0;
  int64_t code = 0;
  std::optional<bool> lightBeatEnabled;

  static const base::FieldTable<BeatOut>& Fields() {
    static const base::FieldTable<BeatOut> t{
        "BeatOut",
        {
            {&BeatOut::clientBeatInterval, "clientBeatInterval"},
            {&BeatOut::code, "code"},
            {&BeatOut::lightBeatEnabled, "lightBeatEnabled", {.omitempty = true}},
        },
    };
    return t;
  }
};

// The "beat" parameter of a heartbeat.
struct BeatIn {
  std::string serviceName;
  std::string ip;
  // Signed, so that Beat can test the range 0 to 65535 before casting to the unsigned port of the
  // key.
  int64_t port = 0;
  std::string cluster;
  // Beat takes over only a weight above 0; otherwise a new instance keeps the default of
  // NacosInstance.
  double weight = 0;
  std::map<std::string, std::string> metadata;

  static const base::FieldTable<BeatIn>& Fields() {
    static const base::FieldTable<BeatIn> t{
        "BeatIn",
        {
            {&BeatIn::serviceName, "serviceName"},
            {&BeatIn::ip, "ip"},
            {&BeatIn::port, "port"},
            {&BeatIn::cluster, "cluster"},
            {&BeatIn::weight, "weight"},
            {&BeatIn::metadata, "metadata"},
        },
    };
    return t;
  }
};

// The parameter, from the form body or the query; "" when absent.
std::string Param(const platform::http::Context& c, std::string_view name) {
  // Callers cannot tell an absent parameter from an empty one: "weight=" counts as no weight
  // given.
  return c.GetForm(name).value_or("");
}

// The server's reading of a flag: true, on, yes, y or t in any case.
bool Flag(const std::string& text, bool absent) {
  // The caller's default applies to empty text only. Any other word outside the list is false, "1"
  // included.
  if (text.empty()) return absent;
  for (std::string_view yes : {"true", "on", "yes", "y", "t"}) {
    if (base::EqualFold(text, yes)) return true;
  }
  return false;
}

// Digits and dots only must make a dotted IPv4 address.
bool PlausibleIp(const std::string& ip) {
  // One character other than a digit or a dot lets the text pass as a host name, so "host-1" is
  // accepted here without further checks.
  if (ip.find_first_not_of("0123456789.") != std::string::npos) return true;
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = ip.find('.', start);
    // For the last part dot is npos; the count is then huge and substr cuts it at the end of the
    // text.
    std::string_view part = std::string_view(ip).substr(start, dot - start);
    auto v = base::ParseInt64(part);
    // The length limit refuses padded parts such as "0001", which the value test alone would let
    // through. An empty part covers "1..2.3", a trailing dot and an empty ip.
    if (part.empty() || part.size() > 3 || !v || *v > 255) return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // "1.2.3" has valid parts but only three of them, so it is refused here.
  return parts == 4;
}

// The metadata parameter: a JSON object of texts, or the older "k1=v1,k2=v2".
std::optional<std::map<std::string, std::string>> Metadata(const std::string& text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  if (text.front() == '{') {
    if (!base::DecodeJson(text, out)) return std::nullopt;
    return out;
  }
  size_t start = 0;
  // Start may equal the size, so a trailing comma still yields an empty entry, which has no '=':
  // "a=1," is malformed as a whole.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string entry = text.substr(start, comma - start);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // The split is at the first '=', so "a=b=c" maps a to "b=c". When a key repeats, the last
    // value wins.
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Drops the group: "DEFAULT_GROUP@@orders" becomes "orders". A name without "@@" comes back
// unchanged.
std::string PlainName(const std::string& grouped) {
  size_t at = grouped.find("@@");
  return at == std::string::npos ? grouped : grouped.substr(at + 2);
}

}  // namespace

// The instance a request names, once its parameters passed the server's checks.
struct Nacos::Request {
  std::string ns;
  std::string service;  // grouped
  std::string cluster;
  std::string ip;
  uint64_t port = 0;
  // Read stops at the first failure, so the other fields may be unset or partly filled; handlers
  // test this before they use them.
  std::string error;  // the 400 text when the parameters do not pass

  // Reads the namespace, the grouped service name and the cluster; ip and port too when
  // need_address.
  static Request Read(const platform::http::Context& c, bool need_address) {
    Request r;
    r.ns = Param(c, "namespaceId");
    if (r.ns.empty()) r.ns = "public";
    std::string name = Param(c, "serviceName");
    if (name.empty()) {
      r.error = "Param 'serviceName' is required.";
      return r;
    }
    std::string group = Param(c, "groupName");
    if (group.empty()) group = "DEFAULT_GROUP";
    // A group inside serviceName wins over groupName: "g1@@orders" stays as it is whatever
    // groupName says, while "orders" with no group becomes "DEFAULT_GROUP@@orders".
    r.service = name.find("@@") == std::string::npos ? group + "@@" + name : name;
    size_t at = r.service.find("@@");
    // Both sides of "@@" must be non-empty. "@@orders" has the mark at 0, and "g@@" has it at 1
    // with a size of 3, so both are refused.
    if (at == 0 || at + 2 >= r.service.size()) {
      r.error = "Param 'serviceName' is illegal, it should be like 'groupName@@serviceName'";
      return r;
    }
    r.cluster = Param(c, "clusterName");
    // Accepts either spelling, clusterName first. The default matters because the cluster is part
    // of the key: a registration and a removal that both leave it out still meet at the same
    // entry.
    if (r.cluster.empty()) r.cluster = Param(c, "cluster");
    if (r.cluster.empty()) r.cluster = "DEFAULT";
    if (!need_address) return r;
    r.ip = Param(c, "ip");
    std::string port = Param(c, "port");
    if (r.ip.empty()) {
      r.error = "Param 'ip' is required.";
    } else if (port.empty()) {
      r.error = "Param 'port' is required.";
    } else if (!PlausibleIp(r.ip)) {
      r.error = "ip " + r.ip + " is invalid";
    } else if (auto p = base::ParseInt64(port); !p || *p < 0 || *p > 65535) {
      r.error = "Param 'port' is illegal: " + port;
    } else {
      r.port = static_cast<uint64_t>(*p);
    }
    return r;
  }

  // The identity of an instance, with the fields in the same order as in Put. The same address in
  // two clusters or two namespaces makes two separate instances.
  Key key() const { return {ns, service, cluster, ip, port}; }
};

// The handlers capture this, so the object must stay alive and in place until the server has
// stopped.
Nacos::Nacos(NacosOptions options) : options_(options) {
  server_.Post(kInstance, [this](platform::http::Context& c) { Register(c); });
  server_.Handle("DELETE", kInstance, [this](platform::http::Context& c) { Deregister(c); });
  server_.Handle("PUT", kBeat, [this](platform::http::Context& c) { Beat(c); });
  server_.Get(kList, [this](platform::http::Context& c) { List(c); });
}

Nacos::~Nacos() { Stop(); }

// When the server cannot listen, its status is returned before the expiry task is launched, so
// checker_done_ stays null.
base::Status Nacos::Start(int port) {
  auto st = server_.Start("127.0.0.1:" + std::to_string(port));
  if (!st) return st;
  started_ = true;
  checker_done_ = std::make_shared<base::Event>();
  // The task holds its own reference to the event, so setting it does not depend on the object,
  // which may be destroyed as soon as Stop returns from its wait. After the Set the task no longer
  // touches this.
  base::Go([this, done = checker_done_] {
    for (;;) {
      std::chrono::milliseconds interval;
      {
        // options_ is shared with the setters, so it is read under mu_; the lock is released
        // before the sleep, since holding it would block the handlers.
        std::lock_guard lock(mu_);
        interval = options_.check_interval;
      }
      if (stop_.WaitFor(interval)) break;
      CheckExpiry();
    }
    done->Set();
  });
  return {};
}

// The order matters. First stopping_ releases List calls parked by HoldLists, so that none stays
// asleep while the server stops; then the expiry task is told to end and the server is stopped.
// The last wait makes sure the task no longer uses the members. Without a successful Start there
// is no event to wait for.
void Nacos::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    ChangedLocked();
  }
  stop_.Set();
  server_.Stop();
  if (checker_done_) checker_done_->Wait();  // it leaves at once once stop_ is set
}

std::string Nacos::Address() const { return server_.LoopbackAddress(); }
int Nacos::Port() const { return server_.Port(); }

void Nacos::Changed() {
  std::lock_guard lock(mu_);
  ChangedLocked();
}

// The caller holds mu_. The version lets WaitUntil notice a change that happened while it was not
// waiting, which a notification alone would lose.
void Nacos::ChangedLocked() {
  ++version_;
  changed_.notify_all();
}

// Handlers call this first and return at once on false, because the answer has then been written.
// The request is recorded before the failure is considered, so requests failed on purpose still
// appear in Requests, RequestTimes and Count.
bool Nacos::Admit(platform::http::Context& c) {
  std::lock_guard lock(mu_);
  if (requests_.size() >= kMaxRecorded) requests_.erase(requests_.begin());
  requests_.push_back(c.Method() + " " + c.Target());
  ++counts_[{c.Method(), c.Path()}];
  auto& times = times_[{c.Method(), c.Path()}];
  if (times.size() >= kMaxRecorded) times.erase(times.begin());
  times.push_back(std::chrono::steady_clock::now());
  // Wakes WaitUntil even for requests that are refused later, so a test can wait for a request to
  // arrive whatever its outcome.
  ChangedLocked();
  if (fail_next_ > 0) {
    --fail_next_;
    c.String(fail_status_, fail_body_.empty()
                               ? base::Sprintf("server failed on purpose (%d)", fail_status_)
                               : fail_body_);
    return false;
  }
  return true;
}

// The parameters are checked before Put, so a refused request stores nothing and does not make the
// service known.
void Nacos::Register(platform::http::Context& c) {
  if (!Admit(c)) return;
  Request r = Request::Read(c, true);
  if (!r.error.empty()) return c.String(400, r.error);
  NacosInstance inst;
  inst.namespace_id = r.ns;
  inst.service = r.service;
  inst.cluster = r.cluster;
  inst.ip = r.ip;
  inst.port = r.port;
  if (std::string w = Param(c, "weight"); !w.empty()) {
    char* end = nullptr;
    inst.weight = std::strtod(w.c_str(), &end);
    // The number must take up the whole text, so "1.5x" is refused. The finite test is needed for
    // NaN, which compares false with both limits and would otherwise pass.
    if (end != w.c_str() + w.size() || !std::isfinite(inst.weight) || inst.weight < 0 ||
        inst.weight > 10000) {
      return c.String(400, "instance format invalid: The weights range from 0.0 to 10000.0");
    }
  }
  std::string enabled = Param(c, "enabled");
  // "enabled" wins over "enable" when both are given; with neither, the instance is enabled.
  inst.enabled = Flag(enabled.empty() ? Param(c, "enable") : enabled, true);
  inst.healthy = Flag(Param(c, "healthy"), true);
  inst.ephemeral = Flag(Param(c, "ephemeral"), true);
  auto metadata = Metadata(Param(c, "metadata"));
  if (!metadata) return c.String(400, "instance metadata is malformed");
  inst.metadata = std::move(*metadata);
  Put(std::move(inst));
  c.String(200, "ok");
}

void Nacos::Deregister(platform::http::Context& c) {
  if (!Admit(c)) return;
  Request r = Request::Read(c, true);
  if (!r.error.empty()) return c.String(400, r.error);
  {
    std::lock_guard lock(mu_);
    // Erasing an unknown key does nothing and is still answered with "ok". The service stays in
    // services_, so List goes on treating it as known after its last instance has gone.
    instances_.erase(r.key());
  }
  Changed();
  c.String(200, "ok");
}

// Accepts two forms. With a "beat" object, address and cluster come from the JSON and an unknown
// instance is created from it. Without one, ip and port must be parameters, and an unknown
// instance gets kBeatUnknown, since there is no data to create it from.
void Nacos::Beat(platform::http::Context& c) {
  if (!Admit(c)) return;
  Request r = Request::Read(c, false);
  if (!r.error.empty()) return c.String(400, r.error);
  std::optional<BeatIn> beat;
  if (std::string text = Param(c, "beat"); !text.empty()) {
    beat.emplace();
    if (!base::DecodeJson(text, *beat)) return c.String(400, "beat is malformed");
    r.ip = beat->ip;
    if (beat->port < 0 || beat->port > 65535) return c.String(400, "beat port is invalid");
    r.port = static_cast<uint64_t>(beat->port);
    if (!beat->cluster.empty()) r.cluster = beat->cluster;
  } else {
    // The first Read skipped the address, so the parameters are read again, now with ip and port
    // required and checked.
    Request addr = Request::Read(c, true);
    if (!addr.error.empty()) return c.String(400, addr.error);
    r = addr;
  }
  BeatOut out;
  bool create = false;
  {
    std::lock_guard lock(mu_);
    ++beats_;
    out.clientBeatInterval = options_.client_beat_interval_ms;
    auto it = instances_.find(r.key());
    // Tested before the lookup, so a planned unknown answer also hits registered instances. Such a
    // beat does not refresh last_beat, and the instance keeps ageing towards expiry.
    if (unknown_beats_ > 0) {
      --unknown_beats_;
      out.code = kBeatUnknown;
    } else if (it != instances_.end()) {
      it->second.last_beat = std::chrono::steady_clock::now();
      // A beat revives an instance that CheckExpiry turned unhealthy, but not one marked through
      // SetHealthy.
      if (!it->second.healthy && !it->second.marked) it->second.healthy = true;
      out.code = kBeatOk;
      out.lightBeatEnabled = true;
    } else if (beat) {
      create = true;
      out.code = kBeatOk;
      out.lightBeatEnabled = true;
    } else {
      out.code = kBeatUnknown;
    }
  }
  // Done after the block above because Put locks mu_ itself.
  if (create) {
    NacosInstance inst;
    inst.namespace_id = r.ns;
    inst.service = r.service;
    inst.cluster = r.cluster;
    inst.ip = r.ip;
    inst.port = r.port;
    if (beat->weight > 0) inst.weight = beat->weight;
    inst.metadata = beat->metadata;
    Put(std::move(inst));
  }
  Changed();
  c.JSON(200, base::EncodeJson(out).value_or("{}"));
}

void Nacos::List(platform::http::Context& c) {
  if (!Admit(c)) return;
  Request r = Request::Read(c, false);
  if (!r.error.empty()) return c.String(400, r.error);
  std::string clusters = Param(c, "clusters");
  bool healthy_only = Flag(Param(c, "healthyOnly"), false);
  std::vector<std::string> wanted;
  // An empty parameter leaves wanted empty, which means all clusters. "a,b" gives two names,
  // matched exactly, without trimming spaces.
  for (size_t start = 0; !clusters.empty() && start <= clusters.size();) {
    size_t comma = clusters.find(',', start);
    wanted.push_back(clusters.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  std::unique_lock lock(mu_);
  if (hold_lists_) {
    // Counted and announced before the wait, so a test can use WaitUntil with HeldLists to learn
    // that a call is parked. The wait releases mu_, so other requests go on meanwhile, and the
    // answer is built from the state found after the release.
    ++held_lists_;
    ChangedLocked();
    changed_.wait(lock, [&] { return !hold_lists_ || stopping_; });
    --held_lists_;
  }
  // A service becomes known through Put and is not forgotten when its instances go. A known
  // service without instances therefore gets a ListOut with empty hosts, not this answer.
  if (!services_.contains({r.ns, r.service})) {
    UnknownOut out{.name = r.service, .clusters = clusters, .cacheMillis = {}, .hosts = {}};
    if (!options_.unknown_without_cache_millis) out.cacheMillis = options_.cache_millis;
    lock.unlock();
    return c.JSON(200, base::EncodeJson(out).value_or("{}"));
  }
  // The pointers lead into instances_, so mu_ must stay held until the loop below has copied what
  // it needs.
  std::vector<const NacosInstance*> listed;
  size_t healthy = 0;
  for (const auto& [key, inst] : instances_) {
    if (inst.namespace_id != r.ns || inst.service != r.service || !inst.enabled) continue;
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), inst.cluster) == wanted.end()) {
      continue;
    }
    listed.push_back(&inst);
    if (inst.healthy) ++healthy;
  }
  // When too few instances are healthy, all are reported healthy. With a threshold of 0.5 and 2
  // healthy out of 4, 0.5 <= 0.5 holds and all 4 are reported so; with 3 out of 4 the real health
  // shows. A negative threshold turns this off. Disabled instances and other clusters were
  // filtered out before and do not count.
  const bool protect = options_.protect_threshold >= 0 && !listed.empty() &&
                       static_cast<double>(healthy) / static_cast<double>(listed.size()) <=
                           options_.protect_threshold;
  ListOut out;
  out.dom = PlainName(r.service);
  out.name = r.service;
  out.cacheMillis = options_.cache_millis;
  out.lastRefTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Now().time_since_epoch()).count();
  out.clusters = clusters;
  std::string digest;
  for (const NacosInstance* inst : listed) {
    bool health = protect || inst->healthy;
    // Tests the reported health, so under protection healthyOnly drops nothing.
    if (healthy_only && !health) continue;
    HostOut h{.ip = inst->ip,
              .port = inst->port,
              .valid = health,
              .healthy = health,
              .marked = inst->marked,
              .instanceId =
                  base::Sprintf("%s#%d#%s#%s", inst->ip, inst->port, inst->cluster, inst->service),
              .metadata = inst->metadata,
              .enabled = inst->enabled,
              .weight = inst->weight,
              .clusterName = inst->cluster,
              .serviceName = PlainName(inst->service),
              .ephemeral = inst->ephemeral};
    // The checksum covers address, weight, reported health and cluster of the hosts sent. A change
    // of metadata alone leaves it the same.
    digest += base::Sprintf("%s:%d_%v_%v_%s,", h.ip, h.port, h.weight, h.healthy, h.clusterName);
    out.hosts.push_back(std::move(h));
  }
  // From here on only copies in out and digest are used, so hashing and encoding need not block
  // other requests.
  lock.unlock();
  out.checksum = common::utils::Md5Sum(digest);
  c.JSON(200, base::EncodeJson(out).value_or("{}"));
}

// Only ephemeral instances expire. Those silent beyond delete_timeout are erased; those beyond
// beat_timeout stay but turn unhealthy. With limits of 15 and 30 seconds, for example, 20 seconds
// of silence makes an instance unhealthy and 31 removes it. Both comparisons are strict, so
// silence equal to a limit does not count yet.
void Nacos::CheckExpiry() {
  const auto now = std::chrono::steady_clock::now();
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = instances_.begin(); it != instances_.end();) {
      NacosInstance& inst = it->second;
      const auto silent = now - inst.last_beat;
      if (inst.ephemeral && silent > options_.delete_timeout) {
        // erase returns the next element, hence the continue: a further ++it would skip one.
        // Erasure is tested first, so it also reaches instances that are already unhealthy or
        // marked.
        it = instances_.erase(it);
        any = true;
        continue;
      }
      if (inst.ephemeral && inst.healthy && !inst.marked && silent > options_.beat_timeout) {
        inst.healthy = false;
        any = true;
      }
      ++it;
    }
  }
  // Changed locks mu_, so it runs after the block, and only when something changed, so idle rounds
  // do not wake waiters.
  if (any) Changed();
}

// The caller holds mu_. An empty service selects every instance; otherwise the grouped name must
// match exactly. The result holds copies, which stay usable after the lock is released.
std::vector<NacosInstance> Nacos::InstancesLocked(const std::string& service) const {
  std::vector<NacosInstance> out;
  for (const auto& [key, inst] : instances_) {
    if (service.empty() || inst.service == service) out.push_back(inst);
  }
  return out;
}

std::vector<NacosInstance> Nacos::Instances(const std::string& service) const {
  std::lock_guard lock(mu_);
  return InstancesLocked(service);
}

// Registrations and creating beats end here. An instance with the same key is replaced whole, not
// merged, and its silence counts from now, whatever last_beat the caller passed in.
void Nacos::Put(NacosInstance instance) {
  {
    std::lock_guard lock(mu_);
    instance.last_beat = std::chrono::steady_clock::now();
    services_.insert({instance.namespace_id, instance.service});
    // Built before the move below, which may leave the strings of instance empty.
    Key key{instance.namespace_id, instance.service, instance.cluster, instance.ip, instance.port};
    instances_[key] = std::move(instance);
  }
  Changed();
}

// The caller holds mu_ and uses the pointer only while holding it, since the expiry task may erase
// the instance afterwards. Namespace and cluster are not compared: if several instances share the
// address, the first in key order is returned.
NacosInstance* Nacos::Find(const std::string& service, const std::string& ip, uint64_t port) {
  for (auto& [key, inst] : instances_) {
    if (inst.service == service && inst.ip == ip && inst.port == port) return &inst;
  }
  return nullptr;
}

bool Nacos::SetHealthy(const std::string& service, const std::string& ip, uint64_t port,
                       bool healthy) {
  {
    std::lock_guard lock(mu_);
    NacosInstance* inst = Find(service, ip, port);
    if (inst == nullptr) return false;
    inst->healthy = healthy;
    // A health set by hand sticks: heartbeats do not undo it.
    inst->marked = !healthy;
  }
  Changed();
  return true;
}

bool Nacos::SetEnabled(const std::string& service, const std::string& ip, uint64_t port,
                       bool enabled) {
  {
    std::lock_guard lock(mu_);
    NacosInstance* inst = Find(service, ip, port);
    if (inst == nullptr) return false;
    inst->enabled = enabled;
  }
  Changed();
  return true;
}

// Unlike Find, this takes every match, so one address registered in two clusters loses both
// entries. Waiters are woken even when nothing matched.
bool Nacos::Remove(const std::string& service, const std::string& ip, uint64_t port) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (it->second.service == service && it->second.ip == ip && it->second.port == port) {
        it = instances_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
  }
  Changed();
  return found;
}

// Clients learn the new interval from the answer to their next heartbeat.
void Nacos::SetClientBeatInterval(int64_t ms) {
  std::lock_guard lock(mu_);
  options_.client_beat_interval_ms = ms;
}

void Nacos::SetCacheMillis(int64_t ms) {
  std::lock_guard lock(mu_);
  options_.cache_millis = ms;
}

// Sets the count rather than adding to it, so n = 0 cancels failures still pending. An empty body
// selects the default text in Admit.
void Nacos::FailNext(int n, int status, std::string body) {
  std::lock_guard lock(mu_);
  fail_next_ = n;
  fail_status_ = status;
  fail_body_ = std::move(body);
}

void Nacos::AnswerUnknownToBeats(int n) {
  std::lock_guard lock(mu_);
  unknown_beats_ = n;
}

// Releasing needs the notification from Changed, since parked List calls check hold_lists_ again
// only when woken.
void Nacos::HoldLists(bool hold) {
  {
    std::lock_guard lock(mu_);
    hold_lists_ = hold;
  }
  Changed();
}

int Nacos::HeldLists() const {
  std::lock_guard lock(mu_);
  return held_lists_;
}

std::vector<std::string> Nacos::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Nacos::SetUnknownWithoutCacheMillis(bool on) {
  std::lock_guard lock(mu_);
  options_.unknown_without_cache_millis = on;
}

// Holds at most the latest kMaxRecorded times; a method and path not yet seen gives an empty
// vector.
std::vector<std::chrono::steady_clock::time_point> Nacos::RequestTimes(
    std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = times_.find({std::string(method), std::string(path)});
  if (it == times_.end()) return {};
  return it->second;
}

int Nacos::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find({std::string(method), std::string(path)});
  return it == counts_.end() ? 0 : it->second;
}

int Nacos::Beats() const {
  std::lock_guard lock(mu_);
  return beats_;
}

// Runs pred at least once, even with a zero timeout, and once more when the deadline passes.
bool Nacos::WaitUntil(const std::function<bool(const Nacos&)>& pred,
                      std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // Noted before pred runs: if something changes during pred, version_ already differs and the
    // wait below returns at once instead of missing it.
    const uint64_t seen = version_;
    // pred calls public methods such as Count or Beats, which lock mu_ themselves, so it must run
    // with the lock released.
    lock.unlock();
    if (pred(*this)) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      lock.unlock();
      return pred(*this);
    }
  }
}

}  // namespace standins
