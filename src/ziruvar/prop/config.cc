/*
 * Ties each setting to its YAML and JSON key, fills in defaults in place and turns each timer's
 * pair of settings into one nanosecond duration. The duration functions apply no default, so
 * ApplyClientDefaults has to run first: with Heartbeat at 0 and no finer value, HeartbeatDuration
 * gives 0 ns.
 */
#include "ziruvar/prop/config.h"

namespace ziruvar::prop {
namespace {

// A fine value of 0 or less counts as unset: Pick(250ms, 10) gives 250,000,000 ns, Pick(0ms, 10)
// gives 10 s.
std::chrono::nanoseconds Pick(std::chrono::milliseconds fine, int seconds) {
  if (fine.count() > 0) return fine;
  return std::chrono::seconds(seconds);
}

}  // namespace

const base::FieldTable<Config>& Config::Fields() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. A field without a
  // row has no key in this table.
  static const base::FieldTable<Config> t{
      "Config",
      {
          {&Config::Addr, "Addr", {.yaml = "addr", .json = "addr"}},
          {&Config::MaxConcurrentRequests,
           "MaxConcurrentRequests",
           {.yaml = "max_concurrent_requests", .json = "max_concurrent_requests"}},
          {&Config::Heartbeat, "Heartbeat", {.yaml = "heartbeat", .json = "heartbeat"}},
          {&Config::RequestTimeout,
           "RequestTimeout",
           {.yaml = "request_timeout", .json = "request_timeout"}},
          {&Config::RetryConnInterval,
           "RetryConnInterval",
           {.yaml = "retry_conn_interval", .json = "retry_conn_interval"}},
          {&Config::TcpReadBufSize,
           "TcpReadBufSize",
           {.yaml = "tcp_read_buf_size", .json = "tcp_read_buf_size"}},
          {&Config::TcpWriteBufSize,
           "TcpWriteBufSize",
           {.yaml = "tcp_write_buf_size", .json = "tcp_write_buf_size"}},
      },
  };
  return t;
}

void ApplyClientDefaults(Config& config) {
  // Values of 1 and up are kept, so a second call changes nothing.
  if (config.RequestTimeout < 1) config.RequestTimeout = kDefaultRequestTimeout;
  if (config.RetryConnInterval < 1) config.RetryConnInterval = kDefaultRetryConnInterval;
  if (config.Heartbeat < 1) config.Heartbeat = kDefaultHeartbeat;
}

void ApplySocketDefaults(Config& config) {
  if (config.MaxConcurrentRequests <= 0) {
    config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  }
}

std::chrono::nanoseconds HeartbeatDuration(const Config& config) {
  return Pick(config.HeartbeatInterval, config.Heartbeat);
}
std::chrono::nanoseconds RequestTimeoutDuration(const Config& config) {
  return Pick(config.RequestTimeoutInterval, config.RequestTimeout);
}
std::chrono::nanoseconds RetryConnDuration(const Config& config) {
  return Pick(config.RetryInterval, config.RetryConnInterval);
}

}  // namespace ziruvar::prop
