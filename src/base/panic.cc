/*
 * Ends the process after running the registered hooks. _Exit skips static destructors and atexit
 * handlers, so work that must happen at exit has to be a hook.
 */
#include "base/panic.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/stdlog.h"

namespace base {
namespace {

std::mutex& HooksMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& Hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

void RunHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(HooksMutex());
    // The list is taken out under the lock and run without it, so a hook that calls AddExitHook
    // does not deadlock.
    hooks.swap(Hooks());
  }
  for (auto& h : hooks) {
    try {
      h();
    } catch (...) {
    }
  }
}

}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard lock(HooksMutex());
  Hooks().push_back(std::move(hook));
}

void Exit(int code) {
  RunHooks();
  std::_Exit(code);
}

void Fatal(std::string_view text) {
  RunHooks();
  StdLog(text);
  std::_Exit(1);
}

}  // namespace base
