#pragma once
// Test helper: the text of the error that a value-or-error result holds.

#include "core/exception_or.h"

#include <string>
#include <utility>

namespace vornak::testing {

// The `what()` of the error of `result`, which must be an exception of type `E`; otherwise
// "<unexpected exception type>", or "<success>" for a result that holds a value.
template <typename E, typename T>
std::string errorMessage(ExceptionOr<T>&& result) {
  try {
    std::move(result).unwrap();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "<unexpected exception type>";
  }
  return "<success>";
}

}  // namespace vornak::testing
