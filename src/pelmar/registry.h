// Service instances and the registry interface through which servers announce themselves and
// clients find the instances of a service; the default registry knows none.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

// One service instance.
struct ServiceInfo {
  // Name + "@" + Addr, filled by a registry when it lists instances.
  std::string Key;
  std::string Name;
  // IPv4 address, a colon and the port.
  std::string Addr;
  std::map<std::string, std::string> Meta;
};

// A registry's answer: shared by every caller, never copied, never null.
using ServiceList = std::shared_ptr<const std::vector<ServiceInfo>>;

class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Status Deregister(const ServiceInfo& info) = 0;
  virtual ServiceList GetServices(std::string_view name) = 0;
  virtual base::Status Register(const ServiceInfo& info) = 0;
  virtual void Stop() = 0;
};

// The registry in effect until the platform installs its own: registering and deregistering
// succeed without effect, every lookup gives its empty list.
class defaultRegistry final : public Registry {
 public:
  defaultRegistry();
  base::Status Deregister(const ServiceInfo& info) override;
  ServiceList GetServices(std::string_view name) override;
  base::Status Register(const ServiceInfo& info) override;
  void Stop() override;

 private:
  ServiceList services_;
};

}  // namespace pelmar
