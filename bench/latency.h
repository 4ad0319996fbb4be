// Per-call latency of a multi-threaded benchmark: every thread times its iterations, and the
// last thread to finish reports the 99th percentile of all of them as the counter "p99_us".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace bench {

class LatencyRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Called by every thread before its loop; thread 0 forgets the samples of an earlier run (no
  // thread can finish a run before all of them have entered its loop).
  void Start(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    std::lock_guard lock(mu_);
    samples_.clear();
    finished_ = 0;
  }

  // Called by every thread after its loop with its own samples (nanoseconds).
  void Finish(benchmark::State& state, std::vector<int64_t>& mine) {
    std::lock_guard lock(mu_);
    samples_.insert(samples_.end(), mine.begin(), mine.end());
    // Counters are summed over the threads: only the last one gives a value.
    double p99 = 0;
    if (++finished_ == state.threads() && !samples_.empty()) {
      size_t at = std::min(samples_.size() - 1, samples_.size() * 99 / 100);
      std::nth_element(samples_.begin(), samples_.begin() + at, samples_.end());
      p99 = static_cast<double>(samples_[at]) / 1000.0;
    }
    state.counters["p99_us"] = p99;
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> samples_;
  int finished_ = 0;
};

}  // namespace bench
