// A call context: values, a deadline and cancellation, passed down a call chain. Immutable: the
// With* functions give a new context that refers to its parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/event.h"

namespace base {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The background context: no values, no deadline, never done.
  Context() = default;
  static Context Background() { return Context(); }

  // Set once the context is cancelled or its deadline passes; nullptr for a context that can
  // never end (background and its value children).
  std::shared_ptr<Event> Done() const;
  // Why the context ended; nullopt while it has not.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // The nearest value stored under key, or nullptr.
  const std::any* Find(std::string_view key) const;
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* a = Find(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

  struct Node;
  struct CancelState;

 private:
  friend Context WithValue(const Context&, std::string, std::any);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

using CancelFunc = std::function<void()>;

Context WithValue(const Context& parent, std::string key, std::any value);
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace base
