/*
 * Keeps the process-wide failure handler behind a mutex, with StdLog as the fallback when it is
 * empty, and implements the counter that WaitGroup waits on.
 */
#include "base/task.h"

#include "base/stdlog.h"

namespace base {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Handler() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

void SetTaskFailureHandler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(HandlerMutex());
  Handler() = std::move(handler);
}

void ReportTaskFailure(std::string_view text) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(HandlerMutex());
    // The handler is called through this copy after the mutex is released, so it may itself call
    // SetTaskFailureHandler.
    h = Handler();
  }
  if (h) {
    h(text);
  } else {
    StdLog("task failed: " + std::string(text));
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  // Wakes every waiter, since several threads may wait for the same count.
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
}

}  // namespace base
