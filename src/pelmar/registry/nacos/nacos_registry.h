// The framework's service registry on a Nacos naming server: servers register their instance
// there, clients look up the instances of the services they call. Lookups are answered from a
// local cache filled by the first lookup of each name and kept current by a subscription.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pelmar/registry.h"
#include "platform/nacos/naming_client.h"

namespace pelmar::registry::nacos {

// One cache entry: gives the instances of a name (a lookup under way, a snapshot of one answer,
// or the empty list).
using getServicesFunc = std::function<ServiceList()>;

class NacosRegistry final : public Registry {
 public:
  // Registers the instance at info.Addr under info.Name: weight 10, enabled, healthy,
  // ephemeral (kept alive by the naming client's heartbeats), default group. Errors:
  // "invalid service addr[<addr>]" when Addr is not an address and a port above 0, the naming
  // client's error unchanged, "failed to register service" when the server does not confirm.
  base::Status Register(const ServiceInfo& info) override;
  // Removes the instance; the same errors, with "failed to deregister service".
  base::Status Deregister(const ServiceInfo& info) override;
  // The healthy, enabled instances of the service. The first lookup of a name asks the server
  // (concurrent first lookups wait for that one request) and subscribes to the name's changes;
  // later lookups read the cache. A failed first lookup is logged and gives the empty list, and
  // the next lookup asks again.
  ServiceList GetServices(std::string_view serviceName) override;
  // Ends every subscription; the cache keeps its last lists.
  void Stop() override;

  // For NewNacosRegistry.
  explicit NacosRegistry(std::unique_ptr<platform::nacos::NamingClient> client);

  // The lookup cache, shared with the subscription callbacks that run on the naming client's
  // tasks.
  struct Cache {
    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<const getServicesFunc>, std::less<>> entries;
  };

 private:
  void subscribe(const std::string& serviceName);

  std::unique_ptr<platform::nacos::NamingClient> client;
  // The cluster of every request; nothing sets it.
  const std::string cluster;
  const std::shared_ptr<Cache> localCache;
  std::mutex subscribeMu;
  std::vector<platform::nacos::SubscribeParam> subscribeParams;
};

// The naming client's settings of the service (10 s request time-out, 30 s listen interval,
// 20 update tasks, empty answers replace the cache) for one server at serviceAddr:serverPort
// with the context path "/nacos", then NewNacosRegistry.
base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistryWithDefaultConfig(
    const std::string& nameSpaceID, const std::string& serviceAddr, uint64_t serverPort);

// A registry over a naming client made from the settings and servers; the naming client's
// error when it cannot be made.
base::Result<std::shared_ptr<NacosRegistry>> NewNacosRegistry(
    platform::nacos::ClientConfig config, std::vector<platform::nacos::ServerConfig> servers);

// "ip:port" split into its parts: the IP address (possibly empty) and the decimal port, 0 when
// it is not a number; ("", 0) unless addr has exactly one colon.
std::pair<std::string, uint64_t> parseAddr(std::string_view addr);

}  // namespace pelmar::registry::nacos
