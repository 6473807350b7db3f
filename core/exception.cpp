/*
 * Builds the root exception and raises it with a source location. The simpler constructors
 * delegate to the one taking code and message, which replaces an empty message with the code's own
 * text; the description constructor bypasses that step.
 */
#include "core/exception.h"

#include <boost/throw_exception.hpp>

namespace vornak {

Exception::Exception() noexcept : Exception(QN_ERROR_GENERAL, "QNException") {}

Exception::Exception(std::string message) noexcept : Exception(QN_ERROR_GENERAL, std::move(message)) {}

Exception::Exception(const boost::system::error_code& code)
    : Exception(code, fmt::format("QNException with status code: {}", code.to_string())) {}

Exception::Exception(const boost::system::error_code& code, std::string message)
    : description_{code, message.empty() ? ErrorCodeTraits<boost::system::error_code>::defaultMessage(code)
                                         : std::move(message)} {}

Exception::Exception(GenericErrorDescription<boost::system::error_code> description) noexcept
    : description_(std::move(description)) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept {
  return description_.message.c_str();
}

namespace special {

// An API code passes through unchanged, while a foreign one loses detail: a KJ disconnect becomes
// unavailable and then the general error 0x8000.
QNResult_enum toApiCode(const Exception& exception) noexcept {
  const auto code = exception.code();
  if (isApiError(code)) {
    return static_cast<QNResult_enum>(code.value());
  }
  return vornak::toApiCode(getKind(code));
}

}  // namespace special

namespace detail {

void throwWithLocation(const Exception& exception, const std::source_location& location) {
  // Boost expects the line before the function name, so the fields are passed one by one in its
  // order.
  boost::throw_exception(exception, boost::source_location(location.file_name(), location.line(),
                                                           location.function_name(), location.column()));
}

}  // namespace detail

}  // namespace vornak
