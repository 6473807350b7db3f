#include "api/python/capnp/src/asyncio/result_frame.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/logger.h"

namespace vornak::python::detail {

void logFrameBuilt(const std::string& name) noexcept {
  try {
    logging::detail::LogRecord(logging::Severity::trace, "{} RF: Building ResultFrame", name);
  } catch (...) {
    // A frame is still usable without its log line.
  }
}

std::exception_ptr cancelledError() noexcept {
  return std::make_exception_ptr(Exception(PythonCapnpErrc::Internal, "Operation was cancelled."));
}

std::exception_ptr unreadResultError() noexcept {
  return std::make_exception_ptr(Exception("Unable read result value before it was set."));
}

void throwConsumedTwice() {
  throwError(PythonCapnpErrc::Internal, "Unable to consume a Coroutine more than once.");
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

}  // namespace vornak::python::detail
