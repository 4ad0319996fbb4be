// A prop logger for tests: keeps every line as "LEVEL message" and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ziruvar/prop/logger.h"

namespace ziruvar::prop {

class TestLogger : public Logger {
 public:
  TestLogger() { SetLogger(this); }
  ~TestLogger() override { SetLogger(nullptr); }

  void Debugf(const LogFormat& f, const base::List& a) override { Add("DEBUG", f, a); }
  void Errorf(const LogFormat& f, const base::List& a) override { Add("ERROR", f, a); }
  void Infof(const LogFormat& f, const base::List& a) override { Add("INFO", f, a); }
  void Warnf(const LogFormat& f, const base::List& a) override { Add("WARN", f, a); }

  std::vector<std::string> Lines() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Waits until a line starts with prefix; false when none did within d.
  bool WaitFor(std::string_view prefix,
               std::chrono::milliseconds d = std::chrono::seconds(10)) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  void Add(std::string_view level, const LogFormat& f, const base::List& a) {
    {
      std::lock_guard l(mu_);
      lines_.push_back(std::string(level) + " " + base::SprintfList(f.format, a));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace ziruvar::prop
