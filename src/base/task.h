// Tasks: detached threads with a catch-all at their top, and a wait group to join them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace base {

// Where the failure of a task (an exception that reached its top) is reported. The default
// writes "task failed: <text>" through the plain logger; the service points it at its logger.
void SetTaskFailureHandler(std::function<void(std::string_view)> handler);
void ReportTaskFailure(std::string_view text);

// Runs fn on a new detached task. A failure inside fn is caught at the task's top and reported;
// it never ends the process.
template <class F>
void Go(F&& fn) {
  std::thread([f = std::forward<F>(fn)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      ReportTaskFailure(e.what());
    } catch (...) {
      ReportTaskFailure("unknown failure");
    }
  }).detach();
}

// Counts tasks in flight; Wait blocks until the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when the count did not reach zero within d.
  bool WaitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace base
