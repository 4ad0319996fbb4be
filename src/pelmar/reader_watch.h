// The RPC server's connection readers: the watch that hands a connection's reading to a new task
// when its reader has been answering a request for too long, and the socket reads bounded by the
// idle and read time-outs. Used by pelmar/server.cc only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pelmar/server.h"
#include "pelmar/transport.h"

namespace pelmar::detail {

// How long a connection's reader may answer a request itself before a new task takes over
// reading the connection.
constexpr auto kReaderHandOver = std::chrono::microseconds(200);

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connection whose reader may answer a request itself. since is the time its reader began
// answering (steady-clock nanoseconds), 0 while it reads, and kHandedOver once the watch has
// given the reading to a new task.
struct watchedReader {
  static constexpr int64_t kHandedOver = -1;
  virtual ~watchedReader() = default;
  // The connection held, or null while it is being destroyed.
  virtual std::shared_ptr<watchedReader> Hold() = 0;
  // Starts a new reader task. When none can be started the connection is no longer read, and
  // it closes once its requests are done.
  virtual void HandOver() = 0;
  std::atomic<int64_t> since{0};
};

// The process's one watch over the readers that answer requests themselves: a reader that has
// been answering for kReaderHandOver has its reading handed to a new task, so a slow or blocked
// method holds up the other requests of its connection for no longer than that. The watch's
// task sleeps until the earliest hand-over that can be due, and without limit while no reader
// answers. A reader that begins an answer wakes it only when its own hand-over falls before the
// time the watch sleeps until, so most answers begin without a system call.
class readerWatch {
 public:
  static readerWatch& Get() {
    static readerWatch* current = [] {
      pthread_atfork(nullptr, nullptr, [] {
        // The child has no watch task, and the old state may be locked: start afresh.
        current = new readerWatch();  // NOLINT: lives as long as the process
      });
      return new readerWatch();  // NOLINT
    }();
    return *current;
  }

  void Add(watchedReader* r) {
    std::lock_guard lock(mu_);
    readers_.push_back(r);
    if (!started_) {
      started_ = true;
      base::Go([this] { loop(); });
    }
  }

  void Remove(watchedReader* r) {
    std::lock_guard lock(mu_);
    std::erase(readers_, r);
  }

  // The reader begins answering a request itself; the result goes to End.
  int64_t Begin(watchedReader& r) {
    const int64_t stamp = std::max<int64_t>(SteadyNanos(), 1);
    r.since.store(stamp);
    // Paired with the watch's store of wakeAt_ and its look at since after it: either the watch
    // sees this answer before it sleeps, or this sees the time it sleeps until.
    const int64_t wakeAt = wakeAt_.load();
    if (wakeAt != kAwake && stamp + handOverNanos() < wakeAt) {
      std::lock_guard lock(mu_);
      woken_ = true;
      cv_.notify_one();
    }
    return stamp;
  }

  // The reader has answered; false when the reading has been handed to a new task meanwhile.
  static bool End(watchedReader& r, int64_t stamp) {
    return r.since.compare_exchange_strong(stamp, 0);
  }

 private:
  // wakeAt_ while the watch's task is awake: it looks at every reader before it sleeps.
  static constexpr int64_t kAwake = 0;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  static constexpr int64_t handOverNanos() {
    return std::chrono::nanoseconds(kReaderHandOver).count();
  }

  // The earliest time a hand-over of an answering reader is due, or kNever. A reader already
  // due at now was not handed over by the look at now (its connection is being destroyed): it
  // is looked at again one hand-over time later, not at once over and over.
  int64_t earliestDue(int64_t now) const {
    int64_t due = kNever;
    for (watchedReader* r : readers_) {
      const int64_t since = r->since.load();
      if (since <= 0) continue;
      int64_t at = since + handOverNanos();
      if (at <= now) at = now + handOverNanos();
      due = std::min(due, at);
    }
    return due;
  }

  void loop() {
    std::unique_lock lock(mu_);
    // The connections held while they are looked at, and whether theirs is handed over.
    std::vector<std::pair<std::shared_ptr<watchedReader>, bool>> late;
    for (;;) {
      const int64_t now = SteadyNanos();
      for (watchedReader* r : readers_) {
        int64_t since = r->since.load();
        if (since <= 0 || now - since < handOverNanos()) continue;
        if (std::shared_ptr<watchedReader> held = r->Hold()) {
          bool taken = r->since.compare_exchange_strong(since, watchedReader::kHandedOver);
          late.emplace_back(std::move(held), taken);
        }
      }
      // Not under the lock: letting go of the last hold of a connection removes it.
      if (!late.empty()) {
        lock.unlock();
        for (const auto& [r, taken] : late) {
          if (taken) r->HandOver();
        }
        late.clear();
        lock.lock();
      }
      // Publish the time to sleep until, then look again: a reader that began answering
      // before it could see that time is found here; one that begins after sees it. The second
      // look may only bring the time forward: a reader that saw the first time and did not wake
      // the watch (its hand-over falls after it) may be missed by the second look, and is then
      // found when the watch wakes at that first time.
      const int64_t first = earliestDue(now);
      wakeAt_.store(first);
      const int64_t due = std::min(first, earliestDue(now));
      wakeAt_.store(due);
      if (due == kNever) {
        cv_.wait(lock, [&] { return woken_; });
      } else {
        const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(due)};
        cv_.wait_until(lock, at, [&] { return woken_; });
      }
      woken_ = false;
      wakeAt_.store(kAwake);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<watchedReader*> readers_;
  bool started_ = false;
  bool woken_ = false;
  // The time the watch's task sleeps until (steady-clock nanoseconds), kNever while it sleeps
  // without limit, or kAwake.
  std::atomic<int64_t> wakeAt_{kAwake};
};

// The socket side of a connection's reader: a wait for the first byte of a frame is bounded by
// the idle time-out, and once a frame has begun the rest of it must arrive within the read
// time-out, so a peer can hold a connection and its buffer only that long.
class deadlineReader final : public Reader {
 public:
  deadlineReader(Transporter& tr, const ServerOption& o) : tr_(tr), o_(o) {}

  // The next read waits for a new frame (nothing of it is buffered yet).
  void AwaitFrame() { frame_ = false; }
  // Part of the next frame is buffered already: its rest is due within the read time-out.
  void FrameBegun() {
    if (!frame_) startFrame();
  }
  // Whether the last failed read waited for a new frame.
  bool WasIdle() const { return !frame_; }

  base::Result<size_t> Read(std::span<char> buf) override {
    using std::chrono::steady_clock;
    if (!frame_) {
      tr_.SetReadDeadline(o_.IdleTimeout.count() > 0
                              ? std::optional(steady_clock::now() + o_.IdleTimeout)
                              : std::nullopt);
    } else {
      tr_.SetReadDeadline(due_);
    }
    base::Result<size_t> n = tr_.Read(buf);
    if (n && *n > 0 && !frame_) startFrame();
    return n;
  }

 private:
  void startFrame() {
    frame_ = true;
    due_ = o_.ReadTimeout.count() > 0
               ? std::optional(std::chrono::steady_clock::now() + o_.ReadTimeout)
               : std::nullopt;
  }

  Transporter& tr_;
  const ServerOption& o_;
  bool frame_ = false;
  std::optional<std::chrono::steady_clock::time_point> due_;
};

}  // namespace pelmar::detail
