#pragma once

// Promises that carry failures as values.
//
// `Hopefully<T>` is a KJ promise of an `ExceptionOr<T>`: by convention it never rejects, its
// failures travel as the error value. A coroutine declared to return `Hopefully<T>` runs on the
// calling thread's KJ event loop, starts at once, and turns every exception that escapes its body
// into the error value of its result. Inside such a coroutine, `co_await` of a `Hopefully<U>` or a
// `kj::Promise<U>` yields the `U`, or rethrows the very exception that the awaited work failed with
// (a rejected KJ promise rethrows its `kj::Exception`), which then ends the coroutine as its error.
//
// Everything here belongs to the thread whose event loop created the promise; nothing locks.

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <kj/async.h>

#include "core/exception_or.h"
#include "core/exception_reporting.h"
#include "vornak/utils/kj/destructor_catcher.h"

namespace vornak::kj_asio {

template <typename T>
class Hopefully;

namespace detail {

template <typename T>
class HopefullyCoroutine;

// A value becomes success; a KJ rejection becomes an error holding that `kj::Exception`.
template <typename T>
kj::Promise<ExceptionOr<T>> captureExceptions(kj::Promise<T>&& promise) {
  if constexpr (std::is_void_v<T>) {
    return promise.then([]() { return ok(); },
                        [](kj::Exception&& exception) { return wrapException(kj::mv(exception)); });
  } else {
    return promise.then(
        [](T&& value) { return ExceptionOr<T>(kj::mv(value)); },
        [](kj::Exception&& exception) { return ExceptionOr<T>(wrapException(kj::mv(exception))); });
  }
}

}  // namespace detail

// A KJ promise of a value-or-error. Move-only; dropping it while pending cancels the work behind it
// (inside the destructor guard, so a throwing cancellation is logged, not propagated). It is
// consumed by `co_await` in a `Hopefully` coroutine, by `catch_`, or by a `then` continuation
// (`ifOk`, a `Fulfiller`).
template <typename T>
class [[nodiscard]] Hopefully : public utils::DestructorCatcher<kj::Promise<ExceptionOr<T>>> {
  using Base = utils::DestructorCatcher<kj::Promise<ExceptionOr<T>>>;

 public:
  using promise_type = detail::HopefullyCoroutine<T>;

  Hopefully(kj::Promise<ExceptionOr<T>>&& promise) : Base(kj::mv(promise)) {}
  // Already resolved with the given value or error.
  Hopefully(ExceptionOr<T> result) : Base(kj::Promise<ExceptionOr<T>>(kj::mv(result))) {}
  // Already resolved with the error of `error`, which must be an error (see `ExceptionOr`).
  Hopefully(const ExceptionOr<void>& error)
    requires(!std::is_void_v<T>)
      : Hopefully(ExceptionOr<T>(error)) {}

  Hopefully(Hopefully&&) = default;
  Hopefully& operator=(Hopefully&&) = default;

  kj::Promise<ExceptionOr<T>>& promise() & noexcept { return this->get(); }
  // Takes the promise out; the `Hopefully` is left empty and may only be destroyed.
  kj::Promise<ExceptionOr<T>> promise() && { return kj::mv(this->get()); }

  // Continues with `function(ExceptionOr<T>&&)`, KJ's `then`.
  template <typename F>
  auto then(F&& function) && {
    return kj::mv(this->get()).then(std::forward<F>(function));
  }

  // A plain promise of the value: success completes it; an error is converted by `toException`
  // and handed to `handler`, whose return (a `T`, or a promise of one) completes it. A KJ-level
  // rejection of the underlying promise is not given to the handler and passes through.
  template <typename Handler>
  kj::Promise<T> catch_(Handler&& handler) && {
    return kj::mv(this->get())
        .then([handler = std::forward<Handler>(handler)](ExceptionOr<T>&& result) mutable -> kj::Promise<T> {
          auto outcome = kj::mv(result).variant();
          if (outcome.index() == 0) {
            if constexpr (std::is_void_v<T>) {
              return kj::READY_NOW;
            } else {
              return kj::mv(std::get<0>(outcome));
            }
          }
          using R = std::invoke_result_t<Handler&, Exception&&>;
          if constexpr (std::is_void_v<R>) {
            handler(toException(std::get<1>(outcome)));
            return kj::READY_NOW;
          } else {
            return handler(toException(std::get<1>(outcome)));
          }
        });
  }
};

namespace detail {

// How a `Hopefully` coroutine's `co_return` settles it.
template <typename Self, typename T>
class HopefullyReturn {
 public:
  void return_value(T value) { static_cast<Self*>(this)->settle(ExceptionOr<T>(kj::mv(value))); }
  // Returns a value-or-error unchanged, so a coroutine can hand back an error without throwing.
  void return_value(ExceptionOr<T> value) { static_cast<Self*>(this)->settle(kj::mv(value)); }
};
// A promise type may not have both `return_value` and `return_void`.
template <typename Self>
class HopefullyReturn<Self, void> {
 public:
  void return_void() { static_cast<Self*>(this)->settle(ok()); }
};

// The coroutine promise type of every coroutine returning `Hopefully<T>`.
//
// KJ's own adapter (`kj::_::Coroutine`) is final, so this one is built on the same public base and
// differs only where failures go: `unhandled_exception` stores the exception as the error value
// instead of rejecting the promise, and an awaited `kj::Promise` goes through `captureExceptions`,
// so its failure comes back as a rethrown exception object rather than as a rejection.
//
// The frame lives until the coroutine finishes or its `Hopefully` is dropped; dropping it while
// suspended destroys the locals at the suspension point.
template <typename T>
class HopefullyCoroutine : public kj::_::CoroutineBase, public HopefullyReturn<HopefullyCoroutine<T>, T> {
 public:
  using Handle = std::coroutine_handle<HopefullyCoroutine>;

  // The location recorded here, not the caller's, names every such coroutine in KJ's traces.
  HopefullyCoroutine() : CoroutineBase(Handle::from_promise(*this), result, kj::SourceLocation()) {}

  Hopefully<T> get_return_object() {
    return kj::_::PromiseNode::to<kj::Promise<ExceptionOr<T>>>(kj::_::OwnPromiseNode(this));
  }

  // Whatever escapes the body (own exceptions, `kj::Exception`, standard ones, anything) becomes
  // the error value. Exceptions thrown while the frame is being torn down stay KJ's business.
  void unhandled_exception() {
    if (destroying) {
      CoroutineBase::unhandled_exception();
      return;
    }
    // Also replaces a success already stored when a local's destructor throws after `co_return`:
    // the result has not been delivered yet.
    result.value = ExceptionOr<T>(std::current_exception());
    if (isWaiting()) {
      scheduleResumption();
    }
  }

  void destroy() override {
    destroying = true;
    CoroutineBase::destroy();  // destroys the frame, and `this` with it
  }

  // The awaiter of `co_await` on a `Hopefully<U>` or a `kj::Promise<U>` (the latter through
  // `captureExceptions`). It keeps the resolved value-or-error until the coroutine resumes.
  template <typename U>
  class Awaiter : public AwaiterBase {
   public:
    explicit Awaiter(Hopefully<U>&& hopefully)
        : AwaiterBase(kj::_::PromiseNode::from(kj::mv(hopefully).promise())) {}
    explicit Awaiter(kj::Promise<U>&& promise)
        : AwaiterBase(kj::_::PromiseNode::from(captureExceptions(kj::mv(promise)))) {}

    // The value, moved out; a stored error is rethrown with `std::rethrow_exception`, so the very
    // exception object leaves the body. A KJ rejection of the awaited promise itself is thrown as
    // its `kj::Exception`.
    KJ_NOINLINE U await_resume() {
      getImpl(outcome, __builtin_return_address(0));
      auto* value = kj::_::readMaybe(outcome.value);
      KJ_IASSERT(value != nullptr, "Neither exception nor value present.");
      return kj::mv(*value).unwrap();
    }

    bool await_suspend(Handle coroutine) { return awaitSuspendImpl(coroutine.promise()); }

   private:
    kj::_::ExceptionOr<ExceptionOr<U>> outcome;
  };

  template <typename U>
  Awaiter<U> await_transform(Hopefully<U>& hopefully) {
    return Awaiter<U>(kj::mv(hopefully));
  }
  template <typename U>
  Awaiter<U> await_transform(Hopefully<U>&& hopefully) {
    return Awaiter<U>(kj::mv(hopefully));
  }
  template <typename U>
  Awaiter<U> await_transform(kj::Promise<U>& promise) {
    return Awaiter<U>(kj::mv(promise));
  }
  template <typename U>
  Awaiter<U> await_transform(kj::Promise<U>&& promise) {
    return Awaiter<U>(kj::mv(promise));
  }

 private:
  void get(kj::_::ExceptionOrValue& output) noexcept override {
    output.as<ExceptionOr<T>>() = kj::mv(result);
  }

  void settle(ExceptionOr<T>&& value) {
    if (isWaiting()) {
      result.value = kj::mv(value);
      scheduleResumption();
    }
  }

  friend class HopefullyReturn<HopefullyCoroutine, T>;

  kj::_::ExceptionOr<ExceptionOr<T>> result;
  bool destroying = false;
};

template <typename R, typename T>
using HopefullyAwaiter = typename HopefullyCoroutine<R>::template Awaiter<T>;

// Companion of `ifOk` for a continuation whose function returns `R`.
template <typename R>
struct IfOkInvoke {
  // The same error, as a result of type `R`.
  static ExceptionOr<R> ifException(ExceptionOr<void>&& error) {
    if constexpr (std::is_void_v<R>) {
      return kj::mv(error);
    } else {
      return ExceptionOr<R>(error);
    }
  }
};

// The function of `ifOk` applied to a success: with the value, or without argument for `void`.
template <typename F>
decltype(auto) callWithValue(F& function, ExceptionOr<void>&) {
  return function();
}
template <typename F, typename U>
decltype(auto) callWithValue(F& function, ExceptionOr<U>& input) {
  return function(std::get<0>(std::move(input).variant()));
}

template <typename F, typename U>
auto invokeIfOk(F& function, ExceptionOr<U>& input) {
  using R = std::remove_cvref_t<decltype(callWithValue(function, input))>;
  if (input.variant().index() == 1) {
    return IfOkInvoke<R>::ifException(input.ignoreResult());
  }
  try {
    if constexpr (std::is_void_v<R>) {
      callWithValue(function, input);
      return ok();
    } else {
      return ExceptionOr<R>(callWithValue(function, input));
    }
  } catch (...) {
    return IfOkInvoke<R>::ifException(wrapCurrentException());
  }
}

}  // namespace detail

// A continuation for `then` on a promise of `ExceptionOr<U>` that calls `function` only on
// success (with the value, or without argument for `void`) and passes errors through untouched.
// What `function` returns becomes success; what it throws becomes the error.
template <typename F>
auto ifOk(F&& function) {
  return [function = std::forward<F>(function)]<typename U>(ExceptionOr<U>&& input) mutable {
    return detail::invokeIfOk(function, input);
  };
}

// After a step that yields only success or error, yields `value` (moved out once) or the step's
// error, in which case the value is dropped with the continuation.
template <typename V>
auto doReturn(V&& value) {
  return ifOk([value = std::forward<V>(value)]() mutable { return kj::mv(value); });
}

}  // namespace vornak::kj_asio
