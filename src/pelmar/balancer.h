// Choosing one instance of a service for a call; the default balancer picks by the clock.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pelmar/record.h"
#include "pelmar/registry.h"

namespace pelmar {

class Balancer {
 public:
  virtual ~Balancer() = default;
  virtual base::Result<ServiceInfo> Next(const std::vector<ServiceInfo>& services,
                                         const base::Context& ctx, const std::string& serviceMethod,
                                         ConstRecord arg) = 0;
};

// No instance gives ErrServiceListEmpty(); one instance is taken as it is; from n >= 2 it takes
// the one at (nanoseconds since the Unix epoch of the process clock) mod n.
class defaultBalancer final : public Balancer {
 public:
  base::Result<ServiceInfo> Next(const std::vector<ServiceInfo>& services, const base::Context& ctx,
                                 const std::string& serviceMethod, ConstRecord arg) override;
};

}  // namespace pelmar
