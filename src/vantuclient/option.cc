/*
 * Fills in missing client settings, maps them to their configuration keys and copies them out of
 * the live section under its lock. Callers work on the returned copy, so a configuration change
 * cannot alter settings halfway through a call.
 */
#include "vantuclient/option.h"

#include <mutex>
#include <shared_mutex>

namespace vantuclient {

void Option::ApplyDefaults() {
  // Zero and negative limits both become the default: -5 gives 51200.
  if (MaxConcurrentRequests <= 0) MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  // Only 0 counts as unset. A negative interval stays and makes the retry handler skip its pause.
  if (RetryInterval == 0) RetryInterval = kDefaultRetryInterval;
  // A negative count also stays, and then the first failed reconnect ends the call.
  if (RetryCount == 0) RetryCount = kDefaultRetryCount;
}

const base::FieldTable<Option>& Option::Fields() {
  static const base::FieldTable<Option> t{
      "Option",
      {
          {&Option::IP, "IP", {.yaml = "ip", .json = "ip"}},
          {&Option::Port, "Port", {.yaml = "port", .json = "port"}},
          {&Option::AppID, "AppID", {.yaml = "appid", .json = "appid"}},
          {&Option::AuthKey, "AuthKey", {.yaml = "authkey", .json = "authkey"}},
          {&Option::SlowLimit, "SlowLimit", {.yaml = "slow_limit", .json = "slow_limit"}},
          {&Option::MaxPoolSize, "MaxPoolSize", {.yaml = "max_pool_size", .json = "max_pool_size"}},
          {&Option::MaxConcurrentRequests,
           "MaxConcurrentRequests",
           {.yaml = "max_concurrent_requests", .json = "max_concurrent_requests"}},
          {&Option::RetryInterval,
           "RetryInterval",
           {.yaml = "retry_interval", .json = "retry_interval"}},
          {&Option::RetryCount, "RetryCount", {.yaml = "retry_count", .json = "retry_count"}},
          {&Option::DialTimeout, "DialTimeout", {.yaml = "dial_timeout", .json = "dial_timeout"}},
      },
  };
  return t;
}

Option OptionRef::Snapshot() const {
  std::shared_lock<base::RWLock> l(*lock_);
  return *option_;
}

Option OptionRef::ApplyDefaults() const {
  // The write side is needed because the defaults change the shared section itself. The copy is
  // returned before the lock is released.
  std::unique_lock<base::RWLock> l(*lock_);
  option_->ApplyDefaults();
  return *option_;
}

}  // namespace vantuclient
