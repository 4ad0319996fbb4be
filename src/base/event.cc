/*
 * Implements a latch over one mutex: setting flips the flag, wakes blocked threads and attached
 * waiters, then runs the callbacks. Callbacks are held by id until the event is set or they are
 * unsubscribed.
 */
#include "base/event.h"

namespace base {

void Event::Set() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    callbacks.swap(callbacks_);
    waiters_.NotifyAll();
    // Under the lock: a waiter that returns may destroy the event at once, so nothing of it is
    // touched once the lock is released.
    cv_.notify_all();
  }
  // Run from the local map with mu_ released, so a callback that uses this event does not block on
  // it.
  for (auto& [id, fn] : callbacks) fn();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return set_; });
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return set_; });
}

uint64_t Event::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Reached only when the event was already set, and again outside the lock. Ids start at 1, so 0
  // cannot name a stored callback.
  fn();
  return 0;
}

void Event::Unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Event::Attach(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.Add(w);
}

void Event::Detach(const std::shared_ptr<detail::Waiter>& w) {
  std::lock_guard lock(mu_);
  waiters_.Remove(w);
}

}  // namespace base
