#pragma once
// The way code that must not fail (destructor guards, functions that swallow their own failures)
// hands a caught exception or a text to the logging system. Callable from any thread.

#include "logging/src/severity.h"

#include <exception>
#include <string>

namespace vornak::detail {

// Logs "<context>: Caught exception: <message>" at `severity` (see `logging::logException`); a null
// `context` counts as empty and a null `exception` logs nothing. Never throws: whatever logging
// throws is dropped, and then nothing is written. `flag` is accepted for callers' sake and changes
// nothing.
void logExceptionNoexcept(logging::Severity severity, std::exception_ptr exception, const char* context,
                          bool flag) noexcept;

// Logs `text` at debug level; throws only what a log statement throws (memory exhaustion).
void logMessage(const std::string& text);

}  // namespace vornak::detail
