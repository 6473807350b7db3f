#include "core/scope_exit.h"

#include <exception>
#include <utility>

#include "core/exception_reporting.h"

namespace vornak {

// std::function's own move may leave the source holding its target, so empty it explicitly.
ScopeExit::ScopeExit(ScopeExit&& other) noexcept : action_(std::exchange(other.action_, nullptr)) {}

ScopeExit::~ScopeExit() {
  if (!action_) {
    return;
  }
  try {
    action_();
  } catch (...) {
    detail::logExceptionToClog(std::current_exception(), "ScopeExit dtor", false);
  }
}

}  // namespace vornak
