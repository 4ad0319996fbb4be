// The framework's own logger interface and its default: plain lines on standard output,
// separate from the service's levelled logger.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/value.h"

namespace pelmar {

// Formats follow base::Sprintf; values are passed as a list, e.g.
//   GetLogger()->Errorf("method %q has %d input parameters", {name, n});
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view format, const base::List& values) = 0;
  virtual void Errorf(std::string_view format, const base::List& values) = 0;
  virtual void Infof(std::string_view format, const base::List& values) = 0;
};

// Writes "YYYY/MM/DD hh:mm:ss [INFO] text" (or [ERROR], [DEBUG]) and a line break, in local
// time, one write per line. No level filter.
class defaultLogger final : public Logger {
 public:
  using LineWriter = std::function<void(std::string_view line)>;

  // Lines go to standard output.
  defaultLogger();
  explicit defaultLogger(LineWriter out);

  void Debugf(std::string_view format, const base::List& values) override;
  void Errorf(std::string_view format, const base::List& values) override;
  void Infof(std::string_view format, const base::List& values) override;

 private:
  void Line(std::string_view level, std::string_view format, const base::List& values);
  LineWriter out_;
};

}  // namespace pelmar
