#pragma once

#include <exception>
#include <utility>

#include "logging/src/exception_logging.h"
#include "logging/src/severity.h"

namespace vornak::detail {

// Calls `function` with no arguments; whatever it throws is logged at `severity` under `context`
// ("<context>: Caught exception: <message>") and dropped. Never throws, returns nothing. Runs on
// the calling thread; `flag` is passed on to the logging and changes nothing.
template <typename F>
void doTryAndLog(F&& function, const char* context, bool flag, logging::Severity severity) noexcept {
  try {
    std::forward<F>(function)();
  } catch (...) {
    logExceptionNoexcept(severity, std::current_exception(), context, flag);
  }
}

}  // namespace vornak::detail
