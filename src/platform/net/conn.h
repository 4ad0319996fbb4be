// TCP connections and listeners with the error texts the service matches ("connection refused",
// "i/o timeout", "use of closed network connection", "EOF", "unexpected EOF"). A blocked read,
// write or accept is woken by Close from another task (through shutdown()).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform::net {

// "use of closed network connection": an operation on a connection or listener after Close.
const base::Error& ErrClosed();
// "i/o timeout": a deadline or a dial time-out ran out.
const base::Error& ErrTimeout();

// Socket settings applied after a dial; a field left unset keeps the operating system's default.
struct SocketOptions {
  std::optional<bool> no_delay{};
  std::optional<bool> keep_alive{};
  std::chrono::seconds keep_alive_period{0};  // > 0: idle time and interval of the probes
  std::optional<int> linger_seconds{};        // >= 0: close waits up to that long for unsent data
  int read_buffer = 0;                        // > 0: SO_RCVBUF
  int write_buffer = 0;                       // > 0: SO_SNDBUF
};

// One connected TCP socket. Safe for one reading task, one writing task and any number of tasks
// calling Close at the same time; the descriptor itself is released by the destructor, so a task
// still inside a read never sees it reused.
class Conn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Conn(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to n bytes; ErrEOF at the end of the stream. Blocks until data arrives, the read deadline
  // passes ("i/o timeout") or the connection is closed.
  base::Result<size_t> Read(char* buf, size_t n);
  // Exactly n bytes: ErrEOF when the stream ended before the first byte, ErrUnexpectedEOF when
  // it ended inside them.
  base::Status ReadFull(char* buf, size_t n);
  // All of data, in as many system writes as the kernel needs. Bounded by the write deadline.
  base::Status WriteAll(std::string_view data);

  // Deadlines for later reads and writes; nullopt waits without limit.
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);

  base::Status Apply(const SocketOptions& options);

  // Shuts the socket down in both directions: blocked and later operations fail with
  // ErrClosed. Safe to call more than once.
  void Close();
  bool IsClosed() const { return closed_.load(); }

  // "ip:port" of either end; "" when unknown.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  base::Error OpError(std::string_view op, int err) const;
  // Waits until fd is ready for events (POLLIN/POLLOUT) or the deadline passes.
  base::Status WaitReady(short events, std::optional<TimePoint> deadline, std::string_view op);

  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> write_deadline_{0};
  std::string local_;
  std::string remote_;
};

// Connects to "host:port" ("[v6]:port" for IPv6 literals). network is "tcp" (either family),
// "tcp4" or "tcp6"; a host name is looked up. timeout 0 leaves the connect to the kernel's own
// limit (about two minutes without an answer). Errors read like
// "dial tcp4 127.0.0.1:9: connect: connection refused".
base::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                         std::chrono::nanoseconds timeout = {});

// A listening TCP socket. Accept blocks until a peer connects or Close is called.
class Listener {
 public:
  explicit Listener(int fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  base::Result<std::unique_ptr<Conn>> Accept();
  void Close();
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::string addr_;
  int port_ = 0;
};

// Listens on "host:port" (port 0: any free port), with address reuse.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address);

// Splits "host:port" or "[host]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace platform::net
