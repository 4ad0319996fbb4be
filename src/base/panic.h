// Failures that unwind (Panic) and the ways the process ends (Fatal, Exit).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base {

// A failure raised inside a task or a request; caught only at the named recovery points (the
// HTTP recovery step, the RPC request task, the top of every task).
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& text) : std::runtime_error(text) {}
};

// Registers a step that must run before the process ends (the logger's flush). Steps run in the
// order they were added, each at most once per exit.
void AddExitHook(std::function<void()> hook);

// Runs the exit hooks, then ends the process at once with the status code.
[[noreturn]] void Exit(int code);

// Runs the exit hooks, writes the text through the plain logger and ends the process with
// status 1.
[[noreturn]] void Fatal(std::string_view text);

}  // namespace base
