// What the connection files share between them and nothing else uses.
#pragma once

#include <chrono>

namespace configs {

// The pause of the Redis and MongoDB accessors before they rebuild or after they refresh: a sleep,
// or the test's replacement (testing::SetReconnectPause).
void ReconnectPause(std::chrono::milliseconds d);

}  // namespace configs
