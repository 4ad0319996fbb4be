// The end-to-end rig: the built pay-service binary run as a child process against stand-ins of
// every peer (started in the test process) and databases of the test's own on the shared test
// MariaDB and Redis, all on free loopback ports, so tests run in parallel.
//
//   e2e::ServiceRig rig;                                   // stand-ins, databases, config
//   rig.config()["enable_sync_recharge"] = true;           // edits before Start
//   rig.Start();                                           // spawns, waits until it serves
//   auto r = rig.Request("OPTIONS", "/goods/load");        // r->status, r->Header(...)
//   EXPECT_TRUE(rig.WaitForLine("service stop: <nil>"));   // after rig.Signal(SIGTERM)
//   EXPECT_EQ(rig.WaitExit(), 0);
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "standins/apollo.h"
#include "standins/kafka/kafka.h"
#include "standins/mongo/mongo.h"
#include "standins/nacos/nacos.h"
#include "standins/payplatform/payplatform.h"
#include "standins/prop/prop_server.h"
#include "standins/vantu/vantu.h"
#include "support/mysql_db.h"
#include "support/redis.h"
#include "support/temp_dir.h"

namespace e2e {

// How long the rig waits for something that should happen soon (PAY_TEST_WAIT_MS, default 10 s).
std::chrono::milliseconds Wait();

struct RigOptions {
  // Start the Kafka mock (its brokers go into kafka.brokers).
  bool kafka = false;
  // Run the build of the service that adds test-only routes (GET /e2e/slow?ms=N answers "slow"
  // after N milliseconds).
  bool test_routes = false;
  // A MariaDB or Redis of the test's own (MariaDbServer, RedisServer) to use instead of the
  // shared test servers, for tests that stop one. The service's Redis settings then name its
  // database 0, and redis() is not the service's.
  std::optional<testsupport::HostPort> mysql = std::nullopt;
  std::optional<testsupport::HostPort> redis = std::nullopt;
  // The service's descriptor limit (soft and hard), for tests that exhaust it.
  std::optional<uint64_t> descriptor_limit = std::nullopt;
};

class ServiceRig {
 public:
  explicit ServiceRig(RigOptions options = {});
  // Kills the service if it still runs, then stops the stand-ins.
  ~ServiceRig();
  ServiceRig(const ServiceRig&) = delete;
  ServiceRig& operator=(const ServiceRig&) = delete;

  // --- before Start ---
  // The service configuration (dev/local/pay.yaml pointed at this rig's servers); edit freely.
  YAML::Node& config() { return config_; }
  // Replaces yamls/<name> beside the service with text (the build's catalogues otherwise).
  void SetCatalogue(const std::string& name, const std::string& text);

  // Publishes the configuration, spawns the service and waits until it is registered in Nacos
  // and answers HTTP, and its start-up lines have been read. Fails (gtest) when it exits or does
  // not serve within Wait().
  void Start();
  // Publishes and spawns only (for start-ups that are meant to fail).
  void Launch();
  // Both may be called again once the service has ended (WaitExit): a restart over the same
  // databases and peers, with the configuration as it stands. Lines() then starts afresh.

  // Starts a further instance of the service on the same stores, stand-ins and Nacos, with its
  // own HTTP and RPC ports (its configuration is config() with those changed, published under an
  // Apollo cluster of its own), as Start does; gives its index (1 for the first further one).
  // The methods below that take an instance address it; the others address instance 0.
  int StartInstance();

  // --- while it runs ---
  std::string HttpAddress(int instance = 0) const;  // "127.0.0.1:port"
  std::string RpcAddress(int instance = 0) const;   // where it serves RPC and registers
  // One request to the service; the path includes the query.
  base::Result<platform::http::ClientResponse> Request(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body = "");
  // The same with request headers (a form body needs its Content-Type among them).
  base::Result<platform::http::ClientResponse> Request(const std::string& method,
                                                       const std::string& path,
                                                       const std::string& body,
                                                       platform::http::HeaderList headers,
                                                       int instance = 0);
  void Signal(int sig);
  // Sends sig to every instance that still runs.
  void SignalAll(int sig);
  // The service's process id (-1 before Launch).
  int pid() const;
  // Whether the service is registered in the Nacos stand-in under server.name.
  bool Registered(int instance = 0) const;

  // Its standard output and standard error, line by line, as far as written.
  std::vector<std::string> Lines(int instance = 0) const;
  // Waits until a line containing text was written; false after Wait() or when the service ended
  // without it.
  bool WaitForLine(const std::string& text, int instance = 0);
  // The index of the first line containing text, or -1.
  int LineIndex(const std::string& text) const;
  // Waits for the process to end (bounded by Wait(), then it is killed); gives its exit status,
  // or 128 + the signal that ended it.
  int WaitExit();

  // --- the peers and databases ---
  standins::Apollo& apollo() { return apollo_; }
  standins::Nacos& nacos() { return *nacos_; }
  standins::PayPlatform& payplatform() { return *payplatform_; }
  standins::Vantu& vantu() { return vantu_; }
  standins::PropServer& prop() { return prop_; }
  standins::Mongo& mongo() { return mongo_; }
  standins::KafkaMock* kafka() { return kafka_.get(); }  // null without RigOptions::kafka
  testsupport::TestDatabase& velmoa() { return *velmoa_; }
  testsupport::TestDatabase& orders() { return *orders_; }  // mysql_log, this month's tables
  // velmoa() also reaches the database `log` of the same server, shared by every rig on it
  // (SELECT ... FROM `log`.memory_card WHERE userid = ...).
  testsupport::TestDatabase& ext() { return *ext_; }
  testsupport::TestDatabase& apps() { return *apps_; }  // mysql_main
  testsupport::TestRedis& redis() { return redis_; }    // see RigOptions::redis

 private:
  // One spawned service process and what it wrote.
  struct Process {
    int http_port = 0;
    std::string rpc_addr;
    std::string apollo_cluster;
    std::vector<std::string> lines;
    bool output_ended = false;
    int pid = -1;
    std::optional<int> exit_status;
    std::thread reader, reaper;
  };

  void LaunchProcess(Process& p);
  void AwaitServing(Process& p);
  YAML::Node ConfigOf(const Process& p) const;
  void ReadOutput(Process& p, int fd);
  void Reap(Process& p);

  RigOptions options_;
  testsupport::TempDir dir_;
  standins::Apollo apollo_;
  std::unique_ptr<standins::Nacos> nacos_;
  std::unique_ptr<standins::PayPlatform> payplatform_;
  standins::Vantu vantu_;
  standins::PropServer prop_;
  standins::Mongo mongo_;
  std::unique_ptr<standins::KafkaMock> kafka_;
  std::unique_ptr<testsupport::TestDatabase> velmoa_, orders_, ext_, apps_;
  testsupport::TestRedis redis_;
  YAML::Node config_;
  std::map<std::string, std::string> catalogues_;
  platform::http::Client http_;
  bool prepared_ = false;  // the binary's directory is made

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Process>> processes_;  // [0] is the instance of Start
};

}  // namespace e2e
