/*
 * Wraps TCP sockets in objects whose blocked reads, writes and accepts can be ended from another
 * thread. Dial and Listen resolve an address, open a descriptor and hand it to a Conn or Listener,
 * which owns it until destruction. Close sets an atomic flag and shuts the socket down but leaves
 * the descriptor open; the transfer loops check that flag to tell a local close from one by the
 * peer. Deadlines are atomics too, loaded again on each pass of a loop and enforced with poll
 * ahead of the transfer call.
 */
#include "platform/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

// In the atomics 0 stands for no deadline, so a time point exactly at the clock's epoch is stored
// as 1 nanosecond.
int64_t ToNanos(std::optional<Conn::TimePoint> t) {
  if (!t) return 0;
  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return n == 0 ? 1 : n;
}

std::optional<Conn::TimePoint> FromNanos(int64_t n) {
  if (n == 0) return std::nullopt;
  return Conn::TimePoint(std::chrono::nanoseconds(n));
}

// The system's text for an errno value with a lower-case first letter ("connection refused").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// IPv6 addresses get brackets so that the colon before the port stays distinct from those inside
// the address. Other families give an empty text.
std::string SockAddrText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "";
}

std::string LocalOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return SockAddrText(sa);
}

std::string RemoteOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  return SockAddrText(sa);
}

base::Result<int> FamilyOf(std::string_view network, std::string_view op) {
  if (network == "tcp") return AF_UNSPEC;
  if (network == "tcp4") return AF_INET;
  if (network == "tcp6") return AF_INET6;
  return base::Fail(std::string(op) + " " + std::string(network) + ": unknown network " +
                    std::string(network));
}

// The list from getaddrinfo must be released as a whole with freeaddrinfo, not with delete.
struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Looks up host and port and returns the list of candidate addresses, owned by the caller.
// Failures carry the operation and network in front, as in "dial tcp: lookup nowhere: no such
// host".
base::Result<AddrInfoPtr> Resolve(std::string_view op, std::string_view network,
                                  std::string_view address, bool passive) {
  auto family = FamilyOf(network, op);
  if (!family) return base::Fail(family.error());
  auto hp = SplitHostPort(address);
  std::string prefix = std::string(op) + " " + std::string(network);
  if (!hp) return base::Fail(prefix + ": address " + std::string(address) + ": missing port");
  addrinfo hints{};
  hints.ai_family = *family;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host, as in ":8080", is passed as null. getaddrinfo then yields the wildcard address
  // when AI_PASSIVE is set and the loopback address when it is not.
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; the other codes have their text in
    // gai_strerror.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
                          ? "no such host"
                          : (rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
    return base::Fail(prefix + ": lookup " + hp->first + ": " + why);
  }
  return AddrInfoPtr(res);
}

// Connects fd; with a time-out the connect runs non-blocking and is awaited with poll.
base::Status ConnectFd(int fd, const addrinfo* ai, std::chrono::nanoseconds timeout,
                       const std::string& prefix) {
  // A zero or negative time-out means none: the socket stays blocking and the kernel decides when
  // to give up.
  if (timeout <= std::chrono::nanoseconds::zero()) {
    int rc;
    do {
      rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(prefix + ": connect: " + ErrnoText(errno));
    return {};
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
  // On a non-blocking socket EINPROGRESS is the normal answer: the handshake has started and poll
  // below waits for its end.
  if (rc != 0 && errno != EINPROGRESS) return base::Fail(prefix + ": connect: " + ErrnoText(errno));
  if (rc != 0) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return base::Fail(base::Error::Wrap(prefix, ErrTimeout()));
      pollfd p{fd, POLLOUT, 0};
      // The remaining time was cut to whole milliseconds, so one is added to avoid waking early:
      // 2.5 ms left gives 2 and waits 3. When poll runs out, the loop returns to the deadline
      // check, which produces the time-out error.
      int n = poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(prefix + ": connect: " + ErrnoText(errno));
      if (n == 0) continue;
      // Writable means that the attempt has ended, not that it succeeded. The outcome is in
      // SO_ERROR: 0 for connected, otherwise a code such as ECONNREFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return base::Fail(prefix + ": connect: " + ErrnoText(err));
      break;
    }
  }
  // Blocking mode must come back: without it a Read that has no deadline would get EAGAIN from
  // recv at once and spin in its loop. The error returns above skip this step because Dial closes
  // the descriptor on failure.
  fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

// The sentinel is built on first use and shared afterwards, so it does not depend on the order in
// which static objects are initialised. ErrTimeout works the same way.
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel("use of closed network connection");
  return e;
}

const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("i/o timeout");
  return e;
}

// For "[::1]:80" the bracket closes at index 4, giving "::1" and "80". Host and port may each be
// empty: ":80" gives "" and "80". The port is not checked to be a number.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(address.substr(1, close - 1)),
                     std::string(address.substr(close + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A second colon means an IPv6 address without brackets. In "::1:80" nothing tells whether 80 is
  // a port or part of the address, so it is refused.
  if (address.substr(0, colon).find(':') != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// Takes ownership of fd. Both address texts are fetched once and kept, so error messages can still
// name the two ends after a shutdown, when getpeername may fail.
Conn::Conn(int fd) : fd_(fd), local_(LocalOf(fd)), remote_(RemoteOf(fd)) {}

Conn::~Conn() { ::close(fd_); }

// The caller passes errno as an argument, which reads it before the string building here can
// change it.
base::Error Conn::OpError(std::string_view op, int err) const {
  return base::Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + ErrnoText(err));
}

// Returns success once poll reports the socket ready. That includes an error or a hang-up, which
// the recv or send that follows then reports in its own way.
base::Status Conn::WaitReady(short events, std::optional<TimePoint> deadline, std::string_view op) {
  std::string prefix = std::string(op) + " tcp " + local_ + "->" + remote_;
  for (;;) {
    if (closed_.load()) return base::Fail(base::Error::Wrap(prefix, ErrClosed()));
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The deadline itself is compared, not left, because left is already 0 during the last
      // millisecond.
      if (*deadline <= Clock::now()) return base::Fail(base::Error::Wrap(prefix, ErrTimeout()));
      // The cap of 1 << 30 ms, about 12 days, keeps a far deadline within an int. If poll returns
      // that early, the loop computes a new wait.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int n = poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OpError(op, errno));
    if (n > 0) return {};
  }
}

// n must be above 0, since recv returns 0 for an empty buffer and that is reported as the end of
// the stream.
base::Result<size_t> Conn::Read(char* buf, size_t n) {
  std::string_view op = "read";
  for (;;) {
    if (closed_.load()) {
      return base::Fail(base::Error::Wrap("read tcp " + local_ + "->" + remote_, ErrClosed()));
    }
    if (auto deadline = FromNanos(read_deadline_.load())) {
      // The recv below may still block, so the deadline relies on there being one reading task: a
      // second reader that took the data first would leave this one waiting past it.
      if (auto st = WaitReady(POLLIN, deadline, op); !st) return base::Fail(st.error());
    }
    ssize_t got = recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    // A shutdown by Close ends a blocked read like the end of the stream: tell the two apart.
    if (closed_.load()) {
      return base::Fail(base::Error::Wrap("read tcp " + local_ + "->" + remote_, ErrClosed()));
    }
    if (got == 0) return base::Fail(base::ErrEOF());
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail(OpError(op, errno));
  }
}

// Repeats Read until n bytes are in. The deadline is a point in time, so it bounds the whole call
// and does not restart with each piece. With n of 4, a stream ending after 3 bytes gives
// ErrUnexpectedEOF; with n of 0 nothing is read and the call succeeds.
base::Status Conn::ReadFull(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = Read(buf + done, n - done);
    if (!got) {
      if (done > 0 && got.error().Is(base::ErrEOF())) return base::Fail(base::ErrUnexpectedEOF());
      return base::Fail(got.error());
    }
    done += *got;
  }
  return {};
}

// On failure part of data may already have been sent, and the amount is not reported, so a caller
// cannot resume the same stream by calling again.
base::Status Conn::WriteAll(std::string_view data) {
  std::string_view op = "write";
  while (!data.empty()) {
    if (closed_.load()) {
      return base::Fail(base::Error::Wrap("write tcp " + local_ + "->" + remote_, ErrClosed()));
    }
    auto deadline = FromNanos(write_deadline_.load());
    // With MSG_NOSIGNAL, writing to a connection the peer has closed returns EPIPE instead of
    // raising SIGPIPE, which by default ends the process.
    int flags = MSG_NOSIGNAL;
    if (deadline) {
      if (auto st = WaitReady(POLLOUT, deadline, op); !st) return st;
      // POLLOUT promises room for some bytes, not for all of them. A blocking send of a large
      // buffer could wait past the deadline; with this flag it takes what fits and the loop polls
      // again for the rest.
      flags |= MSG_DONTWAIT;
    }
    ssize_t n = send(fd_, data.data(), data.size(), flags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (closed_.load()) {
      return base::Fail(base::Error::Wrap("write tcp " + local_ + "->" + remote_, ErrClosed()));
    }
    return base::Fail(OpError(op, n < 0 ? errno : EPIPE));
  }
  return {};
}

// A call already waiting in poll keeps the deadline it loaded; a new one counts from the next
// load.
void Conn::SetReadDeadline(std::optional<TimePoint> t) { read_deadline_.store(ToNanos(t)); }
void Conn::SetWriteDeadline(std::optional<TimePoint> t) { write_deadline_.store(ToNanos(t)); }

// Settings are applied in the order below and the first failure ends the call, leaving the earlier
// ones in force.
base::Status Conn::Apply(const SocketOptions& o) {
  auto set = [&](int level, int name, int value, const char* what) -> base::Status {
    if (setsockopt(fd_, level, name, &value, sizeof value) != 0) {
      return base::Fail(std::string("setsockopt ") + what + ": " + ErrnoText(errno));
    }
    return {};
  };
  // A value of 0 is applied as well: closing then discards unsent data and resets the connection.
  // Negative values are skipped.
  if (o.linger_seconds && *o.linger_seconds >= 0) {
    linger l{1, *o.linger_seconds};
    if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      return base::Fail("setsockopt linger: " + ErrnoText(errno));
    }
  }
  if (o.no_delay) {
    if (auto st = set(IPPROTO_TCP, TCP_NODELAY, *o.no_delay ? 1 : 0, "nodelay"); !st) return st;
  }
  if (o.keep_alive) {
    if (auto st = set(SOL_SOCKET, SO_KEEPALIVE, *o.keep_alive ? 1 : 0, "keepalive"); !st) {
      return st;
    }
  }
  // This sets the timing of the probes but does not turn them on; that is the work of keep_alive.
  if (o.keep_alive_period.count() > 0) {
    int secs = static_cast<int>(o.keep_alive_period.count());
    if (auto st = set(IPPROTO_TCP, TCP_KEEPIDLE, secs, "keepidle"); !st) return st;
    if (auto st = set(IPPROTO_TCP, TCP_KEEPINTVL, secs, "keepintvl"); !st) return st;
  }
  if (o.read_buffer > 0) {
    if (auto st = set(SOL_SOCKET, SO_RCVBUF, o.read_buffer, "rcvbuf"); !st) return st;
  }
  if (o.write_buffer > 0) {
    if (auto st = set(SOL_SOCKET, SO_SNDBUF, o.write_buffer, "sndbuf"); !st) return st;
  }
  return {};
}

void Conn::Close() {
  // The flag is set before the shutdown so that a task woken by it already sees closed_ as true
  // and reports ErrClosed. The exchange lets the first of several callers through and turns the
  // others back.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Tries the resolved addresses in order and returns the first that connects, or the error of the
// last one tried. The time-out applies to each address separately: with 5 seconds and three silent
// addresses, the call can take 15.
base::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                         std::chrono::nanoseconds timeout) {
  auto ai = Resolve("dial", network, address, false);
  if (!ai) return base::Fail(ai.error());
  std::string prefix = "dial " + std::string(network) + " " + std::string(address);
  base::Error last(prefix + ": no address");
  for (const addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Error(prefix + ": socket: " + ErrnoText(errno));
      continue;
    }
    auto st = ConnectFd(fd, a, timeout, prefix);
    if (st) return std::make_unique<Conn>(fd);
    ::close(fd);
    last = st.error();
  }
  return base::Fail(last);
}

// Asks the kernel for the bound address, because with port 0 the number actually chosen is known
// only after the bind. If that fails, addr_ stays empty and port_ stays 0.
Listener::Listener(int fd) : fd_(fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    addr_ = SockAddrText(sa);
    if (sa.ss_family == AF_INET) port_ = ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
    if (sa.ss_family == AF_INET6) port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  }
}

Listener::~Listener() { ::close(fd_); }

base::Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Fail(base::Error::Wrap("accept tcp " + addr_, ErrClosed()));
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<Conn>(fd);
    // ECONNABORTED concerns one peer that gave up while still in the queue; the listener itself
    // goes on working.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return base::Fail(base::Error::Wrap("accept tcp " + addr_, ErrClosed()));
    return base::Fail("accept tcp " + addr_ + ": " + ErrnoText(errno));
  }
}

void Listener::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

// Binds the first resolved address and does not try the others.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view address) {
  auto ai = Resolve("listen", network, address, true);
  if (!ai) return base::Fail(ai.error());
  std::string prefix = "listen " + std::string(network) + " " + std::string(address);
  const addrinfo* a = ai->get();
  int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) return base::Fail(prefix + ": socket: " + ErrnoText(errno));
  int one = 1;
  // Without SO_REUSEADDR a restarted server could fail to bind while old connections on the port
  // are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = ErrnoText(errno);
    ::close(fd);
    return base::Fail(prefix + ": " + why);
  }
  return std::make_unique<Listener>(fd);
}

}  // namespace platform::net
