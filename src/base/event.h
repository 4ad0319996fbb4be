// A one-shot signal: once set it stays set, and every waiter wakes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/waiter.h"

namespace base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event; callbacks registered with OnSet run in the calling task, once.
  void Set();
  bool IsSet() const;
  void Wait() const;
  // True when the event was set within d (or by the time t).
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs fn when the event is set (at once, in the calling task, when it already is). The id
  // given back removes the callback with Unsubscribe; 0 means it already ran.
  uint64_t OnSet(std::function<void()> fn);
  void Unsubscribe(uint64_t id);

  // For Select.
  void Attach(const std::shared_ptr<detail::Waiter>& w);
  void Detach(const std::shared_ptr<detail::Waiter>& w);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  detail::WaiterList waiters_;
};

}  // namespace base
