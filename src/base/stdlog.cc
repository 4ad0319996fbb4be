/*
 * Builds a timestamped line and hands it to standard error, ignoring the result of the write.
 */
#include "base/stdlog.h"

#include <unistd.h>

#include "base/clock.h"

namespace base {

std::string StdLogLine(std::string_view message) {
  std::string line = FormatLocal(Now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  // The line holds at least the blank, so back() is valid.
  if (line.back() != '\n') line += '\n';
  return line;
}

void StdLog(std::string_view message) {
  std::string line = StdLogLine(message);
  ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace base
