// Counts tasks that have reached a point and lets a test wait for a number of them; `release`
// holds them there until the test sets it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/event.h"

namespace testsupport {

class Gate {
 public:
  void Enter() {
    std::lock_guard lock(mu_);
    ++entered_;
    cv_.notify_all();
  }
  // False when fewer than n entered within ten seconds.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
  }
  base::Event release;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
};

}  // namespace testsupport
