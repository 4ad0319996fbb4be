// The records of the naming service's HTTP API: the instances it lists, its list and heartbeat
// answers, and the heartbeat body the client sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace platform::nacos {

// The group and cluster the server uses when a request names none.
inline constexpr std::string_view kDefaultGroup = "DEFAULT_GROUP";
inline constexpr std::string_view kDefaultCluster = "DEFAULT";
// Heartbeat answer codes: the instance is known, and it is not (re-register).
inline constexpr int64_t kBeatOk = 10200;
inline constexpr int64_t kBeatUnknownInstance = 20404;

// One instance of a service as the server lists it.
struct Instance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enabled = false;
  bool ephemeral = false;
  std::string cluster_name;
  std::string service_name;
  std::map<std::string, std::string> metadata;
  // Whether the instance may be called: the server's "valid" flag, or its health when the
  // server does not send that flag (newer servers dropped it).
  bool valid = false;
  bool marked = false;

  bool operator==(const Instance&) const = default;
};

namespace wire {

// A host of the list answer, as sent.
struct Host {
  std::string instanceId;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enabled = false;
  bool ephemeral = false;
  std::string clusterName;
  std::string serviceName;
  std::map<std::string, std::string> metadata;
  std::optional<bool> valid;
  bool marked = false;

  Instance ToInstance() const;
  static const base::FieldTable<Host>& Fields();
};

// GET /v1/ns/instance/list. A service the server does not know comes without lastRefTime and
// checksum.
struct ServiceAnswer {
  std::string name;
  std::string clusters;
  int64_t cacheMillis = 0;
  int64_t lastRefTime = 0;
  std::string checksum;
  std::vector<Host> hosts;

  static const base::FieldTable<ServiceAnswer>& Fields();
};

// PUT /v1/ns/instance/beat.
struct BeatAnswer {
  int64_t clientBeatInterval = 0;
  int64_t code = 0;
  std::optional<bool> lightBeatEnabled;

  static const base::FieldTable<BeatAnswer>& Fields();
};

// The "beat" parameter: the instance the heartbeat keeps alive, so that a server which lost it
// registers it again.
struct BeatInfo {
  std::string serviceName;  // group@@name
  std::string ip;
  uint64_t port = 0;
  std::string cluster;
  double weight = 0;
  std::map<std::string, std::string> metadata;
  bool ephemeral = true;

  static const base::FieldTable<BeatInfo>& Fields();
};

}  // namespace wire
}  // namespace platform::nacos
