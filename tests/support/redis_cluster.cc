/*
 * Three redis-server processes are forked on free ports, joined into a cluster by redis-cli and
 * killed again at the end. The constructor runs StartNode for each node and then CreateCluster,
 * and repeats the whole sequence on a failure. The nodes_ list carries each node's directory,
 * ports and pid, and Stop relies on those pids to know what is left to kill. Later calls open a
 * fresh connection per command, and Owner finds the node of a key by asking the nodes for their
 * own slot ranges.
 */
#include "support/redis_cluster.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/program.h"
#include "support/redis.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// One command on a fresh connection to a node (AUTH first when a password is given).
std::string Run(int port, const std::string& password, const std::vector<std::string>& args) {
  return RedisCommand(HostPort{"127.0.0.1", port}, args, password);
}

}  // namespace

RedisCluster::RedisCluster(std::string password) : password_(std::move(password)) {
  // A free port can be taken by another process between the check and the start, so the whole
  // cluster gets a few attempts on fresh ports.
  for (int attempt = 1;; ++attempt) {
    // Drops the directories of the failed attempt; its servers were stopped in the catch block, so
    // none still works in them.
    nodes_.clear();
    nodes_.resize(3);
    try {
      for (auto& n : nodes_) StartNode(n);
      CreateCluster();
      return;
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the nodes started
      // so far are killed here. The third failure goes to the caller.
      Stop();
      if (attempt == 3) throw;
    }
  }
}

RedisCluster::~RedisCluster() { Stop(); }

void RedisCluster::StartNode(Node& n) {
  n.dir = std::make_unique<TempDir>();
  n.port = FreePort();
  // Nothing has bound the first port yet, so the same number could come up twice.
  do {
    n.bus_port = FreePort();
  } while (n.bus_port == n.port);
  // Without --cluster-port the bus would use port + 10000, which is out of range for high ports:
  // 60000 would give 70000, above 65535.
  std::vector<std::string> argv{"redis-server",
                                "--port",
                                std::to_string(n.port),
                                "--cluster-port",
                                std::to_string(n.bus_port),
                                "--bind",
                                "127.0.0.1",
                                "--cluster-enabled",
                                "yes",
                                "--cluster-config-file",
                                "nodes.conf",
                                "--cluster-node-timeout",
                                "5000",
                                "--save",
                                "",
                                "--appendonly",
                                "no",
                                "--loglevel",
                                "warning",
                                "--dir",
                                n.dir->path()};
  if (!password_.empty()) {
    argv.insert(argv.end(), {"--requirepass", password_, "--masterauth", password_});
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(n.dir->path().c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp("redis-server", args.data());
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork redis-server failed");
  // Stored before the first PING, so that Stop finds the child when the wait below throws.
  n.pid = pid;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    try {
      if (Run(n.port, password_, {"PING"}) == "PONG") return;
    } catch (...) {
    }
    int status;
    if (waitpid(n.pid, &status, WNOHANG) == n.pid) {
      // Already reaped, so Stop has to pass over this node.
      n.pid = -1;
      throw std::runtime_error("cluster redis-server exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("cluster redis-server did not answer PING");
}

void RedisCluster::CreateCluster() {
  std::vector<std::string> argv{"redis-cli", "--cluster", "create"};
  for (const auto& a : Addrs()) argv.push_back(a);
  // No replicas makes all three nodes masters, and --cluster-yes answers the prompt that would
  // otherwise wait for input.
  argv.insert(argv.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  if (!password_.empty()) argv.insert(argv.end(), {"-a", password_, "--no-auth-warning"});
  ProgramResult created = RunProgram(argv, std::chrono::seconds(60));
  if (created.status != 0) {
    throw std::runtime_error("redis-cli --cluster create failed: " + created.out + created.err);
  }
  // One limit of 30 seconds for the three nodes together, since a node may report the cluster as
  // down for a while after redis-cli has finished.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    while (Command(i, {"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
      if (Clock::now() > deadline) throw std::runtime_error("cluster did not reach state ok");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Can be called again at no harm: a node that is stopped or never started has no pid above 0.
void RedisCluster::Stop() {
  for (auto& n : nodes_) {
    if (n.pid <= 0) continue;
    kill(n.pid, SIGKILL);
    int status;
    waitpid(n.pid, &status, 0);
    n.pid = -1;
  }
}

std::vector<std::string> RedisCluster::Addrs() const {
  std::vector<std::string> out;
  for (const auto& n : nodes_) out.push_back("127.0.0.1:" + std::to_string(n.port));
  return out;
}

std::string RedisCluster::Command(size_t i, const std::vector<std::string>& args) {
  // An index past the last node throws std::out_of_range.
  return Run(nodes_.at(i).port, password_, args);
}

std::string RedisCluster::NodeId(size_t i) { return Command(i, {"CLUSTER", "MYID"}); }

size_t RedisCluster::Owner(const std::string& key) {
  // The slot is computed from the key alone, so any node can answer; the first is asked.
  long slot = std::stol(Command(0, {"CLUSTER", "KEYSLOT", key}));
  // Each node's own line of CLUSTER NODES: id, address, flags, master, ping sent, pong received,
  // epoch, link state, then the slots it serves ("a-b" or single slots).
  for (size_t i = 0; i < nodes_.size(); ++i) {
    std::istringstream lines(Command(i, {"CLUSTER", "NODES"}));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      // The node's own line has "myself" among its flags, as in "myself,master"; the lines of the
      // other nodes are passed over.
      if (f.size() < 8 || f[2].find("myself") == std::string::npos) continue;
      // A node without slots has exactly 8 fields, so this loop does not run for it.
      for (size_t k = 8; k < f.size(); ++k) {
        if (f[k].empty() || f[k][0] == '[') continue;  // a slot being moved
        auto dash = f[k].find('-');
        long lo = std::stol(f[k].substr(0, dash));
        // "0-5460" gives lo 0 and hi 5460; a single "7000" gives 7000 for both, as substr then
        // takes the whole word.
        long hi = dash == std::string::npos ? lo : std::stol(f[k].substr(dash + 1));
        if (slot >= lo && slot <= hi) return i;
      }
    }
  }
  throw std::runtime_error("no node serves slot " + std::to_string(slot));
}

// Tries prefix0, prefix1 and so on until another node serves the key. The prefix must hold no hash
// tag such as "{a}": all the numbers would then share one slot, and the search would not end if
// the first node serves it.
std::string RedisCluster::KeyAwayFromFirst(const std::string& prefix) {
  for (int i = 0;; ++i) {
    std::string key = prefix + std::to_string(i);
    if (Owner(key) != 0) return key;
  }
}

}  // namespace testsupport
