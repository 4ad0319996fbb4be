#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/no_destructor.h"
#include "base/task.h"

namespace base {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct Entry {
  std::function<void()> fn;
  bool inline_call;
};

class TimerService {
 public:
  static TimerService& Get() {
    static NoDestructor<TimerService> s;
    return *s;
  }

  uint64_t Add(SteadyClock::time_point at, std::function<void()> fn, bool inline_call) {
    std::unique_lock lock(mu_);
    uint64_t id = next_id_++;
    by_time_.emplace(std::make_pair(at, id), Entry{std::move(fn), inline_call});
    when_.emplace(id, at);
    // The timer task wakes by itself at wake_at_ and then looks at the earliest entry again, so
    // it needs a call only for an entry due before that. Most timers are deadlines set a fixed
    // time ahead and stopped before they are due: after the first, each new one falls after the
    // wake time its predecessor set, and the caller makes no wake-up call at all.
    const bool earlier = at < wake_at_;
    if (earlier) wake_at_ = at;
    lock.unlock();
    if (earlier) cv_.notify_one();
    return id;
  }

  bool Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = when_.find(id);
    if (it == when_.end()) return false;
    by_time_.erase(std::make_pair(it->second, id));
    when_.erase(it);
    return true;
  }

 private:
  friend class NoDestructor<TimerService>;
  TimerService() {
    std::thread([this] { Run(); }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (by_time_.empty()) {
        // Nothing to wait for; an entry stopped before it was due leaves its time in wake_at_
        // until the wait for it ends, so a later entry added meanwhile needs no call.
        if (SteadyClock::now() >= wake_at_) wake_at_ = SteadyClock::time_point::max();
        if (wake_at_ == SteadyClock::time_point::max()) {
          cv_.wait(lock);
        } else {
          const SteadyClock::time_point until = wake_at_;
          cv_.wait_until(lock, until);
        }
        continue;
      }
      auto first = by_time_.begin();
      // A copy: the wait reads the deadline again after waking, when a Stop may have erased
      // the entry it lives in.
      const SteadyClock::time_point due = first->first.first;
      if (SteadyClock::now() < due) {
        // Sleep until the earliest entry, or until the earlier time a stopped one had set.
        if (due < wake_at_ || SteadyClock::now() >= wake_at_) wake_at_ = due;
        const SteadyClock::time_point until = wake_at_;
        cv_.wait_until(lock, until);
        continue;
      }
      Entry e = std::move(first->second);
      when_.erase(first->first.second);
      by_time_.erase(first);
      lock.unlock();
      if (e.inline_call) {
        try {
          e.fn();
        } catch (...) {
        }
      } else {
        Go(std::move(e.fn));
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 1;
  // When the timer task wakes next by itself (max: not before a call). Never later than the
  // earliest entry, so no entry is due while the task sleeps past it.
  SteadyClock::time_point wake_at_ = SteadyClock::time_point::max();
  std::map<std::pair<SteadyClock::time_point, uint64_t>, Entry> by_time_;
  std::map<uint64_t, SteadyClock::time_point> when_;
};

}  // namespace

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool removed = TimerService::Get().Remove(id_);
  id_ = 0;
  return removed;
}

Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn, bool inline_call) {
  auto at = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(d);
  return Timer(TimerService::Get().Add(at, std::move(fn), inline_call));
}

}  // namespace base
