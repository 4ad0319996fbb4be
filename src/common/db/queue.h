// The write queue: callers hand over statements and go on at once; one worker task runs them in
// the order they were queued, each on the database it was queued for, and drops their results.
// Database::Queue feeds the process-wide queue, whose worker starts with its first use.
//
//   db.Queue("UPDATE t SET seen = seen + 1 WHERE id = ?", {id});  // returns at once
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/db/db.h"

namespace common::db {

// One queued statement.
struct QueueItem {
  Database DB;
  std::string Query;
  Args Params;
};

struct QueueOptions {
  // How long the worker waits before it looks at an empty queue again. A statement queued into
  // an idle queue starts within this time; statements queued behind another run back to back.
  std::chrono::milliseconds poll_interval{2000};
};

class WriteQueue {
 public:
  explicit WriteQueue(QueueOptions options = {});
  // Stops the worker (waiting for the statement it runs, if any).
  ~WriteQueue();
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // The process-wide queue, its worker started.
  static WriteQueue& Default();

  // Appends the statement. A failure of the statement never reaches the caller: it is dropped,
  // as its result is, and the next statement runs.
  void Push(QueueItem item);
  // Starts the worker task; later calls do nothing.
  void Start();
  // Tells the worker to stop and returns once it has taken the signal: at once when it waits,
  // after the statement it runs otherwise. Statements still queued stay unrun. Does nothing when
  // the worker is not running.
  void Stop();

  // Takes effect at the worker's next look.
  void SetPollInterval(std::chrono::milliseconds interval);
  // Statements waiting, not counting one being run.
  size_t Pending() const;
  // Waits until nothing is queued or being run; false when that did not happen within timeout.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::db
