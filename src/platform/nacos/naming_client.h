// A client of the naming service's HTTP API (v1): registers and deregisters ephemeral
// instances and keeps them alive with heartbeats, lists the instances of a service, and
// reports changes of a service's instances to subscribers by polling the list.
//
//   auto client = platform::nacos::NamingClient::New({.namespace_id = "dev"},
//                                                    {{.ip_addr = "10.0.0.2", .port = 8848}});
//   (*client)->RegisterInstance({.ip = "10.0.0.5", .port = 9001, .service_name = "pay"});
//   auto hosts = (*client)->SelectInstances({.service_name = "pay", .healthy_only = true});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/nacos/model.h"

namespace platform::nacos {

// "instance list is empty!": SelectInstances found no instance to call.
const base::Error& ErrInstanceListEmpty();

// Settings of the client; a zero number takes the default named beside it.
struct ClientConfig {
  // Time-out of one request to a server, the whole exchange.
  uint64_t timeout_ms = 10000;
  // The longest wait between two polls of a subscribed service. A poll normally follows the
  // previous one after the server's cache hint ("cacheMillis"); after a failed poll, and while
  // the service has no instances, the wait doubles up to this.
  uint64_t listen_interval_ms = 30000;
  // The wait between two polls of a subscribed service when the server gives no hint (or 0),
  // and the first wait after a failed poll.
  uint64_t default_poll_interval_ms = 1000;
  // Heartbeat period of a registered ephemeral instance until a server names its own.
  uint64_t beat_interval_ms = 5000;
  // The namespace of every request; empty is the server's default namespace.
  std::string namespace_id = {};
  // Tasks that poll subscribed services (at most one per service).
  int update_thread_num = 20;
  // Whether a poll that brings no instances replaces the service's last known list and is
  // reported to subscribers; when false, an empty answer is taken for a server fault and the
  // last list is kept.
  bool update_cache_when_empty = false;
};

// One server; requests go to the servers in turn, the next one taking over when a server
// cannot be reached or answers with a server error.
struct ServerConfig {
  std::string ip_addr = {};
  uint64_t port = 8848;
  std::string context_path = "/nacos";
  std::string scheme = "http";
};

// An empty group is the server's default group, an empty cluster its default cluster.
struct RegisterInstanceParam {
  std::string ip = {};
  uint64_t port = 0;
  double weight = 1;
  bool enable = true;
  bool healthy = true;
  std::map<std::string, std::string> metadata = {};
  std::string cluster_name = {};
  std::string service_name = {};
  std::string group_name = {};
  // Kept alive by this client's heartbeats; otherwise the server probes the instance itself.
  bool ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string ip = {};
  uint64_t port = 0;
  std::string cluster = {};
  std::string service_name = {};
  std::string group_name = {};
  bool ephemeral = true;
};

struct SelectInstancesParam {
  // Empty, or only empty names: every cluster.
  std::vector<std::string> clusters = {};
  std::string service_name = {};
  std::string group_name = {};
  bool healthy_only = true;
};

// Receives a service's whole instance list (healthy or not) after a change.
using SubscribeCallback = std::function<void(const std::vector<Instance>& services)>;

struct SubscribeParam {
  std::string service_name = {};
  std::vector<std::string> clusters = {};
  std::string group_name = {};
  // Its identity tells subscriptions of one service apart: Unsubscribe takes the same pointer.
  std::shared_ptr<const SubscribeCallback> callback = {};
};

class NamingClient {
 public:
  // Fails without a server, or with a server whose address or port is missing.
  static base::Result<std::unique_ptr<NamingClient>> New(ClientConfig config,
                                                         std::vector<ServerConfig> servers);
  // Close.
  ~NamingClient();
  NamingClient(const NamingClient&) = delete;
  NamingClient& operator=(const NamingClient&) = delete;

  // Registers the instance; an ephemeral one then gets a heartbeat every interval (the first
  // one interval after registering), and is registered again when a server has lost it.
  // false when the server did not confirm with "ok". Registering the same instance again
  // replaces its heartbeat.
  base::Result<bool> RegisterInstance(const RegisterInstanceParam& param);
  // Stops the instance's heartbeat, then removes it; false when the server did not confirm.
  base::Result<bool> DeregisterInstance(const DeregisterInstanceParam& param);
  // The enabled instances of weight above 0 (and healthy ones only, when asked), in the
  // server's order; ErrInstanceListEmpty() when there are none.
  base::Result<std::vector<Instance>> SelectInstances(const SelectInstancesParam& param);
  // Polls the service's list from now on and calls the callback on a polling task with the
  // whole list whenever it differs from the one reported before (the first poll always
  // reports). Fails without a service name or callback, or when already subscribed with this
  // callback.
  base::Status Subscribe(const SubscribeParam& param);
  // Ends the subscription made with this callback; fails when there is none. Returns once a
  // poll of the service in flight has finished, so the callback does not run afterwards.
  base::Status Unsubscribe(const SubscribeParam& param);

  // Stops every heartbeat and poll and waits until their tasks have left: a request in flight
  // is finished first (each bounded by the request time-out), and no callback runs afterwards.
  // Safe to call more than once.
  void Close();

  struct Impl;

 private:
  explicit NamingClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::nacos
