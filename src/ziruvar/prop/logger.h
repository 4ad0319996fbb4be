// The prop client's log sink: an interface of four levels with printf-style formats, and the
// default development logger that writes one console line per call (time, level, calling place,
// message) to standard error for every level from debug up.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/sprintf.h"
#include "base/value.h"

namespace ziruvar::prop {

// A format text that records where the call was made.
using LogFormat = base::FormatAt;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(const LogFormat& format, const base::List& args) = 0;
  virtual void Errorf(const LogFormat& format, const base::List& args) = 0;
  virtual void Infof(const LogFormat& format, const base::List& args) = 0;
  virtual void Warnf(const LogFormat& format, const base::List& args) = 0;
};

// Console lines on a file descriptor (standard error by default):
// "2006-01-02T15:04:05.000+0800\tINFO\tprop/client.cc:120\treconnection...".
class DevelopmentLogger : public Logger {
 public:
  explicit DevelopmentLogger(int fd = 2) : fd_(fd) {}
  void Debugf(const LogFormat& format, const base::List& args) override;
  void Errorf(const LogFormat& format, const base::List& args) override;
  void Infof(const LogFormat& format, const base::List& args) override;
  void Warnf(const LogFormat& format, const base::List& args) override;

  // The line written for a message of the level ("DEBUG", "INFO", "WARN", "ERROR").
  static std::string Line(std::string_view level, std::string_view message,
                          const std::source_location& where);

 private:
  void Write(std::string_view level, const LogFormat& format, const base::List& args);
  int fd_;
};

// The package's logger; SetLogger points it at another one (nullptr restores the development
// logger). The logger set must outlive its use.
Logger& GetLogger();
void SetLogger(Logger* logger);

// Shorthands the package writes its lines with.
template <class... A>
void LogDebugf(const LogFormat& f, const A&... args) {
  GetLogger().Debugf(f, base::List{base::Value(args)...});
}
template <class... A>
void LogErrorf(const LogFormat& f, const A&... args) {
  GetLogger().Errorf(f, base::List{base::Value(args)...});
}
template <class... A>
void LogInfof(const LogFormat& f, const A&... args) {
  GetLogger().Infof(f, base::List{base::Value(args)...});
}
template <class... A>
void LogWarnf(const LogFormat& f, const A&... args) {
  GetLogger().Warnf(f, base::List{base::Value(args)...});
}

}  // namespace ziruvar::prop
