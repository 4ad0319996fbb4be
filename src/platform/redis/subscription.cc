/*
 * Turns the replies of one connection into Message items and sends channel changes over the same
 * connection. Reading takes no lock, so a Receive that waits for long never holds up Subscribe or
 * Unsubscribe; closed_ is what ties Close to both sides.
 */
#include "platform/redis/subscription.h"

#include "platform/redis/conn.h"
#include "platform/redis/reply.h"

namespace platform::redis {

Subscription::Subscription(std::unique_ptr<detail::Conn> conn) : conn_(std::move(conn)) {}

Subscription::~Subscription() = default;

base::Result<Message> Subscription::Receive() { return Read(std::nullopt); }

base::Result<Message> Subscription::ReceiveFor(std::chrono::nanoseconds d) { return Read(d); }

base::Result<Message> Subscription::Read(std::optional<std::chrono::nanoseconds> d) {
  if (closed_) return base::Fail(ErrClosed());
  auto r = conn_->ReadReply(d);
  // Checked again because Close may have run during the wait: the socket error it causes, or an
  // item read meanwhile, is replaced by ErrClosed.
  if (closed_) return base::Fail(ErrClosed());
  if (!r) return base::Fail(r.error());
  if (r->type == Reply::Type::kError) return base::Fail(r->str);
  const auto& e = r->elements;
  if (r->type == Reply::Type::kArray && e.size() == 3 && e[0].type == Reply::Type::kString) {
    Message m;
    m.channel = e[1].str;
    if (e[0].str == "message") {
      m.kind = Message::Kind::kMessage;
      m.payload = e[2].str;
      return m;
    }
    if (e[0].str == "subscribe" || e[0].str == "unsubscribe") {
      m.kind = e[0].str == "subscribe" ? Message::Kind::kSubscribe : Message::Kind::kUnsubscribe;
      m.count = e[2].integer;
      return m;
    }
  }
  return base::Fail("redis: unexpected reply on a subscription");
}

base::Status Subscription::Send(const char* command, const std::vector<std::string>& channels) {
  if (closed_) return base::Fail(ErrClosed());
  detail::Command cmd{command};
  cmd.insert(cmd.end(), channels.begin(), channels.end());
  // Conn allows one Send beside a ReadReply but not two Sends at once, so writers take turns here.
  std::lock_guard lock(write_mu_);
  return conn_->Send({cmd});
}

base::Status Subscription::Subscribe(const std::vector<std::string>& channels) {
  return Send("SUBSCRIBE", channels);
}

base::Status Subscription::Unsubscribe(const std::vector<std::string>& channels) {
  return Send("UNSUBSCRIBE", channels);
}

void Subscription::Close() {
  // Only the first call shuts the socket down. The flag is set before that, so the reader it wakes
  // already sees it.
  if (closed_.exchange(true)) return;
  conn_->Shutdown();
}

}  // namespace platform::redis
