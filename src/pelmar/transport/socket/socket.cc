#include "pelmar/transport/socket/socket.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "pelmar/slots.h"

namespace pelmar::transport::socket {
namespace {

const platform::net::SocketOptions& ConnOptions() {
  static const platform::net::SocketOptions options = [] {
    platform::net::SocketOptions o;
    o.no_delay = true;
    o.keep_alive = true;
    o.keep_alive_period = kKeepAlivePeriod;
    return o;
  }();
  return options;
}

// The system's text of an errno value as the socket layer writes it (first letter lower-case).
std::string ErrnoText(int err) {
  // Only the first letter changes: "Too many open files" becomes "too many open files".
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

bool IsTemporaryAcceptError(const std::string& text) {
  // Built once, on the first call. The leading colon and space tie a match to the last part of the
  // message, so whatever operation or address stands before ": too many open files" does not
  // matter.
  static const std::vector<std::string> suffixes = [] {
    std::vector<std::string> s;
    for (int err : {EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT, ECONNRESET, ECONNABORTED}) {
      s.push_back(": " + ErrnoText(err));
    }
    // The platform's own time-out need not be worded like ETIMEDOUT, so its text is listed as
    // well.
    s.push_back(": " + platform::net::ErrTimeout().Text());
    return s;
  }();
  for (const std::string& suffix : suffixes) {
    if (text.ends_with(suffix)) return true;
  }
  return false;
}

Socket::Socket(std::unique_ptr<platform::net::Conn> conn) : conn_(std::move(conn)) {}

std::shared_ptr<platform::net::Conn> Socket::conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

base::Status Socket::Dial(const std::string& network, const std::string& address) {
  base::Result<std::unique_ptr<platform::net::Conn>> c = platform::net::Dial(network, address);
  if (!c.has_value()) return base::Fail(c.error());
  // Options are best effort: a connection that refuses one still carries frames.
  (void)(*c)->Apply(ConnOptions());
  // Taken only after connecting, so a slow dial does not hold up other calls; until the assignment
  // they find no connection.
  std::lock_guard lock(mu_);
  conn_ = std::move(*c);
  return {};
}

base::Result<size_t> Socket::Read(std::span<char> buf) {
  std::shared_ptr<platform::net::Conn> c = conn();
  if (!c) return base::Fail(platform::net::ErrClosed());
  return c->Read(buf.data(), buf.size());
}

base::Result<size_t> Socket::Write(std::string_view data) {
  std::shared_ptr<platform::net::Conn> c = conn();
  if (!c) return base::Fail(platform::net::ErrClosed());
  // A separate mutex from mu_: a Write stuck on a slow peer holds back other writers, yet Close
  // can still fetch the connection and close it.
  std::lock_guard lock(write_mu_);
  if (base::Status st = c->WriteAll(data); !st) return base::Fail(st.error());
  return data.size();
}

base::Status Socket::Close() {
  // conn_ keeps its pointer, so later calls reach the closed connection instead of taking the
  // branch for a missing one.
  if (std::shared_ptr<platform::net::Conn> c = conn()) c->Close();
  return {};
}

std::string Socket::LocalAddr() const {
  std::shared_ptr<platform::net::Conn> c = conn();
  return c ? c->LocalAddr() : "";
}

std::string Socket::RemoteAddr() const {
  std::shared_ptr<platform::net::Conn> c = conn();
  return c ? c->RemoteAddr() : "";
}

void Socket::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> t) {
  if (std::shared_ptr<platform::net::Conn> c = conn()) c->SetReadDeadline(t);
}

std::shared_ptr<platform::net::Listener> ServerSocket::listener() const {
  std::lock_guard lock(mu_);
  return ln_;
}

base::Status ServerSocket::Listen(const std::string& network, const std::string& address) {
  base::Result<std::unique_ptr<platform::net::Listener>> ln =
      platform::net::Listen(network, address);
  if (!ln.has_value()) return base::Fail(ln.error());
  std::lock_guard lock(mu_);
  ln_ = std::move(*ln);
  return {};
}

base::Result<std::shared_ptr<Transporter>> ServerSocket::Accept() {
  std::shared_ptr<platform::net::Listener> ln = listener();
  if (!ln) return base::Fail(platform::net::ErrClosed());
  base::Result<std::unique_ptr<platform::net::Conn>> c = ln->Accept();
  if (!c.has_value()) {
    // The decision rests on the text alone, and the same text goes into the tagged error, so logs
    // read alike in both cases.
    if (IsTemporaryAcceptError(c.error().Text())) {
      return base::Fail(ErrTemporary().WithText(c.error().Text()));
    }
    return base::Fail(c.error());
  }
  // The options only tune the connection, which works without them.
  (void)(*c)->Apply(ConnOptions());
  return std::make_shared<Socket>(std::move(*c));
}

base::Status ServerSocket::Close() {
  if (std::shared_ptr<platform::net::Listener> ln = listener()) ln->Close();
  return {};
}

void Init() {
  RegisterTransporter([] { return std::make_shared<Socket>(); },
                      [] { return std::make_shared<ServerSocket>(); });
}

}  // namespace pelmar::transport::socket
