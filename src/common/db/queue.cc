#include "common/db/queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/no_destructor.h"
#include "base/task.h"

namespace common::db {

// Shared by the queue and its worker task, so the worker never outlives what it reads.
struct WriteQueue::State {
  mutable std::mutex mu;
  std::condition_variable wake;          // the stop signal and a changed interval
  mutable std::condition_variable idle;  // the worker finished a statement or found none
  std::deque<QueueItem> list;            // oldest first
  std::chrono::milliseconds interval;
  bool started = false;
  bool quit = false;     // the stop signal was sent
  bool quited = false;   // the worker took it and ended
  bool running = false;  // a statement is being run

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      // Look at the list; while it is empty, wait out the interval or the stop signal.
      while (list.empty() && !quit) {
        idle.notify_all();
        auto looked = interval;
        wake.wait_for(lock, looked, [&] { return quit || interval != looked; });
      }
      if (quit) break;
      QueueItem item = std::move(list.front());
      list.pop_front();
      running = true;
      lock.unlock();
      (void)item.DB.Exec(item.Query, item.Params);  // result and failure are dropped
      lock.lock();
      running = false;
      idle.notify_all();
    }
    quited = true;
    idle.notify_all();
  }
};

WriteQueue::WriteQueue(QueueOptions options) : state_(std::make_shared<State>()) {
  state_->interval = options.poll_interval;
}

WriteQueue::~WriteQueue() { Stop(); }

WriteQueue& WriteQueue::Default() {
  static base::NoDestructor<WriteQueue> queue;
  static const bool started = (queue->Start(), true);
  (void)started;
  return *queue;
}

void WriteQueue::Push(QueueItem item) {
  std::lock_guard lock(state_->mu);
  state_->list.push_back(std::move(item));
}

void WriteQueue::Start() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->started) return;
    state_->started = true;
  }
  base::Go([state = state_] { state->Work(); });
}

void WriteQueue::Stop() {
  std::unique_lock lock(state_->mu);
  if (!state_->started || state_->quit) return;
  state_->quit = true;
  state_->wake.notify_all();
  // Bounded by the statement the worker runs at this moment.
  state_->idle.wait(lock, [&] { return state_->quited; });
}

void WriteQueue::SetPollInterval(std::chrono::milliseconds interval) {
  std::lock_guard lock(state_->mu);
  state_->interval = interval;
  state_->wake.notify_all();
}

size_t WriteQueue::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->list.size();
}

bool WriteQueue::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  auto done = [&] { return state_->list.empty() && !state_->running; };
  // A stopped worker runs nothing more, so waiting longer cannot help.
  state_->idle.wait_for(lock, timeout, [&] { return done() || state_->quited; });
  return done();
}

void Database::Queue(std::string query, Args args) const {
  WriteQueue::Default().Push(QueueItem{*this, std::move(query), std::move(args)});
}

}  // namespace common::db
