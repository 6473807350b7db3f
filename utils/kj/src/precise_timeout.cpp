#include "vornak/utils/kj/precise_timeout.h"

#include <fmt/format.h>
#include <kj/time.h>

#include "core/exceptions.h"
#include "logging/src/time_utils.h"

namespace vornak::detail {

ExceptionOr<kj::TimePoint> deadlineAfter(std::chrono::milliseconds timeout, const std::string& what) {
  if (timeout < std::chrono::milliseconds::zero() || timeout > maxTimeout) {
    return wrapException(Exception(QN_ERROR_INVALID_ARGUMENT,
                                   fmt::format("Invalid time limit of {} ms for {}: expected 0 to {} ms.",
                                               timeout.count(), what, maxTimeout.count())));
  }
  return kj::systemPreciseMonotonicClock().now() + timeout.count() * kj::MILLISECONDS;
}

ExceptionOr<void> timeoutError(std::chrono::milliseconds timeout, const std::string& what) {
  return wrapException(QNTimeoutException("Execution of " + what + " took longer than " +
                                          toString(toHigherRep(timeout)) + "."));
}

}  // namespace vornak::detail
