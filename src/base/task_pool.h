// Tasks on reused threads: a thread whose task has ended waits a while for the next one, so a
// short-lived task costs a hand-over instead of a new thread. Every task still starts at once on
// a thread of its own: when no kept thread is idle, a new one is started.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class TaskPool {
 public:
  // At most max_idle threads wait for work; an idle thread ends after idle_timeout.
  explicit TaskPool(size_t max_idle = 256,
                    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60));
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on an idle kept thread, or a new one. A failure inside fn is caught at the task's
  // top and reported like one of base::Go. Threads share the pool's state, so a pool may go
  // away while its threads still run.
  void Go(std::move_only_function<void()> fn);

  // Threads waiting for work at this moment.
  size_t Idle() const;

  // For the child of a fork, which has none of its parent's threads: forgets the idle ones (the
  // process-wide pool does this by itself).
  void ForgetThreadsAfterFork();

  struct Worker;
  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Go on the process-wide pool; a child process after fork starts with no idle threads.
void GoReused(std::move_only_function<void()> fn);

// Starts fn on the process-wide pool and gives its result to come: a read that a caller needs
// only later runs while the caller waits on something else. What fn throws is thrown by get().
template <class F>
std::shared_future<std::invoke_result_t<F>> StartReused(F fn) {
  using R = std::invoke_result_t<F>;
  auto result = std::make_shared<std::promise<R>>();
  std::shared_future<R> later = result->get_future().share();
  GoReused([result, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        result->set_value();
      } else {
        result->set_value(fn());
      }
    } catch (...) {
      result->set_exception(std::current_exception());
    }
  });
  return later;
}

// A result started with StartReused that its holder waits for when it goes, so that the work a
// call started has ended when the call ends, whichever way it ends.
template <class T>
class Joined {
 public:
  Joined() = default;
  explicit Joined(std::shared_future<T> f) : f_(std::move(f)) {}
  Joined(Joined&& o) noexcept = default;
  Joined& operator=(Joined&& o) noexcept {
    Wait();
    f_ = std::move(o.f_);
    return *this;
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;
  ~Joined() { Wait(); }

  const std::shared_future<T>& future() const { return f_; }

 private:
  void Wait() {
    if (f_.valid()) f_.wait();
  }
  std::shared_future<T> f_;
};

}  // namespace base
