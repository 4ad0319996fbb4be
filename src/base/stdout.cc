/*
 * Sends each line to a sink or to standard output, choosing under the mutex that SetStdoutSink
 * also takes.
 */
#include "base/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "base/no_destructor.h"

namespace base {
namespace {

struct Out {
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Out& TheOut() {
  static NoDestructor<Out> out;
  return *out;
}

void WriteAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    // An interrupted write is retried; another error or a zero result drops the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void StdoutLine(std::string_view line) {
  Out& out = TheOut();
  std::lock_guard<std::mutex> l(out.mu);
  if (out.sink) {
    // The sink runs with the mutex held, so it must not call StdoutLine or SetStdoutSink.
    out.sink(line);
    return;
  }
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  WriteAll(text);
}

void SetStdoutSink(std::function<void(std::string_view)> sink) {
  Out& out = TheOut();
  std::lock_guard<std::mutex> l(out.mu);
  out.sink = std::move(sink);
}

}  // namespace base
