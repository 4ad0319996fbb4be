// A pool of worker tasks that grows on demand up to a cap and shrinks when idle, so that tasks
// blocked on a slow peer do not hold up the others while the cap allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform::http {

struct WorkerPoolOptions {
  // Most workers alive at once; tasks beyond them wait in the queue.
  size_t max_workers = 512;
  // A worker that found nothing to do for this long ends.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Most tasks waiting while every worker is busy and no more may start; Submit refuses more.
  size_t max_queued = 10000;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Shutdown.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task and starts a worker for it when none is idle and the cap allows. False when
  // the queue is full or the pool is shut down; the task is then dropped without running. A
  // failure that escapes the task is reported through base::ReportTaskFailure.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, lets the workers run what is queued and waits until every worker has
  // ended. Blocks as long as the slowest task runs.
  void Shutdown();

  // Workers alive now, and how many of them wait for work.
  size_t Workers() const;
  size_t IdleWorkers() const;

 private:
  struct State;
  static void RunWorker(std::shared_ptr<State> st);
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
