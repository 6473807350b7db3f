#pragma once

// Test helper: what a failure value holds, as the class that a caller would catch and its text, so
// that tables of expected failures can name both.

#include "core/exception_or.h"

#include <exception>
#include <ostream>
#include <string>

namespace vornak::testing {

struct Failure {
  // The most derived of the classes this system raises ("ApiConnectionException",
  // "QNTimeoutException", ...), "kj::Exception", "boost::bad_lexical_cast", or "std::exception".
  std::string kind;
  std::string text;

  friend bool operator==(const Failure&, const Failure&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.kind << ": " << failure.text;
  }
};

Failure describeFailure(const std::exception_ptr& error);

// The failure of `result`, or the kind "success" when it holds a value.
template <typename T>
Failure describeFailure(const ExceptionOr<T>& result) {
  if (result.variant().index() == 0) {
    return {"success", ""};
  }
  return describeFailure(std::get<1>(result.variant()));
}

}  // namespace vornak::testing
