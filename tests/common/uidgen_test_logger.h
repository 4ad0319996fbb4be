// A renewal-message logger for the generator's tests: keeps every message and lets a test wait
// for the n-th one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/uidgen/core/uid_gen.h"

namespace common::uidgen::testing {

class RecordingLogger : public core::Logger {
 public:
  void Info(const base::List& args) override { Add("INFO " + Join(args)); }
  void Warn(const base::List& args) override { Add("WARN " + Join(args)); }

  // The first n messages, each "INFO text" or "WARN text"; fewer when they did not come
  // within 10 seconds.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  static std::string Join(const base::List& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + base::Text(a);
    return out;
  }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace common::uidgen::testing
