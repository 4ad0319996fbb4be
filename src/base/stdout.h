// Lines the service writes to standard output outside the levelled logger (start-up and
// configuration messages), with a hook that lets tests read them.
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Writes the line and a line feed to standard output in one write.
void StdoutLine(std::string_view line);

// Sends every later StdoutLine to sink (the line without its line feed) instead of standard
// output; an empty sink restores standard output. For tests.
void SetStdoutSink(std::function<void(std::string_view)> sink);

}  // namespace base
