#pragma once

// Bounding work in time: a `Hopefully` raced against a deadline on the thread's KJ timer.

#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include <kj/timer.h>

#include "core/exception_or.h"
#include "vornak/utils/kj/hopefully.h"

namespace vornak {

namespace detail {

// The longest time limit accepted: any deadline up to it fits the clock's 64-bit nanosecond count
// however long the machine has been running.
inline constexpr std::chrono::milliseconds maxTimeout{INT64_MAX / 1'000'000 / 2};

// The point `timeout` after the current reading of the precise monotonic clock, or an error
// naming `what` for a negative limit or one above `maxTimeout`.
ExceptionOr<kj::TimePoint> deadlineAfter(std::chrono::milliseconds timeout, const std::string& what);

// The error of work that ran past its limit: a `QNTimeoutException` with "Execution of <what> took
// longer than <limit>." (the limit as 999ms, 1s, 1.5s, ...).
ExceptionOr<void> timeoutError(std::chrono::milliseconds timeout, const std::string& what);

}  // namespace detail

// Races `work` against a deadline `timeout` after this call, read from the precise monotonic clock
// (not from the timer's idea of now, which lags while the loop is busy). Whatever `work` resolves
// with first passes through unchanged. If the deadline comes first, `work` is cancelled and the
// result is the timeout error above; a KJ rejection of `work`'s promise is reported the same way.
// A limit that is negative or above `detail::maxTimeout` is refused before any arithmetic: `work`
// is left to its owner, who drops it, and the result is an error saying so (code 0x801F, invalid
// argument). `what` is copied. Runs on the thread that owns `timer`.
template <typename T>
kj_asio::Hopefully<T> preciseTimeoutAfter(kj::Timer& timer, std::chrono::milliseconds timeout,
                                          kj_asio::Hopefully<T>&& work, const std::string& what) {
  auto deadline = detail::deadlineAfter(timeout, what);
  if (deadline.variant().index() == 1) {
    return kj_asio::Hopefully<T>(deadline.ignoreResult());  // `work` is dropped by its owner
  }
  return timer.timeoutAt(std::get<0>(deadline.variant()), std::move(work).promise())
      .catch_([timeout, what = std::string(what)](kj::Exception&&) -> ExceptionOr<T> {
        return ExceptionOr<T>(detail::timeoutError(timeout, what));
      });
}

}  // namespace vornak
