// The settings of the Vantu client as it reads them, and the seam through which their owner (the
// service configuration, which lives in a layer above this library) lends them: a consistent
// copy of the live values on demand, and an in-place change for the defaults written back at
// creation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantuclient {

// The values of the client's configuration section that the client reads. Which are read once
// at creation and which at every call is stated on Instance.
struct Settings {
  std::string ip;
  int64_t port = 0;
  std::string appid;
  std::string authkey;  // the signing key: never logged, never part of an error text
  int64_t slow_limit = 0;
  int64_t max_concurrent_requests = 0;
  int64_t retry_interval = 0;
  int64_t retry_count = 0;
};

// Default limits written into the live section at creation.
inline constexpr int64_t kDefaultMaxConcurrentRequests = 51200;
inline constexpr int64_t kDefaultRetryIntervalMs = 500;
inline constexpr int64_t kDefaultRetryCount = 10;

// Gives max_concurrent_requests 51200 when it is 0 or less, retry_interval 500 and retry_count
// 10 when they are exactly 0; negative retry values stay.
void ApplyDefaults(Settings& s);

// How the client reaches settings it does not own. Both functions take the owner's lock, so a
// copy never mixes an old and a new configuration.
struct SettingsSource {
  // A consistent copy of the live settings (under the read side of the owner's lock).
  std::function<Settings()> snapshot;
  // Runs change on the live settings in place (under the write side of the owner's lock).
  std::function<void(const std::function<void(Settings&)>& change)> update;
};

}  // namespace vantuclient
