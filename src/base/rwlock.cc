/*
 * One mutex guards the reader count, the writer flag and the count of waiting writers; it is held
 * only while these are checked or changed, and readers and writers sleep on separate condition
 * variables.
 */
#include "base/rwlock.h"

namespace base {

void RWLock::lock() {
  std::unique_lock lock(mu_);
  ++waiting_writers_;
  writers_cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool RWLock::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  if (waiting_writers_ > 0) writers_cv_.notify_one();
  // Readers woken while a writer still waits see waiting_writers_ above zero and sleep again.
  readers_cv_.notify_all();
}

void RWLock::lock_shared() {
  std::unique_lock lock(mu_);
  readers_cv_.wait(lock, [&] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

bool RWLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || waiting_writers_ > 0) return false;
  ++readers_;
  return true;
}

void RWLock::unlock_shared() {
  std::lock_guard lock(mu_);
  if (--readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
}

}  // namespace base
