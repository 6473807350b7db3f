#include "api/python/capnp/src/asyncio/asyncio_loop.h"

#include "logging/src/logger.h"
#include "vornak/utils/kj/do_try_and_log.h"

namespace vornak::python {

using logging::Severity;
using logging::detail::LogRecord;

AsyncioEventLoop::AsyncioEventLoop(std::shared_ptr<PythonObjectsFactory> factory)
    : factory(std::move(factory)),
      loop(std::make_shared<PyHandle>(this->factory->create(
          [] { return pybind11::module_::import("asyncio").attr("get_event_loop")(); }))),
      thread(pthread_self()) {
  LogRecord(Severity::debug, "Created asyncio event loop");
}

void AsyncioEventLoop::runCoroutineThreadsafe(const pybind11::handle& coroutine,
                                              const pybind11::handle& whenDone) const {
  loop->visit([&coroutine, &whenDone](const pybind11::handle& pythonLoop) {
    // Nothing here waits for the coroutine: the concurrent future is dropped once `whenDone` is on it.
    const auto future =
        pybind11::module_::import("asyncio").attr("run_coroutine_threadsafe")(coroutine, pythonLoop);
    if (whenDone) {
      future.attr("add_done_callback")(whenDone);
    }
  });
}

PyHandle AsyncioEventLoop::makeFuture() const {
  std::optional<PyHandle> future;
  loop->visit([this, &future](const pybind11::handle& pythonLoop) {
    future.emplace(factory->create([&pythonLoop] { return pythonLoop.attr("create_future")(); }));
  });
  return std::move(future).value();
}

void AsyncioEventLoop::post(utils::ts::MoveOnlyFunction<void()> function) const {
  loop->visit([&function](const pybind11::handle& pythonLoop) {
    pybind11::cpp_function callable([function = std::move(function)]() mutable { function(); });
    try {
      pythonLoop.attr("call_soon_threadsafe")(callable);
    } catch (pybind11::error_already_set& error) {
      LogRecord(Severity::warning, "Could not post continuation on asyncio event loop. {}", error.what());
    }
  });
}

namespace detail {

void completeFuture(const PyHandle& future, pthread_t thread, const char* method,
                    utils::ts::MoveOnlyFunction<pybind11::object()> makeArgument, const char* warning) {
  if (pthread_equal(pthread_self(), thread) != 0) {
    future.visit([method, &makeArgument](const pybind11::handle& pythonFuture) {
      pythonFuture.attr(method)(makeArgument());
    });
    return;
  }
  future.visit([method, &makeArgument, warning](const pybind11::handle& pythonFuture) {
    try {
      auto complete = pythonFuture.attr(method);
      pythonFuture.attr("get_loop")().attr("call_soon_threadsafe")(complete, makeArgument());
    } catch (pybind11::error_already_set& error) {
      LogRecord(Severity::warning) << warning << error.what();
    }
  });
}

void completeAndLog(utils::ts::MoveOnlyFunction<void()> complete, const char* context) noexcept {
  vornak::detail::doTryAndLog(complete, context, false, Severity::debug);
}

}  // namespace detail

}  // namespace vornak::python
