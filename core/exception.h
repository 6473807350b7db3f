#pragma once

// The root of the system's exceptions and `throwError`, the one-line way to raise it with a
// formatted message and the caller's source location.

#include "core/api_error_messages.h"
#include "core/error_kind.h"

#include <fmt/format.h>
#include <boost/exception/exception.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace vornak {

// An error code and the text that explains it, in that order.
template <typename ErrorCode>
struct GenericErrorDescription {
  ErrorCode code;
  std::string message;
};

// An error enumeration whose codes are made by a `make_error_code` found by argument-dependent
// lookup (`QNResult_enum`, `PythonCapnpErrc`, `kj::Exception::Type`, ...).
template <typename Errc>
concept ErrorCodeEnum = std::is_enum_v<Errc> && requires(Errc code) {
  { make_error_code(code) } -> std::convertible_to<boost::system::error_code>;
};

// An error code with its message. The Boost part carries the throw site (set by
// `boost::throw_exception`, which every throw of the system goes through) and attached error
// information; copies share that information. Immutable after construction, so it may travel to
// another thread inside an exception pointer and be read or rethrown there. Subclasses add no data:
// the classification lives in the code.
class Exception : public std::exception, public boost::exception {
 public:
  // Code 0x8000 of "qn:api", message "QNException".
  Exception() noexcept;
  // Code 0x8000 of "qn:api"; an empty message becomes "Error (general)".
  explicit Exception(std::string message) noexcept;
  // Message "QNException with status code: " and the code's text form ("qn:api:32781").
  explicit Exception(const boost::system::error_code& code);
  // An empty message becomes the code's own message.
  Exception(const boost::system::error_code& code, std::string message);
  // Code and message unchanged, even an empty message.
  explicit Exception(GenericErrorDescription<boost::system::error_code> description) noexcept;
  // The code made from `code`; an empty message becomes the code's own message.
  template <ErrorCodeEnum Errc>
  Exception(Errc code, std::string message) noexcept
      : Exception(boost::system::error_code(make_error_code(code)), std::move(message)) {}

  Exception(const Exception&) = default;
  Exception(Exception&&) noexcept = default;
  Exception& operator=(const Exception&) = default;
  Exception& operator=(Exception&&) noexcept = default;
  ~Exception() override;

  // Valid while the exception lives.
  const char* what() const noexcept override;
  boost::system::error_code code() const noexcept { return description_.code; }
  const GenericErrorDescription<boost::system::error_code>& description() const noexcept {
    return description_;
  }

 private:
  GenericErrorDescription<boost::system::error_code> description_;
};

namespace special {

// The code itself for a "qn:api" code; otherwise the API code that stands for its kind.
QNResult_enum toApiCode(const Exception& exception) noexcept;

}  // namespace special

namespace detail {

// Throws `exception` through `boost::throw_exception` with `location` as its throw site: the object
// in flight is `boost::wrapexcept<Exception>`.
[[noreturn]] void throwWithLocation(const Exception& exception, const std::source_location& location);

}  // namespace detail

// Raises an `Exception` whose code is made from `code` and whose message is the formatted text
// (an empty text becomes the code's message); the throw site is the caller's location. Written like
// a function call: `throwError(QN_ERROR_TIMEOUT, "no answer after {} ms", ms);`. The format string
// is checked against the arguments at compile time. Never returns; always throws `Exception` itself,
// never a subclass.
template <typename... Args>
struct throwError {
  template <ErrorCodeEnum Errc>
  [[noreturn]] throwError(Errc code, fmt::format_string<Args...> format, Args&&... args,
                          const std::source_location& location = std::source_location::current()) {
    auto message = fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...));
    detail::throwWithLocation(Exception(code, std::move(message)), location);
  }
};

template <typename Errc, typename... Args>
throwError(Errc, fmt::format_string<Args...>, Args&&...) -> throwError<Args...>;

}  // namespace vornak
