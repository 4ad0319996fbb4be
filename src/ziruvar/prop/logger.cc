/*
 * Formats each log call into one tab-separated line and writes it to a descriptor, and holds the
 * process-wide choice of logger. The four level methods go through Write, which builds the text
 * with Line. GetLogger falls back to a shared development logger while no other is set.
 */
#include "ziruvar/prop/logger.h"

#include <unistd.h>

#include <atomic>

#include "base/clock.h"
#include "base/no_destructor.h"

namespace ziruvar::prop {
namespace {

std::atomic<Logger*> installed{nullptr};

Logger& developmentLogger() {
  static base::NoDestructor<DevelopmentLogger> logger;
  return *logger;
}

// The last two elements of a source path: "prop/client.cc".
std::string_view ShortFile(std::string_view path) {
  // "/a/prop/client.cc" gives "prop/client.cc"; a path with fewer than two slashes comes back
  // whole. The test for 0 keeps last - 1 from wrapping around.
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t before = path.rfind('/', last - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

}  // namespace

std::string DevelopmentLogger::Line(std::string_view level, std::string_view message,
                                    const std::source_location& where) {
  // One clock reading serves the seconds, milliseconds and zone, so they belong to the same
  // moment.
  base::SysTime now = base::Now();
  base::LocalTime lt = base::ToLocal(now);
  std::string line = base::FormatLocal(now, "%Y-%m-%dT%H:%M:%S");
  line += base::Sprintf(".%03d", lt.nanos / 1000000);
  line += base::FormatLocal(now, "%z");
  line += '\t';
  line += level;
  line += '\t';
  line += ShortFile(where.file_name());
  line += ':';
  line += std::to_string(where.line());
  line += '\t';
  line += message;
  line += '\n';
  return line;
}

void DevelopmentLogger::Write(std::string_view level, const LogFormat& format,
                              const base::List& args) {
  std::string line = Line(level, base::SprintfList(format.format, args), format.where);
  // The finished line goes out in one call. The result is dropped, so callers learn nothing of a
  // failed write.
  ssize_t n = ::write(fd_, line.data(), line.size());
  (void)n;
}

void DevelopmentLogger::Debugf(const LogFormat& f, const base::List& a) { Write("DEBUG", f, a); }
void DevelopmentLogger::Errorf(const LogFormat& f, const base::List& a) { Write("ERROR", f, a); }
void DevelopmentLogger::Infof(const LogFormat& f, const base::List& a) { Write("INFO", f, a); }
void DevelopmentLogger::Warnf(const LogFormat& f, const base::List& a) { Write("WARN", f, a); }

Logger& GetLogger() {
  // Loaded once, so the test and the dereference see the same pointer. Acquire pairs with the
  // release in SetLogger, making the logger's construction visible too.
  Logger* l = installed.load(std::memory_order_acquire);
  return l ? *l : developmentLogger();
}

void SetLogger(Logger* logger) { installed.store(logger, std::memory_order_release); }

}  // namespace ziruvar::prop
