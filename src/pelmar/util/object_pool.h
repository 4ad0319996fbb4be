// A small thread-safe pool of idle objects with a bound on how many it keeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace pelmar::util {

// A large pool is split into shards, each with its own lock and its share of the bound; a thread
// takes from and gives to its own shard, so tasks of many threads do not queue on one lock. A
// thread that gives an object back and takes one again gets the same object.
template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t max_idle)
      : shard_count_(std::clamp<size_t>(max_idle / kMinPerShard, 1, kMaxShards)),
        shards_(std::make_unique<Shard[]>(shard_count_)) {
    for (size_t i = 0; i < shard_count_; ++i) {
      shards_[i].max_idle = max_idle / shard_count_ + (i < max_idle % shard_count_ ? 1 : 0);
    }
  }

  // Moves an idle object into out; false when the thread's shard holds none.
  bool TryTake(T& out) {
    Shard& s = mine();
    std::lock_guard lock(s.mu);
    if (s.idle.empty()) return false;
    out = std::move(s.idle.back());
    s.idle.pop_back();
    return true;
  }

  // Keeps v unless the thread's shard already holds its share of max_idle objects.
  void Give(T v) {
    Shard& s = mine();
    std::lock_guard lock(s.mu);
    if (s.idle.size() < s.max_idle) s.idle.push_back(std::move(v));
  }

  size_t Idle() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      std::lock_guard lock(shards_[i].mu);
      n += shards_[i].idle.size();
    }
    return n;
  }

 private:
  static constexpr size_t kMaxShards = 16;
  static constexpr size_t kMinPerShard = 16;

  struct alignas(64) Shard {
    mutable std::mutex mu;
    size_t max_idle = 0;
    std::vector<T> idle;
  };

  Shard& mine() {
    if (shard_count_ == 1) return shards_[0];
    static std::atomic<size_t> next{0};
    thread_local const size_t index = next.fetch_add(1);
    return shards_[index % shard_count_];
  }

  const size_t shard_count_;
  const std::unique_ptr<Shard[]> shards_;
};

}  // namespace pelmar::util
