/*
 * Runs submitted tasks on detached threads that take them from one queue in the order they were
 * added. Submit, the workers and Shutdown share one state under a single mutex: Submit queues a
 * task and wakes or starts a worker, and Shutdown waits until the worker count is zero. Tasks run
 * with the mutex released, so a task may submit others, but one that calls Shutdown would wait for
 * its own worker forever.
 */
#include "platform/http/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace platform::http {

// Shared with the workers, which are detached and may outlive the pool object by the moment it
// takes them to return after their last unlock.
struct WorkerPool::State {
  WorkerPoolOptions options;
  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> tasks;
  size_t workers = 0;
  size_t idle = 0;
  bool shut = false;
};

void WorkerPool::RunWorker(std::shared_ptr<State> st) {
  std::unique_lock lock(st->mu);
  for (;;) {
    if (st->tasks.empty()) {
      if (st->shut) break;
      ++st->idle;
      bool woke = st->work_cv.wait_for(lock, st->options.idle_timeout,
                                       [&] { return st->shut || !st->tasks.empty(); });
      --st->idle;
      // wait_for returns the predicate's value, so false means the queue is still empty. The mutex
      // stays held until this worker is counted out, so no task can slip in between.
      if (!woke) break;
      continue;
    }
    std::function<void()> task = std::move(st->tasks.front());
    st->tasks.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::ReportTaskFailure(e.what());
    } catch (...) {
      base::ReportTaskFailure("unknown failure");
    }
    // Destroys what the task captured while the mutex is free, so a destructor may call back into
    // the pool.
    task = nullptr;
    lock.lock();
  }
  --st->workers;
  st->done_cv.notify_all();
}

WorkerPool::WorkerPool(WorkerPoolOptions options) : state_(std::make_shared<State>()) {
  if (options.max_workers == 0) options.max_workers = 1;
  state_->options = options;
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  if (state_->shut) return false;
  // Tasks already queued are not yet taken by a worker.
  const size_t waiting = state_->tasks.size();
  // A woken worker counts as idle until it has the mutex again, so queued tasks are set against
  // the idle count: with 2 idle and 2 waiting, both are spoken for.
  const bool idle_free = state_->idle > waiting;
  const bool can_start = state_->workers < state_->options.max_workers;
  if (!idle_free && !can_start && waiting >= state_->options.max_queued) return false;
  state_->tasks.push_back(std::move(task));
  if (idle_free) {
    state_->work_cv.notify_one();
    return true;
  }
  if (state_->workers < state_->options.max_workers) {
    // Counted before the thread runs, so the cap holds and Shutdown waits for this worker too.
    ++state_->workers;
    try {
      std::thread(RunWorker, state_).detach();
    } catch (const std::system_error&) {
      // No thread could be started: the task waits for one of the workers that exist.
      --state_->workers;
      if (state_->workers == 0) {
        state_->tasks.pop_back();
        return false;
      }
    }
  }
  state_->work_cv.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->shut = true;
  state_->work_cv.notify_all();
  state_->done_cv.wait(lock, [&] { return state_->workers == 0; });
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard lock(state_->mu);
  return state_->idle;
}

}  // namespace platform::http
