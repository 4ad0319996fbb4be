// Settings of the prop client, read from YAML or JSON under the same keys, with the defaults the
// client applies to fields left at zero.
#pragma once

#include <chrono>
#include <string>

#include "base/record.h"

namespace ziruvar::prop {

inline constexpr int kDefaultMaxConcurrentRequests = 2048;
inline constexpr int kDefaultHeartbeat = 10;         // seconds
inline constexpr int kDefaultRequestTimeout = 7;     // seconds
inline constexpr int kDefaultRetryConnInterval = 5;  // seconds
inline constexpr int kDefaultTcpBufSize = 8 * 1024 * 1024;
// Connecting to the prop server gives up after this long.
inline constexpr std::chrono::seconds kDialTimeout{5};

struct Config {
  std::string Addr;               // "host:port" of the prop server
  int MaxConcurrentRequests = 0;  // capacity of the send queue; 0: 2048
  int Heartbeat = 0;              // seconds of read idleness before a heartbeat; below 1: 10
  int RequestTimeout = 0;         // seconds a caller waits for its result; below 1: 7
  int RetryConnInterval = 0;      // seconds between reconnection attempts; below 1: 5
  int TcpReadBufSize = 0;         // socket receive buffer in bytes; 0: 8 MiB
  int TcpWriteBufSize = 0;        // socket send buffer in bytes; 0: 8 MiB

  // Finer forms of Heartbeat, RequestTimeout and RetryConnInterval that no settings file
  // carries: a value above zero takes the place of the whole seconds (tests run these timers in
  // milliseconds).
  std::chrono::milliseconds HeartbeatInterval{0};
  std::chrono::milliseconds RequestTimeoutInterval{0};
  std::chrono::milliseconds RetryInterval{0};

  static const base::FieldTable<Config>& Fields();
};

// Writes the defaults of Heartbeat, RequestTimeout and RetryConnInterval into config, each when
// below 1 (the client does this when it is made).
void ApplyClientDefaults(Config& config);
// Writes the default of MaxConcurrentRequests into config when it is 0, or below 0, which no
// queue can have (the socket does this).
void ApplySocketDefaults(Config& config);

// The intervals the settings give (after the defaults are applied).
std::chrono::nanoseconds HeartbeatDuration(const Config& config);
std::chrono::nanoseconds RequestTimeoutDuration(const Config& config);
std::chrono::nanoseconds RetryConnDuration(const Config& config);

}  // namespace ziruvar::prop
