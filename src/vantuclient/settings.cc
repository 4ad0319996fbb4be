/*
 * Replaces unset limits by their defaults in place; a second run changes nothing, since the
 * defaults are positive.
 */
#include "vantuclient/settings.h"

namespace vantuclient {

void ApplyDefaults(Settings& s) {
  if (s.max_concurrent_requests <= 0) s.max_concurrent_requests = kDefaultMaxConcurrentRequests;
  if (s.retry_interval == 0) s.retry_interval = kDefaultRetryIntervalMs;
  if (s.retry_count == 0) s.retry_count = kDefaultRetryCount;
}

}  // namespace vantuclient
