/*
 * Lends pooled connections to commands and takes them back afterwards. Do and Pipeline go through
 * RoundTrip, which borrows one connection from the pool, runs the whole batch on it and returns
 * it; Subscribe dials a connection outside the pool. One mutex guards the idle list, the open
 * count and the closed flag, and open_ counts lent and idle connections as well as dials under
 * way.
 */
#include "platform/redis/client.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/redis/conn.h"
#include "platform/redis/subscription.h"

namespace platform::redis {
namespace detail {

// At most pool_size connections; idle ones are reused last-in first-out and checked before
// reuse, so a connection the server dropped while idle is replaced instead of failing a command.
class Pool {
 public:
  explicit Pool(const Options& o) : options_(o) {}

  // A connection, waiting at most the pool time-out for one to become free.
  base::Result<std::unique_ptr<Conn>> Get() {
    auto deadline = std::chrono::steady_clock::now() + options_.pool_timeout;
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return base::Fail(ErrClosed());
      if (!idle_.empty()) {
        std::unique_ptr<Conn> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->Healthy()) return c;
        // The dropped connection gives up its place, so the next turn tries another idle one or
        // dials.
        --open_;
        continue;
      }
      if (open_ < options_.pool_size) {
        // The place is taken before the lock is released for the slow dial; otherwise two callers
        // could both see room and exceed pool_size.
        ++open_;
        lock.unlock();
        auto c = Conn::Dial(options_);
        if (!c) {
          lock.lock();
          --open_;
          cv_.notify_one();
        }
        return c;
      }
      // A time-out counts only if there is still nothing to take; a connection or place freed at
      // that moment sends the loop round again.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.pool_size && !closed_) {
        return base::Fail(ErrPoolTimeout());
      }
    }
  }

  // Takes a connection back; a broken one, or any after Close, is closed.
  void Put(std::unique_ptr<Conn> c) {
    std::unique_lock lock(mu_);
    if (closed_ || c->Broken()) {
      --open_;
      lock.unlock();
      c.reset();
    } else {
      idle_.push_back(std::move(c));
      lock.unlock();
    }
    cv_.notify_one();
  }

  void Close() {
    // Idle connections move to a local list so that their sockets close after the lock is
    // released. With 5 open and 3 idle, open_ drops to 2, and Put takes off those two as they come
    // back.
    std::deque<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
    }
    cv_.notify_all();
  }

  Client::PoolStats Stats() const {
    std::lock_guard lock(mu_);
    return {open_, static_cast<int>(idle_.size())};
  }

 private:
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace detail

Client::Client(Options options)
    : options_(WithDefaults(std::move(options))), pool_(std::make_unique<detail::Pool>(options_)) {}

Client::~Client() { Close(); }

base::Result<std::vector<Reply>> Client::RoundTrip(
    const std::vector<std::vector<std::string>>& cmds, bool* sent) {
  *sent = false;
  auto conn = pool_->Get();
  if (!conn) return base::Fail(conn.error());
  *sent = true;
  auto replies = (*conn)->RoundTrip(cmds);
  // Returned even after a failure: Put sees a broken connection and closes it instead of keeping
  // it.
  pool_->Put(std::move(*conn));
  return replies;
}

base::Result<std::vector<Reply>> Client::Pipeline(
    const std::vector<std::vector<std::string>>& cmds) {
  bool sent;
  return RoundTrip(cmds, &sent);
}

base::Result<Reply> Client::Do(const std::vector<std::string>& args) {
  bool sent;
  auto replies = RoundTrip({args}, &sent);
  if (!replies) return base::Fail(replies.error());
  Reply& r = replies->front();
  if (r.type == Reply::Type::kError) return base::Fail(r.str);
  return std::move(r);
}

base::Result<std::shared_ptr<Subscription>> Client::Subscribe(
    const std::vector<std::string>& channels) {
  auto conn = detail::Conn::Dial(options_);
  if (!conn) return base::Fail(conn.error());
  std::shared_ptr<Subscription> sub(new Subscription(std::move(*conn)));
  if (channels.empty()) return sub;
  if (auto st = sub->Subscribe(channels); !st) return base::Fail(st.error());
  // The server confirms each channel separately, so one message is awaited per channel, each with
  // its own read time-out.
  for (size_t i = 0; i < channels.size(); ++i) {
    auto m = sub->ReceiveFor(options_.read_timeout);
    if (!m) return base::Fail(m.error());
    if (m->kind != Message::Kind::kSubscribe) {
      return base::Fail("redis: subscribe got a message before its confirmation");
    }
  }
  return sub;
}

void Client::Close() { pool_->Close(); }

Client::PoolStats Client::Stats() const { return pool_->Stats(); }

}  // namespace platform::redis
