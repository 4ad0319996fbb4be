#include "base/task_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "base/task.h"

namespace base {

// One kept thread; a task is handed to it through its own semaphore, so waking it disturbs no
// other thread.
struct TaskPool::Worker {
  std::move_only_function<void()> fn;
  std::binary_semaphore ready{0};
};

struct TaskPool::State {
  State(size_t max_idle, std::chrono::nanoseconds idle_timeout)
      : max_idle(max_idle), idle_timeout(idle_timeout) {}
  const size_t max_idle;
  const std::chrono::nanoseconds idle_timeout;
  std::mutex mu;
  std::vector<Worker*> idle;  // most recently idle last
};

namespace {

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

void Run(std::shared_ptr<TaskPool::State> st, std::move_only_function<void()> first) {
  TaskPool::Worker self;
  self.fn = std::move(first);
  for (;;) {
    RunTask(self.fn);
    {
      std::lock_guard lock(st->mu);
      if (st->idle.size() >= st->max_idle) return;
      st->idle.push_back(&self);
    }
    if (!self.ready.try_acquire_for(st->idle_timeout)) {
      std::unique_lock lock(st->mu);
      auto it = std::find(st->idle.begin(), st->idle.end(), &self);
      if (it != st->idle.end()) {
        st->idle.erase(it);
        return;
      }
      // Taken off the idle list just now: the task is on its way.
      lock.unlock();
      self.ready.acquire();
    }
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
    w->ready.release();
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
