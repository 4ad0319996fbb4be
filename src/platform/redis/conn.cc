/*
 * Dials a Redis server through hiredis and exchanges commands and replies over the socket. Send
 * encodes the commands and writes them directly to the descriptor; ReadReply lets the hiredis
 * reader parse what poll says has arrived; RoundTrip pairs the two, and Dial uses it for the
 * login. Replies carry no identification and match commands only by order, so broken_ is set once
 * that order or the stream can no longer be relied on.
 */
#include "platform/redis/conn.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/strings.h"

namespace platform::redis::detail {
namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies the whole tree, so the hiredis reply can be freed afterwards. Texts are taken by length
// and may contain zero bytes; a type not listed becomes kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

// The commands in the protocol's request form: an array of bulk strings each.
std::string Encode(const std::vector<Command>& cmds) {
  // Lengths count bytes: the command GET k becomes *2, $3, GET, $1, k, each followed by CRLF.
  std::string buf;
  for (const auto& cmd : cmds) {
    buf += '*';
    buf += std::to_string(cmd.size());
    buf += "\r\n";
    for (const auto& arg : cmd) {
      buf += '$';
      buf += std::to_string(arg.size());
      buf += "\r\n";
      buf += arg;
      buf += "\r\n";
    }
  }
  return buf;
}

}  // namespace

// Brackets keep the colons of a v6 host apart from the port: "[::1]:6379" gives "::1" and 6379.
// Without them the last colon splits, and an empty host, as in ":6379", means localhost.
base::Result<Endpoint> ParseAddr(std::string_view addr) {
  auto bad = [&] {
    return base::Fail("dial tcp " + std::string(addr) + ": address must be host:port");
  };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return bad();
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  std::optional<int64_t> p = base::ParseInt64(port);
  if (!p || *p <= 0 || *p > 65535) return bad();
  return Endpoint{host.empty() ? "localhost" : std::string(host), static_cast<int>(*p)};
}

Conn::Conn(redisContext* c, std::string addr, std::chrono::milliseconds read_timeout)
    : c_(c), addr_(std::move(addr)), read_timeout_(read_timeout) {}

Conn::~Conn() { redisFree(c_); }

base::Result<std::unique_ptr<Conn>> Conn::Dial(const Options& o) {
  auto ep = ParseAddr(o.addr);
  if (!ep) return base::Fail(ep.error());
  redisContext* c = redisConnectWithTimeout(ep->host.c_str(), ep->port, ToTimeval(o.dial_timeout));
  if (c == nullptr) return base::Fail("dial tcp " + o.addr + ": out of memory");
  if (c->err) {
    // The message lives inside the context, so it is copied before the free.
    std::string text = c->errstr;
    redisFree(c);
    if (text == std::strerror(ETIMEDOUT))
      return base::Fail(base::Error::Wrap("dial tcp " + o.addr, ErrTimeout()));
    return base::Fail("dial tcp " + o.addr + ": " + base::LowerFirst(text));
  }
  // Reads wait in poll with their own deadline; the socket time-out bounds each write.
  redisSetTimeout(c, ToTimeval(o.read_timeout));
  redisEnableKeepAlive(c);
  // From here on conn owns the context, and each early return below closes it.
  std::unique_ptr<Conn> conn(new Conn(c, o.addr, o.read_timeout));

  std::vector<Command> setup;
  // AUTH goes first because a server that demands a password refuses SELECT before it.
  if (!o.password.empty()) setup.push_back({"AUTH", o.password});
  if (o.db != 0) setup.push_back({"SELECT", std::to_string(o.db)});
  if (!setup.empty()) {
    auto replies = conn->RoundTrip(setup);
    if (!replies) return base::Fail(replies.error());
    for (const auto& r : *replies) {
      if (r.type == Reply::Type::kError) return base::Fail(r.str);
    }
  }
  return conn;
}

// Takes the error number as an argument because the string work here may change errno. EAGAIN is
// how an expired socket time-out shows itself.
base::Error Conn::IoError(std::string_view op, int err) {
  broken_ = true;
  std::string what = std::string(op) + " tcp " + addr_;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
    return base::Error::Wrap(what, ErrTimeout());
  }
  return base::Error(what + ": " + base::ErrnoText(err));
}

base::Status Conn::Send(const std::vector<Command>& cmds) {
  if (broken_) return base::Fail("write tcp " + addr_ + ": use of broken connection");
  for (const auto& cmd : cmds) {
    // The server answers nothing to an empty request, which would leave a reply owed.
    if (cmd.empty()) return base::Fail("redis: empty command");
  }
  std::string buf = Encode(cmds);
  size_t off = 0;
  while (off < buf.size()) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(c_->fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(IoError("write", errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Result<Reply> Conn::ReadReply(std::optional<std::chrono::nanoseconds> d) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (d) deadline = Clock::now() + *d;
  while (true) {
    if (broken_) return base::Fail("read tcp " + addr_ + ": use of broken connection");
    void* raw = nullptr;
    // The reader is asked before polling because one read can bring several replies, and poll does
    // not report bytes already taken off the socket. A null raw means the reply is still
    // incomplete.
    if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
      broken_ = true;
      return base::Fail("read tcp " + addr_ + ": protocol error: " + base::LowerFirst(c_->errstr));
    }
    if (raw != nullptr) {
      Reply out = Convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      return out;
    }
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so that a remaining 0.4 ms waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0)
        return base::Fail(base::Error::Wrap("read tcp " + addr_, ErrTimeout()));
      // The cap, about 12 days, fits an int; a longer wait just goes round the loop again.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{c_->fd, POLLIN, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(IoError("read", errno));
    }
    if (n == 0) continue;  // the deadline check above reports the time-out
    if (redisBufferRead(c_) != REDIS_OK) {
      int err = errno;
      if (c_->err == REDIS_ERR_EOF) {
        broken_ = true;
        return base::Fail(base::Error::Wrap("read tcp " + addr_, base::ErrEOF()));
      }
      return base::Fail(IoError("read", err));
    }
  }
}

// A time-out is fatal here, unlike in ReadReply: if the second of three replies is late, the next
// command would receive it as its own.
base::Result<std::vector<Reply>> Conn::RoundTrip(const std::vector<Command>& cmds) {
  if (auto st = Send(cmds); !st) return base::Fail(st.error());
  std::vector<Reply> replies;
  replies.reserve(cmds.size());
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto r = ReadReply(read_timeout_);
    if (!r) {
      broken_ = true;  // a reply is still owed: the connection is out of step
      return base::Fail(r.error());
    }
    replies.push_back(std::move(*r));
  }
  return replies;
}

bool Conn::Healthy() const {
  if (broken_ || c_->err) return false;
  if (c_->reader != nullptr && c_->reader->len > c_->reader->pos) return false;
  char b;
  // MSG_PEEK leaves the data in place. Zero means the peer closed and a byte means an unrequested
  // reply, so only "would block" counts as healthy.
  ssize_t n = ::recv(c_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || n > 0) return false;
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The descriptor stays open until the destructor, so its number cannot be reused under a running
// ReadReply.
void Conn::Shutdown() { ::shutdown(c_->fd, SHUT_RDWR); }

}  // namespace platform::redis::detail
