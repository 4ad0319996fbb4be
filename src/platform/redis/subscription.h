// The reader of a SUBSCRIBE connection: one task receives the published messages (and the
// confirmations of later Subscribe and Unsubscribe calls) while any task may close it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform::redis {

namespace detail {
class Conn;
}

// One item of a subscription.
struct Message {
  enum class Kind { kMessage, kSubscribe, kUnsubscribe };
  Kind kind = Kind::kMessage;
  std::string channel;
  std::string payload;  // the published text (kMessage)
  int64_t count = 0;    // channels still subscribed (confirmations)
};

class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits for the next item without a time-out: it returns with an item, with the connection's
  // error (the socket's keep-alive probes find a peer that vanished), or with ErrClosed once
  // Close is called. One task at a time may receive.
  base::Result<Message> Receive();
  // The same, waiting at most d; ErrTimeout when nothing came (the subscription stays usable).
  base::Result<Message> ReceiveFor(std::chrono::nanoseconds d);

  // Sends SUBSCRIBE or UNSUBSCRIBE; the confirmations arrive through Receive.
  base::Status Subscribe(const std::vector<std::string>& channels);
  base::Status Unsubscribe(const std::vector<std::string>& channels);

  // From any task: shuts the socket down, so a Receive in progress or to come gives ErrClosed.
  void Close();

 private:
  friend class Client;
  explicit Subscription(std::unique_ptr<detail::Conn> conn);
  base::Result<Message> Read(std::optional<std::chrono::nanoseconds> d);
  base::Status Send(const char* command, const std::vector<std::string>& channels);

  std::unique_ptr<detail::Conn> conn_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace platform::redis
