// A Redis cluster of three masters on loopback for tests: each node a redis-server of its own in
// a temporary directory, joined with redis-cli --cluster create; stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

namespace testsupport {

class RedisCluster {
 public:
  // Starts the nodes (with requirepass and masterauth when password is not empty), creates the
  // cluster and waits until every node reports cluster_state:ok. Throws when that fails.
  explicit RedisCluster(std::string password = "");
  ~RedisCluster();
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  // "127.0.0.1:port" of the nodes in the order they were created.
  std::vector<std::string> Addrs() const;
  const std::string& password() const { return password_; }

  // Runs a command on node i and gives the reply as TestRedis does.
  std::string Command(size_t i, const std::vector<std::string>& args);
  // The node's cluster id.
  std::string NodeId(size_t i);
  // The index of the node that serves the key's slot.
  size_t Owner(const std::string& key);
  // prefix followed by a number, chosen so that the first node does not serve it.
  std::string KeyAwayFromFirst(const std::string& prefix);

 private:
  struct Node {
    std::unique_ptr<TempDir> dir;
    int port = 0;
    int bus_port = 0;
    pid_t pid = -1;
  };
  void StartNode(Node& n);
  void CreateCluster();
  void Stop();

  std::string password_;
  std::vector<Node> nodes_;
};

}  // namespace testsupport
