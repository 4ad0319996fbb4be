/*
 * Lookups go through a map from service name to a function returning a list: a first lookup puts
 * in a placeholder that blocks, asks the naming client, swaps in a snapshot of the answer and then
 * subscribes. From then on the subscription callback replaces the entry, and later lookups just
 * call whatever function they find. Entries are replaced, not modified, so one copied out under
 * the cache lock can be called after the lock is released. Registering and deregistering bypass
 * the cache and go straight to the naming client.
 */
#include "pelmar/registry/nacos/nacos_registry.h"

#include <charconv>

#include "base/event.h"
#include "base/sprintf.h"
#include "pelmar/slots.h"

namespace pelmar::registry::nacos {
namespace {

namespace pn = platform::nacos;

// One list shared by all empty answers, so callers get a valid pointer even when a lookup finds
// nothing or fails.
const ServiceList& EmptyList() {
  static const ServiceList empty = std::make_shared<const std::vector<ServiceInfo>>();
  return empty;
}

// The instances that may be called, in the answer's order.
ServiceList Build(const std::string& serviceName, const std::vector<pn::Instance>& instances) {
  auto list = std::make_shared<std::vector<ServiceInfo>>();
  for (const pn::Instance& inst : instances) {
    // With three instances of which one is disabled and one is not valid, the list has a single
    // entry.
    if (!inst.valid || !inst.enabled) continue;
    ServiceInfo info;
    info.Name = serviceName;
    info.Addr = base::Sprintf("%s:%d", inst.ip, inst.port);
    info.Key = serviceName + "@" + info.Addr;
    list->push_back(std::move(info));
  }
  return list;
}

// The function owns a reference to the list, and each call hands out another reference to that
// same list without copying the instances.
std::shared_ptr<const getServicesFunc> Snapshot(ServiceList list) {
  return std::make_shared<const getServicesFunc>([list = std::move(list)] { return list; });
}

std::shared_ptr<const getServicesFunc> EmptyFunc() {
  static const auto empty = std::make_shared<const getServicesFunc>([] { return EmptyList(); });
  return empty;
}

}  // namespace

std::pair<std::string, uint64_t> parseAddr(std::string_view addr) {
  size_t colon = addr.find(':');
  // A second colon is refused too, so an IPv6 address such as "::1" gives ("", 0).
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return {"", 0};
  }
  std::string_view port_text = addr.substr(colon + 1);
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size()) port = 0;
  return {std::string(addr.substr(0, colon)), port};
}

NacosRegistry::NacosRegistry(std::unique_ptr<platform::nacos::NamingClient> c)
    : client(std::move(c)), localCache(std::make_shared<Cache>()) {}

base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistry(
    platform::nacos::ClientConfig config, std::vector<platform::nacos::ServerConfig> servers) {
  auto client = pn::NamingClient::New(std::move(config), std::move(servers));
  if (!client) return base::Fail(client.error());
  return std::make_shared<NacosRegistry>(std::move(*client));
}

base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistryWithDefaultConfig(
    const std::string& nameSpaceID, const std::string& serviceAddr, uint64_t serverPort) {
  pn::ClientConfig config{.timeout_ms = 10000,
                          .listen_interval_ms = 30000,
                          .namespace_id = nameSpaceID,
                          .update_thread_num = 20,
                          .update_cache_when_empty = true};
  pn::ServerConfig server{.ip_addr = serviceAddr, .port = serverPort, .context_path = "/nacos"};
  return NewNacosRegistry(std::move(config), {std::move(server)});
}

base::Status NacosRegistry::Register(const ServiceInfo& info) {
  auto [ip, port] = parseAddr(info.Addr);
  // Port 0 is how parseAddr reports failure, so an address that really says port 0 is refused as
  // well, before any request is made.
  if (port == 0) return base::Fail(base::Sprintf("invalid service addr[%s]", info.Addr));
  base::Result<bool> ok = client->RegisterInstance({.ip = ip,
                                                    .port = port,
                                                    .weight = 10,
                                                    .enable = true,
                                                    .healthy = true,
                                                    .metadata = {},
                                                    .cluster_name = cluster,
                                                    .service_name = info.Name,
                                                    .group_name = "",
                                                    .ephemeral = true});
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return base::Fail("failed to register service");
  return {};
}

base::Status NacosRegistry::Deregister(const ServiceInfo& info) {
  auto [ip, port] = parseAddr(info.Addr);
  if (port == 0) return base::Fail(base::Sprintf("invalid service addr[%s]", info.Addr));
  // Address, cluster, service name, group and the ephemeral flag match those sent by Register, so
  // that the request names the same instance.
  base::Result<bool> ok = client->DeregisterInstance({.ip = ip,
                                                      .port = port,
                                                      .cluster = cluster,
                                                      .service_name = info.Name,
                                                      .group_name = "",
                                                      .ephemeral = true});
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return base::Fail("failed to deregister service");
  return {};
}

ServiceList NacosRegistry::GetServices(std::string_view serviceName) {
  std::shared_ptr<const getServicesFunc> found;
  {
    // The lock covers only copying the pointer. Calling a placeholder under it would keep writers
    // of all names waiting for the whole server request.
    std::shared_lock lock(localCache->mu);
    if (auto it = localCache->entries.find(serviceName); it != localCache->entries.end()) {
      found = it->second;
    }
  }
  if (found) return (*found)();

  // The first lookup of the name: later callers wait on the placeholder for its answer.
  struct Pending {
    base::Event gate;
    ServiceList result;
  };
  auto pending = std::make_shared<Pending>();
  auto placeholder = std::make_shared<const getServicesFunc>([pending] {
    pending->gate.Wait();
    return pending->result;
  });
  const std::string name(serviceName);
  {
    std::unique_lock lock(localCache->mu);
    // Two callers may both have missed above. The exclusive lock lets one insert its placeholder
    // and go on to ask the server; the other gets that placeholder back and waits on it.
    auto [it, inserted] = localCache->entries.try_emplace(name, placeholder);
    if (!inserted) found = it->second;
  }
  if (found) return (*found)();

  base::Result<std::vector<pn::Instance>> answer = client->SelectInstances(
      {.clusters = {cluster}, .service_name = name, .group_name = "", .healthy_only = true});
  ServiceList result = EmptyList();
  if (answer) {
    // An "instance list empty" error skips both branches and counts as a real answer: the empty
    // list is cached and the name subscribed to. Other errors leave nothing cached.
    result = Build(name, *answer);
  } else if (!answer.error().Is(pn::ErrInstanceListEmpty())) {
    GetLogger()->Errorf("failed to select instances: %s", {answer.error().Text()});
    // Callers already holding the placeholder are released with the empty list before the entry is
    // erased.
    pending->result = EmptyList();
    pending->gate.Set();
    std::unique_lock lock(localCache->mu);
    if (auto it = localCache->entries.find(name);
        it != localCache->entries.end() && it->second == placeholder) {
      localCache->entries.erase(it);
    }
    return EmptyList();
  }
  // The result is written before the gate opens, because waiters read it without a lock.
  pending->result = result;
  pending->gate.Set();
  {
    std::unique_lock lock(localCache->mu);
    // The snapshot goes in before subscribing, so this older answer cannot overwrite a list
    // delivered by the subscription.
    localCache->entries[name] = Snapshot(result);
  }
  subscribe(name);
  return result;
}

void NacosRegistry::subscribe(const std::string& serviceName) {
  // The callback holds the cache weakly and does not capture the registry, so an update arriving
  // after both are gone finds null and does nothing.
  std::weak_ptr<Cache> weak = localCache;
  auto callback = std::make_shared<const pn::SubscribeCallback>(
      [weak, serviceName](const std::vector<pn::Instance>& services) {
        std::shared_ptr<Cache> cache = weak.lock();
        if (cache == nullptr) return;
        // The new list is built before the lock is taken, which keeps lookups blocked only for the
        // pointer swap.
        auto entry = services.empty() ? EmptyFunc() : Snapshot(Build(serviceName, services));
        std::unique_lock lock(cache->mu);
        cache->entries[serviceName] = std::move(entry);
      });
  pn::SubscribeParam param{.service_name = serviceName,
                           .clusters = {cluster},
                           .group_name = "",
                           .callback = std::move(callback)};
  {
    std::lock_guard lock(subscribeMu);
    subscribeParams.push_back(param);
  }
  if (base::Status st = client->Subscribe(param); !st) {
    GetLogger()->Errorf("failed to subscribe serivce[%s]: %s", {serviceName, st.error().Text()});
  }
}

void NacosRegistry::Stop() {
  std::lock_guard lock(subscribeMu);
  for (const pn::SubscribeParam& param : subscribeParams) {
    // A failed unsubscribe is logged and the loop goes on to the remaining names.
    if (base::Status st = client->Unsubscribe(param); !st) {
      GetLogger()->Errorf("failed to unsubscribe serivce[%s]: %s",
                          {param.service_name, st.error().Text()});
    }
  }
}

}  // namespace pelmar::registry::nacos
