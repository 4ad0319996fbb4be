// The default registry, balancer and logger.
#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/sprintf.h"
#include "pelmar/balancer.h"
#include "pelmar/errors.h"
#include "pelmar/logger.h"
#include "pelmar/registry.h"

namespace pelmar {

// The empty list is made once and shared, so GetServices can hand out a non-null list without
// allocating.
defaultRegistry::defaultRegistry()
    : services_(std::make_shared<const std::vector<ServiceInfo>>()) {}

base::Status defaultRegistry::Deregister(const ServiceInfo&) { return {}; }
ServiceList defaultRegistry::GetServices(std::string_view) { return services_; }
base::Status defaultRegistry::Register(const ServiceInfo&) { return {}; }
void defaultRegistry::Stop() {}

// Picks by the current time instead of keeping a counter, so calls share no state here. This is
// not a rotation: two calls in a row may land on the same instance.
base::Result<ServiceInfo> defaultBalancer::Next(const std::vector<ServiceInfo>& services,
                                                const base::Context&, const std::string&,
                                                ConstRecord) {
  if (services.empty()) return base::Fail(ErrServiceListEmpty());
  if (services.size() == 1) return services.front();
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  int64_t n = static_cast<int64_t>(services.size());
  int64_t i = nanos % n;
  // The remainder takes the sign of nanos: -7 % 3 is -1, and adding 3 gives index 2.
  if (i < 0) i += n;  // a clock before 1970
  return services[static_cast<size_t>(i)];
}

defaultLogger::defaultLogger()
    : defaultLogger([](std::string_view line) {
        // Goes straight to the descriptor, past the stdio and iostream buffers, so no line waits
        // in the process for a flush.
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        (void)n;
      }) {}

defaultLogger::defaultLogger(LineWriter out) : out_(std::move(out)) {}

void defaultLogger::Debugf(std::string_view format, const base::List& values) {
  Line("[DEBUG]", format, values);
}

void defaultLogger::Errorf(std::string_view format, const base::List& values) {
  Line("[ERROR]", format, values);
}

void defaultLogger::Infof(std::string_view format, const base::List& values) {
  Line("[INFO]", format, values);
}

void defaultLogger::Line(std::string_view level, std::string_view format,
                         const base::List& values) {
  std::string line = base::FormatLocal(base::Now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += level;
  line += ' ';
  line += base::SprintfList(format, values);
  // The prefix makes line non-empty, so back() is valid even for an empty text. A text that
  // already ends in a line break gets no second one.
  if (line.back() != '\n') line += '\n';
  out_(line);
}

}  // namespace pelmar
