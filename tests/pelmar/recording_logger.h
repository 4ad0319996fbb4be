// A framework logger for tests that keeps every line as "[LEVEL] text".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "pelmar/logger.h"

namespace pelmar::testdoubles {

class RecordingLogger final : public Logger {
 public:
  void Debugf(std::string_view format, const base::List& values) override {
    Add("[DEBUG] ", format, values);
  }
  void Errorf(std::string_view format, const base::List& values) override {
    Add("[ERROR] ", format, values);
  }
  void Infof(std::string_view format, const base::List& values) override {
    Add("[INFO] ", format, values);
  }

  // Returns a copy made under the lock, so a test can walk it while other threads go on logging.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(const std::string& line) const {
    // Lines takes and releases the lock itself; holding mu_ here as well would deadlock. The whole
    // line must match, level included, as in "[INFO] started".
    for (const std::string& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  void Add(const char* level, std::string_view format, const base::List& values) {
    std::lock_guard lock(mu_);
    // Formatting finishes before the line is stored, so later changes to the values do not matter.
    lines_.push_back(level + base::SprintfList(format, values));
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pelmar::testdoubles
