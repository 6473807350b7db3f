#pragma once

// A scope guard that runs an action when it is destroyed.

#include <functional>

namespace vornak {

// Owns one action, run on the thread that destroys the guard. Moving the guard moves the action;
// the moved-from guard runs nothing. Whatever the action throws is written to std::clog (context
// "ScopeExit dtor") and swallowed, so the guard is safe in destructors and during unwinding.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) noexcept : action_(std::move(action)) {}
  ScopeExit(ScopeExit&& other) noexcept;
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit();

 private:
  std::function<void()> action_;
};

}  // namespace vornak
