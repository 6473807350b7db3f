#pragma once

namespace vornak::utils {

// Holds a constant-initialised `T` whose destructor never runs. For process-wide objects that
// other threads may still use while the process exits (error categories reached from worker
// threads), where running the destructor first would leave them a dead object.
template <typename T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

}  // namespace vornak::utils
