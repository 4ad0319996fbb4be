// One-shot timers served by a single timer task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// A scheduled call; Stop cancels it when it has not run yet.
class Timer {
 public:
  Timer() = default;
  // True when the call was still pending and is now cancelled.
  bool Stop();
  bool Active() const { return id_ != 0; }

 private:
  friend Timer AfterFunc(std::chrono::nanoseconds, std::function<void()>, bool);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Calls fn once d has passed. With inline_call false (the default) fn runs on a task of its own;
// with true it runs on the timer task itself and must be short and never block.
Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool inline_call = false);

}  // namespace base
