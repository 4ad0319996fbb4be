// One blocking connection to a Redis server over hiredis, with every wait bounded: the dial by
// the dial time-out, each write and each reply by the read time-out. Used by the pool, the
// subscription reader and the cluster client; not safe for use by two tasks at once, except
// that Send may run beside ReadReply and Shutdown may run beside anything.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/redis/reply.h"

struct redisContext;

namespace platform::redis::detail {

using Command = std::vector<std::string>;

struct Endpoint {
  std::string host;
  int port = 0;
};
// "host:port" or "[v6]:port".
base::Result<Endpoint> ParseAddr(std::string_view addr);

class Conn {
 public:
  // Connects, then authenticates and selects the database when the options ask for it. An
  // error reply of AUTH or SELECT is returned with the server's text.
  static base::Result<std::unique_ptr<Conn>> Dial(const Options& o);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes the commands in one go and reads one reply per command, each within the read
  // time-out. An I/O or protocol error breaks the connection.
  base::Result<std::vector<Reply>> RoundTrip(const std::vector<Command>& cmds);

  // Writes the commands without reading.
  base::Status Send(const std::vector<Command>& cmds);
  // The next reply; waits at most d, forever when d is empty. A time-out gives ErrTimeout and
  // leaves the connection usable; other errors break it.
  base::Result<Reply> ReadReply(std::optional<std::chrono::nanoseconds> d);

  // True after an I/O or protocol error: the connection must not be used again.
  bool Broken() const { return broken_.load(); }
  // For an idle connection: still open, no error, and no bytes waiting that nobody asked for.
  bool Healthy() const;
  // Shuts the socket down in both directions, waking a blocked ReadReply with an error.
  void Shutdown();

  const std::string& addr() const { return addr_; }
  std::chrono::milliseconds read_timeout() const { return read_timeout_; }

 private:
  Conn(redisContext* c, std::string addr, std::chrono::milliseconds read_timeout);
  base::Error IoError(std::string_view op, int err);

  redisContext* c_;
  std::string addr_;
  std::chrono::milliseconds read_timeout_;
  std::atomic<bool> broken_{false};
};

}  // namespace platform::redis::detail
