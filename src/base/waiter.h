// The wake-up shared between a blocked Select and the channels and events it watches.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace base::detail {

// One blocked Select parks on a Waiter; every source it watches notifies it on a change.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;

  void Notify() {
    {
      std::lock_guard lock(mu);
      signalled = true;
    }
    cv.notify_all();
  }
};

// The waiters attached to one source; guarded by the source's own mutex.
class WaiterList {
 public:
  void Add(const std::shared_ptr<Waiter>& w) { list_.push_back(w); }
  void Remove(const std::shared_ptr<Waiter>& w) {
    list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end());
  }
  void NotifyAll() const {
    for (const auto& w : list_) w->Notify();
  }

 private:
  std::vector<std::shared_ptr<Waiter>> list_;
};

}  // namespace base::detail
