/*
 * Fixes a time limit as an instant on the monotonic clock and reports its passing as a returned
 * error: after() validates the limit, and check() reads the clock only when called, so nothing is
 * interrupted between checks.
 */
#include "vornak/utils/kj/precise_timeout.h"

#include <fmt/format.h>
#include <kj/time.h>

#include "core/exceptions.h"
#include "logging/src/time_utils.h"

namespace vornak {
namespace detail {

ExceptionOr<void> timeoutError(std::chrono::milliseconds timeout, const std::string& what) {
  return wrapException(QNTimeoutException("Execution of " + what + " took longer than " +
                                          toString(toHigherRep(timeout)) + "."));
}

}  // namespace detail

ExceptionOr<PreciseDeadline> PreciseDeadline::after(std::chrono::milliseconds timeout, std::string what) {
  // Must precede the conversion below: KJ counts nanoseconds in 64 bits, so a limit of
  // milliseconds::max() would overflow there.
  if (timeout < std::chrono::milliseconds::zero() || timeout > detail::maxTimeout) {
    return wrapException(Exception(QN_ERROR_INVALID_ARGUMENT,
                                   fmt::format("Invalid time limit of {} ms for {}: expected 0 to {} ms.",
                                               timeout.count(), what, detail::maxTimeout.count())));
  }
  const kj::TimePoint at = kj::systemPreciseMonotonicClock().now() + timeout.count() * kj::MILLISECONDS;
  return PreciseDeadline(at, timeout, std::move(what));
}

ExceptionOr<void> PreciseDeadline::check() const {
  // Equality counts as expired, so a limit of 0 ms fails at once.
  if (kj::systemPreciseMonotonicClock().now() >= at_) {
    return error();
  }
  return {};
}

}  // namespace vornak
