// The plain logger: one line on standard error, "YYYY/MM/DD hh:mm:ss message".
#pragma once

#include <string>
#include <string_view>

#include "base/sprintf.h"

namespace base {

// Writes the local date and time, a blank and the message (a line feed is added when the message
// does not end with one) to standard error in one write.
void StdLog(std::string_view message);

template <class... A>
void StdLogf(std::string_view format, const A&... args) {
  StdLog(Sprintf(format, args...));
}

// The line StdLog would write at the given local time, for tests.
std::string StdLogLine(std::string_view message);

}  // namespace base
