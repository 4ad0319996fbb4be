// A small thread-safe pool of idle objects with a bound on how many it keeps.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace pelmar::util {

template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t max_idle) : max_idle_(max_idle) {}

  // Moves an idle object into out; false when the pool holds none.
  bool TryTake(T& out) {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return false;
    out = std::move(idle_.back());
    idle_.pop_back();
    return true;
  }

  // Keeps v unless the pool already holds max_idle objects.
  void Give(T v) {
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(v));
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<T> idle_;
};

}  // namespace pelmar::util
