#pragma once

// Failures as values. `ExceptionOr<T>` holds a result or the very exception object that was
// captured, so it can be rethrown later, possibly on another thread, with its dynamic type intact.
// `Result<T, ErrorCode>` is the lighter sibling that holds an error code and a message instead.
// Neither has a lock: they are moved or copied to where they are consumed.

#include "core/error_kind.h"
#include "core/exception.h"

#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vornak {
namespace utils::ts {

// One overload set made of several function objects, for `std::visit`.
template <typename... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace utils::ts

template <typename T>
class ExceptionOr;

// A value of type `T`, or a captured exception. `ExceptionOr<void>` holds `std::monostate` on
// success and behaves like `ExceptionOr<std::monostate>` but for `unwrap` returning nothing; a
// default-constructed one is a success. Copies share the exception object.
template <typename T>
class [[nodiscard]] ExceptionOr {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Variant = std::variant<Value, std::exception_ptr>;

  ExceptionOr() noexcept
    requires std::is_same_v<Value, std::monostate>
  = default;
  ExceptionOr(const Value& value) : result_(std::in_place_index<0>, value) {}
  ExceptionOr(Value&& value) : result_(std::in_place_index<0>, std::move(value)) {}
  // `error` must not be null: a null pointer cannot be rethrown. Producers pass caught or made
  // exceptions only.
  ExceptionOr(std::exception_ptr error) noexcept : result_(std::in_place_index<1>, std::move(error)) {}
  // Carries the error of `error` over to a result of another type (how `wrapException` and
  // `wrapCurrentException` become the error of any result). Raises `std::bad_variant_access` if
  // `error` is a success: only errors are converted.
  // (A template, so that it never counts as the copy constructor of `ExceptionOr<void>`.)
  template <typename Void>
    requires(std::is_void_v<Void> && !std::is_void_v<T>)
  ExceptionOr(const ExceptionOr<Void>& error)
      : result_(std::in_place_index<1>, std::get<1>(error.variant())) {}

  // The value, moved out (nothing for `void`); an error is rethrown as the very object that was
  // captured.
  auto unwrap() && -> std::conditional_t<std::is_void_v<T>, void, Value> {
    if constexpr (std::is_void_v<T>) {
      std::as_const(*this).unwrap();
    } else {
      return std::visit(
          utils::ts::overloaded{[](Value& value) -> Value { return std::move(value); },
                                [](std::exception_ptr& error) -> Value { std::rethrow_exception(error); }},
          result_);
    }
  }
  // Without a value to hand out, an error can be rethrown without giving the result up.
  void unwrap() const&
    requires std::is_same_v<Value, std::monostate>
  {
    std::visit(utils::ts::overloaded{[](const Value&) {},
                                     [](const std::exception_ptr& error) { std::rethrow_exception(error); }},
               result_);
  }

  // Success without the value, or the same error.
  ExceptionOr<void> ignoreResult() const {
    return std::visit(
        utils::ts::overloaded{[](const Value&) { return ExceptionOr<void>(); },
                              [](const std::exception_ptr& error) { return ExceptionOr<void>(error); }},
        result_);
  }

  // The alternative itself, for code that branches without throwing (fulfillers, awaiters):
  // index 0 is the value, index 1 the error.
  const Variant& variant() const& noexcept { return result_; }
  Variant&& variant() && noexcept { return std::move(result_); }

 private:
  Variant result_;
};

// A successful `ExceptionOr<void>`.
inline ExceptionOr<void> ok() noexcept {
  return {};
}

// An error holding a new object of exactly type `E` moved from `exception`. It is not thrown, so
// it carries no throw site.
template <typename E>
ExceptionOr<void> wrapException(E&& exception) {
  return std::make_exception_ptr(std::forward<E>(exception));
}

// The exception being handled; outside a handler, an `Exception` saying that none is active.
// Never a success.
inline ExceptionOr<void> wrapCurrentException() {
  if (auto error = std::current_exception()) {
    return error;
  }
  return wrapException(Exception("Attempting to capture an exception, but no exception is active."));
}

// A value of type `T`, or an error code with its message.
template <typename T, typename ErrorCode>
class [[nodiscard]] Result {
 public:
  using Variant = std::variant<T, GenericErrorDescription<ErrorCode>>;

  Result(const T& value) : result_(std::in_place_index<0>, value) {}
  Result(T&& value) : result_(std::in_place_index<0>, std::move(value)) {}
  // An empty message becomes the code's default message.
  Result(const ErrorCode& code, std::string message)
      : result_(std::in_place_index<1>,
                GenericErrorDescription<ErrorCode>{
                    code, message.empty() ? ErrorCodeTraits<ErrorCode>::defaultMessage(code)
                                          : std::move(message)}) {}

  // Index 0 is the value, index 1 the error description.
  const Variant& variant() const& noexcept { return result_; }
  Variant&& variant() && noexcept { return std::move(result_); }

 private:
  Variant result_;
};

}  // namespace vornak
