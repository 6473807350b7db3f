#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "logging/src/exception_logging.h"

namespace vornak::utils {

// Holds a `T` whose destruction may throw (KJ promises, `kj::Own`s, task sets) and makes sure
// that nothing leaves its own destructor: whatever destroying the value throws is logged at
// debug severity ("DestructorCatcher dtor") and dropped, and the owner's remaining
// members are destroyed as usual.
//
// The owner works on the held value directly (`get()`, `*`, `->`). No lock: it belongs to the
// thread that owns the value, and may be used on any thread the value may.
template <typename T>
class DestructorCatcher {
 public:
  // Builds the held value in place from the arguments, forwarded unchanged.
  template <typename... Args>
    requires std::is_constructible_v<T, Args&&...>
  explicit DestructorCatcher(Args&&... args) : value(std::forward<Args>(args)...) {}

  DestructorCatcher(DestructorCatcher&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
    requires std::is_move_constructible_v<T>
      : value(std::move(other.value)) {}
  // Replacing the value destroys the old one, whose exception (if any) reaches the caller.
  DestructorCatcher& operator=(DestructorCatcher&& other)
    requires std::is_move_assignable_v<T>
  {
    value = std::move(other.value);
    return *this;
  }
  DestructorCatcher(const DestructorCatcher&) = delete;
  DestructorCatcher& operator=(const DestructorCatcher&) = delete;

  ~DestructorCatcher() noexcept {
    try {
      value.~T();
    } catch (...) {
      vornak::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                           "DestructorCatcher dtor", true);
    }
  }

  T& get() noexcept { return value; }
  const T& get() const noexcept { return value; }
  T& operator*() noexcept { return value; }
  const T& operator*() const noexcept { return value; }
  T* operator->() noexcept { return &value; }
  const T* operator->() const noexcept { return &value; }

 private:
  // A union member, so that its destruction is ours to run inside the guard.
  union {
    T value;
  };
};

}  // namespace vornak::utils
