#include "vantuclient/transport/full_duplex_tcp_client.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/chan.h"
#include "base/panic.h"
#include "base/strings.h"

namespace vantuclient::transport {
namespace {

using platform::hprose::ErrClientIsAlreadyClosed;

// The scheme of "scheme://rest", lower-cased; "" without one.
std::string SchemeOf(std::string_view uri) {
  size_t sep = uri.find("://");
  if (sep == std::string_view::npos) return "";
  return base::AsciiLower(uri.substr(0, sep));
}

// "host:port" of "scheme://host:port/path".
std::string HostPortOf(std::string_view uri) {
  size_t sep = uri.find("://");
  std::string_view rest = sep == std::string_view::npos ? uri : uri.substr(sep + 3);
  size_t slash = rest.find('/');
  return std::string(rest.substr(0, slash));
}

// Waits longer than this are cut to it, so a huge time-out cannot overflow the clock.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

// The answer slot of one waiting call; filled once, under the client's mutex. Shared with the
// receiving task, which wakes the caller after letting go of the mutex.
struct FullDuplexTCPClient::Slot {
  std::condition_variable cv;
  bool ready = false;
  base::Result<std::string> response;
};

struct FullDuplexTCPClient::Connection {
  Connection(std::unique_ptr<platform::net::Conn> c, size_t capacity, size_t max)
      : conn(std::move(c)), requests(capacity), max_payload(max) {
    responses.reserve(capacity);
  }
  std::unique_ptr<platform::net::Conn> conn;
  base::Chan<Packet> requests;
  const size_t max_payload;
  std::unordered_map<uint32_t, std::shared_ptr<Slot>> responses;  // under mu_
  std::atomic<bool> closed{false};                // set under mu_
};

FullDuplexTCPClient::FullDuplexTCPClient(std::vector<std::string> uri_list) {
  SetURIList(std::move(uri_list));
}

std::unique_ptr<FullDuplexTCPClient> NewFullDuplexTCPClient(std::vector<std::string> uri_list) {
  return std::make_unique<FullDuplexTCPClient>(std::move(uri_list));
}

FullDuplexTCPClient::~FullDuplexTCPClient() {
  Close();
  tasks_.Wait();
}

void FullDuplexTCPClient::SetURIList(std::vector<std::string> uri_list) {
  if (uri_list.empty()) throw base::Panic(platform::hprose::ErrURIListEmpty().Text());
  std::string scheme = SchemeOf(uri_list.front());
  if (scheme != "tcp" && scheme != "tcp4" && scheme != "tcp6") {
    throw base::Panic("This client desn't support " + scheme + " scheme.");
  }
  for (const std::string& uri : uri_list) {
    if (SchemeOf(uri) != scheme) {
      throw base::Panic(platform::hprose::ErrNotSupportMultipleProtocol().Text());
    }
  }
  Client::SetURIList(std::move(uri_list));
}

base::Status FullDuplexTCPClient::Init() {
  {
    std::lock_guard init_lock(init_mu_);
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mu_);
      old = current_;
    }
    if (old) CloseConnection(old, ErrClientIsAlreadyClosed());
  }
  auto dialed = DialConn();
  if (!dialed) return base::Fail(dialed.error());
  Use(std::move(*dialed));
  return {};
}

base::Result<std::unique_ptr<platform::net::Conn>> FullDuplexTCPClient::DialConn() const {
  std::string uri = URI();
  auto dialed = Dialer ? Dialer(SchemeOf(uri), HostPortOf(uri), DialTimeout)
                       : platform::net::Dial(SchemeOf(uri), HostPortOf(uri), DialTimeout);
  if (!dialed) return base::Fail(dialed.error());
  platform::net::SocketOptions options;
  if (Linger >= 0) options.linger_seconds = Linger;
  options.no_delay = NoDelay;
  options.keep_alive = KeepAlive;
  options.keep_alive_period = KeepAlivePeriod;
  options.read_buffer = ReadBuffer;
  options.write_buffer = WriteBuffer;
  if (auto st = (*dialed)->Apply(options); !st) return base::Fail(st.error());
  return dialed;
}

void FullDuplexTCPClient::Use(std::unique_ptr<platform::net::Conn> dialed) {
  std::lock_guard init_lock(init_mu_);
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lock(mu_);
    old = current_;
  }
  if (old) CloseConnection(old, ErrClientIsAlreadyClosed());

  int max = std::max(1, MaxConcurrentRequests);
  auto conn =
      std::make_shared<Connection>(std::move(dialed), static_cast<size_t>(max), MaxPayloadLength);
  {
    // Open before the tasks start, so that a connection that fails at once is seen closed.
    std::lock_guard lock(mu_);
    max_requests_ = max;
    current_ = conn;
    closed_ = false;
    limiter_.notify_all();
  }
  tasks_.Add(2);
  base::Go([this, conn] { SendLoop(conn); });
  base::Go([this, conn] { ReceiveLoop(conn); });
}

base::Result<std::string> FullDuplexTCPClient::sendAndReceive(
    std::string_view data, platform::hprose::ClientContext& ctx) {
  Packet packet{nextid_.Next(), std::string(data)};
  uint32_t id = packet.id;
  auto slot = std::make_shared<Slot>();
  std::shared_ptr<Connection> conn;
  {
    std::unique_lock lock(mu_);
    limiter_.wait(lock, [&] { return request_count_ < max_requests_; });
    ++request_count_;
    if (closed_ || current_ == nullptr || current_->closed.load()) {
      --request_count_;
      limiter_.notify_one();
      return base::Fail(ErrClientIsAlreadyClosed());
    }
    conn = current_;
    conn->responses.emplace(id, slot);
  }
  // On a connection closed meanwhile the send fails; the close has already answered the slot.
  // The queue only fills up behind a send task that cannot write, and then the call's
  // time-out bounds the wait for room as well.
  auto deadline = std::chrono::steady_clock::now() + std::min(ctx.Timeout(), kLongestWait);
  conn->requests.SendUntil(std::move(packet), deadline);

  std::unique_lock lock(mu_);
  if (!slot->cv.wait_until(lock, deadline, [&] { return slot->ready; })) {
    // Still pending (only an answer or a close removes it): give up the id; a late answer is
    // then dropped by the receive task.
    conn->responses.erase(id);
    --request_count_;
    limiter_.notify_one();
    return base::Fail(platform::hprose::ErrTimeout());
  }
  return std::move(slot->response);
}

void FullDuplexTCPClient::Close() {
  std::lock_guard init_lock(init_mu_);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = current_;
  }
  if (conn) CloseConnection(conn, ErrClientIsAlreadyClosed());
}

int FullDuplexTCPClient::RequestCount() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

void FullDuplexTCPClient::SendLoop(const std::shared_ptr<Connection>& conn) {
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{tasks_};
  auto write = [&](std::string_view bytes) { return conn->conn->WriteAll(bytes); };
  while (auto packet = conn->requests.Recv()) {
    if (conn->closed.load()) return;  // packets left behind a close are not written
    if (auto st = WriteFrame(packet->id, packet->body, write); !st) {
      CloseConnection(conn, st.error());
      return;
    }
  }
}

void FullDuplexTCPClient::ReceiveLoop(const std::shared_ptr<Connection>& conn) {
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{tasks_};
  for (;;) {
    auto frame = ReadFrame(*conn->conn, conn->max_payload);
    if (!frame) {
      CloseConnection(conn, frame.error());
      return;
    }
    if (!frame->full_duplex) continue;  // no id: it can answer no call
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu_);
      auto it = conn->responses.find(frame->id);
      if (it == conn->responses.end()) continue;  // its call has timed out
      slot = std::move(it->second);
      conn->responses.erase(it);
      slot->response = std::move(frame->payload);
      slot->ready = true;
      --request_count_;
    }
    // Woken once the mutex is free: woken under it, the caller (and a caller waiting for room)
    // would at once wait again, for the mutex this task still holds.
    slot->cv.notify_one();
    limiter_.notify_one();
  }
}

void FullDuplexTCPClient::CloseConnection(const std::shared_ptr<Connection>& conn,
                                          const base::Error& err) {
  std::lock_guard lock(mu_);
  if (conn->closed.exchange(true)) return;
  for (auto& [id, slot] : conn->responses) {
    slot->response = base::Fail(err);
    slot->ready = true;
    slot->cv.notify_one();
  }
  conn->responses.clear();
  conn->conn->Close();
  conn->requests.Close();
  // A late close of a replaced connection never touches the one that replaced it.
  if (current_ == conn) {
    closed_ = true;
    request_count_ = 0;
    limiter_.notify_all();
  }
}

}  // namespace vantuclient::transport
