#pragma once
// Test helper: memory that a test loses on purpose, kept out of the leak report of a sanitizer build.

#include <utility>

#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif

namespace vornak::testing {

// Runs `make` and returns its result; what the calling thread allocates meanwhile is never reported
// as leaked. Outside a sanitizer build it only runs `make`. Use it for exactly the allocations whose
// loss the test expects, and say why at the call.
template <typename Make>
decltype(auto) leaksAllowed(Make&& make) {
#if __has_feature(address_sanitizer)
  __lsan::ScopedDisabler disabled;
#endif
  return std::forward<Make>(make)();
}

}  // namespace vornak::testing
