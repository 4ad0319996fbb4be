// pay-service with test-only routes added to the route table, for end-to-end tests that need a
// request of a known duration:
//   GET /e2e/slow?ms=N   writes "e2e slow request started", then answers "slow" after N
//                        milliseconds (at most 60000)
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/stdout.h"
#include "service/routes.h"
#include "service/service.h"

int main() {
  std::vector<service::Route> routes = service::Routes();
  routes.push_back({"GET", "/e2e/slow", [](platform::http::Context& c) {
                      base::StdoutLine("e2e slow request started");
                      long ms = std::clamp(std::atol(c.Query("ms").c_str()), 0L, 60000L);
                      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                      c.String(200, "slow");
                    }});
  service::Main(routes);
}
