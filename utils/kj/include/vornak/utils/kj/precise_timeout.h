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

// The error of work that ran past its limit: a `QNTimeoutException` with "Execution of <what> took
// longer than <limit>." (the limit as 999ms, 1s, 1.5s, ...).
ExceptionOr<void> timeoutError(std::chrono::milliseconds timeout, const std::string& what);

}  // namespace detail

// A point in time on the precise monotonic clock by which work named `what` must be done. Copyable;
// read on any thread.
class PreciseDeadline {
 public:
  // The point `timeout` after the current reading of the clock, or an error naming `what` for a
  // negative limit or one above `detail::maxTimeout` (code 0x801F, invalid argument).
  static ExceptionOr<PreciseDeadline> after(std::chrono::milliseconds timeout, std::string what);

  // The timeout error once the clock has reached the deadline, success before. Work that runs in
  // long steps asks it before it reports success: a race against the timer (below) is won by a
  // result that a step completes past the deadline, since the timer is looked at only between steps.
  ExceptionOr<void> check() const;

  // The timeout error: "Execution of <what> took longer than <limit>.".
  ExceptionOr<void> error() const { return detail::timeoutError(timeout, what); }

  kj::TimePoint at() const noexcept { return at_; }

 private:
  PreciseDeadline(kj::TimePoint at, std::chrono::milliseconds timeout, std::string what)
      : at_(at), timeout(timeout), what(std::move(what)) {}

  kj::TimePoint at_;
  std::chrono::milliseconds timeout;
  std::string what;
};

// Races `work` against `deadline` on `timer`. Whatever `work` resolves with first passes through
// unchanged. If the deadline comes first, `work` is cancelled and the result is the deadline's
// error; a KJ rejection of `work`'s promise is reported the same way. Runs on the thread that owns
// `timer`.
template <typename T>
kj_asio::Hopefully<T> preciseTimeoutAt(kj::Timer& timer, const PreciseDeadline& deadline,
                                       kj_asio::Hopefully<T>&& work) {
  return timer.timeoutAt(deadline.at(), std::move(work).promise())
      .catch_([deadline](kj::Exception&&) -> ExceptionOr<T> { return ExceptionOr<T>(deadline.error()); });
}

// Races `work` against a deadline `timeout` after this call, read from the precise monotonic clock
// (not from the timer's idea of now, which lags while the loop is busy), as `preciseTimeoutAt`
// does. A limit that is negative or above `detail::maxTimeout` is refused before any arithmetic:
// `work` is left to its owner, who drops it, and the result is an error saying so. `what` is
// copied. Runs on the thread that owns `timer`.
template <typename T>
kj_asio::Hopefully<T> preciseTimeoutAfter(kj::Timer& timer, std::chrono::milliseconds timeout,
                                          kj_asio::Hopefully<T>&& work, const std::string& what) {
  auto deadline = PreciseDeadline::after(timeout, what);
  if (deadline.variant().index() == 1) {
    return kj_asio::Hopefully<T>(deadline.ignoreResult());  // `work` is dropped by its owner
  }
  return preciseTimeoutAt(timer, std::get<0>(deadline.variant()), std::move(work));
}

}  // namespace vornak
