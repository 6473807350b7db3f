#pragma once

// A lockable that locks nothing, for templates that take a mutex type when the object is known to
// stay on one thread.

namespace vornak::utils::detail {

// Meets the standard Lockable requirements; never blocks and never fails.
struct NullMutex {
  void lock() noexcept {}
  void unlock() noexcept {}
  bool try_lock() noexcept { return true; }
};

}  // namespace vornak::utils::detail
