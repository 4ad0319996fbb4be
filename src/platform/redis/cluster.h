// A small client for a Redis cluster: single-key commands go to the node that serves the key's
// slot, learnt from the MOVED redirections the nodes answer; ASK redirections are followed for
// the one command. Commands without a key, and keys whose slot is not known yet, go to the
// first reachable address of the list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/redis/client.h"
#include "platform/redis/commands.h"
#include "platform/redis/reply.h"

namespace platform::redis {

struct ClusterOptions {
  std::vector<std::string> addrs;  // "host:port" of some of the nodes
  std::string password;
  int pool_size = 0;  // per node; the defaults are those of Options
  std::chrono::milliseconds pool_timeout{0};
  std::chrono::milliseconds dial_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  int max_redirects = 0;  // redirections followed per command; default 8
};

// The cluster slot (0 to 16383) of a key: CRC16 of the key, or of its first non-empty
// "{...}" part, modulo 16384.
uint16_t KeySlot(std::string_view key);

class ClusterClient : public Commands<ClusterClient> {
 public:
  explicit ClusterClient(ClusterOptions options);
  ~ClusterClient();
  ClusterClient(const ClusterClient&) = delete;
  ClusterClient& operator=(const ClusterClient&) = delete;

  // Runs one command; the key, when there is one, is its second word.
  base::Result<Reply> Do(const std::vector<std::string>& args);

  // Closes the connections to every node; later commands give ErrClosed.
  void Close();

 private:
  std::shared_ptr<Client> Node(const std::string& addr);
  std::string SlotOwner(uint16_t slot);
  void SetSlotOwner(uint16_t slot, const std::string& addr);

  ClusterOptions options_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Client>> nodes_;
  std::vector<std::string> slots_;  // node address per slot, "" while unknown
};

}  // namespace platform::redis
