// A stand-in for the Nacos naming server: the v1 instance endpoints (register, deregister,
// heartbeat, list) under /nacos/v1/ns, with the expiry of ephemeral instances whose heartbeats
// stop, and a test API that sets up, changes and inspects what the server holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/event.h"
#include "platform/http/server.h"
#include "standins/standin.h"

namespace standins {

struct NacosOptions {
  // An ephemeral instance without a heartbeat for this long turns unhealthy, and for the
  // second span it is removed; the checker looks every check_interval.
  std::chrono::milliseconds beat_timeout{15000};
  std::chrono::milliseconds delete_timeout{30000};
  std::chrono::milliseconds check_interval{5000};
  // Answered to heartbeats as the period of the next one.
  int64_t client_beat_interval_ms = 5000;
  // Answered with every list as the poll hint.
  int64_t cache_millis = 3000;
  // Whether the answer for a service the server does not know leaves the hint out, as older
  // servers do.
  bool unknown_without_cache_millis = false;
  // When the healthy share of the listed instances is at or below this, all of them are listed
  // as healthy (the server's protection against an empty list); negative turns it off.
  double protect_threshold = 0;
};

// One instance the stand-in holds. service is the grouped name ("DEFAULT_GROUP@@pay").
struct NacosInstance {
  std::string namespace_id = "public";
  std::string service;
  std::string cluster = "DEFAULT";
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool healthy = true;
  bool enabled = true;
  bool ephemeral = true;
  bool marked = false;
  std::map<std::string, std::string> metadata = {};
  std::chrono::steady_clock::time_point last_beat = {};
};

// Parameters come from the query or from a form body, for every method.
// POST   /nacos/v1/ns/instance       register (or overwrite) an instance: "ok"
// DELETE /nacos/v1/ns/instance       remove it: "ok", also when it is unknown
// PUT    /nacos/v1/ns/instance/beat  refresh it; with a "beat" JSON an unknown instance is
//                                    registered again: {"clientBeatInterval":N,"code":10200,
//                                    "lightBeatEnabled":true}; unknown without: code 20404
// GET    /nacos/v1/ns/instance/list  the enabled instances of the service (clusters,
//                                    healthyOnly), with name, cacheMillis, lastRefTime and a
//                                    checksum that changes with the list
// A missing serviceName, ip or port, or a malformed one, is answered 400 with a text.
class Nacos : public StandIn {
 public:
  explicit Nacos(NacosOptions options = {});
  ~Nacos() override;

  std::string_view Name() const override { return "nacos"; }
  using StandIn::Start;
  base::Status Start(int port) override;
  void Stop() override;
  std::string Address() const override;
  int Port() const;

  // --- test API ---
  // Instances of a grouped service name in any namespace, or all of them when service is "".
  std::vector<NacosInstance> Instances(const std::string& service = "") const;
  // Adds or replaces an instance (keyed by namespace, service, cluster, ip and port); its last
  // heartbeat is now.
  void Put(NacosInstance instance);
  // Change or remove the instances of service at ip:port (any namespace and cluster); false
  // when there is none.
  bool SetHealthy(const std::string& service, const std::string& ip, uint64_t port, bool healthy);
  bool SetEnabled(const std::string& service, const std::string& ip, uint64_t port, bool enabled);
  bool Remove(const std::string& service, const std::string& ip, uint64_t port);

  void SetClientBeatInterval(int64_t ms);
  void SetCacheMillis(int64_t ms);
  void SetUnknownWithoutCacheMillis(bool on);
  // The next n requests are answered with the status and the body, by default "server failed
  // on purpose (STATUS)".
  void FailNext(int n, int status, std::string body = "");
  // The next n heartbeats are answered code 20404, whatever the instance.
  void AnswerUnknownToBeats(int n);
  // While held, list requests wait until released (or the stand-in stops).
  void HoldLists(bool hold);
  int HeldLists() const;

  // The requests served so far (the last 1000), each as "METHOD target".
  std::vector<std::string> Requests() const;
  // Requests served of one method and path ("GET", "/nacos/v1/ns/instance/list").
  int Count(std::string_view method, std::string_view path) const;
  // When those requests arrived (the last 1000), in order.
  std::vector<std::chrono::steady_clock::time_point> RequestTimes(std::string_view method,
                                                                  std::string_view path) const;
  // Heartbeats received so far.
  int Beats() const;
  // Waits until pred holds or the time-out passes; gives whether it held. pred may use the
  // test API; it is checked at once and after every request or change.
  bool WaitUntil(const std::function<bool(const Nacos&)>& pred,
                 std::chrono::milliseconds timeout) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string, uint64_t>;
  struct Request;

  void Register(platform::http::Context& c);
  void Deregister(platform::http::Context& c);
  void Beat(platform::http::Context& c);
  void List(platform::http::Context& c);
  // Records the request and answers it when a failure is due; false then.
  bool Admit(platform::http::Context& c);
  void CheckExpiry();
  NacosInstance* Find(const std::string& service, const std::string& ip, uint64_t port);
  std::vector<NacosInstance> InstancesLocked(const std::string& service) const;
  void Changed();
  void ChangedLocked();

  platform::http::Server server_;
  base::Event stop_;
  bool started_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  NacosOptions options_;
  std::map<Key, NacosInstance> instances_;
  // Services that ever had an instance, by namespace and grouped name.
  std::set<std::pair<std::string, std::string>> services_;
  std::vector<std::string> requests_;
  std::map<std::pair<std::string, std::string>, int> counts_;
  std::map<std::pair<std::string, std::string>, std::vector<std::chrono::steady_clock::time_point>>
      times_;
  int beats_ = 0;
  int fail_next_ = 0;
  int fail_status_ = 500;
  std::string fail_body_;
  int unknown_beats_ = 0;
  bool hold_lists_ = false;
  int held_lists_ = 0;
  bool stopping_ = false;
  // Counts requests and changes, for WaitUntil.
  uint64_t version_ = 0;
  std::shared_ptr<base::Event> checker_done_;
};

}  // namespace standins
