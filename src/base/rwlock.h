// A writer-preferring read-write lock: once a writer waits, new readers wait behind it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace base {

// Meets the Lockable and SharedLockable requirements, so std::unique_lock and std::shared_lock
// work with it. Not recursive: a reader that reads again while a writer waits deadlocks.
class RWLock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace base
