// Runs a function when the scope that holds the guard ends, however it ends (return or throw).
#pragma once

#include <utility>

namespace base {

// base::ScopeGuard leave([&] { done.Set(); });
template <typename F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace base
