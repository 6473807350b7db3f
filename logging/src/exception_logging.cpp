/*
 * Hands exceptions and debug texts to the logging system, dropping whatever the exception path
 * throws.
 */
#include "logging/src/exception_logging.h"

#include "logging/src/logger.h"

namespace vornak::detail {

void logExceptionNoexcept(logging::Severity severity, std::exception_ptr exception, const char* context,
                          bool /*flag*/) noexcept {
  try {
    // Building this string can throw as well, so it belongs inside the try; an exception leaving a
    // noexcept function ends the process.
    const std::string contextText = context != nullptr ? context : "";
    logging::logException(severity, std::move(exception), contextText);
  } catch (...) {
  }
}

void logMessage(const std::string& text) {
  logging::detail::LogRecord(logging::Severity::debug) << text;
}

}  // namespace vornak::detail
