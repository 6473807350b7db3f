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

// Out of memory, the error is the lack of memory itself: the frame still ends, with an error.
std::exception_ptr cancelledError() noexcept {
  try {
    return std::make_exception_ptr(Exception(PythonCapnpErrc::Internal, "Operation was cancelled."));
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr unreadResultError() noexcept {
  try {
    return std::make_exception_ptr(Exception("Unable read result value before it was set."));
  } catch (...) {
    return std::current_exception();
  }
}

void throwConsumedTwice() {
  throwError(PythonCapnpErrc::Internal, "Unable to consume a Coroutine more than once.");
  __builtin_unreachable();  // throwError never returns; clang cannot see it through the constructor
}

}  // namespace vornak::python::detail
