// A queue between tasks with a fixed capacity; capacity 0 is a hand-over that blocks the sender
// until a receiver has taken the value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/waiter.h"

namespace base {

enum class ChanOp {
  kOk,
  kClosed,      // the queue is closed (and, for a receive, drained)
  kTimeout,     // the wait ran out
  kWouldBlock,  // a try operation found nothing to do at once
};

template <class T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return cap_ == 0 ? 0 : q_.size();
  }

  // Blocks until the value is queued (capacity 0: taken by a receiver). False when the queue is
  // or becomes closed before that; the value is then dropped.
  bool Send(T v) { return SendImpl(v, std::nullopt) == ChanOp::kOk; }
  ChanOp SendFor(T v, std::chrono::nanoseconds d) { return SendImpl(v, Clock::now() + d); }
  ChanOp SendUntil(T v, Clock::time_point t) { return SendImpl(v, t); }
  // Queues the value only when that needs no wait (capacity 0: a receiver is waiting).
  ChanOp TrySend(T v) { return TrySendRef(v); }

  // Blocks for the next value; nullopt once the queue is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    RecvImpl(out, std::nullopt);
    return out;
  }
  ChanOp RecvFor(T& out, std::chrono::nanoseconds d) { return RecvUntil(out, Clock::now() + d); }
  ChanOp RecvUntil(T& out, Clock::time_point t) {
    std::optional<T> got;
    ChanOp op = RecvImpl(got, t);
    if (got) out = std::move(*got);
    return op;
  }
  ChanOp TryRecv(T& out) {
    std::optional<T> got;
    ChanOp op = TryRecvOpt(got);
    if (got) out = std::move(*got);
    return op;
  }
  ChanOp TryRecvOpt(std::optional<T>& out) {
    std::lock_guard lock(mu_);
    if (!q_.empty()) {
      TakeFront(out);
      return ChanOp::kOk;
    }
    return closed_ ? ChanOp::kClosed : ChanOp::kWouldBlock;
  }

  // Closes the queue: blocked senders give up, receivers drain what is queued, then see kClosed.
  // False when it was closed already.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    Changed();
    return true;
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // For Select: a send that moves from v only when it succeeds.
  ChanOp TrySendRef(T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return ChanOp::kClosed;
    bool room = cap_ == 0 ? waiting_receivers_ > q_.size() : q_.size() < cap_;
    if (!room) return ChanOp::kWouldBlock;
    q_.emplace_back(++tickets_, std::move(v));
    Changed();
    return ChanOp::kOk;
  }
  void Attach(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lock(mu_);
    waiters_.Add(w);
  }
  void Detach(const std::shared_ptr<detail::Waiter>& w) {
    std::lock_guard lock(mu_);
    waiters_.Remove(w);
  }

 private:
  void Changed() {
    cv_.notify_all();
    waiters_.NotifyAll();
  }

  void TakeFront(std::optional<T>& out) {
    out.emplace(std::move(q_.front().second));
    q_.pop_front();
    Changed();
  }

  bool Queued(uint64_t ticket) const {
    for (const auto& e : q_) {
      if (e.first == ticket) return true;
    }
    return false;
  }

  void Withdraw(uint64_t ticket) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->first == ticket) {
        q_.erase(it);
        Changed();
        return;
      }
    }
  }

  template <class Pred>
  bool WaitPred(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until,
                Pred pred) {
    if (!until) {
      cv_.wait(lock, pred);
      return true;
    }
    return cv_.wait_until(lock, *until, pred);
  }

  ChanOp SendImpl(T& v, std::optional<Clock::time_point> until) {
    std::unique_lock lock(mu_);
    size_t limit = cap_ == 0 ? 1 : cap_;
    if (!WaitPred(lock, until, [&] { return closed_ || q_.size() < limit; })) {
      return ChanOp::kTimeout;
    }
    if (closed_) return ChanOp::kClosed;
    uint64_t ticket = ++tickets_;
    q_.emplace_back(ticket, std::move(v));
    Changed();
    if (cap_ > 0) return ChanOp::kOk;
    bool done = WaitPred(lock, until, [&] { return closed_ || !Queued(ticket); });
    if (!Queued(ticket)) return ChanOp::kOk;
    Withdraw(ticket);
    return done ? ChanOp::kClosed : ChanOp::kTimeout;
  }

  ChanOp RecvImpl(std::optional<T>& out, std::optional<Clock::time_point> until) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    waiters_.NotifyAll();
    WaitPred(lock, until, [&] { return closed_ || !q_.empty(); });
    --waiting_receivers_;
    if (!q_.empty()) {
      TakeFront(out);
      return ChanOp::kOk;
    }
    return closed_ ? ChanOp::kClosed : ChanOp::kTimeout;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, T>> q_;
  uint64_t tickets_ = 0;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
  detail::WaiterList waiters_;
};

}  // namespace base
