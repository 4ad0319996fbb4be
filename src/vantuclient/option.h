// The settings of the Vantu client: where the service listens, the application id and signing
// key every request carries, and the limits of the call handling. The service configuration
// holds them as its `vantu` section and replaces them in place on every change; OptionRef is
// how that live section reaches the client without the client depending on the configuration.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"
#include "base/rwlock.h"

namespace vantuclient {

inline constexpr int64_t kDefaultMaxConcurrentRequests = 51200;
inline constexpr int64_t kDefaultRetryInterval = 500;  // milliseconds
inline constexpr int64_t kDefaultRetryCount = 10;
inline constexpr int64_t kDefaultDialTimeout = 5000;  // milliseconds

// Decoded from YAML or JSON under the same keys. The instance reads IP, Port,
// MaxConcurrentRequests, RetryInterval and DialTimeout once at creation, and AppID, AuthKey,
// SlowLimit and RetryCount at every call.
struct Option {
  std::string IP;                     // host of the Vantu service
  int64_t Port = 0;                   // its TCP port
  std::string AppID;                  // opens every request prefix and enters the signature
  std::string AuthKey;                // signing key; a secret, never logged
  int64_t SlowLimit = 0;              // milliseconds; a call this slow is reported; <= 0: off
  int64_t MaxPoolSize = 0;            // read by nothing
  int64_t MaxConcurrentRequests = 0;  // requests in flight on the connection
  int64_t RetryInterval = 0;          // milliseconds of pause after a failed reconnect
  int64_t RetryCount = 0;             // failed reconnects tolerated per call
  int64_t DialTimeout = 0;            // milliseconds a connection attempt may take; <= 0: 5000

  // The creation defaults: MaxConcurrentRequests 51200 when 0 or negative, RetryInterval 500
  // and RetryCount 10 when exactly 0 (negative values stay).
  void ApplyDefaults();

  bool operator==(const Option&) const = default;
  static const base::FieldTable<Option>& Fields();
};

// The live section inside the configuration record, and the configuration's lock over it.
// The record is replaced whole under the write side on every change, so the section must be
// read under the read side; both pointers stay valid for the life of the process.
//
//   Creation:   Option created = ref.ApplyDefaults();   // defaults written into the section
//   Every call: Option live = ref.Snapshot();           // appid, authkey, slow_limit, retry_count
//
// A test or a tool without the configuration keeps an Option and a base::RWLock of its own and
// points an OptionRef at them.
class OptionRef {
 public:
  OptionRef(Option* option, base::RWLock* lock) : option_(option), lock_(lock) {}

  // A copy of the section as it stands now, taken under the read side: one consistent snapshot
  // that never mixes an old and a new record.
  Option Snapshot() const;
  // Writes the creation defaults into the section itself, under the write side, and gives the
  // section as it then stands. A later change of the configuration replaces the section whole,
  // so the defaults are not applied again.
  Option ApplyDefaults() const;

  // The section itself; read or change it only while holding lock().
  Option* get() const { return option_; }
  base::RWLock& lock() const { return *lock_; }

 private:
  Option* option_;
  base::RWLock* lock_;
};

}  // namespace vantuclient
