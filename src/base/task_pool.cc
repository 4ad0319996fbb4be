#include "base/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "base/task.h"

namespace base {

// One kept thread. A task is handed to it through its state: a thread that has just become idle
// watches the state for a while before it sleeps on its semaphore, so a task handed to it soon
// costs no wake-up; one handed to a sleeping thread releases the semaphore.
struct TaskPool::Worker {
  static constexpr int kWatching = 0;
  static constexpr int kSleeping = 1;
  static constexpr int kHanded = 2;

  std::move_only_function<void()> fn;
  std::atomic<int> state{kWatching};
  std::binary_semaphore ready{0};
};

struct TaskPool::State {
  State(size_t max_idle, std::chrono::nanoseconds idle_timeout)
      : max_idle(max_idle), idle_timeout(idle_timeout) {}
  const size_t max_idle;
  const std::chrono::nanoseconds idle_timeout;
  std::mutex mu;
  std::vector<Worker*> idle;  // most recently idle last
  std::atomic<int> watching{0};
};

namespace {

// How long an idle thread watches for a task before it sleeps, and how many threads watch at
// once: enough to take the tasks of a busy process without a wake-up each, few enough that
// idle threads never take many cores from the work.
constexpr auto kWatchTime = std::chrono::microseconds(50);
const int kMaxWatching = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 4));

void RunTask(std::move_only_function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    ReportTaskFailure(e.what());
  } catch (...) {
    ReportTaskFailure("unknown failure");
  }
  fn = nullptr;  // the task's captures end with the task, not with the next wait
}

// Watches w's state for a hand-over for a short while; true when a task came.
bool Watch(TaskPool::State& st, TaskPool::Worker& w) {
  if (st.watching.fetch_add(1) >= kMaxWatching) {
    st.watching.fetch_sub(1);
    return false;
  }
  bool handed = false;
  const auto until = std::chrono::steady_clock::now() + kWatchTime;
  for (int i = 1;; ++i) {
    if (w.state.load(std::memory_order_acquire) == TaskPool::Worker::kHanded) {
      handed = true;
      break;
    }
    if (i % 16 == 0) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::yield();  // a runnable thread of the process goes first
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  st.watching.fetch_sub(1);
  return handed;
}

// Waits for the task handed to w; false when none came within the idle time-out.
bool AwaitTask(TaskPool::State& st, TaskPool::Worker& w) {
  if (Watch(st, w)) return true;
  int expected = TaskPool::Worker::kWatching;
  if (!w.state.compare_exchange_strong(expected, TaskPool::Worker::kSleeping,
                                       std::memory_order_acq_rel)) {
    return true;  // handed over just now
  }
  if (w.ready.try_acquire_for(st.idle_timeout)) return true;
  std::unique_lock lock(st.mu);
  auto it = std::find(st.idle.begin(), st.idle.end(), &w);
  if (it != st.idle.end()) {
    st.idle.erase(it);
    return false;
  }
  // Taken off the idle list just now: the task is on its way.
  lock.unlock();
  w.ready.acquire();
  return true;
}

void Run(std::shared_ptr<TaskPool::State> st, std::move_only_function<void()> first) {
  TaskPool::Worker self;
  self.fn = std::move(first);
  for (;;) {
    RunTask(self.fn);
    {
      std::lock_guard lock(st->mu);
      if (st->idle.size() >= st->max_idle) return;
      self.state.store(TaskPool::Worker::kWatching, std::memory_order_relaxed);
      st->idle.push_back(&self);
    }
    if (!AwaitTask(*st, self)) return;
  }
}

}  // namespace

TaskPool::TaskPool(size_t max_idle, std::chrono::nanoseconds idle_timeout)
    : state_(std::make_shared<State>(max_idle, idle_timeout)) {}

void TaskPool::Go(std::move_only_function<void()> fn) {
  Worker* w = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      w = state_->idle.back();
      state_->idle.pop_back();
    }
  }
  if (w != nullptr) {
    w->fn = std::move(fn);
    if (w->state.exchange(Worker::kHanded, std::memory_order_acq_rel) == Worker::kSleeping) {
      w->ready.release();
    }
    return;
  }
  std::thread(Run, state_, std::move(fn)).detach();
}

size_t TaskPool::Idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

void TaskPool::ForgetThreadsAfterFork() {
  // The old state may be locked by a thread that does not exist here: keep it, never touch it.
  static NoDestructor<std::vector<std::shared_ptr<State>>> forgotten;
  forgotten->push_back(state_);
  state_ = std::make_shared<State>(state_->max_idle, state_->idle_timeout);
}

namespace {

TaskPool& ProcessPool() {
  static NoDestructor<TaskPool> pool;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { ProcessPool().ForgetThreadsAfterFork(); });
    return true;
  }();
  (void)registered;
  return *pool;
}

}  // namespace

void GoReused(std::move_only_function<void()> fn) { ProcessPool().Go(std::move(fn)); }

}  // namespace base
