// A Redis client for one server: a pool of connections shared by every task that holds the
// client, so commands of different tasks run side by side on different sockets. Holders keep it
// in a shared_ptr; it must outlive the commands running on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/redis/commands.h"
#include "platform/redis/reply.h"

namespace platform::redis {

class Subscription;
class ClusterClient;
namespace detail {
class Pool;
}

class Client : public Commands<Client> {
 public:
  // Connects lazily: the first command dials the first connection.
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options in use, defaults filled in.
  const Options& options() const { return options_; }

  // Runs one command. An error reply becomes an error with the server's text; a nil reply is
  // a Reply of type kNil.
  base::Result<Reply> Do(const std::vector<std::string>& args);
  // Runs the commands on one connection in one write and gives one reply per command, error
  // replies included as kError; only a connection failure is an error.
  base::Result<std::vector<Reply>> Pipeline(const std::vector<std::vector<std::string>>& cmds);

  // Opens a connection of its own (outside the pool), subscribes to the channels and waits for
  // the server's confirmations, so messages published after the return reach the reader.
  base::Result<std::shared_ptr<Subscription>> Subscribe(const std::vector<std::string>& channels);

  // Closes the idle connections and refuses further commands with ErrClosed; connections in use
  // close when their command ends. Subscriptions made earlier stay open.
  void Close();

  struct PoolStats {
    int open = 0;  // connections made and not yet closed
    int idle = 0;  // of them, waiting in the pool
  };
  PoolStats Stats() const;

 private:
  friend class ClusterClient;
  // Pipeline that also tells whether the commands may have reached the server (false only when
  // no connection could be had).
  base::Result<std::vector<Reply>> RoundTrip(const std::vector<std::vector<std::string>>& cmds,
                                             bool* sent);

  Options options_;
  std::unique_ptr<detail::Pool> pool_;
};

}  // namespace platform::redis
