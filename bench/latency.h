// Per-call latency of a multi-threaded benchmark: every thread times its iterations, and the
// last thread to finish reports the median and the 99th percentile of all of them as the
// counters "p50_us" and "p99_us".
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
    double p50 = 0, p99 = 0;
    if (++finished_ == state.threads() && !samples_.empty()) {
      p50 = Percentile(samples_.size() / 2);
      p99 = Percentile(std::min(samples_.size() - 1, samples_.size() * 99 / 100));
    }
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
  }

 private:
  // The sample of rank at, in microseconds (mu_ held).
  double Percentile(size_t at) {
    std::nth_element(samples_.begin(), samples_.begin() + at, samples_.end());
    return static_cast<double>(samples_[at]) / 1000.0;
  }

  std::mutex mu_;
  std::vector<int64_t> samples_;
  int finished_ = 0;
};

// One timed call per iteration (call gives false for a failed one): the items processed, the
// failed calls and the run's p50/p99 become counters.
template <class Call>
void TimeCalls(benchmark::State& state, LatencyRecorder& latency, Call&& call) {
  std::vector<int64_t> took;
  took.reserve(state.max_iterations);
  int64_t failed = 0;
  latency.Start(state);
  for (auto _ : state) {
    auto t0 = LatencyRecorder::Clock::now();
    if (!call()) ++failed;
    took.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                       LatencyRecorder::Clock::now() - t0)
                       .count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = benchmark::Counter(double(failed));
  latency.Finish(state, took);
}

}  // namespace bench
