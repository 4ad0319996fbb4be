// The process-wide levelled logger: lines of levels ERR, WRN, INF and DBG go to standard output
// or, when saving is on, through a queue of 100 lines to one writer task that appends them to a
// file per day, "<dir>/<file>-YYYY-MM-DD.log".
//
//   logs::Error("mysql err:", err);           // values joined as the default text form
//   logs::Infof("order %s paid", order_no);  // printf-style
//   logs::Error("goods:", logs::Outside(goods));  // a value from a client or a peer, cut
//
// Every call writes exactly one line: the logger writes control characters and bytes that are
// not valid UTF-8 as escapes ("\n", "\x00", "\u2028"), and cuts a line at kMaxLine bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/sprintf.h"
#include "base/value.h"

namespace common::logs {

inline constexpr int kError = 0;
inline constexpr int kWarning = 1;
inline constexpr int kInfo = 2;
inline constexpr int kDebug = 3;

// The most bytes a value taken from a request or a peer takes in a line (Outside), and the most
// bytes of a whole line, its line feed included. What is cut is replaced by "...(+N bytes)".
inline constexpr size_t kMaxValue = 4096;
inline constexpr size_t kMaxLine = 65536;

// A value taken from a request or a peer: written in its default text form cut to kMaxValue
// bytes, so a client cannot fill the disk with one field. A text stays a text for the joining
// rule of Error and the others.
struct Outside {
  explicit Outside(base::Value v) : value(std::move(v)) {}
  base::Value value;
};
base::Value ToValue(const Outside& o);

// The settings Init replaces as one unit.
struct Settings {
  std::string dir = "../log";
  std::string file = "logs";
  bool savefile = false;
  int level = 2;
  std::string prefix;
};

// One logger: its settings, its queue and its writer task. The process uses Default(); tests make
// their own with a clock and an output of their choice.
class Logger {
 public:
  struct Options {
    const base::Clock* clock = nullptr;  // nullptr: the process clock
    int stdout_fd = 1;                   // where lines go while savefile is off
    size_t queue_size = 100;
  };
  Logger();
  explicit Logger(Options options);
  // Stops the writer task after it has written what is queued (test loggers; the process-wide
  // logger is never destroyed).
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Replaces dir, file, level and savefile; a prefix, when given, becomes "[prefix] ". The first
  // call starts the writer task.
  void Init(std::string dir, std::string file, int level, bool savefile,
            std::optional<std::string> prefix = std::nullopt);

  // Whether a line of this level is written at all (the check made before any formatting).
  bool Enabled(int level) const;
  // Formats and writes one line of the level with message text (escaped, cut at kMaxLine).
  void Write(int level, std::string_view message, const std::source_location& where);
  // Waits (at most max_wait) until every line queued so far is written. False on time-out.
  bool Flush(std::chrono::milliseconds max_wait = std::chrono::seconds(3));

  Settings settings() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The process-wide logger (or the one a test installed with SetDefault).
Logger& Default();
// Points Default() at a test's own logger; nullptr restores the process-wide one.
void SetDefault(Logger* logger);

// Init of the process-wide logger; the service calls it at start-up and after every
// configuration change. It also makes the process's exit paths flush the logger first.
void Init(std::string dir, std::string file, int level, bool savefile);
void Init(std::string dir, std::string file, int level, bool savefile, std::string prefix);
// Flush of the process-wide logger.
void Flush();
// Whether the process-wide logger writes lines of this level: the guard of a line whose values
// are costly to build.
inline bool Enabled(int level) { return Default().Enabled(level); }

// The time as a line shows it: "YYYY/MM/DD hh:mm:ss" and up to six fractional digits of the
// second without trailing zeros (no point when the fraction is zero).
std::string LineTime(base::SysTime t);
// The qualified name of the function a source location is in ("ns::Class::Method").
std::string FunctionName(const std::source_location& where);

namespace detail {

using base::FormatAt;

// The operands of Error and the others joined as base::JoinOperands joins their values, texts
// and integers (which most lines are made of) without making values of them.
template <class T>
void JoinOne(base::OperandJoiner& j, const T& arg) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    j.Text(arg);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    j.Text(std::string_view(arg));
  } else if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) {
    if constexpr (std::is_signed_v<D>) {
      j.Int(static_cast<int64_t>(arg));
    } else {
      j.Uint(static_cast<uint64_t>(arg));
    }
  } else {
    j.Add(base::Value(arg));
  }
}

template <class... A>
void Values(int level, const std::source_location& where, const A&... args) {
  Logger& l = Default();
  if (!l.Enabled(level)) return;
  base::OperandJoiner j;
  (JoinOne(j, args), ...);
  l.Write(level, j.Take(), where);
}

template <class... A>
void Formatted(int level, const FormatAt& f, const A&... args) {
  Logger& l = Default();
  if (!l.Enabled(level)) return;
  l.Write(level, base::Sprintf(f.format, args...), f.where);
}

}  // namespace detail

// Error, Waring, Info and Debug take any values. They are types whose construction writes the
// line, so the caller's location is recorded without a macro.
template <class... A>
struct Error {
  Error(const A&... args, std::source_location w = std::source_location::current()) {
    detail::Values(kError, w, args...);
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

template <class... A>
struct Waring {
  Waring(const A&... args, std::source_location w = std::source_location::current()) {
    detail::Values(kWarning, w, args...);
  }
};
template <class... A>
Waring(const A&...) -> Waring<A...>;

template <class... A>
struct Info {
  Info(const A&... args, std::source_location w = std::source_location::current()) {
    detail::Values(kInfo, w, args...);
  }
};
template <class... A>
Info(const A&...) -> Info<A...>;

template <class... A>
struct Debug {
  Debug(const A&... args, std::source_location w = std::source_location::current()) {
    detail::Values(kDebug, w, args...);
  }
};
template <class... A>
Debug(const A&...) -> Debug<A...>;

template <class... A>
void Errorf(detail::FormatAt f, const A&... args) {
  detail::Formatted(kError, f, args...);
}
template <class... A>
void Waringf(detail::FormatAt f, const A&... args) {
  detail::Formatted(kWarning, f, args...);
}
template <class... A>
void Infof(detail::FormatAt f, const A&... args) {
  detail::Formatted(kInfo, f, args...);
}

}  // namespace common::logs
