#include "api/python/capnp/src/asyncio/asyncio_awaitable.h"

#include "api/python/capnp/src/python_capnp_errc.h"
#include "core/exception.h"
#include "logging/src/logger.h"
#include "vornak/utils/kj/do_try_and_log.h"

#include <kj/exception.h>

namespace vornak::python::detail {

using logging::Severity;
using logging::detail::LogRecord;

void logBridge(const std::string& name, std::string_view text) noexcept {
  try {
    LogRecord(Severity::debug, "{} {}", name, text);
  } catch (...) {
    // The bridge works on without its debug line.
  }
}

void postResumption(const AsyncioEventLoop& loop, const std::string& frameName,
                    std::coroutine_handle<> handle) noexcept {
  logBridge(frameName, "RF: Coroutine resumption");
  if (isFinalizing()) {
    return;
  }
  vornak::detail::doTryAndLog([&loop, handle] { loop.callSoonThreadSafe([handle] { handle.resume(); }); },
                              "CoroutineContinuation", false, Severity::debug);
}

std::exception_ptr toFrameError(std::exception_ptr&& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const kj::Exception& exception) {
    try {
      // Kept as it came, even empty: the code's default message would claim a text the peer never sent.
      return std::make_exception_ptr(Exception(GenericErrorDescription<boost::system::error_code>{
          make_error_code(getPythonCapnpErrc(exception)), describeForPython(exception)}));
    } catch (...) {
      return std::move(error);  // out of memory: the KJ exception stands for itself
    }
  } catch (...) {
    return std::move(error);
  }
}

}  // namespace vornak::python::detail
